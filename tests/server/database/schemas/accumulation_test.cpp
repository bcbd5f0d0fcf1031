// Check accumulations below a check: their labels from period and kind,
// the unit of a sum of the check's rate, where they are offered, their
// rules, fixed scores and series, and their summary from the last sum the
// time-series server answers (a sum against the thresholds, no data,
// data of another kind, a refusal, silence).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "common/units.h"
#include "queues/data_interval.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/template_handler.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/snmp_fixture.h"
#include "tests/server/database/schemas/stand_in_check.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kPeriod = 307;
constexpr uint32_t kRolling = 651;
constexpr uint32_t kAlertOneShot = 652;
constexpr uint32_t kAlertGroup = 203;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kPeriodEnum = 0x10019;
constexpr dbcache::node_type_t kAccumulationType = 46;
// The ids from here on are read from the summary child of an accumulation, not from the
// accumulation itself.
constexpr uint32_t kLastCheck = 700;
constexpr uint32_t kNextCheck = 701;
constexpr uint32_t kResult = 702;
constexpr uint32_t kExplanation = 703;
constexpr uint32_t kLastGood = 704;

tql::property_ptr real(uint32_t id, double value) {
    return tql::property_real_t::create(id, value);
}

// Period and kind together are the key of an accumulation below its check, so every test gives
// both. Thresholds and other properties are appended to this vector.
tql::property_vector accumulation(uint32_t period, bool rolling) {
    return values({enumeration(kPeriod, period, kPeriodEnum), flag(kRolling, rolling)});
}

// One accumulation and the three names it must show. The label also names the test case. A fixed
// sum is called non-rolling in the sibling name, while the tree label leaves the word out.
struct LabelCase {
    const char* label;
    uint32_t period;
    bool rolling;
    const char* treeLabel;
    const char* siblingName;
    const char* longLabel;
};

class AccumulationLabels : public ::testing::TestWithParam<LabelCase> {};

// Creates the accumulation below a fresh check and reads its names back through the encoding. The
// long label is the tree label followed by the name of the check, here Web traffic.
TEST_P(AccumulationLabels, NameThePeriodAndTheCheck) {
    const LabelCase& c = GetParam();
    NodeId check = openStandInCheck();
    NodeId id = create(check, classid::CheckAccumulation, accumulation(c.period, c.rolling));
    tql::property_map names = encode(id, {kTreeLabel, kSiblingName, kLongLabel});
    EXPECT_EQ(shown(names, kTreeLabel), c.treeLabel);
    EXPECT_EQ(shown(names, kSiblingName), c.siblingName);
    EXPECT_EQ(shown(names, kLongLabel), c.longLabel);
    EXPECT_EQ(flagsOf(names, kTreeLabel), 0x80000u);
}

// Periods 5, 7 and 0 must read Daily, Hourly and Yearly, so a shift in the period table shows up
// in the names.
INSTANTIATE_TEST_SUITE_P(
    CheckAccumulation, AccumulationLabels,
    ::testing::Values(LabelCase{"daily rolling", 5, true, "Daily rolling accumulation",
                                "Daily:rolling", "Daily rolling accumulation of Web traffic"},
                      LabelCase{"daily", 5, false, "Daily accumulation", "Daily:non-rolling",
                                "Daily accumulation of Web traffic"},
                      LabelCase{"hourly", 7, false, "Hourly accumulation", "Hourly:non-rolling",
                                "Hourly accumulation of Web traffic"},
                      LabelCase{"yearly rolling", 0, true, "Yearly rolling accumulation",
                                "Yearly:rolling", "Yearly rolling accumulation of Web traffic"}),
    testnames::ByLabel());

TEST(CheckAccumulation, RefusesAnUnknownPeriodAndNamesAStoredOneByItsNumber) {
    NodeId check = openStandInCheck();
    // Period 8 is refused when it comes from a client, so a bad number can only be met in stored
    // data.
    EXPECT_EQ(refusalOfCreate(check, classid::CheckAccumulation, accumulation(8, false)),
              "10 Invalid value for property period");
    NodeId stored = dbtest::freshId();
    // Writes the record directly, without the checks a create makes, which is the way to get
    // period 9 in. Its type 46 is the number kAccumulationType holds.
    dbtest::Record(stored, check, 46)
        .value(
            std::make_unique<mdb::PropertyEnum<timeutil::period_t>>(kPeriod, timeutil::period_t(9)))
        .flag(kRolling, true)
        .store();
    tql::property_map names = encode(stored, {kTreeLabel, kSiblingName});
    // A period without a name is shown as its number, so the node stays readable and the request
    // does not fail.
    EXPECT_EQ(shown(names, kTreeLabel), "9 rolling accumulation");
    EXPECT_EQ(shown(names, kSiblingName), "9:rolling");
}

TEST(CheckAccumulation, IsOnePerPeriodAndKindBelowACheck) {
    NodeId check = openStandInCheck();
    NodeId first = create(check, classid::CheckAccumulation, accumulation(5, true));
    // The same period as a fixed sum is no duplicate, as the kind belongs to the key.
    create(check, classid::CheckAccumulation, accumulation(5, false));
    EXPECT_EQ(refusalOfCreate(check, classid::CheckAccumulation, accumulation(5, true)),
              "4 EXISTS{" + idText(first) + "} Duplicate value given for primary key");
    // Turning the first into a fixed sum would collide with the second one made above. The test
    // asks for a refusal but leaves its wording open.
    EXPECT_NE(refusalOfUpdate(first, values({flag(kRolling, false)})), "none");
}

// The properties of one create and the answer expected: the code and text of the refusal, or none
// when the create must pass.
struct RuleCase {
    const char* label;
    tql::property_vector given;
    const char* refusal;
};

class AccumulationRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AccumulationRules, AreCheckedOnCreate) {
    NodeId check = openStandInCheck();
    EXPECT_EQ(refusalOfCreate(check, classid::CheckAccumulation, GetParam().given),
              GetParam().refusal);
}

// Appends more behind base. Both are taken by value, so the pointers can be moved out of more
// without touching what the caller holds.
tql::property_vector with(tql::property_vector base, tql::property_vector more) {
    for (tql::property_ptr& p : more) base.push_back(std::move(p));
    return base;
}

// The order to keep is alert below, warn below, warn above, alert above, from low to high, and
// equal values are refused too. The outer pairs count as well: an alert above 5 with a warning
// below 6 fails although neither warn above nor alert below is set. A single threshold has nothing
// to be compared with and passes.
INSTANTIATE_TEST_SUITE_P(
    CheckAccumulation, AccumulationRules,
    ::testing::Values(
        RuleCase{"rolling one shot",
                 with(accumulation(5, true), values({flag(kAlertOneShot, true)})),
                 "10 Only non-rolling check accumulations can use one-shot alerts"},
        RuleCase{"fixed one shot",
                 with(accumulation(5, false), values({flag(kAlertOneShot, true)})), "none"},
        RuleCase{
            "equal upper thresholds",
            with(accumulation(5, false), values({real(kWarnIfAbove, 10), real(kAlertIfAbove, 10)})),
            "10 'Alert if above' must be greater than 'Warn if above'."},
        RuleCase{
            "equal lower thresholds",
            with(accumulation(5, false), values({real(kWarnIfBelow, 5), real(kAlertIfBelow, 5)})),
            "10 'Warn if below' must be greater than 'Alert if below'."},
        RuleCase{
            "alert above under warn below",
            with(accumulation(5, false), values({real(kAlertIfAbove, 5), real(kWarnIfBelow, 6)})),
            "10 'Alert if above' must be greater than 'Warn if below'."},
        RuleCase{"only alert above", with(accumulation(5, false), values({real(kAlertIfAbove, 1)})),
                 "none"}),
    testnames::ByLabel());

TEST(CheckAccumulation, ShowsFixedScoresAndStartsInTheNodesAlertGroup) {
    NodeId check = openStandInCheck();
    // Only period and kind are given, so the values expected below are those the schema supplies
    // by itself.
    NodeId id = create(check, classid::CheckAccumulation, accumulation(3, false));
    tql::property_map all = encode(id, {502, 503, 504, 505, 506, kAlertGroup, 560, 68, 60});
    EXPECT_EQ(shown(all, 502), "true");
    EXPECT_EQ(shown(all, 503), "enum(65548, 0)");
    EXPECT_EQ(shown(all, 504), "-5");
    EXPECT_EQ(shown(all, 505), "6");
    EXPECT_EQ(shown(all, 506), "20");
    EXPECT_EQ(shown(all, 60), "false");
    EXPECT_EQ(flagsOf(all, 560), 0xa0000u);
    EXPECT_EQ(flagsOf(all, 68), 0xa0000u);
    // Looks for the id 0.2 inside the text, so the test does not depend on how the reference is
    // written around it.
    EXPECT_NE(shown(all, kAlertGroup).find("0.2"), std::string::npos) << shown(all, kAlertGroup);
    // The score is fixed: an update is refused even though 0 is a plain integer.
    EXPECT_NE(refusalOfUpdate(id, values({integer(504, 0)})), "none");
}

// An accumulation alerts as its node or through a group: "as the domain",
// which a check may take, is refused.
TEST(CheckAccumulation, TakesAsTheNodeButNotAsTheDomain) {
    NodeId check = openStandInCheck();
    NodeId id = create(check, classid::CheckAccumulation, accumulation(3, false));
    // The refusal comes at the update and names the property; 0.2, the value the accumulation
    // starts with, stays allowed.
    EXPECT_EQ(refusalOfUpdate(id, values({object(kAlertGroup, NodeId{0, 3})})),
              "10 alertGroup given illegal value");
    EXPECT_EQ(refusalOfUpdate(id, values({object(kAlertGroup, NodeId{0, 2})})), "none");
}

TEST(CheckAccumulation, SumsTheChecksRateAndIsOfferedOnlyBelowARate) {
    NodeId check = openStandInCheck();
    NodeId id = create(check, classid::CheckAccumulation, accumulation(5, true));
    // Summing a rate over time cancels its time part, which leaves bytes.
    EXPECT_EQ(unitOf(encode(id, {kUnit})), units::Unit("B").label());

    // A unit for the check, or none, and the number of accumulation templates to be offered below
    // it.
    struct Offer {
        std::optional<std::string> unit;
        size_t templates;
    };
    // Both rates are offered one template, whatever their time part; a plain amount and a check
    // without a unit are offered none, as there is no rate to sum.
    for (const Offer& o : {Offer{"B/s", 1}, Offer{"B/min", 1}, Offer{"B", 0}, Offer{{}, 0}}) {
        NodeId below = openStandInCheck({.unit = o.unit});
        dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kAccumulationType);
        dbcache::TemplateEntries entries;
        schema.templatesOf(entries, objectOf(handlerOf(below)));
        ASSERT_EQ(entries.size(), o.templates) << o.unit.value_or("no unit");
        if (entries.empty()) continue;
        // Encodes the offer itself, before anything is created. Its names can therefore not hold a
        // period yet.
        dbcache::TemplateHandler templ(schema, handlerOf(below), 0, entries[0]);
        tql::select_node_t step;
        step.wanted_properties = {kTreeLabel, kLongLabel, kUnit, kSiblingName, 61, 69};
        tql::property_map names;
        templ.tqlEncode(step, names);
        EXPECT_EQ(shown(names, kTreeLabel), "Add accumulation");
        EXPECT_EQ(shown(names, kLongLabel), "Add accumulation of Web traffic");
        // These two are patterns and not finished names: the period and the kind are filled in
        // once they are chosen. For a daily rolling sum the first gives Daily:rolling.
        EXPECT_EQ(shown(names, 69), "$period:${rolling?rolling:non-rolling}");
        EXPECT_EQ(shown(names, 61), "$period${rolling? rolling:} accumulation");
        // Reading the unit is fine here: the case without one expects no templates and has left
        // the loop body before.
        if (*o.unit == "B/s") {
            EXPECT_EQ(unitOf(names), units::Unit("B").label());
        }
    }
}

// Gives -1 for a property that is missing or null, so neither can pass for one of the dates the
// tests expect.
int64_t dateOf(const tql::property_map& map, uint32_t id) {
    int64_t out = -1;
    auto found = map.find(id);
    if (found != map.end() && !found->second->is_null) found->second->getDate(out);
    return out;
}

// One record as the time-series server would return it. The average carries the sum itself: 4096
// from 1000 to 1300 is shown as 4096 bytes and is not multiplied by the length of the interval.
tsdb::interval_ptr continuous(int64_t start, int64_t end, float average) {
    auto sum = std::make_unique<tsdb::data_interval_continuous_t>();
    sum->start = start;
    sum->end = end;
    sum->avg = average;
    return tsdb::interval_ptr(std::move(sum));
}

// Every property of the accumulation's one summary child into summary;
// the refusal of the encoding, "none" when it passed.
std::string encodeSummary(NodeId id, tql::property_map& summary) {
    tql::select_node_t step;
    step.class_ = classid::CheckSummary;
    step.flags = 2;
    tqlengine::TqlObjectHandlerList children;
    handlerOf(id)->tqlChildrenHandlres(children, step);
    // A wrong number of children comes back as text, so the caller's comparison fails and shows
    // the count.
    if (children.size() != 1) return std::to_string(children.size()) + " summaries";
    try {
        children.front()->tqlEncode(step, summary);
    } catch (const errors::tql& e) {
        // Code and text in one string, the form in which the cases give their outcome. The map may
        // be partly filled when this happens, so callers look at the refusal first.
        return std::to_string(e.code()) + " " + e.text();
    }
    return "none";
}

TEST(CheckAccumulation, SumsTheRateOfAnSnmpCheck) {
    SnmpNode world = openSnmpNode();
    NodeId row = snmpGroup(world, world.node, "ifEntry", {3}, "eth0");
    NodeId octets = snmpCheck(world, row, "ifInOctets");
    NodeId uptime = snmpCheck(world, row, "sysUpTime");
    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kAccumulationType);
    // An octet counter is shown as a rate and gets the offer, while the uptime below the same row
    // does not.
    for (auto [check, offered] : {std::pair{octets, size_t(1)}, std::pair{uptime, size_t(0)}}) {
        dbcache::TemplateEntries entries;
        schema.templatesOf(entries, objectOf(handlerOf(check)));
        EXPECT_EQ(entries.size(), offered) << "below a rate only";
    }

    NodeId id = create(octets, classid::CheckAccumulation, accumulation(5, true));
    tql::property_map names = encode(id, {kLongLabel, kUnit});
    // The check's own name, row label included, becomes the end of the accumulation's name.
    EXPECT_EQ(shown(names, kLongLabel), "Daily rolling accumulation of ifInOctets[eth0]");
    EXPECT_EQ(unitOf(names), units::Unit("B").label());

    // The summary polls at the check's frequency.
    dbtest::FakeServerPort& port = dbtest::serverPort();
    port.dataAnswer = {};
    // Type 5 is what a rolling accumulation reads its series as; see
    // KeepsItsSumsInASeriesOfItsKind.
    port.dataAnswer.data_type = 5;
    port.dataAnswer.data.push_back(continuous(1000, 1300, 4096));
    tql::property_map summary;
    EXPECT_EQ(encodeSummary(id, summary), "none");
    // The port is shared with other tests, so the answer is taken back as soon as it has been
    // used.
    port.dataAnswer = {};
    EXPECT_EQ(shown(summary, kExplanation), "Sum is good");
    EXPECT_EQ(shown(summary, kResult),
              units::Unit::format(units::Unit("B"), 4096.0, units::Unit("B")));
    // The start of the sum, 1000, plus the 30 of the check's frequency; the end of the sum plays
    // no part.
    EXPECT_EQ(dateOf(summary, kNextCheck), 1030);
}

TEST(CheckAccumulation, KeepsItsSumsInASeriesOfItsKind) {
    NodeId check = openStandInCheck();
    dbtest::FakeServerPort& port = dbtest::serverPort();
    // Counted after the check was opened, so that only the series of the two accumulations are
    // compared.
    const size_t before = port.createdLayouts.size();
    NodeId rolling = create(check, classid::CheckAccumulation, accumulation(5, true));
    NodeId fixed = create(check, classid::CheckAccumulation, accumulation(5, false));
    // Must hold before the two layouts are indexed, hence an assertion that ends the test.
    ASSERT_EQ(port.createdLayouts.size(), before + 2);
    // The type a series is created with differs from the type it is read as: a rolling sum is
    // created as 1 and read as 5, a fixed one is created as 3 and read as 6.
    EXPECT_EQ(port.createdLayouts[before].data_type, 1);
    EXPECT_EQ(port.createdLayouts[before + 1].data_type, 3);
    EXPECT_EQ(objectOf(handlerOf(rolling))
                  .schema()
                  ->tsdbGetDataType(objectOf(handlerOf(rolling)), kTsdbIndex),
              5);
    EXPECT_EQ(objectOf(handlerOf(fixed))
                  .schema()
                  ->tsdbGetDataType(objectOf(handlerOf(fixed)), kTsdbIndex),
              6);
}

// The time-series server's answer to the summary's request.
enum class Answer { sum, none, enumerated, two, refused, silent };

// One answer of the server with the state of the check it meets. The thresholds are pairs of
// property id and value; the average matters for the answer sum alone.
struct SummaryCase {
    const char* label;
    Answer answer;
    float average;
    std::vector<std::pair<uint32_t, double>> thresholds;
    bool frequency;
    // The explanation, or the refusal of the encoding.
    const char* outcome;
};

class AccumulationSummary : public ::testing::TestWithParam<SummaryCase> {
  protected:
    // The port outlives a test, and a failed assertion leaves the test body early. Without this, a
    // refusal or a silence set here would reach the next test.
    void TearDown() override {
        dbtest::FakeServerPort& port = dbtest::serverPort();
        port.dataAnswer = {};
        port.dataFailure.clear();
        port.silent = false;
    }
};

TEST_P(AccumulationSummary, JudgesTheLastSum) {
    const SummaryCase& c = GetParam();
    // A frequency of 60 puts the next check at 1060 for a sum that starts at 1000. Without one the
    // summary cannot be computed at all.
    NodeId check =
        openStandInCheck({.frequency = c.frequency ? std::optional<uint32_t>(60) : std::nullopt});
    tql::property_vector given = accumulation(5, true);
    for (auto [id, value] : c.thresholds) given.push_back(real(id, value));
    // Must come before the port is told to refuse or to stay silent, as creating an accumulation
    // asks the same port for a series.
    NodeId id = create(check, classid::CheckAccumulation, given);

    dbtest::FakeServerPort& port = dbtest::serverPort();
    port.dataAnswer = {};
    port.dataAnswer.data_type = 5;
    switch (c.answer) {
        case Answer::sum:
            port.dataAnswer.data.push_back(continuous(1000, 1300, c.average));
            break;
        case Answer::none:
            break;
        case Answer::enumerated:
            // A record of another kind under the type of a continuous one: the summary has to look
            // at the record itself and must not rely on the announced type.
            port.dataAnswer.data.push_back(
                tsdb::interval_ptr(std::make_unique<tsdb::data_interval_enum_t>()));
            break;
        case Answer::two:
            port.dataAnswer.data.push_back(continuous(1000, 1300, 1));
            // Two records that follow each other without a gap are still one too many, as the
            // summary asked for one.
            port.dataAnswer.data.push_back(continuous(1300, 1600, 2));
            break;
        case Answer::refused:
            port.dataFailure = "no such series";
            break;
        case Answer::silent:
            port.silent = true;
            break;
    }
    // Taken right before the encoding, so the difference is what the summary alone asked for.
    const size_t asked = port.dataRequests.size();

    tql::property_map summary;
    const std::string refusal = encodeSummary(id, summary);
    port.silent = false;
    // An empty answer counts as answered, since it gives a summary that says so. The case without
    // a frequency has a good sum waiting and must fail all the same.
    const bool answered = c.frequency && (c.answer == Answer::sum || c.answer == Answer::none);
    if (answered) {
        EXPECT_EQ(refusal, "none");
        EXPECT_EQ(shown(summary, kExplanation), c.outcome);
        // Stays null even when the sum is good.
        EXPECT_EQ(shown(summary, kLastGood), "(null)");
    } else {
        // Whatever goes wrong, the reason is wrapped in the same error with code 14, which names
        // the class and the id. The server's own refusal text is passed on unchanged.
        EXPECT_EQ(refusal, std::string("14 Error computing properties for CheckAccumulation ") +
                               idText(id) + ": " + c.outcome);
    }
    if (answered && c.answer == Answer::sum) {
        // The sum's end, and its start a polling interval on.
        EXPECT_EQ(dateOf(summary, kLastCheck), 1300);
        EXPECT_EQ(dateOf(summary, kNextCheck), 1060);
        EXPECT_EQ(flagsOf(summary, kLastCheck), 0x40000u);
        EXPECT_EQ(shown(summary, kResult),
                  units::Unit::format(units::Unit("B"), double(c.average), units::Unit("B")));
    }
    if (c.answer == Answer::none) {
        EXPECT_EQ(shown(summary, kResult), "No data present");
        // Without a record there is no interval to take the dates from, so they are null and not
        // zero.
        EXPECT_EQ(shown(summary, kLastCheck), "(null)");
        EXPECT_EQ(shown(summary, kNextCheck), "(null)");
    }
    // The request is looked at even where its answer was of no use. It asks the series created
    // last, which is the accumulation's, for one raw record and leaves start and end at 0.
    if (c.frequency && c.answer != Answer::silent) {
        ASSERT_EQ(port.dataRequests.size(), asked + 1);
        const tsdb::Get_Data_Data& r = port.dataRequests.back();
        EXPECT_EQ(r.data_type, 5);
        EXPECT_EQ(r.count, 1u);
        EXPECT_TRUE(r.raw);
        EXPECT_EQ(r.start, 0);
        EXPECT_EQ(r.end, 0);
        EXPECT_EQ(r.handle, port.createdSeries.back());
    }
}

// The alert threshold is judged before the warning: 120 is above both 100 and 50 and reads way too
// high, while 70 is only above 50 and reads too high. Below it is the same with 20: under a
// warning at 30 alone it is too low, and with an alert at 25 as well it is way too low.
INSTANTIATE_TEST_SUITE_P(
    CheckAccumulation, AccumulationSummary,
    ::testing::Values(
        SummaryCase{"way too high",
                    Answer::sum,
                    120,
                    {{kAlertIfAbove, 100}, {kWarnIfAbove, 50}},
                    true,
                    "Sum is way too high"},
        SummaryCase{"too high",
                    Answer::sum,
                    70,
                    {{kAlertIfAbove, 100}, {kWarnIfAbove, 50}},
                    true,
                    "Sum is too high"},
        SummaryCase{"too low", Answer::sum, 20, {{kWarnIfBelow, 30}}, true, "Sum is too low"},
        SummaryCase{"way too low",
                    Answer::sum,
                    20,
                    {{kWarnIfBelow, 30}, {kAlertIfBelow, 25}},
                    true,
                    "Sum is way too low"},
        SummaryCase{"good", Answer::sum, 20, {}, true, "Sum is good"},
        SummaryCase{"no data", Answer::none, 0, {}, true, "No data present"},
        SummaryCase{"not a sum",
                    Answer::enumerated,
                    0,
                    {},
                    true,
                    "Got non-continuous data in CheckAccumulationSummaryHandler"},
        SummaryCase{"two sums",
                    Answer::two,
                    0,
                    {},
                    true,
                    "More than one record in CheckAccumulationSummaryHandler"},
        SummaryCase{"refused", Answer::refused, 0, {}, true, "no such series"},
        SummaryCase{"silent", Answer::silent, 0, {}, true, "Timeout waiting for RETURN_GET_DATA"},
        SummaryCase{"check without frequency", Answer::sum, 1, {}, false, "No frequency property"}),
    testnames::ByLabel());

}  // namespace
}  // namespace schematest
