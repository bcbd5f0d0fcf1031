// The availability analysis over fixture sample vectors: the seconds each
// routine counts as ok, warning, alert, without reply and unknown for the
// gap, threshold and mask cases, the thresholds from percentages, and a
// node's and a domain's rows from the summed times of their checks, with
// the hiding rule.
#include "server/report/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "common/class_names.h"
#include "fake_link.h"
#include "log_capture.h"

namespace {

using reporter::AvailabilitySummary;
using reporter::ReportSingleRawIssue;
using reporter::Span;
using reporttest::FakeLink;

// Property ids: folders and rows written by the report are read back through kName and kText,
// while kLongLabel is what the fixtures set on nodes and checks. A label such as "web1" set under
// 54 is later found as a folder name under 51.
constexpr uint32_t kName = 51, kText = 1700, kLongLabel = 54;

// ngood and nbad are the counts of answered and unanswered polls in the span. They decide how the
// span is split between replied, without reply and unknown, whereas min and max matter for the
// thresholds. The average is simply the midpoint, so a test must not rely on it as a measured
// value.
tsdb::interval_ptr continuous(int64_t start, int64_t end, float min, float max, uint32_t ngood,
                              uint32_t nbad) {
    auto c = std::make_unique<tsdb::data_interval_continuous_t>();
    c->start = start;
    c->end = end;
    c->min = min;
    c->avg = (min + max) / 2;
    c->max = max;
    c->ngood = ngood;
    c->nbad = nbad;
    return tsdb::interval_ptr(std::move(c));
}

// The mask has one bit for each state seen during the span. ngood is 1 so that the sample counts
// as answered.
tsdb::interval_ptr enumerated(int64_t start, int64_t end, uint32_t mask) {
    auto e = std::make_unique<tsdb::data_interval_enum_t>();
    e->start = start;
    e->end = end;
    e->mask = mask;
    e->ngood = 1;
    return tsdb::interval_ptr(std::move(e));
}

// Replaces a property already stored under that id, so a test can change a setting between two
// analyses of the same object.
void setUint(tql::select_result_t& o, uint32_t p, uint32_t v) {
    o.properties[p] = tql::property_uint_t::create(p, v);
}
void setReal(tql::select_result_t& o, uint32_t p, double v) {
    o.properties[p] = tql::property_real_t::create(p, v);
}

// Seconds per state. total is stated separately since it can exceed the sum of the others: integer
// division leaves a remainder that no state receives.
struct Times {
    int64_t ok, warn, alert, bad, unknown, total;
};

struct RoutineCase {
    const char* label;
    int routine;  // 2 uptime, 3 enum, 5 continuous, 6 accumulation
    // Check settings: frequency (negative: none), a network check's
    // alert-if-above in ms (negative: not a network check).
    int frequency;
    double networkAlert;
    // 0 stands for a report from the start of monitoring, in which the time ahead of the first
    // sample is left out. With another value that leading time is judged like a gap.
    int64_t periodStart;
    Span interval;
    std::vector<tsdb::interval_ptr> samples;
    Times expected;
    // The expected return value: the start of the first sample, cut to the interval. It is 1100
    // where the interval opens at 1000 but the data begins later, and 1000 where the first sample
    // reaches back to 900.
    int64_t first;
};

class Routines : public ::testing::TestWithParam<int> {};

std::vector<RoutineCase> routineCases() {
    std::vector<RoutineCase> cases;
    auto add = [&](RoutineCase c) { cases.push_back(std::move(c)); };
    {
        // The limit for a gap is twice the frequency, 2 x 60 = 120. The hole from 1060 to 1180 is
        // exactly 120 s, still within it, so it joins the ok time: 60 + 120 + 60 = 240.
        RoutineCase c{"Gap120Merged",         5,   60, -1, 1000, {1000, 1240}, {},
                      {240, 0, 0, 0, 0, 240}, 1000};
        c.samples.push_back(continuous(1000, 1060, 1, 1, 1, 0));
        c.samples.push_back(continuous(1180, 1240, 1, 1, 1, 0));
        add(std::move(c));
    }
    {
        // One second more, 1060 to 1181, passes the limit. The whole gap of 121 s then turns
        // unknown, not just the second in excess, and the two samples leave 120 s ok.
        RoutineCase c{"Gap121Unknown",          5,   60, -1, 1000, {1000, 1241}, {},
                      {120, 0, 0, 0, 121, 241}, 1000};
        c.samples.push_back(continuous(1000, 1060, 1, 1, 1, 0));
        c.samples.push_back(continuous(1181, 1241, 1, 1, 1, 0));
        add(std::move(c));
    }
    {
        // No frequency: the limit is 0 and every gap is ok time.
        RoutineCase c{"NoFrequencyGapIsOk",     5,   -1, -1, 1000, {1000, 2000}, {},
                      {1000, 0, 0, 0, 0, 1000}, 1100};
        // The samples cover 120 s. The 100 s ahead of them, the 340 s between them and the 440 s
        // after them are added as ok time, which gives 1000.
        c.samples.push_back(continuous(1100, 1160, 1, 1, 1, 0));
        c.samples.push_back(continuous(1500, 1560, 1, 1, 1, 0));
        add(std::move(c));
    }
    {
        // 2 x 60 + 10 + 5000 / 1000 = 135.
        RoutineCase c{"NetworkSlack135Merged", 5,   60, 5000, 1000, {1000, 1195}, {},
                      {195, 0, 0, 0, 0, 195},  1000};
        // A sample of length 0 adds no time but marks where the gap begins, so the gap is exactly
        // 1135 - 1000 = 135 s. With the second sample's 60 s that makes 195.
        c.samples.push_back(continuous(1000, 1000, 1, 1, 1, 0));
        c.samples.push_back(continuous(1135, 1195, 1, 1, 1, 0));
        add(std::move(c));
    }
    {
        RoutineCase c{"NetworkSlack136Unknown", 5,   60, 5000, 1000, {1000, 1196}, {},
                      {60, 0, 0, 0, 136, 196},  1000};
        // 136 s is past the limit of 135, so the gap is unknown and the 60 s of the second sample
        // remain ok.
        c.samples.push_back(continuous(1000, 1000, 1, 1, 1, 0));
        c.samples.push_back(continuous(1136, 1196, 1, 1, 1, 0));
        add(std::move(c));
    }
    {
        // (100 x 1 + 1) / 3 = 33 s without reply, the rest by thresholds.
        RoutineCase c{"ContinuousSplitsBadShare", 5,   60, -1, 1000, {1000, 1100}, {},
                      {67, 0, 0, 33, 0, 100},     1000};
        // 101 / 3 is cut down to 33. The other 67 s are ok because the value 1 is under the limits
        // the test sets on the check.
        c.samples.push_back(continuous(1000, 1100, 1, 1, 2, 1));
        add(std::move(c));
    }
    // With neither good nor bad polls nothing is known about the span, so its 100 s must become
    // unknown and not time without reply. The three routines that read continuous samples share
    // this rule.
    for (int routine : {2, 5, 6}) {
        RoutineCase c{routine == 2   ? "UptimeNoCountsUnknown"
                      : routine == 5 ? "ContinuousNoCountsUnknown"
                                     : "AccumulationNoCountsUnknown",
                      routine,
                      60,
                      -1,
                      1000,
                      {1000, 1100},
                      {},
                      {0, 0, 0, 0, 100, 100},
                      1000};
        c.samples.push_back(continuous(1000, 1100, 1, 1, 0, 0));
        add(std::move(c));
    }
    {
        RoutineCase c{"UptimeNoReplyIsBad",   2,   60, -1, 1000, {1000, 1100}, {},
                      {0, 0, 0, 100, 0, 100}, 1000};
        // Unlike a span without counts, three failed polls and no good one are evidence of an
        // outage, so the 100 s count as without reply.
        c.samples.push_back(continuous(1000, 1100, 0, 0, 0, 3));
        add(std::move(c));
    }
    {
        // Bits 0 (Good) and 2 (Alert) over 101 s: 50 each, one second only
        // in the total.
        RoutineCase c{"EnumSharesTheSpan",    3,   60, -1, 1000, {1000, 1101}, {},
                      {50, 0, 50, 0, 0, 101}, 1000};
        // The two set bits share the span by integer division: 101 / 2 = 50 each, and the second
        // left over appears in totalTime alone.
        c.samples.push_back(enumerated(1000, 1101, 0b101));
        add(std::move(c));
    }
    {
        // From the start of monitoring nothing before the first sample
        // counts.
        RoutineCase c{"StartOfMonitoringFromFirstSample", 5,   60, -1, 0, {0, 10000}, {},
                      {3600, 0, 0, 0, 0, 3600},           6400};
        // Sixty adjoining samples of 60 s run from 6400 to 10000, so there is no gap to judge and
        // the total is 3600 instead of the interval's 10000.
        for (int64_t t = 6400; t < 10000; t += 60)
            c.samples.push_back(continuous(t, t + 60, 1, 1, 1, 0));
        add(std::move(c));
    }
    {
        // A sample reaching into the interval from before is cut to it; one
        // ending at the start is a sample of length 0.
        RoutineCase c{"CutToTheInterval",     5,   60, -1, 1000, {1000, 1100}, {},
                      {100, 0, 0, 0, 0, 100}, 1000};
        // Cut to 1000..1100 the three samples give 0 + 50 + 50 = 100 s. Without the cut, the
        // overlap of the first two and the time before 1000 would be counted too.
        c.samples.push_back(continuous(900, 1000, 1, 1, 1, 0));
        c.samples.push_back(continuous(950, 1050, 1, 1, 1, 0));
        c.samples.push_back(continuous(1050, 1100, 1, 1, 1, 0));
        add(std::move(c));
    }
    return cases;
}

// Runs the table: each case gets its own link, settings and check, calls one routine directly and
// compares its return value and the six sums. The trace carries the label, since the expectations
// continue after a failure.
TEST(CheckAnalysis, RoutinesCountTheSecondsOfEachState) {
    for (RoutineCase& c : routineCases()) {
        SCOPED_TRACE(c.label);
        FakeLink db;
        reporter::IssueSettings issue;
        issue.reportType = 1;
        issue.periodStart = c.periodStart;
        // Makes the period end where the interval ends, also for the case whose period starts at
        // 0.
        issue.periodLength = c.interval.end - c.periodStart;
        reporter::ReportSettings settings;
        reporter::AnalysisContext context{db.link, {}, {}, issue, settings};
        tql::select_result_t check;
        check.id = {1, 7};
        // A negative frequency leaves the property out altogether, which is a different case from
        // storing 0.
        if (c.frequency >= 0) setUint(check, 501, static_cast<uint32_t>(c.frequency));
        // For a network check property 511 is a time in ms and also widens the gap limit, 5000 ms
        // adding 5 s. Other checks get 10 there, and the samples' value 1 stays under both.
        if (c.networkAlert >= 0) {
            setReal(check, 511, c.networkAlert);
            setUint(check, 507, 2);
        } else {
            setReal(check, 511, 10);
        }
        setReal(check, 510, 5);
        // The enum routine finds the state for bit n under property 2700 + n: bit 0 maps to 0
        // (Good) and bit 2 to 2 (Alert). These are the two bits used in the enum case.
        check.properties[2700] = std::make_unique<tql::property_enum_t>(2700, 0, 0x1000C);
        check.properties[2702] = std::make_unique<tql::property_enum_t>(2702, 2, 0x1000C);
        ReportSingleRawIssue analysis(context, check, 2);
        tsdb::interval_vector samples(c.samples.begin(), c.samples.end());
        int64_t first = 0;
        // The numbers are those of RoutineCase::routine. A new routine needs a branch here, or its
        // case would compare sums that nothing has filled.
        switch (c.routine) {
            case 2:
                first = analysis.analyseUptime(samples, c.interval);
                break;
            case 3:
                first = analysis.analyseEnum(samples, c.interval);
                break;
            case 5:
                first = analysis.analyseContinuous(samples, c.interval);
                break;
            case 6:
                first = analysis.analyseAccumulation(samples, c.interval);
                break;
        }
        const AvailabilitySummary& s = analysis.summary();
        EXPECT_EQ(s.okTime, c.expected.ok);
        EXPECT_EQ(s.warnTime, c.expected.warn);
        EXPECT_EQ(s.alertTime, c.expected.alert);
        EXPECT_EQ(s.badTime, c.expected.bad);
        EXPECT_EQ(s.unknownTime, c.expected.unknown);
        EXPECT_EQ(s.totalTime, c.expected.total);
        EXPECT_EQ(first, c.first);
    }
}

TEST(CheckAnalysis, ThresholdsClassifyAndComeFromPercentagesOfTheRange) {
    FakeLink db;
    reporter::IssueSettings issue;
    reporter::ReportSettings settings;
    reporter::AnalysisContext context{db.link, {}, {}, issue, settings};
    tql::select_result_t check;
    // The range is 0 to 200, so 75 percent gives 0 + 0.75 x 200 = 150 for the warning. The alert
    // limit is set directly as 180 and is taken as it stands.
    setReal(check, 548, 0);
    setReal(check, 549, 200);
    setReal(check, 550, 75);  // warnIfAbovePct
    setReal(check, 511, 180);
    ReportSingleRawIssue a(context, check, 0);
    a.loadThresholds();
    EXPECT_EQ(a.warnIfAbove, 150);
    EXPECT_EQ(a.alertIfAbove, 180);
    // A limit that is not configured is NaN. NaN is unequal even to itself, hence isnan instead of
    // a comparison.
    EXPECT_TRUE(std::isnan(a.warnIfBelow));

    // Loading thresholds works without a frequency, but analyseUptime gives up without one, so it
    // is set before the samples are analysed.
    setUint(check, 501, 60);
    tsdb::interval_vector samples;
    // The averages are 75.5, 76 and 91, all under 150, so it is the maximum that is held against
    // the limits. A limit has to be exceeded, not just reached.
    samples.push_back(continuous(0, 10, 1, 150, 1, 0));   // on the threshold: ok
    samples.push_back(continuous(10, 20, 1, 151, 1, 0));  // above: warning
    samples.push_back(continuous(20, 30, 1, 181, 1, 0));  // above: alert
    ReportSingleRawIssue b(context, check, 0);
    issue.periodStart = 1;
    // No explicit loadThresholds on b: the routine obtains the limits itself.
    b.analyseUptime(samples, {0, 30});
    EXPECT_EQ(b.summary().okTime, 10);
    EXPECT_EQ(b.summary().warnTime, 10);
    EXPECT_EQ(b.summary().alertTime, 10);

    // A percentage of another type is a type mismatch.
    check.properties[550] = tql::property_string_t::create(550, "75");
    // A new analysis takes the altered check. The mismatch surfaces in loadThresholds, not in the
    // constructor, which stands outside the expectation.
    ReportSingleRawIssue c(context, check, 0);
    EXPECT_THROW(c.loadThresholds(), errors::tql);
}

// The uptime and enum routines refuse a check without a usable frequency: they log it, return 0
// and add no time. The continuous routine differs, as the NoFrequencyGapIsOk case shows, and goes
// on with a limit of 0.
TEST(CheckAnalysis, MissingFrequencyIsLoggedAndAnalysesNothing) {
    reporttest::LogCapture log;
    FakeLink db;
    reporter::IssueSettings issue;
    reporter::ReportSettings settings;
    reporter::AnalysisContext context{db.link, {}, {}, issue, settings};
    tql::select_result_t check;
    ReportSingleRawIssue a(context, check, 0);
    tsdb::interval_vector samples;
    samples.push_back(continuous(0, 10, 1, 1, 1, 0));
    EXPECT_EQ(a.analyseUptime(samples, {0, 10}), 0);
    check.properties[501] = tql::property_uint_t::create(501, 0);
    // A null property is present but has no value, so it must be told apart from a missing one;
    // the two lead to different log lines.
    check.properties[501]->is_null = true;
    EXPECT_EQ(a.analyseEnum(samples, {0, 10}), 0);
    EXPECT_TRUE(log.has("Uptime check did not have a check frequency"));
    EXPECT_TRUE(log.has("Enum check had a null check frequency"));
    EXPECT_EQ(a.summary().totalTime, 0);
}

TEST(CheckAnalysis, SummariesMergeTheirTimesAndTheWorstMember) {
    AvailabilitySummary a, b, none;
    a.okTime = a.totalTime = 100;
    a.worstAvailability = 100;
    a.memberCount = 1;
    b.okTime = 90;
    b.alertTime = 10;
    b.totalTime = 100;
    b.worstAvailability = 90;
    b.worstName = "second";
    b.memberCount = 1;
    // Its 0 would win against 90 if merge compared without looking at memberCount.
    none.worstAvailability = 0;  // no members: never the worst
    AvailabilitySummary node;
    node.merge(a);
    node.merge(b);
    node.merge(none);
    // Availability is taken from the summed times, (100 + 90) / (100 + 100), so members with a
    // longer total weigh more.
    EXPECT_DOUBLE_EQ(node.availability(), 95.0);
    EXPECT_EQ(node.worstName, "second");
    EXPECT_EQ(node.worstAvailability, 90);
    // With no time counted there is no share to state, so the result is NaN rather than 0 or 100,
    // and percentText has to cope with it.
    EXPECT_TRUE(std::isnan(AvailabilitySummary{}.availability()));
    EXPECT_EQ(reporter::percentText(99.5), "99.500 %");
    EXPECT_EQ(reporter::percentText(std::nan("")), "nan %");
}

TEST(CheckAnalysis, ConfigurationLinesAmongIncidents) {
    EXPECT_TRUE(reporter::isConfigurationLine("New master key installed"));
    EXPECT_TRUE(reporter::isConfigurationLine("NodeClasses: web"));
    EXPECT_TRUE(reporter::isConfigurationLine("admin tried to log in"));
    // This line contains "admin tried" too, yet is an incident: finding the phrase somewhere in
    // the text is not enough. The next line, with the phrases in the other order, is a
    // configuration line.
    EXPECT_FALSE(reporter::isConfigurationLine("login, access denied: admin tried"));
    EXPECT_TRUE(reporter::isConfigurationLine("admin tried it, access denied"));
    EXPECT_FALSE(reporter::isConfigurationLine("Connection refused"));
}

// ---- a node with two checks ----

class OneNode : public reporter::CheckSelector {
  public:
    explicit OneNode(tql::select_result_t tree) : tree_(std::move(tree)) {}
    // Ignores which object is asked for and hands out a fresh copy, which the caller owns, so one
    // selector serves a single node and can be asked repeatedly.
    std::unique_ptr<tql::select_result_t> selectChecks(const tql::select_result_t&) override {
        return std::make_unique<tql::select_result_t>(tree_);
    }
    tql::select_result_t tree_;
};

tql::select_result_t checkObject(const tql::id_t& id, const std::string& label) {
    tql::select_result_t c;
    c.class_ = classid::Check;
    c.id = id;
    c.tags = {0};
    c.properties[2600] = tql::property_index_t::create(2600, 1);
    c.properties[kLongLabel] = tql::property_string_t::create(kLongLabel, label);
    // Without a frequency the uptime and enum analyses would stop early; 60 gives a gap limit of
    // 120 s.
    setUint(c, 501, 60);
    return c;
}

// Surroundings for a whole walk in memory: a test fills series by check id, the context's
// callbacks serve and record data, and the rows and folders are then read from what the link noted
// as created. The callbacks capture this, so a fixture must not be copied or moved.
struct WalkFixture {
    FakeLink db;
    reporter::IssueSettings issue;
    reporter::ReportSettings settings;
    std::map<tql::id_t, tsdb::interval_vector> series;
    std::vector<dbms::TSDB_Put_Data_Data> puts;
    std::vector<tql::id_t> deleted;
    // Comes after db, issue and settings because it is initialised from them, and members are
    // initialised in order of declaration.
    reporter::AnalysisContext context{db.link, {}, {}, issue, settings};

    WalkFixture() {
        issue.reportType = 1;
        issue.summary = true;
        issue.graphs = true;
        issue.incidents = false;
        issue.periodic = true;
        issue.periodStart = 1000;
        issue.periodLength = 100;
        // Returns the full series whatever interval is requested, and an empty one for an id
        // without samples. A test therefore stores just the samples that fit its period.
        context.getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            dbms::Return_TSDB_Get_Data_Data reply;
            reply.data_type = 2;
            reply.data = series[r.id];
            return reply;
        };
        // Keeps a copy, since the request is a reference that need not outlive the call.
        context.putData = [this](const dbms::TSDB_Put_Data_Data& p) {
            puts.push_back(p);
            return dbms::Return_TSDB_Put_Data_Data{};
        };
        // The hiding rule fetches the folder and deletes it.
        db.link.select = [](const dbms::Tql_Select_Data& s) {
            // Echoes the first requested id and the pattern's class, so the folder appears to
            // exist. The request must carry a root id and a pattern.
            dbms::Return_Tql_Select_Data reply;
            auto o = std::make_unique<tql::select_result_t>();
            o->id = s.root_ids.front();
            o->class_ = s.pattern->class_;
            reply.res.emplace_back(std::move(o));
            return reply;
        };
        db.link.deleteObject = [this](const dbms::Tql_Delete_Data& d) {
            // The id is merely noted; db.created keeps its entry, which lets folderNamed find a
            // folder after its deletion.
            deleted.push_back(d.id);
            return dbms::Return_Tql_Delete_Data{};
        };
    }

    // The rows written below a folder, "name=text".
    std::vector<std::string> rows(const tql::id_t& folder) const {
        // Direct children in order of creation, so expected lists depend on the writing order. A
        // row without a name comes out as "=text".
        std::vector<std::string> out;
        for (const auto& c : db.created)
            if (c.parent == folder && c.class_ == classid::ReportResultRow)
                out.push_back(c.text(kName) + "=" + c.text(kText));
        return out;
    }
    // Gives the first match at whatever depth, so names should be unique within a test. An empty
    // id means no such folder.
    tql::id_t folderNamed(const std::string& name) const {
        for (const auto& c : db.created)
            if (c.class_ == classid::ReportResultFolder && c.text(kName) == name) return c.id;
        return {};
    }
};

TEST(HostAnalysis, NodeRowsComeFromTheSummedTimesOfItsChecks) {
    WalkFixture f;
    tql::select_result_t node;
    node.class_ = classid::Node;
    node.id = {1, 50};
    node.properties[kLongLabel] = tql::property_string_t::create(kLongLabel, "web1");
    // The copy is taken before the children are added: the domain later holds the bare node, and
    // the checks can reach the walk through the selector alone.
    tql::select_result_t tree = node;
    tree.children.emplace_back(
        std::make_unique<tql::select_result_t>(checkObject({1, 51}, "disk")));
    // A check inside a check group still gets its section in the node's.
    tql::select_result_t group;
    group.class_ = classid::CheckGroup;
    group.id = {1, 52};
    group.children.emplace_back(
        std::make_unique<tql::select_result_t>(checkObject({1, 53}, "cpu")));
    tree.children.emplace_back(std::make_unique<tql::select_result_t>(std::move(group)));
    // disk is ok for 100 s; cpu is ok for 90 s and without reply for 10 s. That is 90 % for cpu
    // and 190 / 200 = 95 % for the node.
    f.series[{1, 51}].push_back(continuous(1000, 1100, 1, 1, 1, 0));
    f.series[{1, 53}].push_back(continuous(1000, 1090, 1, 1, 1, 0));
    f.series[{1, 53}].push_back(continuous(1090, 1100, 0, 0, 0, 1));
    OneNode selector(tree);
    // The context keeps a pointer to this local, so the selector has to live until the walk is
    // done.
    f.context.selector = &selector;

    tql::select_result_t domain;
    domain.class_ = classid::Domain;
    domain.id = {1, 40};
    domain.properties[53] = tql::property_string_t::create(53, "Servers");
    domain.children.emplace_back(std::make_unique<tql::select_result_t>(node));
    // Starts later than the samples, so the walk has to lower it to the first sample's start,
    // 1000.
    int64_t earliest = 5000;
    tql::IntervalSet intervals;
    intervals.add(utime(1000, 0), utime(1100, 0));
    reporter::ReportDomain walk(f.context, domain, 0);
    AvailabilitySummary top;
    walk.analyse({5, 1}, intervals, top, earliest, TimeZone(0));
    EXPECT_EQ(earliest, 1000);

    const tql::id_t web1 = f.folderNamed("web1");
    ASSERT_FALSE(web1.empty());
    const tql::id_t explanation = f.folderNamed("Availability explanation");
    ASSERT_FALSE(explanation.empty());
    EXPECT_EQ(f.rows(web1), (std::vector<std::string>{"Availability=95.000 %",
                                                      "Worst check availability is cpu=90.000 %"}));
    // The times are printed for a zone offset of 0: 1000 s is 00:16:40 and 1100 s is 00:18:20. The
    // failed 10 s appear as downtime.
    EXPECT_EQ(f.rows(f.folderNamed("cpu")),
              (std::vector<std::string>{
                  "=Statistics during period 1970-01-01 00:16:40 to 1970-01-01 00:18:20",
                  "Availability=90.000 %", "Downtime=10.000 %", "Confirmed uptime=90.000 %",
                  "Unconfirmed uptime=0.000 %"}));
    // With a single node the domain's figure equals that node's, and the node is also its worst
    // member.
    EXPECT_EQ(f.rows(f.folderNamed("Servers")),
              (std::vector<std::string>{"Availability=95.000 %",
                                        "Worst node availability is web1=95.000 %"}));
    // Each check's graph keeps its data.
    EXPECT_EQ(f.puts.size(), 2u);
    EXPECT_TRUE(f.deleted.empty());
    EXPECT_DOUBLE_EQ(top.availability(), 95.0);
}

TEST(HostAnalysis, HidingRemovesGoodSectionsFromTheHideLevelOn) {
    WalkFixture f;
    f.issue.hideLevel = 2;
    f.issue.hideThreshold = 99.5;
    tql::select_result_t tree;
    tree.class_ = classid::Node;
    tree.id = {1, 50};
    tree.children.emplace_back(
        std::make_unique<tql::select_result_t>(checkObject({1, 51}, "good")));
    tree.children.emplace_back(std::make_unique<tql::select_result_t>(checkObject({1, 53}, "bad")));
    // 99.6 % and 99.4 % over 1000 s.
    f.issue.periodLength = 1000;
    // 996 of 1000 s is above the threshold of 99.5, while the other check's 994 is below it.
    // Adjoining samples keep unknown time out of both shares.
    f.series[{1, 51}].push_back(continuous(1000, 1996, 1, 1, 1, 0));
    f.series[{1, 51}].push_back(continuous(1996, 2000, 0, 0, 0, 1));
    f.series[{1, 53}].push_back(continuous(1000, 1994, 1, 1, 1, 0));
    f.series[{1, 53}].push_back(continuous(1994, 2000, 0, 0, 0, 1));
    OneNode selector(tree);
    f.context.selector = &selector;
    tql::IntervalSet intervals;
    intervals.add(utime(1000, 0), utime(2000, 0));
    // The node is at level 1, above the hide level of 2 in the tree, so hiding applies to its
    // checks but not to its own folder, although its total of 1990 / 2000 s reaches 99.5 %.
    reporter::ReportHost host(f.context, tree, 1);
    AvailabilitySummary domain;
    int64_t earliest = 5000;
    host.analyse({5, 1}, intervals, domain, earliest, TimeZone(0));
    EXPECT_EQ(f.deleted, (std::vector<tql::id_t>{f.folderNamed("good")}));
    // Hiding removes the written section, not the figures: the deleted check still counts as a
    // member in the domain's summary.
    EXPECT_EQ(domain.memberCount, 2);
}

}  // namespace
