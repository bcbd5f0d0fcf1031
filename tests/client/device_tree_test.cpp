/*
 * Covers the tree of groups and devnodes: naming, building, choosing the next device, and handing
 * results and check state from an old tree to a new one. Trees are put together with small
 * helpers, and the tests then compare addresses as much as values, since groups and devnodes point
 * back at their owners. The state tests share a counter of releases, which each of them sets to 0
 * first, and use a state record that owns a heap integer. The death tests show that a state of an
 * unexpected kind ends the process.
 */
#include "client/device_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/agent_log.h"
#include "tests/client/tree_builder.h"
#include "tests/param_names.h"

namespace {

using agenttest::addNode;
using agenttest::childGroup;
using agenttest::resultAt;
using agenttest::topGroup;

struct PathCase {
    const char* label;
    // From the top group down. There must be at least one, as the test takes the first without
    // looking.
    std::vector<std::string> groups;
    std::string id;
    std::string path;
    // The path with the groups escaped as usual but the id left as it is.
    std::string raw;
};

class DevicePath : public testing::TestWithParam<PathCase> {};

TEST_P(DevicePath, NamesEveryGroupThenTheIdWithDotsAndBackslashesEscaped) {
    const PathCase& c = GetParam();
    agent::devtree_list tree;
    agent::devtree* group = &topGroup(tree, c.groups[0]);
    // Goes one level deeper per name, so the devnode ends up in the last group.
    for (std::size_t i = 1; i < c.groups.size(); ++i) group = &childGroup(*group, c.groups[i]);
    agent::devnode& node = addNode(*group, c.id);
    EXPECT_EQ(agent::device_path(node), c.path);
    EXPECT_EQ(agent::device_path_raw_id(node), c.raw);
}

// A dot separates the levels, so a dot inside a name gets a backslash, and a backslash is doubled
// to keep the two apart. In "dots" the group d.e is escaped in both forms, the id app.log only in
// the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevicePath,
    testing::Values(
        PathCase{"plain", {"fs"}, "C:", "fs.C:", "fs.C:"},
        PathCase{"nested", {"log", "C:", "logs"}, "a", "log.C:.logs.a", "log.C:.logs.a"},
        PathCase{"dots", {"log", "d.e"}, "app.log", "log.d\\.e.app\\.log", "log.d\\.e.app.log"},
        PathCase{"backslash", {"log", "C:\\x"}, "a\\b", "log.C:\\\\x.a\\\\b", "log.C:\\\\x.a\\b"},
        PathCase{"empty id", {"mem"}, "", "mem.", "mem."}),
    testnames::ByLabel());

struct SizeCase {
    const char* label;
    uint64_t value;
    std::string text;
};

class FormatSize : public testing::TestWithParam<SizeCase> {};

// The unit is chosen before rounding: 1048575 is below 1M, so it is shown in k and rounds up to
// 1024.00k. G is the largest unit, which leaves 5497558138880 at 5120.00G. The number is padded to
// six places, so short ones line up.
TEST_P(FormatSize, PicksTheLargestUnitTheValueReaches) {
    EXPECT_EQ(agent::format_size("Free", GetParam().value, " left"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatSize,
                         testing::Values(SizeCase{"zero", 0, "Free   0.00 left"},
                                         SizeCase{"below k", 1023, "Free 1023.00 left"},
                                         SizeCase{"k", 1024, "Free   1.00k left"},
                                         SizeCase{"below M", 1048575, "Free 1024.00k left"},
                                         SizeCase{"M", 1572864, "Free   1.50M left"},
                                         SizeCase{"G", 1073741824, "Free   1.00G left"},
                                         SizeCase{"large G", 5497558138880ULL,
                                                  "Free 5120.00G left"}),
                         testnames::ByLabel());

TEST(DeviceTree, GroupsAreFoundByExactNameOrAppendedWithCopiedTexts) {
    agent::devtree_list tree;
    agent::devtree* fs = agent::find_or_create_top(tree, "fs", "FS free space");
    // The group exists already, so the new label is ignored.
    agent::devtree* again = agent::find_or_create_top(tree, "fs", "other label");
    EXPECT_EQ(fs, again);
    EXPECT_EQ(*fs->label, "FS free space");
    agent::devtree* upper = agent::find_or_create_top(tree, "FS", "x");
    EXPECT_NE(upper, fs);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[1]->name, "FS");
    // fs is used after the list has grown, which works only while the list holds pointers and the
    // groups themselves stay put.
    EXPECT_EQ(fs->parent, nullptr);

    agent::devtree* a = agent::find_or_create_child(*fs, "a", "A");
    agent::devtree* b = agent::find_or_create_child(*fs, "b", "B");
    EXPECT_EQ(agent::find_or_create_child(*fs, "a", "other"), a);
    ASSERT_EQ(fs->children.size(), 2u);
    EXPECT_EQ(fs->children[1].get(), b);
    EXPECT_EQ(a->parent, fs);
    EXPECT_EQ(agent::find_top(tree, "FS"), upper);
    // Searching must not create the group; only the find_or_create calls add one.
    EXPECT_EQ(agent::find_top(tree, "mem"), nullptr);
}

// The list goes in front as a block: x, y, old. Putting its devnodes in front one at a time would
// turn them round to y, x, old.
TEST(DeviceTree, AttachedDevnodesGoInFrontInTheirOrder) {
    agent::devtree_list tree;
    agent::devtree& group = topGroup(tree, "proc");
    addNode(group, "old");
    std::vector<std::unique_ptr<agent::devnode>> list;
    for (const char* id : {"x", "y"}) {
        list.push_back(agent::alloc_devnode());
        list.back()->id = id;
    }
    agent::attach_devnodes(group, std::move(list));
    ASSERT_EQ(group.devnodes.size(), 3u);
    EXPECT_EQ(group.devnodes[0]->id, "x");
    EXPECT_EQ(group.devnodes[1]->id, "y");
    EXPECT_EQ(group.devnodes[2]->id, "old");
    // The new devnodes were allocated outside any group, so attaching has to set this link.
    for (const auto& node : group.devnodes) EXPECT_EQ(node->group, &group);
}

TEST(DeviceTree, FreshRecordsStartEmptyNeverRunAndWithoutState) {
    std::unique_ptr<agent::devnode> node = agent::alloc_devnode();
    EXPECT_FALSE(node->name || node->comment || node->unit || node->server_id);
    EXPECT_TRUE(node->results.empty());
    // 0 stands for never run and sorts before any real time, so a new devnode is checked first.
    EXPECT_EQ(node->next_run, 0);
    EXPECT_EQ(node->state.kind, agent::kNoStateKind);
    agent::resnode r = agent::alloc_resnode();
    EXPECT_EQ(r.time, 0);
    EXPECT_EQ(r.status, agent::kGood);
    EXPECT_FALSE(r.comment || r.log_text);
}

TEST(DeviceTree, AncestorsAndTheGroupChainCountFromTheTop) {
    agent::devtree_list tree;
    agent::devtree& log = topGroup(tree, "log");
    agent::devtree& drive = childGroup(log, "C:");
    agent::devtree& dir = childGroup(drive, "logs");
    agent::devnode& node = addNode(dir, "app.log");
    // Depth 1 is the top group. Depth 0 and depths below the devnode's own group give null.
    EXPECT_EQ(agent::ancestor_at_depth(node, 1), &log);
    EXPECT_EQ(agent::ancestor_at_depth(node, 2), &drive);
    EXPECT_EQ(agent::ancestor_at_depth(node, 3), &dir);
    EXPECT_EQ(agent::ancestor_at_depth(node, 4), nullptr);
    EXPECT_EQ(agent::ancestor_at_depth(node, 0), nullptr);

    // Room for two of the three groups: the return value is the full depth, while only the slots
    // given are filled, from the top. A caller must compare the two before using the array as
    // complete.
    const agent::devtree* chain[2] = {nullptr, nullptr};
    EXPECT_EQ(agent::group_chain(dir, chain, 2), 3);
    EXPECT_EQ(chain[0], &log);
    EXPECT_EQ(chain[1], &drive);
}

// a, b two levels further down, and C: make 3; a group without devnodes adds nothing.
TEST(DeviceTree, CountsEveryDevnodeOfEveryLevel) {
    agent::devtree_list tree;
    agent::devtree& log = topGroup(tree, "log");
    addNode(log, "a");
    addNode(childGroup(childGroup(log, "x"), "y"), "b");
    addNode(topGroup(tree, "fs"), "C:");
    topGroup(tree, "empty");
    EXPECT_EQ(agent::count_devnodes(tree), 3u);
    EXPECT_EQ(agent::count_devnodes({}), 0u);
}

TEST(NextDevice, TakesTheSmallestNextRunTheFirstInTreeOrderOnTies) {
    agent::devtree_list tree;
    agent::devtree& a = topGroup(tree, "a");
    agent::devnode& a1 = addNode(a, "1");
    agent::devtree& child = childGroup(a, "child");
    agent::devnode& c1 = addNode(child, "1");
    agent::devtree& b = topGroup(tree, "b");
    agent::devnode& b1 = addNode(b, "1");
    // A group's own devnodes, then its children, then its next sibling.
    a1.next_run = c1.next_run = b1.next_run = 50;
    // All three tie at 50, and the group's own devnode comes before its child's.
    EXPECT_EQ(agent::next_device(tree), &a1);
    a1.next_run = 60;
    // The child's devnode and the next group's tie at 50; children are visited before siblings.
    EXPECT_EQ(agent::next_device(tree), &c1);
    c1.next_run = 60;
    EXPECT_EQ(agent::next_device(tree), &b1);
    b1.next_run = 70;
    // a1 and c1 tie at 60, with b1 now behind them at 70.
    EXPECT_EQ(agent::next_device(tree), &a1);
    // Never run comes first.
    agent::devnode& fresh = addNode(b, "2");
    EXPECT_EQ(agent::next_device(tree), &fresh);
    EXPECT_EQ(agent::next_device({}), nullptr);
}

// The callback is offered only advanced log devnodes whose next_run is not 0, and may change that
// time before the comparison.
TEST(NextDevice, LetsTheLogChecksMoveAnAdvancedLogCheckThatHasRunEarlier) {
    agent::devtree_list tree;
    agent::devtree& log = topGroup(tree, "log");
    agent::devnode& other = addNode(log, "plain");
    agent::devnode& ran = addNode(log, "ran", agent::kAdvancedLog);
    agent::devnode& never = addNode(log, "never", agent::kAdvancedLog);
    other.next_run = 100;
    ran.next_run = 200;
    never.next_run = 300;
    std::vector<std::string> adjusted;
    // The callback captures nothing, so it reaches the test's list through this static pointer.
    static std::vector<std::string>* seen;
    seen = &adjusted;
    auto adjust = [](agent::devnode& node) {
        seen->push_back(node.id);
        node.next_run = 10;
    };
    // Both log devnodes were moved to 10, ahead of "plain" at 100, and the first in tree order
    // wins the tie.
    EXPECT_EQ(agent::next_device(tree, adjust), &ran);
    EXPECT_EQ(adjusted, (std::vector<std::string>{"ran", "never"}));
    ran.next_run = 200;
    // Now it counts as never run: it is not offered to the callback and wins with 0 against the 10
    // of "ran".
    never.next_run = 0;
    adjusted.clear();
    EXPECT_EQ(agent::next_device(tree, adjust), &never);
    EXPECT_EQ(adjusted, std::vector<std::string>{"ran"});
}

// A state record that counts its releases.
int releases = 0;
constexpr uint32_t kTestKind = 0x7E57;
// Frees the integer but leaves the record as it is; setting the kind back to none is the work of
// release_state.
void releaseTest(agent::check_state& state) {
    if (state.kind != kTestKind) agent::log(3, "wrong kind");
    delete static_cast<int*>(state.data);
    ++releases;
}

// Overwrites whatever is there without releasing it, so the devnode must not hold a state yet.
// Data, release function and kind belong together.
void giveState(agent::devnode& node, int value) {
    node.state.data = new int(value);
    node.state.release = releaseTest;
    node.state.kind = kTestKind;
}

// Devnodes match by their whole path. Results, state and newest_sent move over, while the schedule
// and settings such as the frequency stay those of the new tree.
TEST(CarryStateOver, MovesResultsAndStateByGroupNameAndIdButNotNextRun) {
    releases = 0;
    agent::devtree_list old_tree;
    agent::devtree& oldLog = topGroup(old_tree, "log");
    agent::devnode& kept = addNode(childGroup(oldLog, "C:"), "app.log");
    kept.results.push_back(resultAt(10));
    kept.results.push_back(resultAt(20));
    kept.next_run = 99;
    kept.newest_sent = 15;
    giveState(kept, 7);
    // The new tree has fs.C: but no fs.D:, so this result finds no taker and stays behind.
    agent::devnode& gone = addNode(topGroup(old_tree, "fs"), "D:");
    gone.results.push_back(resultAt(30));
    agent::devnode& moved = addNode(topGroup(old_tree, "mem"), "phys");
    moved.results.push_back(resultAt(40));

    agent::devtree_list new_tree;
    agent::devtree& newLog = topGroup(new_tree, "log");
    agent::devnode& fresh = addNode(childGroup(newLog, "C:"), "app.log");
    fresh.frequency = 60;
    agent::devnode& other = addNode(topGroup(new_tree, "fs"), "C:");
    // The same id under another path is another devnode.
    agent::devnode& elsewhere = addNode(topGroup(new_tree, "proc"), "phys");

    agent::carry_state_over(old_tree, new_tree);
    ASSERT_EQ(fresh.results.size(), 2u);
    EXPECT_EQ(fresh.results[0].time, 10);
    EXPECT_EQ(fresh.results[1].time, 20);
    // A result first sent later goes out after what the check sent last.
    EXPECT_EQ(fresh.newest_sent, std::optional<int32_t>(15));
    // The old 99 is not carried over, so the devnode counts as never run and is due at once.
    EXPECT_EQ(fresh.next_run, 0);
    EXPECT_EQ(fresh.frequency, 60);
    EXPECT_EQ(fresh.state.kind, kTestKind);
    EXPECT_EQ(*static_cast<int*>(fresh.state.data), 7);
    // Moved and not copied: were the results in both trees, they could go out twice.
    EXPECT_TRUE(kept.results.empty());
    EXPECT_EQ(kept.state.kind, agent::kNoStateKind);
    EXPECT_TRUE(other.results.empty());
    EXPECT_TRUE(elsewhere.results.empty());
    EXPECT_EQ(gone.results.size(), 1u);

    // The old tree goes without releasing the state that moved.
    old_tree.clear();
    // Had the old devnode kept its state, it would be released here and the new tree would point
    // at freed memory.
    EXPECT_EQ(releases, 0);
    new_tree.clear();
    EXPECT_EQ(releases, 1);
}

// The target's own state is released before it is overwritten, or its integer would leak. The one
// that moved is not counted until its new owner releases it.
TEST(CheckState, MovingOntoAStateReleasesItFirst) {
    releases = 0;
    std::unique_ptr<agent::devnode> from = agent::alloc_devnode();
    std::unique_ptr<agent::devnode> to = agent::alloc_devnode();
    giveState(*from, 1);
    giveState(*to, 2);
    agent::move_state(from->state, to->state);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(*static_cast<int*>(to->state.data), 1);
    EXPECT_EQ(agent::state_of_kind(*to, kTestKind), to->state.data);
    // Having no state gives null, which a check can take as its first run; only a state of a
    // different kind is fatal.
    EXPECT_EQ(agent::state_of_kind(*from, kTestKind), nullptr);
    agent::release_state(to->state);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(to->state.kind, agent::kNoStateKind);
}

using CheckStateDeathTest = testing::Test;

// The devnode holds the test's kind and is asked for a log file state, so the mismatch must end
// the process before the data is read as the wrong type.
TEST_F(CheckStateDeathTest, AStateOfAnotherKindEndsTheAgent) {
    EXPECT_EXIT(
        {
            agent::log_use_stderr();
            std::unique_ptr<agent::devnode> node = agent::alloc_devnode();
            giveState(*node, 1);
            agent::state_of_kind(*node, agent::kLogFileStateKind);
        },
        testing::ExitedWithCode(1), "Fatal error: Check state corrupt");
}

// A new record has the release function for no state. Nothing is called by hand: the record is
// destroyed at the end of the block, its release finds another kind, and the assertion ends the
// child process there.
TEST_F(CheckStateDeathTest, TheNoStateReleaseRefusesAnyOtherKind) {
    EXPECT_EXIT(
        {
            agent::log_use_stderr();
            agent::check_state state;
            state.kind = kTestKind;
        },
        testing::ExitedWithCode(1), "Fatal error: free_no_state\\(\\): Assertion failed");
}

}  // namespace
