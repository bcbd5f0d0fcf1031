// The configuration answer's pieces: thresholds from absolute values and
// percentages of the range, log rules in their order after the parasites'
// rules, state mappings, the server list; the names of 2.2 agents in both
// directions; the rate guard on a clock of the test's own; the rebuild of
// the host information against a database of the test's own.
#include "server/socketio/agent_conf_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/line_gate.h"
#include "server/socketio/agent_configure.h"
#include "server/socketio/configure_rate_guard.h"
#include "server/socketio/handlers.h"
#include "server/socketio/old_agents.h"
#include "server/socketio/timed_callbacks.h"
#include "tests/server/socketio/harness.h"

namespace socketio {
namespace {

using sockettest::FakeParent;

// Turns a threshold into a short text so that a case can compare four of them in one string: i and
// the number for a 32-bit integer, r and the number for a real, n for an explicit null. A null
// pointer fails each cast and ends as "?", so a threshold that was never set can't pass for one
// set to null.
std::string valueText(const protocol::BerValue* v) {
    if (const auto* i = dynamic_cast<const protocol::BerIntegerTemplate<int32_t>*>(v))
        return "i" + std::to_string(i->value());
    if (const auto* r = dynamic_cast<const protocol::BerReal*>(v)) {
        char text[32];
        // %g drops trailing zeros, so 1.5 reads "r1.5", but it keeps six significant digits;
        // expected reals with more digits than that would not compare exactly.
        std::snprintf(text, sizeof text, "r%g", r->value());
        return text;
    }
    return dynamic_cast<const protocol::BerNull*>(v) != nullptr ? "n" : "?";
}

// Builds the smallest check the tests need: class, id and the type in property 513. The default id
// 1.5 is what the log test's parasite points at, so changing it here breaks that match.
std::unique_ptr<tql::select_result_t> checkOf(uint32_t type, const tql::id_t& id = {1, 5}) {
    auto c = std::make_unique<tql::select_result_t>();
    c->class_ = classid::Check;
    c->id = id;
    c->properties[513] =
        tql::property_ptr(std::make_unique<tql::property_enum_t>(513, type, 65554));
    return c;
}

void setReal(tql::select_result_t& o, uint32_t id, double v) {
    o.properties[id] = tql::property_real_t::create(id, v);
}

struct ThresholdCase {
    // Becomes part of the generated test's name, so it must be unique among the cases and hold
    // only letters, digits or underscores.
    const char* label;
    uint32_t type;
    // Pairs of property id and value. The cases show the pairing: 548 and 549 are the ends of the
    // range, 511 and 551 give the upper alert as an absolute value and as a percentage, 510 and
    // 550 the upper warning, 553 the lower alert as a percentage, 515 and 552 the lower warning as
    // an absolute value and as a percentage.
    std::vector<std::pair<uint32_t, double>> values;
    // The kind of configuration, then alert above, alert below, warn above and warn below, in that
    // order.
    std::string expected;
};

class Thresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(Thresholds, AreAbsoluteOrAShareOfTheRange) {
    auto check = checkOf(GetParam().type);
    for (const auto& [id, v] : GetParam().values) setReal(*check, id, v);
    const protocol::CheckConf conf = buildCheckConf("x", *check, {}, 300);
    // Stays empty if the configuration is of neither kind, so a check type that maps to something
    // else fails the comparison instead of crashing on a null pointer.
    std::string got;
    if (const auto* c = dynamic_cast<const protocol::ContinuousConf*>(conf.conf.get()))
        got = "cont:" + valueText(c->alertIfAbove.get()) + "," + valueText(c->alertIfBelow.get()) +
              "," + valueText(c->warnIfAbove.get()) + "," + valueText(c->warnIfBelow.get());
    if (const auto* c = dynamic_cast<const protocol::RealContinuousConf*>(conf.conf.get()))
        got = "real:" + valueText(c->alertIfAbove.get()) + "," + valueText(c->alertIfBelow.get()) +
              "," + valueText(c->warnIfAbove.get()) + "," + valueText(c->warnIfBelow.get());
    EXPECT_EQ(got, GetParam().expected);
}

// With a range of 0 to 200, 33.3 percent is 66.6: the upper threshold goes down to 66, the lower
// one up to 67. An absolute -0.5 becomes -1, so the rounding is a floor and not a cut towards
// zero. In the third case 90 percent of 10 would be 9, but the absolute 3 wins. 4294967295 is held
// at the largest int32. For reals the range's start counts too: 1 plus 50 percent of (2 - 1) is
// 1.5.
INSTANTIATE_TEST_SUITE_P(
    Checks, Thresholds,
    ::testing::Values(
        ThresholdCase{"PercentagesRoundOutward",
                      0,
                      {{548, 0}, {549, 200}, {550, 75}, {552, 12.5}, {551, 33.3}, {553, 33.3}},
                      "cont:i66,i67,i150,i25"},
        ThresholdCase{"AbsoluteValuesRoundDown", 4, {{511, 9.9}, {515, -0.5}}, "cont:i9,n,n,i-1"},
        ThresholdCase{"AbsoluteBeforePercentage",
                      0,
                      {{548, 0}, {549, 10}, {510, 3}, {550, 90}},
                      "cont:n,n,i3,n"},
        ThresholdCase{
            "APercentageWithoutBothEndsIsNull", 0, {{549, 200}, {550, 75}}, "cont:n,n,n,n"},
        ThresholdCase{
            "BeyondTheIntegersIsBounded", 0, {{511, 4294967295.0}}, "cont:i2147483647,n,n,n"},
        ThresholdCase{"RealsAreExact",
                      7,
                      {{548, 1}, {549, 2}, {551, 50}, {515, 1.25}},
                      "real:r1.5,n,n,r1.25"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CheckConfs, CarryFrequencyIdsStatesAndRules) {
    auto enumCheck = checkOf(3);
    // Three states, with mappings given for states 1 and 2 in properties 2701 and 2702. State 0
    // has no property 2700 and comes out as 0, hence the expected 0, 2, 1.
    enumCheck->properties[525] = tql::property_uint_t::create(525, 3);
    enumCheck->properties[2701] =
        tql::property_ptr(std::make_unique<tql::property_enum_t>(2701, 2, 65538));
    enumCheck->properties[2702] =
        tql::property_ptr(std::make_unique<tql::property_enum_t>(2702, 1, 65538));
    // The check's own frequency has to win over the 300 passed as the last argument.
    enumCheck->properties[501] = tql::property_uint_t::create(501, 60);
    protocol::CheckConf conf = buildCheckConf("proc", *enumCheck, {}, 300);
    EXPECT_EQ(conf.frequency, 60);
    EXPECT_EQ(conf.id, "proc");
    EXPECT_EQ(conf.objectId, "1.5");
    // The cast to a reference throws std::bad_cast if the check got another kind of configuration,
    // which fails the test at this point.
    const auto& statuses = dynamic_cast<protocol::EnumConf&>(*conf.conf).statuses;
    EXPECT_EQ(std::vector<int32_t>(statuses.begin(), statuses.end()),
              (std::vector<int32_t>{0, 2, 1}));

    // Without property 501 the frequency passed in is used.
    EXPECT_EQ(buildCheckConf("x", *checkOf(6), {}, 300).frequency, 300);
    EXPECT_NE(
        dynamic_cast<protocol::LogConf*>(buildCheckConf("x", *checkOf(6), {}, 300).conf.get()),
        nullptr);

    auto log = checkOf(9);
    // Adds a log rule as a child of the check. The order is optional because a rule without
    // property 2200 must be covered too, and each rule gets the destination 1.8 whatever its
    // decision.
    auto rule = [&](const std::string& regex, std::optional<uint32_t> order, uint32_t decision) {
        auto r = std::make_unique<tql::select_result_t>();
        r->class_ = classid::LogCheckRule;
        r->properties[3101] = tql::property_string_t::create(3101, regex);
        r->properties[3103] =
            tql::property_ptr(std::make_unique<tql::property_enum_t>(3103, decision, 65559));
        r->properties[1201] = tql::property_object_t::create(1201, {tql::id_t{1, 8}, {}});
        if (order) r->properties[2200] = tql::property_uint_t::create(2200, *order);
        log->children.emplace_back(std::move(r));
    };
    // Added as three, none, one, so that the order of insertion can't pass for the sorted order.
    rule("three", 3, 2);
    rule("none", std::nullopt, 1);
    rule("one", 1, 3);
    log->properties[546] = tql::property_uint_t::create(546, 30);
    ParasiteRules rules;
    // The parasite has an id of its own, 1.6, and names its host 1.5, the id of the log check,
    // through property 556. Its rules reach the host's configuration by way of the rules object,
    // so collecting must come before buildCheckConf.
    auto parasite = checkOf(9, {1, 6});
    parasite->properties[556] = tql::property_object_t::create(556, {tql::id_t{1, 5}, {}});
    parasite->properties[558] = tql::property_string_t::create(558, "'err'");
    collectParasiteRules(*parasite, rules);
    EXPECT_EQ(rules.hosts, (std::set<tql::id_t>{{1, 5}}));
    // This replaces the configuration that statuses refers into, so statuses must not be read from
    // here on.
    conf = buildCheckConf("log", *log, rules, 300);
    const auto& adv = dynamic_cast<protocol::AdvLogConf&>(*conf.conf);
    // The check sets no separator properties, so these two are the defaults.
    EXPECT_EQ(adv.recordSeparator, ".");
    EXPECT_EQ(adv.separatorInclusion, 0);
    // The warning and the alert on silence are flagged separately: 546 sets the first, and the
    // second stays off rather than being sent as a zero.
    EXPECT_TRUE(adv.hasSilenceWarn);
    EXPECT_EQ(adv.silenceWarn, 30);
    EXPECT_FALSE(adv.hasSilenceAlert);
    std::vector<std::string> order;
    for (const auto& r : adv.rules)
        order.push_back(r->regex + "/" + std::to_string(r->status) + "/" +
                        std::to_string(r->decision) + "/" + r->destination);
    // The parasite's rule leads, with decision 4 and the parasite's own id as destination. Then
    // come orders 1 and 3, and the rule without an order is last. That rule has decision 1 and
    // loses its destination, although 1201 was set on it.
    EXPECT_EQ(order, (std::vector<std::string>{"'err'/0/4/1.6", "one/0/3/1.8", "three/0/2/1.8",
                                               "none/0/1/"}));
}

TEST(ClusterServers, SplitAtCommasAndLeaveTheLoopbackNameOut) {
    struct Case {
        std::string members;
        std::string expected;
    };
    // Empty pieces are dropped, and localhost is left out even with a port. A port that isn't a
    // number doesn't split the piece: "h:port" stays whole as the name and takes the default 3241,
    // which gives "h:port:3241".
    for (const Case& c : std::vector<Case>{{"a,b:4000,localhost", "a:3241 b:4000 "},
                                           {"", ""},
                                           {",,x,,", "x:3241 "},
                                           {"localhost:5000,h:port", "h:port:3241 "}}) {
        std::string got;
        for (const auto& s : clusterServers(c.members, 3241))
            got += s->name + ":" + std::to_string(s->port) + " ";
        EXPECT_EQ(got, c.expected) << c.members;
    }
}

// The names of 2.2 agents.
struct OldAgents : ::testing::Test {
    // The lookups in these tests read the tables built here, so the tables must exist before a
    // test body runs.
    void SetUp() override { buildOldAgentTables(); }
    FakeParent parent;
};

TEST_F(OldAgents, MapReportedNamesToTheServers) {
    EXPECT_EQ(oldAgentTable().size(), 16u);
    EXPECT_EQ(serverGroupName({"load"}, 5), "system");
    EXPECT_EQ(serverGroupLabel("x", {"load"}, 5), "System Information");
    // The parentheses around an interface name come off for package 4 but stay for package 5, and
    // the two assertions on "(eth0)" pin that difference.
    EXPECT_EQ(serverGroupName({"ifthrough", "(eth0)"}, 4), "eth0");
    EXPECT_EQ(serverGroupLabel("(eth0)", {"ifthrough", "(eth0)"}, 4), "eth0");
    EXPECT_EQ(serverGroupName({"ifthrough", "(eth0)"}, 5), "(eth0)");
    EXPECT_EQ(serverGroupName({"other"}, 4), "other");

    protocol::Check reported;
    reported.id = "page";
    reported.type = 0;
    ConfCheck record;
    // The pair of group and reported id picks the entry: "page" under "mem" becomes the server's
    // "swap", and the descriptions come from the table too.
    convertOldAgentCheck(record, reported, {"mem"}, logging::LineSource::unknown());
    EXPECT_EQ(record.key, "swap");
    EXPECT_EQ(record.name, "swap");
    EXPECT_EQ(record.descriptionGood, "Free memory OK");
    reported.id = "load";
    // The explicit length keeps the NUL byte; without it the string would end at once and be
    // empty. An unknown unit is only logged, with the byte escaped as \000, and the conversion
    // still fills in the record.
    reported.unit = std::string("\0", 1);
    convertOldAgentCheck(record, reported, {"load"}, logging::LineSource::unknown());
    EXPECT_EQ(record.descriptionAlert, "Load is critical");
    EXPECT_EQ(
        parent.count("Agent22 sent unknown unit \"\\000\" for check type: type=0 agent id=load"),
        1);

    struct Broken {
        int32_t type;
        KeyPath path;
        std::string text;
    };
    // The first two cases lie above and below the accepted types, and the third has a valid type
    // but a group that doesn't know "load". Unlike an unknown unit, these stop the conversion with
    // an exception. The id is still "load" from the step above, which is why the texts mention it.
    for (const Broken& b : std::vector<Broken>{
             {9, {"load"}, "2.2 agent sent bad agent check type: type=9 agent id=load"},
             {-1, {"load"}, "2.2 agent sent bad agent check type: type=-1 agent id=load"},
             {0, {"disk"}, "Unknown check from agent: parent:disk checkid: load"}}) {
        reported.type = b.type;
        try {
            convertOldAgentCheck(record, reported, b.path, logging::LineSource::unknown());
            // Reached only if nothing was thrown; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << b.text;
        } catch (const errors::old_agent_invariant& e) {
            EXPECT_EQ(e.message(), b.text);
        }
    }
}

TEST_F(OldAgents, NameTheServersChecksAsTheAgentKnowsThem) {
    // The way back depends on the package: "swap" is "page" for 4 but keeps its name for 5, and
    // "virt" has a different name for each of 6, 7 and 8. Outside the "mem" group "virt" is left
    // as it is.
    EXPECT_EQ(oldAgentCheckName("swap", {"mem"}, 4), "page");
    EXPECT_EQ(oldAgentCheckName("swap", {"mem"}, 5), "swap");
    EXPECT_EQ(oldAgentCheckName("virt", {"mem"}, 6), "mempages");
    EXPECT_EQ(oldAgentCheckName("virt", {"mem"}, 7), "pagesfree");
    EXPECT_EQ(oldAgentCheckName("virt", {"mem"}, 8), "cfree");
    EXPECT_EQ(oldAgentCheckName("virt", {"fs"}, 8), "virt");
    EXPECT_EQ(oldAgentGroupName({"ifthrough", "eth0"}, 4), "(eth0)");
    EXPECT_EQ(oldAgentGroupName({"ifthrough", "eth0"}, 5), "eth0");
    EXPECT_EQ(conv_special_group("cswitch", {"system"}), "event");
    EXPECT_EQ(conv_special_group("free_ino", {"system"}), "handles");
    // An id that belongs to none of the special groups is an error, not a check to be passed
    // through.
    EXPECT_THROW(conv_special_group("disk", {"system"}), errors::old_agent_invariant);

    // system: its checks into the agent's groups by id; ifthrough: its
    // interfaces' checks into one group.
    auto system = std::make_unique<tql::select_result_t>();
    system->class_ = classid::CheckGroup;
    for (const char* id : {"cswitch", "load", "idle"}) {
        auto c = checkOf(0);
        c->properties[520] = tql::property_string_t::create(520, id);
        system->children.emplace_back(std::move(c));
    }
    // No check here has property 501, so the frequency of 3600 in the result is the one
    // extractSpecialGroup falls back on.
    ConfGroupList list;
    extractSpecialGroup("system", *system, list, {"system"}, 5);
    std::vector<std::string> seen;
    for (const auto& g : list)
        for (const auto& c : g->checks)
            seen.push_back(g->id + ":" + c->id + ":" + std::to_string(c->frequency));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"event:cswitch:3600", "load:load:3600", "load:idle:3600"}));

    auto ifthrough = std::make_unique<tql::select_result_t>();
    ifthrough->class_ = classid::CheckGroup;
    auto eth0 = std::make_unique<tql::select_result_t>();
    eth0->class_ = classid::CheckGroup;
    eth0->properties[520] = tql::property_string_t::create(520, "eth0");
    auto in = checkOf(0);
    in->properties[520] = tql::property_string_t::create(520, "in");
    eth0->children.emplace_back(std::move(in));
    ifthrough->children.emplace_back(std::move(eth0));
    // The same tree serves both packages and the failing call after the loop, so extraction must
    // not change or consume it.
    for (uint32_t package : {4u, 5u}) {
        ConfGroupList interfaces;
        extractSpecialGroup("ifthrough", *ifthrough, interfaces, {"ifthrough"}, package);
        // An ASSERT, because front() on an empty list would be undefined.
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces.front()->id, "ifthrough");
        // The interface moves into the check's id, joined by one backslash, and carries
        // parentheses for package 4 only.
        EXPECT_EQ(interfaces.front()->checks.front()->id, package == 4 ? "(eth0)\\in" : "eth0\\in");
    }
    try {
        ConfGroupList none;
        // "system" expects checks as direct children, and this tree has the group eth0 there.
        extractSpecialGroup("system", *ifthrough, none, {"system"}, 5);
        ADD_FAILURE();
    } catch (const errors::old_agent_invariant& e) {
        EXPECT_EQ(e.message(), "Encountered group where no group should be");
    }
    // The reverse shape: a check sits directly under the group, with no interface group in
    // between.
    auto direct = std::make_unique<tql::select_result_t>();
    direct->class_ = classid::CheckGroup;
    direct->children.emplace_back(checkOf(0));
    ConfGroupList none;
    EXPECT_THROW(extractSpecialGroup("ifevents", *direct, none, {"ifevents"}, 5),
                 errors::old_agent_invariant);
}

// The guard on the test's clock.
utime testNow;
// A plain function without captures, since the clock is set by function pointer; the time
// therefore lives in a variable at namespace scope.
utime testClock() { return testNow; }

struct RateGuard : ::testing::Test {
    sockettest::Settings settings;
    // Runs whatever is still pending, so that no callback is left for a later test. The guard is a
    // local of the test body and already destroyed by now, so the body has to stop its leak before
    // it ends.
    void TearDown() override { runDueCallbacks(utime_never); }
    // The clock reads the time the callbacks run at.
    void at(int32_t sec, int32_t usec) {
        testNow = utime(sec, usec);
        runDueCallbacks(testNow);
    }
};

TEST_F(RateGuard, AllowsTheBurstThenOneMorePerPeriodAndPerRefund) {
    ConfigureRateGuard guard(5, 600);
    const tql::id_t node{7, 42};
    // Five calls use up the burst. The sixth is refused and not counted, so the count stays at 5;
    // a single refund brings it to 4 and makes room for exactly one more.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(guard.allow(node)) << i;
    EXPECT_FALSE(guard.allow(node));
    EXPECT_EQ(guard.count(node), 5);
    guard.refund(node);
    EXPECT_TRUE(guard.allow(node));
    EXPECT_FALSE(guard.allow(node));

    // The leak runs one period after the start, then one period after it ran.
    setPreciseClock(&testClock);
    testNow = utime(1000, 0);
    // With a period of 600 seconds the first leak is due at 1600, so at 1599 the node is still
    // refused.
    guard.startLeaking(testNow);
    const tql::id_t once{7, 43};
    EXPECT_TRUE(guard.allow(once));
    at(1599, 0);
    EXPECT_FALSE(guard.allow(node));
    // The leak runs 500 microseconds late. It takes one off each count: "once" goes from 1 to
    // nothing and its entry disappears, while the node goes from 5 to 4. The next allow fills it
    // up again.
    at(1600, 500);
    EXPECT_EQ(guard.count(once), std::nullopt);
    EXPECT_EQ(guard.count(node), 4);
    EXPECT_TRUE(guard.allow(node));
    // The next leak is counted from 1600 s and 500 us, when the last one ran, and not from its due
    // time. At exactly 2200 s nothing has happened yet; 500 us later the count drops to 4.
    at(2200, 0);
    EXPECT_EQ(guard.count(node), 5);
    at(2200, 500);
    EXPECT_EQ(guard.count(node), 4);

    // A refund of a node without a count, and of a count of 1.
    guard.refund(once);
    EXPECT_EQ(guard.count(once), std::nullopt);
    EXPECT_TRUE(guard.allow(once));
    guard.refund(once);
    EXPECT_EQ(guard.count(once), std::nullopt);
    // Once stopped, a pending leak does nothing.
    guard.stopLeaking();
    at(2800, 500);
    EXPECT_EQ(guard.count(node), 4);
}

// The rebuild against a database of the test's own.
struct HostInformation : ::testing::Test {
    FakeParent parent;
    // The deletes and creates in the order they were asked for, refused deletes included. The
    // tests compare the rebuild against this list.
    std::vector<std::string> done;
    // The last id handed out per class. Counting starts at 1, so new groups reuse 0.1 and 0.2, the
    // ids of the groups deleted before them.
    std::map<uint32_t, uint32_t> next;
    bool refuseDelete = false;
    tqlutil::dbms_link link;

    void SetUp() override {
        // Whatever is asked, the answer is one node with two existing groups, 0.1 and 0.2, so each
        // rebuild starts with two deletes.
        link.select = [](const dbms::Tql_Select_Data&) {
            dbms::Return_Tql_Select_Data r;
            auto node = std::make_unique<tql::select_result_t>();
            for (uint32_t i : {1u, 2u}) {
                auto g = std::make_unique<tql::select_result_t>();
                g->id = {0, i};
                node->children.emplace_back(std::move(g));
            }
            r.res.emplace_back(std::move(node));
            return r;
        };
        link.deleteObject = [this](const dbms::Tql_Delete_Data& d) {
            dbms::Return_Tql_Delete_Data r;
            r.status = refuseDelete ? 4 : 0;
            if (refuseDelete) r.details.push_back({0, "locked"});
            done.push_back("delete " + tql::id_t::toString(d.id));
            return r;
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            dbms::Return_Tql_Create_Data r;
            std::string line =
                "create " + std::to_string(c.class_) + " in " + tql::id_t::toString(c.parent_id);
            for (const auto& p : c.properties) line += " " + p->toString();
            done.push_back(line);
            r.new_id = {c.class_, ++next[c.class_]};
            return r;
        };
    }
    // Taking the type from the message field keeps this helper in step with it. A line with an
    // empty value acts as a heading in the rebuild.
    decltype(protocol::ConfigureReq::hostInfo) lines(
        const std::vector<std::pair<std::string, std::string>>& given) {
        decltype(protocol::ConfigureReq::hostInfo) out;
        for (const auto& [label, value] : given) {
            auto l = std::make_unique<protocol::HostInfoLine>();
            l->label = label;
            l->value = value;
            out.emplace_back(std::move(l));
        }
        return out;
    }
};

TEST_F(HostInformation, GetsOneGroupPerHeadingWithLinesOrderedInEach) {
    // The agent group is created first and gets 0.1. "Agent" comes before any heading and goes
    // straight into it. "OS" opens group 0.2, where Name and Kernel are numbered 1 and 2; "Net"
    // opens 0.3, and the numbering starts again at 1. Headings have a count of their own, so OS is
    // 1 although the Agent line is 1 too.
    rebuildHostInformation({7, 42},
                           lines({{"Agent", "4.1"},
                                  {"OS", ""},
                                  {"Name", "Linux"},
                                  {"Kernel", "6"},
                                  {"Net", ""},
                                  {"eth0", "10.0.0.1"}}),
                           link);
    EXPECT_EQ(
        done,
        (std::vector<std::string>{
            "delete 0.1", "delete 0.2", "create 0 in 7.42 \"agent\" (null)",
            "create 21 in 0.1 \"Agent\" \"Agent\" \"4.1\" 1", "create 0 in 0.1 \"OS\" \"OS\" 1",
            "create 21 in 0.2 \"Name\" \"Name\" \"Linux\" 1",
            "create 21 in 0.2 \"Kernel\" \"Kernel\" \"6\" 2", "create 0 in 0.1 \"Net\" \"Net\" 2",
            "create 21 in 0.3 \"eth0\" \"eth0\" \"10.0.0.1\" 1"}));
}

TEST_F(HostInformation, LogsFailuresAndGoesOn) {
    refuseDelete = true;
    rebuildHostInformation({7, 42}, lines({{"OS", ""}}), link);
    EXPECT_EQ(parent.count("Could not delete agent InfoGroup: locked"), 2);
    // Two refused deletes, the agent group and the group for "OS": a failed delete doesn't keep
    // the new groups from being created.
    EXPECT_EQ(done.size(), 4u);
}

// A report past the bounds keeps its first lines, skips the rest with one
// log line, and leaves the dialogue to go on.
struct HostInfoBoundCase {
    const char* name;
    std::size_t lines;
    std::size_t valueLength;
    // How many lines are expected to be written. In the text case, 130 lines take 130000 bytes of
    // values and 410 of labels (10 of two bytes, 90 of three, 30 of four), 130410 in all. The next
    // 1004 bytes would make 131414, over the limit of 131072.
    std::size_t kept;
};

// HostInformation already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HostInformationBounds : public HostInformation,
                              public ::testing::WithParamInterface<HostInfoBoundCase> {};

TEST_P(HostInformationBounds, KeepTheFirstLinesAndSkipTheRest) {
    const HostInfoBoundCase c = GetParam();
    std::vector<std::pair<std::string, std::string>> given;
    for (std::size_t i = 0; i < c.lines; ++i)
        given.emplace_back("L" + std::to_string(i), std::string(c.valueLength, 'v'));
    rebuildHostInformation({7, 42}, lines(given), link);
    // Two deletes and the agent group come before the lines.
    EXPECT_EQ(done.size(), 3 + c.kept);
    // Both conditions protect what follows: back() needs an element, and kept - 1 would wrap round
    // for an unsigned 0. The earlier EXPECT doesn't stop the test when it fails.
    if (!done.empty() && c.kept > 0) {
        // Searching backwards from position 0 makes this a test for a prefix. The closing quote
        // belongs to it, so that L99 can't match L999.
        EXPECT_EQ(done.back().rfind("create 21 in 0.1 \"L" + std::to_string(c.kept - 1) + "\"", 0),
                  0u)
            << done.back();
    }
    const auto cut = parent.startingWith("Host information of node 7.42 cut after ");
    // Reaching the bound exactly, as with 1000 of 1000 lines, cuts nothing and must not be logged.
    if (c.kept == c.lines) {
        EXPECT_TRUE(cut.empty());
    } else {
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_EQ(cut.front().text, "Host information of node 7.42 cut after " +
                                        std::to_string(c.kept) +
                                        " lines (at most 1000 lines and 131072 bytes of text); " +
                                        std::to_string(c.lines - c.kept) + " lines skipped");
    }
}

// Labels "L0".."L999" are two to four bytes; 1000-byte values reach the
// text bound at the 131st line.
INSTANTIATE_TEST_SUITE_P(Cases, HostInformationBounds,
                         ::testing::Values(HostInfoBoundCase{"AtTheCountBound", 1000, 1, 1000},
                                           HostInfoBoundCase{"PastTheCountBound", 30000, 1, 1000},
                                           HostInfoBoundCase{"PastTheTextBound", 200, 1000, 130},
                                           HostInfoBoundCase{"NoLines", 0, 0, 0}),
                         [](const ::testing::TestParamInfo<HostInfoBoundCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace socketio
