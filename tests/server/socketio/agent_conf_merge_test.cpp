// The merge of an agent's reported checks: the reported tree from a
// request (with the repairs of bad input), the stored tree from a select,
// and the operations findCreateDelete leaves for the walk, in the order
// they are sent; then the dialogue's replies to them.
#include "server/socketio/agent_conf_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/line_gate.h"
#include "tests/server/socketio/harness.h"

namespace socketio {
namespace {

using sockettest::FakeParent;

// Tests the merge with no database or network behind it. Small literal trees become ConfGroup
// records, findCreateDelete writes the difference between the reported and the stored one into a
// third tree, and two walks over that tree, groups first and then checks, give lines of text that
// are compared as a whole list. The other tests feed the neighbouring steps by hand: converting a
// request, reading a select result, building the database requests and answering a running
// dialogue. They read the outcome from the trees and from the log lines and events that a
// FakeParent gathers.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two checks made with the same key and the defaults compare equal in the merge, so a case spells
// out only what is to differ.
std::unique_ptr<ConfCheck> check(const std::string& key, const std::string& name = "n",
                                 bool active = false) {
    auto c = std::make_unique<ConfCheck>();
    c->key = key;
    c->name = name;
    c->active = active;
    return c;
}

struct Tree {
    std::string key;
    std::string name = "g";
    // Shared pointers keep Tree and MergeCase copyable, which the initializer lists and the gtest
    // parameters need; with unique_ptr both would be move-only.
    std::vector<std::shared_ptr<ConfCheck>> checks;
    std::vector<Tree> groups;
};

// A tree of records; stored ones get ids 22.<n> for groups and 1.<n> for
// checks, counted on from n in the order written.
void build(ConfGroup& into, const std::vector<Tree>& groups, bool stored, uint32_t& n) {
    // Numbers run depth first: the group, then its checks, then its subgroups. Starting from n =
    // 1, a group with two checks followed by a second group gives 22.2, 1.3, 1.4 and 22.5. A
    // reported tree leaves n as it was.
    for (const Tree& t : groups) {
        auto g = std::make_unique<ConfGroup>();
        g->key = t.key;
        g->name = t.name;
        if (stored) g->id = {22, ++n};
        for (const auto& c : t.checks) {
            // The record is copied because the case is const and shares its checks, while the
            // merge works on trees that own theirs.
            auto copy = std::make_unique<ConfCheck>(*c);
            if (stored) copy->id = {1, ++n};
            // Reading copy->key beside std::move(copy) is sound: the move is only a cast until
            // emplace builds the entry, and the key lives in the check on the heap, not in the
            // pointer.
            g->checks.emplace(copy->key, std::move(copy));
        }
        build(*g, t.groups, stored, n);
        into.subgroups.emplace(t.key, std::move(g));
    }
}

// Returning the by-value parameter moves from it, so the check passes to the shared_ptr without a
// copy.
std::shared_ptr<ConfCheck> shared(std::unique_ptr<ConfCheck> c) { return c; }

// The operations as the dialogue sends them: a group create gets the id
// 9.<n> from its reply.
std::vector<std::string> operations(const std::vector<Tree>& reported,
                                    const std::vector<Tree>& stored) {
    ConfGroup r, s, out;
    // The stored root is 22.1.
    uint32_t n = 1;
    build(r, reported, false, n);
    build(s, stored, true, n);
    // The walks start from out, so it needs the stored root's id for top-level operations to name
    // 22.1 as their parent. The reported root has no id of its own.
    s.id = out.id = {22, 1};
    findCreateDelete(r, s, out);
    std::vector<std::string> seen;
    // Whatever is neither Create nor Delete reads as "update", so an operation of another kind
    // would show up as an unexpected update line.
    auto text = [](ConfOperation op) {
        return op == ConfOperation::Create   ? "create"
               : op == ConfOperation::Delete ? "delete"
                                             : "update";
    };
    std::vector<ConfGroup*> stack;
    uint32_t created = 0;
    ConfGroup* from = &out;
    // Each call continues from the group handed out last, with the stack holding the walk's place
    // between calls; a false result ends the group walk.
    while (auto next = nextGroupOperation(from, stack)) {
        ConfGroup& g = *next->first;
        seen.push_back(std::string(text(g.operation)) + " group " + g.key + " in " +
                       tql::id_t::toString(next->second));
        // The id has to be set before the next call, because the group's children are then
        // reported with it as their parent: "sub" inside the new group "a" comes out as "in 9.1".
        if (g.operation == ConfOperation::Create) g.id = {9, ++created};
        from = &g;
    }
    // The check walk starts afresh from the root and needs no group pointer. It must come second,
    // since a check in a new group takes as parent the id that the first walk gave that group.
    stack = {&out};
    for (;;) {
        try {
            // The end of the checks is signalled by the exception no_more_checks and not by an
            // empty result, hence the endless loop around the try.
            auto [c, parent] = nextCheckOperation(stack);
            seen.push_back(std::string(text(c->operation)) + " check " + c->key + " in " +
                           tql::id_t::toString(parent));
        } catch (const no_more_checks&) {
            break;
        }
    }
    return seen;
}

struct MergeCase {
    // Becomes part of the gtest name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* label;
    std::vector<Tree> reported;
    std::vector<Tree> stored;
    std::vector<std::string> expected;
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, SendsTheOperationsInOrder) {
    const MergeCase& c = GetParam();
    // Comparing whole lists makes an extra, a lost or a reordered operation fail alike.
    EXPECT_EQ(operations(c.reported, c.stored), c.expected);
}

// The key is "x" each time, so two of these in the same group differ by their lower bound alone.
std::shared_ptr<ConfCheck> withRange(double min) {
    auto c = check("x");
    c->rangeMin = min;
    return shared(std::move(c));
}

// Stored ids in the expected lines follow from build. In StoredAndReportedSideBySide, a is 22.2,
// its check 1.3, b 22.4 and its check 1.5; b exists on both sides, so only its checks are
// exchanged, in 22.4. A deleted group gets one line, with none for what is inside it. NaN differs
// from itself, so such a range is updated at every merge, while two infinities compare equal. In
// byte order "B" (0x42) comes before "a" (0x61), and "a" before the longer "ab".
INSTANTIATE_TEST_SUITE_P(
    Trees, Merge,
    ::testing::Values(
        MergeCase{"ANewTreeGroupsFirstThenTheDeepestChecks",
                  {{"a", "g", {shared(check("c0"))}, {{"sub", "g", {shared(check("c1"))}, {}}}}},
                  {},
                  {"create group a in 22.1", "create group sub in 9.1", "create check c1 in 9.2",
                   "create check c0 in 9.1"}},
        MergeCase{"AVanishedGroupGoesWhole",
                  {},
                  {{"a", "g", {shared(check("c1"))}, {{"sub", "g", {shared(check("c2"))}, {}}}}},
                  {"delete group a in 22.1"}},
        MergeCase{"AnActiveCheckKeepsItsGroupAndItself",
                  {},
                  {{"a", "g", {shared(check("c1", "n", true)), shared(check("c2"))}, {}}},
                  {"delete check c2 in 22.2"}},
        MergeCase{"AChangeOnlyInActiveIsNoChange",
                  {{"a", "g", {shared(check("c1"))}, {}}},
                  {{"a", "g", {shared(check("c1", "n", true))}, {}}},
                  {}},
        MergeCase{"ANaNRangeIsNeverEqual",
                  {{"a", "g", {withRange(kNaN)}, {}}},
                  {{"a", "g", {withRange(kNaN)}, {}}},
                  {"update check x in 22.2"}},
        MergeCase{"InfiniteRangesAreEqual",
                  {{"a", "g", {withRange(INFINITY)}, {}}},
                  {{"a", "g", {withRange(INFINITY)}, {}}},
                  {}},
        MergeCase{"RenamedGroupAndCheckAreUpdated",
                  {{"a", "new", {shared(check("c1", "other"))}, {}}},
                  {{"a", "g", {shared(check("c1"))}, {}}},
                  {"update group a in 22.1", "update check c1 in 22.2"}},
        MergeCase{
            "StoredAndReportedSideBySide",
            {{"b", "g", {shared(check("new"))}, {}}},
            {{"a", "g", {shared(check("old"))}, {}}, {"b", "g", {shared(check("gone"))}, {}}},
            {"delete group a in 22.1", "delete check gone in 22.4", "create check new in 22.4"}},
        MergeCase{"KeysInByteOrder",
                  {{"a", "g", {}, {}}, {"B", "g", {}, {}}, {"ab", "g", {}, {}}},
                  {},
                  {"create group B in 22.1", "create group a in 22.1", "create group ab in 22.1"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The reported tree from a request: descriptions, bad types and units,
// repeated keys, ranges.
struct Reported : ::testing::Test {
    FakeParent parent;
    protocol::ConfigureReq request;

    // Gives each check the lower bound 2.5 and a null upper bound. The returned reference stays
    // valid while more checks are added, because the list holds pointers to them.
    protocol::Check& add(protocol::CheckGroup& g, const std::string& id, int32_t type,
                         const std::string& unit, int32_t description) {
        auto c = std::make_unique<protocol::Check>();
        c->id = id;
        c->type = type;
        c->unit = unit;
        c->description = description;
        c->min.reset(new protocol::BerReal(2.5, protocol::BE_REAL));
        c->max.reset(new protocol::BerNull(protocol::BE_NULL, true));
        g.checks.emplace_back(std::move(c));
        return *g.checks.back();
    }
    // Appends a group at every call, even for an id used before, so that a test can send the same
    // group twice.
    protocol::CheckGroup& group(const std::string& id) {
        auto g = std::make_unique<protocol::CheckGroup>();
        g->id = id;
        g->name = "Name " + id;
        request.groups.emplace_back(std::move(g));
        return *request.groups.back();
    }
    void describe(int32_t id, const std::string& good) {
        auto d = std::make_unique<protocol::CheckDescription>();
        d->id = id;
        d->descriptionGood = good;
        request.descriptions.emplace_back(std::move(d));
    }
};

TEST_F(Reported, RepairsWhatTheAgentGotWrongAndLogsIt) {
    // Of two descriptions with one id the first is kept: "load" ends up with "first", and the
    // second costs one log line.
    describe(1, "first");
    describe(1, "second");
    protocol::CheckGroup& g = group("sys");
    // An empty name is replaced by the check's id.
    add(g, "load", 0, "ms", 1).name = "";
    // The key "load" is taken already, so this check is dropped, and its type 3 must not replace
    // the 0 of the first.
    add(g, "load", 3, "", 1);
    // Type 16 is not accepted: it is logged and the check kept with type 0.
    add(g, "odd", 16, "", 1);
    add(g, "act", 8, "", 7);
    // The literal passed to add ends at its zero byte and would arrive as "x" alone, so the unit
    // is set again with its length of 3. The log shows that byte as \000.
    add(g, "nodesc", 3, "x\0y", 9).unit = std::string("x\0y", 3);
    // The same group again merges into the first.
    add(group("sys"), "more", 3, "", 1);

    const logging::LineSource agent = logging::LineSource::peer("peer 127.0.0.1");
    const DescriptionMap descriptions = collectDescriptions(request, agent);
    // The four faults are lines of one kind, one more than its gate
    // writes in a second: a fresh start between the two calls has each
    // call's lines written.
    logging::resetGates();
    ConfGroup root;
    convertReportedGroups(root, request.groups, descriptions, false, 0, agent);
    ASSERT_EQ(root.subgroups.size(), 1u);
    const ConfGroup& sys = *root.subgroups.at("sys");
    EXPECT_EQ(sys.name, "Name sys");
    // Seven checks would be too many and four too few: load, odd, act and nodesc come from the
    // first group, more from the repeated one, and the second load is gone.
    ASSERT_EQ(sys.checks.size(), 5u);
    const ConfCheck& load = *sys.checks.at("load");
    EXPECT_EQ(load.name, "load");
    EXPECT_EQ(load.checkType, 0);
    EXPECT_EQ(load.descriptionGood, "first");
    EXPECT_EQ(load.rangeMin, 2.5);
    // A null bound in the request means no limit, which the record keeps as infinity.
    EXPECT_TRUE(std::isinf(load.rangeMax));
    EXPECT_TRUE(load.unit.sameAs(units::Unit("ms")));
    EXPECT_EQ(sys.checks.at("odd")->checkType, 0);
    // A unit that cannot be read costs the check its unit, not its place in the tree.
    EXPECT_TRUE(sys.checks.at("nodesc")->unit.sameAs(units::Unit()));
    EXPECT_TRUE(sys.checks.count("more"));

    EXPECT_EQ(parent.count("Duplicate description_id (1) in input from agent"), 1);
    EXPECT_EQ(parent.count("Agent sent bad agent check type: type=16 agent id=odd"), 1);
    EXPECT_EQ(parent
                  .startingWith("Agent sent unknown unit \"x\\000y\"for check type: type=3 "
                                "agent id=nodesc")
                  .size(),
              1u);
    EXPECT_EQ(parent.count("Unknown description (9) in checkin from agent"), 1);
    // An action needs no description; a repeated key is dropped quietly.
    EXPECT_EQ(parent.count("Unknown description (7) in checkin from agent"), 0);
    EXPECT_EQ(parent.startingWith("Duplicate check").size(), 0u);
}

std::unique_ptr<tql::select_result_t> object(uint32_t class_, const tql::id_t& id,
                                             const std::string& agentId) {
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = class_;
    o->id = id;
    // The key is put in as property 520 for every class, even for a node, where the tests pass an
    // empty one.
    o->properties[520] = tql::property_string_t::create(520, agentId);
    return o;
}

TEST(Stored, TakesWhatTheTypeKeepsAndRefusesStrangeClasses) {
    FakeParent parent;
    tql::select_result_list results;
    auto g = object(classid::CheckGroup, {22, 2}, "sys");
    auto action = object(classid::Check, {1, 1}, "run");
    // Type 8 is the action seen in the request test. Its active mark and lower bound are stored
    // below, yet must not reach the record: active stays false and the range infinite.
    action->properties[513] =
        tql::property_ptr(std::make_unique<tql::property_enum_t>(513, 8, 65554));
    action->properties[502] = tql::property_boolean_t::create(502, true);
    action->properties[548] = tql::property_real_t::create(548, 1.0);
    g->children.emplace_back(std::move(action));
    // No type property is set here, and for such a check the active mark and the range are taken
    // over.
    auto measured = object(classid::Check, {1, 2}, "load");
    measured->properties[502] = tql::property_boolean_t::create(502, true);
    measured->properties[548] = tql::property_real_t::create(548, 1.0);
    // The null flag decides, not the value: with the 0 behind it the upper bound must still come
    // out as infinity.
    auto noMax = tql::property_real_t::create(549, 0);
    noMax->is_null = true;
    measured->properties[549] = tql::property_ptr(std::move(noMax));
    g->children.emplace_back(std::move(measured));
    // A second "load" in the group is logged and ignored. Were it to replace the first, the lower
    // bound of 1.0 and the active mark checked below would be lost.
    g->children.emplace_back(object(classid::Check, {1, 3}, "load"));
    results.emplace_back(std::move(g));
    // The same rule holds for groups, so sys keeps the id 22.2 of the first one.
    results.emplace_back(object(classid::CheckGroup, {22, 3}, "sys"));

    ConfGroup root;
    ASSERT_TRUE(extractChecks(root, results, logging::LineSource::unknown()));
    const ConfGroup& sys = *root.subgroups.at("sys");
    EXPECT_EQ(sys.id, (tql::id_t{22, 2}));
    EXPECT_FALSE(sys.checks.at("run")->active);
    EXPECT_TRUE(std::isinf(sys.checks.at("run")->rangeMin));
    EXPECT_TRUE(sys.checks.at("load")->active);
    EXPECT_EQ(sys.checks.at("load")->rangeMin, 1.0);
    EXPECT_TRUE(std::isinf(sys.checks.at("load")->rangeMax));
    EXPECT_EQ(parent.count("Duplicate check \"load\""), 1);
    EXPECT_EQ(parent.count("Duplicate group \"sys\""), 1);

    tql::select_result_list strange;
    // A node where a check group belongs makes the whole extraction return false, after a log
    // line.
    strange.emplace_back(object(classid::Node, {7, 1}, ""));
    ConfGroup other;
    EXPECT_FALSE(extractChecks(other, strange, logging::LineSource::unknown()));
    EXPECT_EQ(parent.count("Got unknown class in extractChecks()"), 1);
}

TEST(Operations, CarryTheCheckPropertiesItsTypeKeeps) {
    ConfCheck c;
    c.key = "load";
    c.name = "Load";
    c.checkType = 7;
    c.rangeMin = 1;
    c.operation = ConfOperation::Create;
    // std::get throws if the request holds another alternative, so this line also tests that
    // Create leads to a create.
    auto request = std::get<dbms::Tql_Create_Data>(checkOperationRequest(c, {22, 5}));
    EXPECT_EQ(request.parent_id, (tql::id_t{22, 5}));
    EXPECT_EQ(request.class_, classid::Check);
    std::vector<uint32_t> ids;
    for (const auto& p : request.properties) ids.push_back(p->name);
    EXPECT_EQ(ids, (std::vector<uint32_t>{51, 520, 521, 522, 523, 2300, 548, 549, 513}));
    EXPECT_FALSE(request.properties[6]->is_null);
    // Only rangeMin was set. The open upper bound is still sent, as a null property.
    EXPECT_TRUE(request.properties[7]->is_null);

    // The lower bound of 1 remains in the record, but type 8 carries neither range, unit nor
    // descriptions: the type decides what is sent, not which fields are filled.
    c.checkType = 8;
    c.operation = ConfOperation::Update;
    c.id = {1, 9};
    auto update = std::get<dbms::Tql_Update_Data>(checkOperationRequest(c, {}));
    ids.clear();
    for (const auto& p : update.properties) ids.push_back(p->name);
    EXPECT_EQ(ids, (std::vector<uint32_t>{51, 520, 513}));

    ConfGroup g;
    g.key = "sys";
    g.operation = ConfOperation::Create;
    auto group = std::get<dbms::Tql_Create_Data>(groupOperationRequest(g, {22, 1}));
    ASSERT_EQ(group.properties.size(), 4u);
    EXPECT_EQ(group.properties[2]->name, 602u);
    EXPECT_TRUE(group.properties[2]->is_null);
}

// The dialogue's replies: a failed check operation is logged and the next
// one sent, a reply of the wrong kind ends the dialogue.
TEST(MergeReplies, LogAFailedCheckAndEndAtAWrongReply) {
    FakeParent parent;
    BerProtocolState* state = sockettest::memoryState();
    state->nodeId = {7, 42};
    auto helper = std::make_unique<agent_configure_dev_helper_t>();
    auto sys = std::make_unique<ConfGroup>();
    sys->key = "sys";
    sys->name = "g";
    // Check "a" will differ from the stored one by its name and "b" is not stored at all, which
    // gives one update and then one create.
    sys->checks.emplace("a", check("a", "renamed"));
    sys->checks.emplace("b", check("b"));
    helper->reported.subgroups.emplace("sys", std::move(sys));
    // The helper's ownership goes to the state here, so the reported tree has to be complete
    // before this call.
    state->setParentWith(&agentConfigure2, std::move(helper));

    queues::event_of<queues::RETURN_TQL_SELECT> stored(2, 0);
    auto node = object(classid::Node, {7, 42}, "");
    auto agentChecks = object(classid::CheckGroup, {22, 1}, "");
    auto group = object(classid::CheckGroup, {22, 2}, "sys");
    // The name matches the reported "g"; otherwise an update of the group would come before that
    // of the check.
    group->properties[51] = tql::property_string_t::create(51, "g");
    auto a = object(classid::Check, {1, 3}, "a");
    a->properties[51] = tql::property_string_t::create(51, "n");
    group->children.emplace_back(std::move(a));
    agentChecks->children.emplace_back(std::move(group));
    node->children.emplace_back(std::move(agentChecks));
    stored.payload.res.emplace_back(std::move(node));
    state->onParentEvent(stored);
    parent.collect();
    ASSERT_EQ(parent.events.size(), 1u);
    EXPECT_EQ(parent.events[0]->type, queues::TQL_UPDATE);
    EXPECT_EQ(parent.count("Updating agent check: renamed"), 1);
    // The dialogue sends one operation at a time and stays in this state until the reply arrives.
    EXPECT_STREQ(state->stateName(), "agentConfigure2");

    queues::event_of<queues::RETURN_TQL_UPDATE> refused(2, 0);
    // A status other than 0 marks the failure; the detail text and the status appear in the log as
    // "busy (5)".
    refused.payload.status = 5;
    refused.payload.details.push_back({0, "busy"});
    state->onParentEvent(refused);
    EXPECT_EQ(parent.count("Couldn't update AgentCheck: busy (5)"), 1);
    parent.collect();
    ASSERT_EQ(parent.events.size(), 2u);
    EXPECT_EQ(parent.events[1]->type, queues::TQL_CREATE);

    // The create of "b" is outstanding, so a reply to a delete cannot belong to it.
    queues::event_of<queues::RETURN_TQL_DELETE> wrong(2, 0);
    state->onParentEvent(wrong);
    EXPECT_EQ(parent.count("Got unexpected reply when waiting for agent check creation"), 1);
    EXPECT_TRUE(state->isDone());
    sockettest::endAllStates();
}

}  // namespace
}  // namespace socketio
