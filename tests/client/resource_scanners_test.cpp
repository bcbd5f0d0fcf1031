/*
 * Checks the performance counters and the filesystem, memory and system scanners against a
 * recorded host. The fixture supplies numbered samples of that host, made-up filesystem sizes and
 * a pause that is counted, so rates can be compared with exact figures. Counter tests call the
 * counter functions directly; scanner tests run a scan into one tree, or add nodes by hand to
 * another, and pass them to a check. A counter stays on its node between checks, so the order of
 * samples and reads decides the expected values. One test at the end reads the real host instead.
 */
#include "client/resource_scanners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/perf_counters.h"
#include "common/errors.h"
#include "tests/client/host_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

using agenttest::addNode;
using agenttest::topGroup;

// Compares whole lines, so a message with anything before or after the expected text does not
// count as found.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

class Counters : public agenttest::HostFixture {};

// 0xC0000BBA lies between two known codes and still gives the general text, so names must be
// matched by exact code, not by range.
TEST_F(Counters, StatusNamesAndUnknownStatuses) {
    struct {
        uint32_t status;
        const char* name;
    } cases[] = {
        {0xC0000BBB, "PDH_MEMORY_ALLOCATION_FAILURE"},
        {0xC0000BBC, "PDH_INVALID_HANDLE"},
        {0xC0000BBD, "PDH_INVALID_ARGUMENT"},
        {0xC0000BBE, "PDH_FUNCTION_NOT_FOUND"},
        {0xC0000BBF, "PDH_CSTATUS_NO_COUNTERNAME"},
        {0xC0000BC0, "PDH_CSTATUS_BAD_COUNTERNAME"},
        {0xC0000BB9, "PDH_CSTATUS_NO_COUNTER"},
        {0x800007D0, "PDH_CSTATUS_NO_MACHINE"},
        {0xC0000BBA, "Unknown error"},
        {0, "Unknown error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(agent::counter_status_name(c.status), c.name);
}

TEST_F(Counters, PathsNameTheInstanceInParentheses) {
    // The instance is optional: without one the parentheses are left out altogether, not left
    // empty.
    agent::counter_ptr total =
        agent::create_counter("Processor", std::string("_Total"), "% Processor Time", true);
    ASSERT_TRUE(total);
    EXPECT_EQ(total->path, "\\Processor(_Total)\\% Processor Time");
    agent::counter_ptr uptime =
        agent::create_counter("System", std::nullopt, "System Up Time", true);
    ASSERT_TRUE(uptime);
    EXPECT_EQ(uptime->path, "\\System\\System Up Time");
}

// Each row breaks the path in one way: an unknown counter, a missing instance, an unknown
// instance, an object in the wrong case, and a name that is too long.
TEST_F(Counters, AnUnknownPathIsNotCreatedAndReportedOnlyWhenAsked) {
    const std::string longName(300, 'x');
    struct {
        std::string object;
        std::optional<std::string> instance;
        std::string name;
        std::string path;  // as logged
    } cases[] = {
        {"System", std::nullopt, "Nope", "\\System\\Nope"},
        {"Processor", std::nullopt, "% Processor Time", "\\Processor\\% Processor Time"},
        {"Processor", std::string("x"), "% Processor Time", "\\Processor(x)\\% Processor Time"},
        {"system", std::nullopt, "System Up Time", "\\system\\System Up Time"},
        {"System", std::nullopt, longName, ("\\System\\" + longName).substr(0, 199)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The silent call has to come first, because the log keeps its lines: after the reporting
        // call the message would be found either way.
        EXPECT_FALSE(agent::create_counter(c.object, c.instance, c.name, false));
        EXPECT_FALSE(contains(
            logged(), "Error (PDH_CSTATUS_NO_COUNTER) adding counter \"" + c.path + "\" to query"));
        EXPECT_FALSE(agent::create_counter(c.object, c.instance, c.name, true));
        EXPECT_TRUE(contains(
            logged(), "Error (PDH_CSTATUS_NO_COUNTER) adding counter \"" + c.path + "\" to query"));
    }
}

TEST_F(Counters, EnglishNamesTranslateToThemselves) {
    std::string out = "old";
    // The name table is loaded before the translations below, which look names up in it.
    EXPECT_TRUE(agent::load_counter_names());
    EXPECT_TRUE(agent::translate_counter_name_to_national(out, 128, "Context Switches/sec"));
    EXPECT_EQ(out, "Context Switches/sec");
    // The size counts the terminator, so 7 leaves room for the six letters of "System". A cut
    // result still counts as success.
    EXPECT_TRUE(agent::translate_counter_name_to_english(out, 7, "System Up Time"));
    EXPECT_EQ(out, "System");  // cut to the buffer
    EXPECT_FALSE(agent::translate_counter_name_to_national(out, 128, "Systeem"));
    EXPECT_TRUE(contains(logged(), "translate_counter_name_to_national \"Systeem\": not found"));
    // Filled again to show that a failed translation empties the output rather than leaving the
    // old text.
    out = "old";
    EXPECT_FALSE(agent::translate_counter_name_to_english(out, 128, "Systeem"));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(contains(logged(), "translate_counter_name_to_english \"Systeem\": not found"));
    // The counter name is valid here; the unknown object name alone is enough to prevent creation.
    EXPECT_FALSE(agent::create_named_counter("Systeem", std::nullopt, "System Up Time", true));
}

// A rate needs two samples. The first read takes one, pauses and takes the next; later reads use
// the sample kept from the read before as their start.
TEST_F(Counters, ARateReadFirstPausesOnceForItsSecondSampleAndLaterReadsDoNot) {
    useHost("two_samples");
    agent::counter_ptr c =
        agent::create_named_counter("System", std::nullopt, "Context Switches/sec", true);
    ASSERT_TRUE(c);
    double value = 0;
    // get_counter_value returns an optional error, so false means that value was filled in.
    EXPECT_FALSE(agent::get_counter_value(value, *c));
    EXPECT_EQ(pauses_, 1);
    EXPECT_EQ(pausedMs_, 1000);
    // 12346 switches in 2.5 seconds between samples 1 and 2, which is 4938.4 per second.
    EXPECT_DOUBLE_EQ(value, 12346.0 / 2.5);
    useSample(3);
    EXPECT_FALSE(agent::get_counter_value(value, *c));
    EXPECT_EQ(pauses_, 1);
    // Measured from the kept sample 2 to sample 3: 10 switches in 4 seconds. The pause count has
    // not moved.
    EXPECT_DOUBLE_EQ(value, 10.0 / 4.0);
}

TEST_F(Counters, ARateWithoutGrowthGivesInvalidDataAfterItsOnePause) {
    useHost("two_samples", 3);
    // This pause only counts and does not move the host on, so both readings come from sample 3
    // and show no growth.
    agent::sources().pause = [this](int) { ++pauses_; };
    agent::counter_ptr c =
        agent::create_named_counter("System", std::nullopt, "Context Switches/sec", true);
    double value = 0;
    std::optional<agent::counter_error> e = agent::get_counter_value(value, *c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "Got INVALID_DATA from GetFormattedCounterValue() in get_counter_value()");
    EXPECT_FALSE(e->no_counters);
    // One pause and no more: the read gives up with an error instead of waiting for growth.
    EXPECT_EQ(pauses_, 1);
}

TEST_F(Counters, AnUnreadableSourceFailsTheCollection) {
    agent::sources().root = (dir_ / "empty").string();
    // Creation succeeds without the source files, since it only needs a known path; the missing
    // root shows up when the value is read.
    agent::counter_ptr c =
        agent::create_named_counter("System", std::nullopt, "System Up Time", true);
    double value = 0;
    std::optional<agent::counter_error> e = agent::get_counter_value(value, *c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, std::string("Couldn't collect query data for \\System\\System Up Time: ") +
                           system_message(ENOENT));
    EXPECT_FALSE(e->no_counters);
    // The first sample already fails, so there is nothing to wait for.
    EXPECT_EQ(pauses_, 0);
}

TEST_F(Counters, ACounterStateIsKeptOnTheDevnodeAndFreedWithIt) {
    agent::devtree_list tree;
    agent::devnode& d = addNode(topGroup(tree, "system"), "uptime", agent::kUptime);
    // Storing a null counter leaves the node without a state, rather than with a counter tag and
    // no counter behind it.
    agent::set_counter_state(d, nullptr);
    EXPECT_EQ(d.state.kind, agent::kNoStateKind);
    // The counter is handed over as a temporary, so from here on the node's state keeps it alive.
    agent::set_counter_state(d, agent::create_counter("System", std::nullopt, "System Up Time", 1));
    EXPECT_EQ(d.state.kind, agent::kCounterStateKind);
    ASSERT_NE(agent::counter_state(d), nullptr);
    EXPECT_EQ(agent::counter_state(d)->path, "\\System\\System Up Time");
    // Releasing also resets the tag, so the node no longer claims to hold a counter.
    agent::release_state(d.state);
    EXPECT_EQ(d.state.kind, agent::kNoStateKind);
}

using CountersDeathTest = Counters;

// GoogleTest runs suites whose names end in DeathTest before the others; the alias gives the same
// fixture such a name.
TEST_F(CountersDeathTest, AWrongTagEndsTheAgent) {
    // The block runs in a child process, so the exit with code 1 does not end the test program.
    // The log is sent to stderr because that is the output the expected text is matched against.
    EXPECT_EXIT(
        {
            agent::log_use_stderr();
            agent::check_state state;
            state.kind = agent::kCounterStateKind + 1;
            agent::free_counter_state(state);
        },
        testing::ExitedWithCode(1),
        "Fatal error: Internal consistency error in free_counter_state");
}

// Idle is (100 - in) * 100 rounded: 12.344 gives 8765.6 and so 8766. A load above 100 gives 0, but
// one below 0 is not held to 10000: -0.5 gives 10050. The other two stop at INT32_MAX, and half up
// takes -0.5 to 0, not -1.
TEST(ValueConversions, RoundingTruncationAndIdleShare) {
    struct {
        double in;
        int32_t half_up, truncated, idle;
    } cases[] = {
        {59.5, 60, 59, 4050},
        {12.344, 12, 12, 8766},
        {100.5, 101, 100, 0},
        {100.0, 100, 100, 0},
        {0.0, 0, 0, 10000},
        {-0.5, 0, 0, 10050},
        {1e12, INT32_MAX, INT32_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(agent::round_half_up(c.in), c.half_up);
        EXPECT_EQ(agent::truncate_value(c.in), c.truncated);
        EXPECT_EQ(agent::idle_hundredths(c.in), c.idle);
    }
}

// Runs scans and checks with one context. Scans add to root_, while tree_ holds the nodes that
// tests make by hand, so the two do not mix.
class Scanners : public agenttest::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        useHost("two_samples");
        conf_.max_data_retention_days = 0;
        // The context only points at the configuration, so conf_ has to live as long as context_;
        // both are members of the fixture.
        context_.conf = &conf_;
    }

    // Runs one scan into root_ and returns the named group, or null when the scan made none. The
    // pointer belongs to root_. A scan error is passed on only if the caller asks for it, so a
    // null group alone does not tell failure from an empty result.
    agent::devtree* scanned(agent::error_text (*scan)(agent::devtree&, agent::check_context&),
                            const std::string& group, agent::error_text* error = nullptr) {
        agent::error_text e = scan(root_, context_);
        if (error != nullptr) *error = e;
        for (auto& child : root_.children)
            if (child->name == group) return child.get();
        return nullptr;
    }

    std::vector<std::string> ids(const agent::devtree& group) {
        std::vector<std::string> out;
        for (const auto& d : group.devnodes) out.push_back(d->id);
        return out;
    }

    // Runs one check with a fresh result. The error is emptied unless the outcome is a failure, so
    // a string reused across calls never keeps an old message. The result is returned after a
    // failure too.
    agent::resnode check(agent::check_outcome (*fn)(agent::devnode&, agent::resnode*,
                                                    agent::check_context&),
                         agent::devnode& node, std::string* error = nullptr) {
        agent::resnode r = agent::alloc_resnode();
        agent::check_outcome o = fn(node, &r, context_);
        if (error != nullptr) *error = o.what == agent::check_outcome::kind::failed ? o.error : "";
        return r;
    }

    agent::agent_conf conf_;
    agent::check_context context_;
    agent::devtree root_;
    agent::devtree_list tree_;
};

TEST_F(Scanners, FsListsTheFixedBlockDeviceMountsNewestFirst) {
    // Each size is the block size, the free blocks and all blocks. For "/" that is 512 * 3 = 1536
    // bytes or 1.5 kB free, of 512 * 10 bytes or 5 kB.
    sizes_ = {{"/", {512, 3, 10}}, {"/home", {4096, 1000, 4000}}, {"/media/usb", {512, 1, 1}}};
    agent::devtree* fs = scanned(agent::scan_fs, "fs");
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->label, "FS free space");
    EXPECT_EQ(fs->flags & 1u, 1u);
    EXPECT_EQ(fs->name_template, "");
    // "/srv/my data" is a fixed disk whose statvfs fails: left out.
    EXPECT_EQ(ids(*fs), (std::vector<std::string>{"/home", "/"}));
    const agent::devnode& home = *fs->devnodes[0];
    EXPECT_EQ(home.name, "/home");
    EXPECT_EQ(home.comment, "Fixed drive");
    EXPECT_EQ(home.type, agent::kRealContinuous);
    EXPECT_EQ(home.unit, "kB");
    EXPECT_EQ(home.description, 1);
    EXPECT_TRUE(home.range.has_range);
    EXPECT_EQ(home.range.range_min, 0);
    // The hint carries the free space at the time of the scan and the maximum the whole size: 4096
    // * 1000 / 1024 = 4000 of 16000 kB.
    EXPECT_EQ(home.range.hint_value, 4000);
    EXPECT_EQ(home.range.range_max, 16000);
    EXPECT_EQ(fs->devnodes[1]->range.hint_value, 1.5);
    EXPECT_EQ(fs->devnodes[1]->range.range_max, 5);
    EXPECT_TRUE(contains(logged(), "Scan mounts!"));
    EXPECT_TRUE(contains(logged(), "Found drive /home"));
}

TEST_F(Scanners, FsFindsTheMountPathWithItsEscapesDecoded) {
    // The kernel's mount table writes the space as an octal escape. Only the decoded path has a
    // size here, so a lookup with the raw text would find nothing and the group would be missing.
    sizes_ = {{"/srv/my data", {1024, 7, 9}}};
    agent::devtree* fs = scanned(agent::scan_fs, "fs");
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(ids(*fs), (std::vector<std::string>{"/srv/my data"}));
}

TEST_F(Scanners, FsWithoutAnyFixedDriveCreatesNoGroup) {
    // No sizes are set, so each mount fails its size lookup. The group must not be created before
    // a first drive is found.
    EXPECT_EQ(scanned(agent::scan_fs, "fs"), nullptr);
    EXPECT_TRUE(root_.children.empty());
}

// The exact figure goes into real_value and a rounded one into value. 2.5 giving 3 rules out
// rounding to even, which would give 2. 2^30 blocks of 4096 bytes are 2^32 kB: the real value
// keeps them, the integer stops at INT32_MAX.
TEST_F(Scanners, FsCheckGivesFreeKilobytesRoundedHalfUp) {
    struct {
        const char* label;
        std::string mount;
        agenttest::FileSystemSize size;
        double real;
        int32_t value;
    } cases[] = {
        {"half", "/", {512, 3, 10}, 1.5, 2},
        {"another half", "/", {512, 5, 10}, 2.5, 3},
        {"whole", "/home", {4096, 1000, 4000}, 4000, 4000},
        {"beyond the integer", "/home", {4096, 1ul << 30, 1ul << 31}, 4294967296.0, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sizes_ = {{c.mount, c.size}};
        agent::devnode& d = addNode(topGroup(tree_, "fs"), c.mount, agent::kRealContinuous);
        std::string error;
        agent::resnode r = check(agent::check_fs, d, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(r.real_value, c.real);
        EXPECT_EQ(r.value, c.value);
    }
    // A mount without a size fails the check with the system's own message, where the scan would
    // just leave it out.
    agent::devnode& gone = addNode(topGroup(tree_, "fs"), "/gone", agent::kRealContinuous);
    std::string error;
    check(agent::check_fs, gone, &error);
    EXPECT_EQ(error, system_message(ENOENT));
}

TEST_F(Scanners, MemOffersVirtSwapPhysFromMeminfo) {
    agent::devtree* mem = scanned(agent::scan_meminfo, "mem");
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->label, "Free Memory");
    EXPECT_EQ(mem->name_template, "Free %0r");
    EXPECT_EQ(mem->flags & 1u, 0u);
    struct {
        const char* id;
        const char* name;
        double hint, max;
    } expected[] = {
        {"virt", "Virtual memory", 8192001 + 1048577, 16384000 + 2097152},
        {"swap", "Pagefile space", 1048577, 2097152},
        {"phys", "Physical memory", 8192001, 16384000},
    };
    // An assertion rather than an expectation, because the loop below indexes three nodes.
    ASSERT_EQ(mem->devnodes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const agent::devnode& d = *mem->devnodes[i];
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(d.id, expected[i].id);
        EXPECT_EQ(d.name, expected[i].name);
        EXPECT_EQ(d.comment, expected[i].name);
        EXPECT_EQ(d.type, agent::kRealContinuous);
        EXPECT_EQ(d.unit, "kB");
        EXPECT_EQ(d.description, 2);
        EXPECT_TRUE(d.range.has_range);
        EXPECT_EQ(d.range.range_min, 0);
        EXPECT_EQ(d.range.hint_value, expected[i].hint);
        EXPECT_EQ(d.range.range_max, expected[i].max);
    }
}

// Identifiers are compared with case: "Phys" is refused, and its result keeps the value 0.
TEST_F(Scanners, MemChecksByExactIdentifier) {
    struct {
        const char* id;
        int32_t value;
        const char* error;
    } cases[] = {
        {"phys", 8192001, ""},
        {"swap", 1048577, ""},
        {"virt", 8192001 + 1048577, ""},
        {"Phys", 0, "Unknown memory type encountered: Phys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        agent::devnode& d = addNode(topGroup(tree_, "mem"), c.id, agent::kRealContinuous);
        std::string error;
        agent::resnode r = check(agent::check_mem, d, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(r.value, c.value);
        if (*c.error == '\0') {
            EXPECT_EQ(r.real_value, c.value);
        }
    }
}

// The scan and the check report the same missing file with different texts, and the failed scan
// leaves no group behind.
TEST_F(Scanners, MemWithoutMeminfoFailsTheScanWholeAndTheCheck) {
    agent::sources().root = (dir_ / "empty").string();
    agent::error_text e;
    EXPECT_EQ(scanned(agent::scan_meminfo, "mem", &e), nullptr);
    EXPECT_EQ(e, "GlobalMemoryStatus call unsupported");
    agent::devnode& d = addNode(topGroup(tree_, "mem"), "phys", agent::kRealContinuous);
    std::string error;
    check(agent::check_mem, d, &error);
    EXPECT_EQ(error, "GlobalMemoryStatus() failed!");
}

// The order of the nodes is part of the expectation. Only idle has a range, since uptime and
// switches have no upper bound.
TEST_F(Scanners, SystemOffersUptimeContextSwitchesAndIdle) {
    agent::devtree* system = scanned(agent::scan_system, "system");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->label, "System Information");
    EXPECT_EQ(system->name_template, "%0r");
    EXPECT_EQ(system->flags & 1u, 0u);
    ASSERT_EQ(ids(*system), (std::vector<std::string>{"uptime", "cswitch", "idle"}));
    const agent::devnode& uptime = *system->devnodes[0];
    EXPECT_EQ(uptime.name, "System uptime");
    EXPECT_EQ(uptime.type, agent::kUptime);
    EXPECT_EQ(uptime.unit, "s");
    EXPECT_EQ(uptime.description, 7);
    EXPECT_FALSE(uptime.range.has_range);
    const agent::devnode& cswitch = *system->devnodes[1];
    EXPECT_EQ(cswitch.name, "Context switches");
    EXPECT_EQ(cswitch.comment, "Context switches/sec");
    EXPECT_EQ(cswitch.type, agent::kIntegerContinuous);
    EXPECT_EQ(cswitch.unit, "/s");
    EXPECT_EQ(cswitch.description, 6);
    EXPECT_FALSE(cswitch.range.has_range);
    const agent::devnode& idle = *system->devnodes[2];
    EXPECT_EQ(idle.name, "Idle CPU time");
    EXPECT_EQ(idle.unit, "%");
    EXPECT_EQ(idle.description, 5);
    EXPECT_TRUE(idle.range.has_range);
    EXPECT_EQ(idle.range.range_min, 0);
    // NaN stands for no hint, as idle time is unknown before two samples. It compares unequal even
    // to itself, hence isnan.
    EXPECT_TRUE(std::isnan(idle.range.hint_value));
    // Idle is counted in hundredths of a percent, so 10000 is 100 %.
    EXPECT_EQ(idle.range.range_max, 10000);
    // Scanning only offers the nodes; the wait for a second sample is left to the first check.
    EXPECT_EQ(pauses_, 0);
    EXPECT_TRUE(contains(logged(), "Found idle"));
    EXPECT_TRUE(contains(logged(), "Found context switches"));
}

TEST_F(Scanners, SystemChecksMeasureBetweenTwoChecksFromTheKeptCounter) {
    struct {
        const char* id;
        int32_t first;   // samples 1 and 2, after the one pause
        int32_t second;  // samples 2 and 3
    } cases[] = {
        // Busy 12344 of 100000, then 1005 of 1000 (idle time went back).
        {"idle", 8766, 0},
        // 12346 switches in 2.5 s, then 10 in 4 s.
        {"cswitch", 4938, 2},
        // 59.5 s, then 66 s (one sample each).
        {"uptime", 60, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The case before left the host at sample 3, so each one starts again from sample 1 with
        // its pauses at zero.
        useSample(1);
        pauses_ = 0;
        agent::devnode& d = addNode(topGroup(tree_, "system"), c.id);
        std::string error;
        agent::resnode r = check(agent::check_system, d, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(r.value, c.first);
        EXPECT_EQ(d.state.kind, agent::kCounterStateKind);
        const int pausesOfFirst = pauses_;
        // Uptime is complete with one sample, so only the two rates pause.
        EXPECT_EQ(pausesOfFirst, std::string(c.id) == "uptime" ? 0 : 1);
        useSample(3);
        // The same node is checked again, so its kept counter supplies sample 2 as the start. A
        // new counter would pause and change the count below.
        r = check(agent::check_system, d, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(r.value, c.second);
        EXPECT_EQ(pauses_, pausesOfFirst);
    }
}

// Each message puts the check's own prefix before the counter's error, which ends in the system
// text. "Idle" is refused by its identifier alone, so the missing source does not appear in its
// message.
TEST_F(Scanners, SystemCheckErrors) {
    agent::sources().root = (dir_ / "empty").string();
    const std::string missing = system_message(ENOENT);
    struct {
        const char* id;
        std::string error;
    } cases[] = {
        {"idle",
         "Could not get counter value in check_load: Couldn't collect query data for "
         "\\System\\% Total Processor Time: " +
             missing},
        {"cswitch",
         "Could not get counter value for context switches: Couldn't collect query "
         "data for \\System\\Context Switches/sec: " +
             missing},
        {"uptime",
         "Could not get counter value for uptime: Couldn't collect query data for "
         "\\System\\System Up Time: " +
             missing},
        {"Idle", "Unknown system check requested: Idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        agent::devnode& d = addNode(topGroup(tree_, "system"), c.id);
        std::string error;
        check(agent::check_system, d, &error);
        EXPECT_EQ(error, c.error);
    }
}

// One run against the host's own /proc (the one-sample readings only).
TEST_F(Scanners, TheHostsOwnMemoryAndUptimeAreRead) {
    // Switches from the recording to the machine running the test. Its figures are unknown, so
    // they are only expected to be positive.
    agent::reset_host_sources();
    agent::devtree* mem = scanned(agent::scan_meminfo, "mem");
    ASSERT_NE(mem, nullptr);
    ASSERT_EQ(mem->devnodes.size(), 3u);
    // Index 2 is physical memory, which any host has; a machine without swap would report 0 for
    // the node before it.
    EXPECT_GT(mem->devnodes[2]->range.range_max, 0);
    std::string error;
    agent::resnode r = check(agent::check_mem, *mem->devnodes[2], &error);
    EXPECT_EQ(error, "");
    EXPECT_GT(r.value, 0);
    agent::devnode& uptime = addNode(topGroup(tree_, "system"), "uptime", agent::kUptime);
    r = check(agent::check_system, uptime, &error);
    EXPECT_EQ(error, "");
    EXPECT_GT(r.value, 0);
}

}  // namespace
