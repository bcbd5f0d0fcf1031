/*
 * Runs the agent's check and scan entry points against a scanner table whose check functions have
 * been swapped for a scripted one, and covers the threshold rules on bare records. A test fills
 * the global script, adds a devnode whose top group names the row to use, calls check_device or
 * run_check, then looks at the result, the devnode's queue and the log. The table and the script
 * outlive a single test, so the fixture saves and restores the one and resets the other. The
 * simulation tests set a mode in the context, which takes the place of the table's scans and
 * mostly of its checks too.
 */
#include "client/device_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/client/agent_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

namespace fs = std::filesystem;

using agenttest::addNode;
using agenttest::childGroup;
using agenttest::resultAt;
using agenttest::topGroup;

// What the scripted check function does on its next call.
struct Script {
    // Several tests leave this at its default and expect a normal result, so a default outcome has
    // to count as success.
    agent::check_outcome outcome;
    // Unset leaves the record's comment alone, which lets the error text or a standard text fill
    // it.
    std::optional<std::string> comment;
    int32_t value = 0;
    double real = 0;
    int calls = 0;
    // Tells whether the last call was handed a record; a row that queues its own results is called
    // with null.
    bool gotResult = false;
};
// Global because scriptedCheck is given nothing that leads back to the test.
Script script;

// Fills in the record even when the outcome is a failure, so that a test can see what check_device
// throws away afterwards.
agent::check_outcome scriptedCheck(agent::devnode&, agent::resnode* result, agent::check_context&) {
    ++script.calls;
    script.gotResult = result != nullptr;
    if (result != nullptr) {
        if (script.comment) result->comment = script.comment;
        result->value = script.value;
        result->real_value = script.real;
    }
    return script.outcome;
}

// Compares whole lines, so the text must be the complete log line and not a part of it.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Two rows get the scripted check ("ipmisens" and the own-results row
// "log"), one has none ("csmiplus"); the table is put back afterwards.
class DeviceChecks : public agenttest::AgentFixture {
  protected:
    // The copy of the table has to be taken before the three rows are changed, or TearDown would
    // put the scripted checks back as if they were the agent's own.
    void SetUp() override {
        AgentFixture::SetUp();
        auto table = agent::scanner_table();
        saved_.assign(table.begin(), table.end());
        agent::find_scanner("ipmisens")->check = scriptedCheck;
        agent::find_scanner("log")->check = scriptedCheck;
        agent::find_scanner("csmiplus")->check = nullptr;
        // The script is shared by all tests of the process; without this, the call count and
        // outcome of the test before would leak in.
        script = Script{};
        context_.conf = &conf_;
        // 0 turns retention off, so results dated with small times such as 1 or 10 stay in the
        // queue.
        conf_.max_data_retention_days = 0;
    }
    // Puts back whole rows, which also undoes kDisabled flags set by a scan or a test and scan
    // functions set to null.
    void TearDown() override {
        std::copy(saved_.begin(), saved_.end(), agent::scanner_table().begin());
        AgentFixture::TearDown();
    }

    // What the host's own scanners find depends on the host, and the disk
    // scanners send commands to its drives: only the definition-file rows
    // ("custom", "action") keep their scans.
    static void scanOnlyTheDefinitionFiles() {
        // A row without a scan function still takes part in the disabling: hardware_scan marks it
        // and logs it, as the cases with "fs" expect.
        for (agent::scanner_row& row : agent::scanner_table())
            if (std::string(row.name) != "custom" && std::string(row.name) != "action")
                row.scan = nullptr;
    }

    // The group name decides which row the check goes to, and "d1" makes the path in log lines
    // "<group>.d1". The devnode lives in tree_, so the reference is dead after tree_.clear().
    agent::devnode& node(const std::string& group, int32_t type = agent::kIntegerContinuous) {
        return addNode(topGroup(tree_, group), "d1", type);
    }

    std::vector<agent::scanner_row> saved_;
    agent::agent_conf conf_;
    // Points at conf_, so a setting changed in the middle of a test counts from the next call on.
    agent::check_context context_;
    agent::devtree_list tree_;
};

// The order matters beyond this test: the scan returns its groups and logs its disabled rows in
// table order.
TEST_F(DeviceChecks, TheTableHoldsTheRowsInScanOrder) {
    std::vector<std::string> names;
    for (const agent::scanner_row& row : saved_) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"fs", "mem", "system", "proc", "smart", "ifthrough",
                                               "ifevents", "custom", "log", "scm", "perf", "action",
                                               "safte", "ipmisens", "csmiplus", "block"}));
    // Only "log" carries kOwnResults, the flag that makes a check run without a result record.
    for (const agent::scanner_row& row : saved_)
        EXPECT_EQ((row.flags & agent::kOwnResults) != 0, std::string(row.name) == "log")
            << row.name;
    EXPECT_EQ(agent::find_scanner("nosuch"), nullptr);
}

// The comment of an error result is the check's own if it set one, otherwise the error text cut to
// 127 characters. A real value that is NaN or infinite counts as an error even though the check
// reported success.
TEST_F(DeviceChecks, AnErrorBecomesAStatus3ResultWithTheErrorAsComment) {
    struct {
        const char* label;
        int32_t type;
        agent::check_outcome outcome;
        std::optional<std::string> ownComment;
        double real;
        std::string comment;
        bool truncated;
    } cases[] = {
        {"error", 0, agent::check_outcome::failed("boom"), std::nullopt, 0, "boom", false},
        {"own comment", 0, agent::check_outcome::failed("boom"), "mine", 0, "mine", false},
        {"long error", 0, agent::check_outcome::failed(std::string(200, 'e')), std::nullopt, 0,
         std::string(127, 'e'), false},
        {"real NaN", 7, agent::check_outcome::done(), std::nullopt,
         std::numeric_limits<double>::quiet_NaN(), "Gave neither error nor valid result", false},
        {"real infinite", 7, agent::check_outcome::done(), std::nullopt,
         -std::numeric_limits<double>::infinity(), "Gave neither error nor valid result", false},
    };
    // Each case gets a new "d1" in an emptied tree, so nothing queued or remembered carries over.
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        tree_.clear();
        agent::devnode& d = node("ipmisens", c.type);
        script.outcome = c.outcome;
        script.comment = c.ownComment;
        // Not zero on purpose: the value expected below is 0, which shows that the number from a
        // failed check is dropped.
        script.value = 5;
        script.real = c.real;
        std::optional<agent::resnode> r = agent::check_device(d, context_, 5000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, agent::kError);
        EXPECT_EQ(r->value, 0);
        EXPECT_EQ(r->real_value, 0.0);
        EXPECT_EQ(r->time, 5000);
        EXPECT_EQ(r->comment, c.comment);
    }
    // The log keeps what the result loses: the line about truncating quotes all 200 letters, while
    // the comment has 127.
    std::vector<std::string> lines = logged();
    EXPECT_TRUE(contains(lines, "Error checking ipmisens.d1: boom"));
    EXPECT_TRUE(contains(lines, "Truncating error description: \"" + std::string(200, 'e') + "\""));
    EXPECT_TRUE(contains(lines, "Error checking ipmisens.d1: Gave neither error nor valid result"));
}

// The time in the result is the one passed to check_device, not the clock's.
TEST_F(DeviceChecks, AMeasuredValueIsEvaluatedAndKeepsItsCommentAndTime) {
    agent::devnode& d = node("ipmisens", agent::kRealContinuous);
    // In the order warn below, warn above, alert below, alert above, with -1 for off. 91.5 is
    // above 90 but not above 95, hence a warning.
    d.real_thresholds = {-1, 90, -1, 95};
    script.real = 91.5;
    script.comment = "91.5 %";
    std::optional<agent::resnode> r = agent::check_device(d, context_, 7000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, agent::kWarning);
    EXPECT_EQ(r->real_value, 91.5);
    EXPECT_EQ(r->comment, "91.5 %");
    EXPECT_EQ(r->time, 7000);
    EXPECT_TRUE(script.gotResult);
}

// A check without a result differs from a failed one: check_device returns nothing, and run_check
// leaves the queue empty instead of adding an error.
TEST_F(DeviceChecks, NoResultThisTimeQueuesNothing) {
    agent::devnode& d = node("ipmisens");
    script.outcome = agent::check_outcome::no_result();
    EXPECT_FALSE(agent::check_device(d, context_, 1));
    agent::run_check(d, context_, 1);
    EXPECT_TRUE(d.results.empty());
}

// A name missing from the table and a row whose check is null end the same way: an error result
// dated now, plus a log line with the full path.
TEST_F(DeviceChecks, AnUnknownGroupOrARowWithoutCheckGivesUnknownDevice) {
    for (const char* group : {"nosuch", "csmiplus"}) {
        SCOPED_TRACE(group);
        tree_.clear();
        agent::devnode& d = node(group);
        std::optional<agent::resnode> r = agent::check_device(d, context_, 42);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, agent::kError);
        EXPECT_EQ(r->comment, "Unknown device");
        EXPECT_EQ(r->time, 42);
        EXPECT_TRUE(
            contains(logged(), std::string("Unknown device in check_device(): ") + group + ".d1"));
    }
    EXPECT_EQ(script.calls, 0);
}

// The refusal is itself a result with status kError, so the disabling shows up as an error on the
// device rather than as silence.
TEST_F(DeviceChecks, ADisabledRowGivesDisabledByConfigurationWithoutChecking) {
    agent::find_scanner("ipmisens")->flags |= agent::kDisabled;
    agent::devnode& d = node("ipmisens");
    std::optional<agent::resnode> r = agent::check_device(d, context_, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, agent::kError);
    EXPECT_EQ(r->comment, "Disabled by configuration");
    EXPECT_EQ(script.calls, 0);
}

// With no record to carry the error, a failure of such a row reaches the log only. The same
// failure on "ipmisens" would be queued as an error result.
TEST_F(DeviceChecks, ARowThatQueuesItsOwnResultsGetsNoResultRecord) {
    agent::devnode& d = node("log", agent::kAdvancedLog);
    script.outcome = agent::check_outcome::failed("unreadable");
    agent::run_check(d, context_, 1);
    EXPECT_EQ(script.calls, 1);
    EXPECT_FALSE(script.gotResult);
    EXPECT_TRUE(d.results.empty());
    EXPECT_TRUE(contains(logged(), "Error checking log.d1: unreadable"));
}

// The check does run, but neither its success nor its failure comes back as a result. The error
// text is logged under a wording of its own instead of "Error checking".
TEST_F(DeviceChecks, AnActionsResultIsNotQueued) {
    agent::devnode& d = node("ipmisens", agent::kAgentAction);
    script.comment = "Success";
    script.value = 1;
    EXPECT_FALSE(agent::check_device(d, context_, 1));
    script.outcome = agent::check_outcome::failed("Cannot find it");
    agent::run_check(d, context_, 1);
    EXPECT_TRUE(d.results.empty());
    EXPECT_TRUE(contains(logged(), "Message for AgentAction: Cannot find it"));
}

// A value and the status it must get: 0 good, 1 warning, 2 alert.
struct EvalCase {
    int32_t value;
    int32_t status;
};

// The comparisons are strict: with warn above 90 and alert above 95, 90 is good, 91 and 95 warn,
// and 96 alerts. A negative threshold is off, so -5 stays good in the first case although it is
// less than the -1 in the "below" places. 0 is a real threshold, which is why -1 and not 0 means
// off.
TEST(EvaluateResult, IntegerThresholdsCountWhenNotNegativeAndTheAlertWins) {
    struct {
        const char* label;
        std::array<int32_t, 4> thresholds;  // warn below, warn above, alert below, alert above
        std::vector<EvalCase> values;
    } cases[] = {
        {"above", {-1, 90, -1, 95}, {{89, 0}, {90, 0}, {91, 1}, {95, 1}, {96, 2}, {-5, 0}}},
        {"below", {10, -1, 5, -1}, {{10, 0}, {9, 1}, {5, 1}, {4, 2}, {1000, 0}}},
        {"zero is a threshold", {0, -1, -1, -1}, {{0, 0}, {-1, 1}}},
        {"all off", {-1, -1, -1, -1}, {{INT32_MIN, 0}, {INT32_MAX, 0}}},
        // Only the alert thresholds: never a warning.
        {"alert only", {-1, -1, 5, 95}, {{50, 0}, {96, 2}, {4, 2}}},
    };
    for (auto& c : cases) {
        // These three types share the integer rule, so every case must give the same status for
        // each of them.
        for (int32_t type : {agent::kIntegerContinuous, agent::kUptime, agent::kAdvancedLog}) {
            agent::devnode node;
            node.type = type;
            node.thresholds = c.thresholds;
            for (const EvalCase& v : c.values) {
                SCOPED_TRACE(std::string(c.label) + " type " + std::to_string(type) + " value " +
                             std::to_string(v.value));
                // A new record for each value, so that no status from the value before is left in
                // it.
                agent::resnode r;
                r.value = v.value;
                agent::evaluate_result(node, r);
                EXPECT_EQ(r.status, v.status);
            }
        }
    }
}

// The value is a bit number, taken modulo 32, and the thresholds are masks. With 0x4 for warnings,
// 2 and 34 warn; with 0x8 for alerts, 3 and 35 alert. Negative values wrap upwards: -30 + 32 is
// bit 2. The C++ remainder of -30 by 32 would stay -30, and shifting by a negative count or by 32
// and more is undefined.
TEST(EvaluateResult, BitmapsTestTheValuesBitModulo32) {
    const std::vector<EvalCase> values = {{0, 0},  {1, 0},  {2, 1},   {3, 2},  {34, 1},
                                          {35, 2}, {32, 0}, {-30, 1}, {-29, 2}};
    for (int32_t type : {1, 2, 3, 5, 10, 11, 12, 13}) {
        agent::devnode node;
        node.type = type;
        // The bitmap types keep their masks in the same threshold array the integer types use, at
        // these two places.
        node.thresholds[agent::kWarnBits] = 0x4;
        node.thresholds[agent::kAlertBits] = 0x8;
        for (const EvalCase& v : values) {
            SCOPED_TRACE("type " + std::to_string(type) + " value " + std::to_string(v.value));
            agent::resnode r;
            r.value = v.value;
            agent::evaluate_result(node, r);
            EXPECT_EQ(r.status, v.status);
        }
    }
    // A bit in both sets is an alert.
    agent::devnode both;
    // Value 1 selects bit 1, which is 0x2 and set in both masks.
    both.type = agent::kBoolean;
    both.thresholds[agent::kWarnBits] = 0x2;
    both.thresholds[agent::kAlertBits] = 0x2;
    agent::resnode r;
    r.value = 1;
    agent::evaluate_result(both, r);
    EXPECT_EQ(r.status, agent::kAlert);
}

TEST(EvaluateResult, RealThresholdsAreDoubles) {
    agent::devnode node;
    node.type = agent::kRealContinuous;
    node.real_thresholds = {-1.0, 90.0, -1.0, 95.0};
    // The integer value plays no part.
    node.thresholds = {0, 0, 0, 0};
    struct {
        double value;
        int32_t status;
    } values[] = {{89.9, 0}, {90.0, 0}, {90.01, 1}, {95.5, 2}, {-3.0, 0}};
    for (const auto& v : values) {
        SCOPED_TRACE(v.value);
        agent::resnode r;
        // Under the integer rule -100 would be below the thresholds of 0 and give an alert, so a
        // good status proves that only the real value was looked at.
        r.value = -100;
        r.real_value = v.value;
        agent::evaluate_result(node, r);
        EXPECT_EQ(r.status, v.status);
    }
    // Fractions, because cut to integers both limits would be 0 and neither 0.3 nor 0.1 would be
    // below them.
    node.real_thresholds = {0.5, -1.0, 0.25, -1.0};
    agent::resnode low;
    low.real_value = 0.3;
    agent::evaluate_result(node, low);
    EXPECT_EQ(low.status, agent::kWarning);
    // The same record is evaluated again, and its warning must rise to an alert.
    low.real_value = 0.1;
    agent::evaluate_result(node, low);
    EXPECT_EQ(low.status, agent::kAlert);
}

// By the integer rule 1 would be below 100 and an alert; for an action the status has to stay as
// it was.
TEST(EvaluateResult, AnActionIsNotEvaluated) {
    agent::devnode node;
    node.type = agent::kAgentAction;
    node.thresholds = {100, -1, 100, -1};
    agent::resnode r;
    r.value = 1;
    agent::evaluate_result(node, r);
    EXPECT_EQ(r.status, agent::kGood);
}

// A result is dropped when it is older than now minus the days: 100000 - 86400 = 13600, so 13599
// goes and 13600 stays. Dropping stops at the first result young enough, which leaves 12000 in the
// queue behind 50000. The warning comes only if the last discard was at least 3600 seconds ago.
TEST_F(DeviceChecks, RetentionDropsOldResultsFromTheFrontWhenTheDevnodeRuns) {
    struct {
        const char* label;
        int32_t days;
        std::vector<int64_t> queued;
        // When results were last dropped, in seconds; it holds back the warning for an hour.
        int64_t lastDiscard;
        std::vector<int64_t> kept;  // after the new result at now
        bool warned;
    } cases[] = {
        {"off", 0, {1000, 2000}, 0, {1000, 2000, 100000}, false},
        {"one day", 1, {10000, 13599, 13600, 50000}, 0, {13600, 50000, 100000}, true},
        {"stops at the first younger", 1, {10000, 50000, 12000}, 0, {50000, 12000, 100000}, true},
        {"nothing old", 1, {13600}, 0, {13600, 100000}, false},
        {"warned a while ago", 1, {100}, 100000 - 3600, {100000}, true},
        {"removed lately", 1, {100}, 100000 - 3599, {100000}, false},
        {"two days keep a day-old one", 2, {100, 13599}, 0, {100, 13599, 100000}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts the log afresh, because lines of an earlier case would make the searches below
        // find a discard or warning that this case did not cause.
        fs::remove(log_);
        agent::log_open(log_.string());
        tree_.clear();
        conf_.max_data_retention_days = c.days;
        context_.last_discard = c.lastDiscard;
        agent::devnode& d = node("ipmisens");
        for (int64_t t : c.queued) d.results.push_back(resultAt(t));
        // Adds the new result at 100000 itself, which is why each kept list ends with that time.
        agent::run_check(d, context_, 100000);
        std::vector<int64_t> kept;
        for (const agent::resnode& r : d.results) kept.push_back(r.time);
        EXPECT_EQ(kept, c.kept);
        // The 1 is the result the run has just added. In "one day", 4 queued + 1 - 3 kept gives 2
        // dropped.
        const std::size_t dropped = c.queued.size() + 1 - c.kept.size();
        std::vector<std::string> lines = logged();
        EXPECT_EQ(contains(lines, "d1: Discarded " + std::to_string(dropped) + " records"),
                  dropped > 0);
        EXPECT_EQ(contains(lines, "WARNING: Max data retention time exceeded, discarding data!"),
                  c.warned);
        // Set on every discard, even one that gave no warning, so drops less than an hour apart
        // keep the warning quiet.
        EXPECT_EQ(context_.last_discard, dropped > 0 ? 100000 : c.lastDiscard);
    }
}

// A word must match a row's name exactly, case included, and "*" stands for all rows: "fsx Custom"
// disables nothing. The disabled lists are written in table order because the flags and the log
// lines are compared in that order.
TEST_F(DeviceChecks, DisableChecksSplitsAtCommasAndSpaces) {
    struct {
        const char* setting;
        std::vector<std::string> disabled;
        std::vector<std::string> groups;  // found by the scans that ran
    } cases[] = {
        {"*",
         {"fs", "mem", "system", "proc", "smart", "ifthrough", "ifevents", "custom", "log", "scm",
          "perf", "action", "safte", "ipmisens", "csmiplus", "block"},
         {}},
        {"fs, custom", {"fs", "custom"}, {"action"}},
        {"custom,action", {"custom", "action"}, {}},
        {"  action  ", {"action"}, {"custom"}},
        {"fsx Custom", {}, {"custom", "action"}},
    };
    scanOnlyTheDefinitionFiles();
    for (auto& c : cases) {
        SCOPED_TRACE(c.setting);
        fs::remove(log_);
        agent::log_open(log_.string());
        conf_.disable_checks = c.setting;
        // Every scan sets the flags anew. If it only added to them, the "*" case would leave all
        // rows disabled for the cases after it.
        agent::devtree_list found = agent::hardware_scan(context_);
        std::vector<std::string> groups;
        for (const auto& g : found) {
            groups.push_back(g->name);
            // The groups come back as tops of the tree, without a pointer to any root the scan may
            // have collected them under.
            EXPECT_EQ(g->parent, nullptr);
        }
        EXPECT_EQ(groups, c.groups);
        std::vector<std::string> disabled;
        // The live table has to be read here; saved_ holds the flags from before the scan.
        for (const agent::scanner_row& row : agent::scanner_table())
            if (row.flags & agent::kDisabled) disabled.push_back(row.name);
        EXPECT_EQ(disabled, c.disabled);
        std::vector<std::string> expected;
        for (const std::string& name : c.disabled)
            expected.push_back("Scanning of " + name + " disabled by configuration");
        std::vector<std::string> lines;
        // rfind with position 0 matches only at the start of the line, so other log lines do not
        // disturb the comparison.
        for (const std::string& line : logged())
            if (line.rfind("Scanning of ", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines, expected);
    }
}

// The devnode comes from tree_ and not from the scan; what links the two is the row's flag, looked
// up by the group's name.
TEST_F(DeviceChecks, ChecksOfARowDisabledByTheScanAreRefused) {
    scanOnlyTheDefinitionFiles();
    conf_.disable_checks = "ipmisens";
    // Only the effect on the flags is wanted; the returned groups are dropped.
    agent::hardware_scan(context_);
    agent::devnode& d = node("ipmisens");
    agent::run_check(d, context_, 10);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0].comment, "Disabled by configuration");
    // No row has this name, so the scan clears the flag again.
    conf_.disable_checks = "none";
    agent::hardware_scan(context_);
    agent::run_check(d, context_, 11);
    // Still 1 after two runs, as the refused one never reached the check.
    EXPECT_EQ(script.calls, 1);
    // A setting that is gone enables the row again too.
    conf_.disable_checks = "ipmisens";
    agent::hardware_scan(context_);
    conf_.disable_checks.reset();
    agent::hardware_scan(context_);
    agent::run_check(d, context_, 12);
    EXPECT_EQ(script.calls, 2);
}

// In this mode the table's own scans give no groups: one "mem" group holds as many devices as
// fake_devices asks for, numbered from 1.
TEST_F(DeviceChecks, TheRegressionScanOffersFakeMemoryDevices) {
    context_.simulation.active = agent::simulation_settings::mode::regression;
    context_.simulation.fake_devices = 3;
    agent::devtree_list found = agent::hardware_scan(context_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->name, "mem");
    EXPECT_EQ(found[0]->label, "Free Memory");
    ASSERT_EQ(found[0]->devnodes.size(), 3u);
    for (int i = 1; i <= 3; ++i) {
        const agent::devnode& d = *found[0]->devnodes[i - 1];
        const std::string n = std::to_string(i);
        EXPECT_EQ(d.id, "fakephys" + n);
        EXPECT_EQ(d.name, "Faked physical memory " + n);
        EXPECT_EQ(d.comment, "Faked Physical memory for regression test use. Number " + n);
        EXPECT_EQ(d.unit, "kB");
        EXPECT_EQ(d.type, agent::kIntegerContinuous);
        EXPECT_EQ(d.description, 2);
        EXPECT_FALSE(d.range.has_range);
        // The link back must lead to the group object in the returned list, not to one that
        // existed only during the scan.
        EXPECT_EQ(d.group, found[0].get());
    }
}

// The simulation keeps its own clock: it starts at first_time and moves on by the devnode's
// frequency with each check, whatever time the caller passes. With 900 seconds a run, four runs
// make a wave of an hour, going from 20000 through 10000 to 0 and back.
TEST_F(DeviceChecks, TheRegressionSimulationRunsOneWavePerSimulatedHourUpToItsEnd) {
    context_.simulation.active = agent::simulation_settings::mode::regression;
    context_.simulation.first_time = 5000;
    // 8600, the time a fifth run would have. The end is exclusive, so that run gives no result.
    context_.simulation.end_time = 5000 + 4 * 900;
    agent::devnode& d = node("mem");
    d.frequency = 900;  // a quarter wave per run
    d.thresholds = {-1, 15000, -1, 19000};
    struct {
        int64_t time;
        // The range allows 9999 because a quarter wave worked out in floating point can land just
        // under 10000 and be cut down.
        int32_t low, high;
        int32_t status;
    } expected[] = {
        {5000, 20000, 20000, 2}, {5900, 9999, 10000, 0}, {6800, 0, 0, 0}, {7700, 9999, 10000, 0}};
    for (const auto& e : expected) {
        // The caller sets this before a check and a simulated result clears it. Still true
        // afterwards, it means that the simulation had nothing more to give.
        context_.no_simulated_result = true;
        std::optional<agent::resnode> r = agent::check_device(d, context_, 1);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->time, e.time);
        EXPECT_GE(r->value, e.low);
        EXPECT_LE(r->value, e.high);
        EXPECT_EQ(r->status, e.status);
        EXPECT_FALSE(context_.no_simulated_result);
    }
    context_.no_simulated_result = true;
    EXPECT_FALSE(agent::check_device(d, context_, 1));
    EXPECT_TRUE(context_.no_simulated_result);
    EXPECT_EQ(d.state.kind, agent::kSimulatedStateKind);
}

// Only the first check takes the time passed in. The second is 123456 + 60 = 123516 and ignores
// 999999.
TEST_F(DeviceChecks, TheRegressionSimulationStartsAtTheCurrentTimeByDefault) {
    context_.simulation.active = agent::simulation_settings::mode::regression;
    agent::devnode& d = node("mem");
    d.frequency = 60;
    EXPECT_EQ(agent::check_device(d, context_, 123456)->time, 123456);
    EXPECT_EQ(agent::check_device(d, context_, 999999)->time, 123516);
}

// The group "nosuch" has no row, yet every type gets a result, because this mode does not need the
// row for them. The scripted check on "log" is not called either.
TEST_F(DeviceChecks, TheFakeResultsModeScansNothingAndFakesEveryType) {
    context_.simulation.active = agent::simulation_settings::mode::fake_results;
    EXPECT_TRUE(agent::hardware_scan(context_).empty());
    // 997 does not divide 1, so the status is never drawn again here and stays 0.
    context_.random = [] { return 1u; };
    struct {
        int32_t type;
        int32_t value;
        double real;
    } cases[] = {{0, 117, 0}, {1, 1, 0},     {2, 0, 0},  {3, 1, 0},  {5, 0, 0},
                 {6, 0, 0},   {7, 0, 117.0}, {8, 0, 0},  {10, 0, 0}, {11, 0, 0},
                 {12, 0, 0},  {13, 1, 0},    {14, 1, 0}, {15, 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        tree_.clear();
        agent::devnode& d = node("nosuch", c.type);
        std::optional<agent::resnode> r = agent::check_device(d, context_, 77);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->value, c.value);
        EXPECT_EQ(r->real_value, c.real);
        EXPECT_EQ(r->comment, "Fake result");
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->time, 77);
        EXPECT_EQ(d.state.kind, agent::kFakeResultStateKind);
    }
    // For this type the text is expected in log_text, not only as a comment.
    agent::devnode& log = node("log", agent::kAdvancedLog);
    EXPECT_EQ(agent::check_device(log, context_, 1)->log_text, "Fake result");
    EXPECT_EQ(script.calls, 0);
}

// Each check draws a number, and only a multiple of 997 leads to a second draw that sets the
// status anew: divisible by 97 gives 1, remainder 1 gives 2, anything else 0. Otherwise the
// devnode keeps the status of its last check, as the step with 996 shows.
TEST_F(DeviceChecks, AFakeResultsModeIsRedrawnOnceIn997AndKept) {
    context_.simulation.active = agent::simulation_settings::mode::fake_results;
    std::vector<uint32_t> draws;
    // Hands out the prepared numbers in order. Taking one more than was prepared would read the
    // front of an empty vector, so each list must cover every draw of its check.
    context_.random = [&draws] {
        uint32_t v = draws.front();
        draws.erase(draws.begin());
        return v;
    };
    agent::devnode& d = node("fs");
    struct {
        std::vector<uint32_t> draws;
        int32_t status;
    } steps[] = {
        {{997 * 5, 97 * 3}, 1},  // redrawn: divisible by 97
        {{996}, 1},              // kept
        {{0, 97 + 1}, 2},        // redrawn: remainder 1
        {{1994, 50}, 0},         // redrawn: anything else
    };
    for (const auto& s : steps) {
        draws = s.draws;
        EXPECT_EQ(agent::check_device(d, context_, 1)->status, s.status);
        // Nothing left over proves that the check drew exactly as often as expected: once when the
        // status is kept, twice when it is redrawn.
        EXPECT_TRUE(draws.empty());
    }
    // A huge log text once in 97: ((n mod 63) + 1) * 1024 - 1 letters.
    agent::devnode& log = node("log", agent::kAdvancedLog);
    // 1 keeps the status, 194 is a multiple of 97 and asks for the huge text, and 68 mod 63 = 5
    // gives (5 + 1) * 1024 - 1 = 6143 letters.
    draws = {1, 97 * 2, 63 + 5};
    std::optional<agent::resnode> r = agent::check_device(log, context_, 1);
    EXPECT_EQ(r->log_text, std::string(6 * 1024 - 1, 'a'));
    EXPECT_TRUE(contains(logged(), "Generated huge (6143 bytes) log string"));
}

// The one fake that needs the table: the value comes from the check in the "system" row, while the
// comment still marks it as fake.
TEST_F(DeviceChecks, AFakeUptimeRunsTheSystemRowsCheck) {
    context_.simulation.active = agent::simulation_settings::mode::fake_results;
    context_.random = [] { return 1u; };
    // SetUp does not script this row, so without this line the real check would run. TearDown puts
    // it back.
    agent::find_scanner("system")->check = scriptedCheck;
    script.value = 4242;
    agent::devnode& d = node("system", agent::kUptime);
    std::optional<agent::resnode> r = agent::check_device(d, context_, 1);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(r->value, 4242);
    EXPECT_EQ(r->comment, "Fake result");
}

using DeviceChecksDeathTest = DeviceChecks;

// A devnode remembers which mode made its state. Switching modes without releasing that state must
// end the agent instead of reading the data as something else. GoogleTest runs suites whose names
// end in DeathTest first.
TEST_F(DeviceChecksDeathTest, ASimulatedStateOfAnotherKindEndsTheAgent) {
    context_.simulation.active = agent::simulation_settings::mode::fake_results;
    context_.random = [] { return 1u; };
    agent::devnode& d = node("fs");
    // Leaves the devnode with a state of the fake results kind, which both blocks below rely on.
    agent::check_device(d, context_, 1);
    // The block runs in a child process, so the changed mode does not reach the test itself. The
    // log goes to stderr because that is the output EXPECT_EXIT matches.
    EXPECT_EXIT(
        {
            agent::log_use_stderr();
            context_.simulation.active = agent::simulation_settings::mode::regression;
            agent::check_device(d, context_, 1);
        },
        testing::ExitedWithCode(1), "Fatal error: Check state corrupt");
    // Here the release function belongs to the fake results but the kind has been changed, so the
    // release itself must refuse. The parent's devnode keeps its right kind and can be freed
    // normally.
    EXPECT_EXIT(
        {
            agent::log_use_stderr();
            d.state.kind = agent::kSimulatedStateKind;
            agent::release_state(d.state);
        },
        testing::ExitedWithCode(1), "Fatal error: Magic mismatch in free_fake_state");
}

}  // namespace
