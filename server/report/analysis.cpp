/*
 * Walks a tree of domains, nodes and checks and writes the report on it to the database as
 * folders, rows, graphs and logs. The entry function builds a shared context and starts at the
 * root; domains recurse into subdomains and hosts, and hosts run their checks. A check reads its
 * series, splits the time of the report intervals into ok, warning, alert, bad and unknown, and
 * merges these sums into the summary of the level above. Merging comes before the hiding rule may
 * remove a section, so removed sections still count in the totals above them.
 */
#include "server/report/analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/time_text.h"
#include "queues/qdialog.h"
#include "server/report/configuration_summary.h"
#include "server/report/report_process.h"
#include "server/report/result_writers.h"
#include "server/report/scheduled_downtime.h"

namespace reporter {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kRemoteType = 507;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kInfoUrl = 512;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kRangeMin = 548;
constexpr uint32_t kRangeMax = 549;
constexpr uint32_t kWarnIfAbovePct = 550;
constexpr uint32_t kAlertIfAbovePct = 551;
constexpr uint32_t kWarnIfBelowPct = 552;
constexpr uint32_t kAlertIfBelowPct = 553;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kStateAction0 = 2700;
constexpr uint32_t kPreferredUnit = 3010;
constexpr uint32_t kPreferredBinary = 3011;

constexpr int32_t kTypeAvailability = 1;
constexpr int32_t kTypeIncidents = 2;
constexpr int32_t kTypeConfiguration = 5;

// Stands for a limit or an availability that is not known. It has to be tested with std::isnan, as
// NaN is not equal even to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The word of a value's kind, as type-mismatch texts name it.
const char* kindWord(int32_t code) {
    switch (code) {
// The included list expands to one case per property kind, so a kind added there gets its word
// here without further work. The enum kind has its own case below because it is not in that list;
// a second label with the same code would not compile.
#define KELVUN_PROPERTY(c, Class, ValueType, word) \
    case c:                                        \
        return word;
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY
        case tql::property_enum_t::code_:
            return "enum";
        default:
            return "unknown";
    }
}

bool debugOn() { return logEnabled(kReportDebug); }

// The mask is tested after the caller has built the text. Callers with costly texts or loops
// therefore ask debugOn first.
void debug(const std::string& text) {
    if (debugOn()) log_message(text, kReportDebug);
}

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// Treats a missing property and a null one alike, so callers need a single test. The pointer
// refers into the object and is valid only as long as the object keeps the property.
const tql::property_t* present(const tql::select_result_t& o, uint32_t property) {
    const tql::property_t* p = o.findProperty(property);
    return p != nullptr && !p->is_null ? p : nullptr;
}

std::string stringOr(const tql::select_result_t& o, uint32_t property, const std::string& other) {
    const tql::property_t* p = present(o, property);
    // The kind is checked before the cast; a property of another kind yields the fallback instead
    // of an error.
    if (p == nullptr || p->type() != tql::property_string_t::code_) return other;
    return static_cast<const tql::property_string_t*>(p)->value;
}

// A number of any numeric kind as a double; NaN when absent or null.
double numberOr(const tql::select_result_t& o, uint32_t property, double other) {
    const tql::property_t* p = present(o, property);
    // The fallback is the caller's choice: NaN for limits, 0 for a check frequency, -1 for plot
    // bounds.
    if (p == nullptr) return other;
    double d = other;
    p->getScalar(d);
    return d;
}

// The period end is always start plus length.
int64_t periodEnd(const IssueSettings& issue) { return issue.periodStart + issue.periodLength; }

// Tells whether a sample covers a stretch of time. For other kinds, such as incidents with their
// single time, it returns false and leaves start and end untouched, and the callers skip the
// sample.
bool spanOf(const tsdb::data_interval_t& s, int64_t& start, int64_t& end) {
    switch (s.kind()) {
        case tsdb::data_interval_continuous_t::kind_: {
            const auto& c = static_cast<const tsdb::data_interval_continuous_t&>(s);
            start = c.start;
            end = c.end;
            return true;
        }
        case tsdb::data_interval_enum_t::kind_: {
            const auto& e = static_cast<const tsdb::data_interval_enum_t&>(s);
            start = e.start;
            end = e.end;
            return true;
        }
        default:
            return false;
    }
}

// Counterpart of spanOf for writing. Samples of other kinds are left as they are.
void setSpan(tsdb::data_interval_t& s, int64_t start, int64_t end) {
    if (auto* c = dynamic_cast<tsdb::data_interval_continuous_t*>(&s)) {
        c->start = start;
        c->end = end;
    } else if (auto* e = dynamic_cast<tsdb::data_interval_enum_t*>(&s)) {
        e->start = start;
        e->end = end;
    }
}

tql::id_t createRow(AnalysisContext& c, const tql::id_t& folder, const std::string& name,
                    const std::string& text, const tql::id_t& origin) {
    return createResultRow(c.link, folder, name, text, origin);
}

void removeSection(AnalysisContext& c, const tql::id_t& folder) {
    // The object is fetched first because the deletion needs its current version. A folder that is
    // not found is left at that.
    if (auto o = tqlutil::getObject(folder, classid::ReportResultFolder, c.link))
        tqlutil::deleteObject(o->id, o->version, c.link);
}

bool hidden(const IssueSettings& issue, uint32_t level, double availability) {
    // Both conditions must hold. With a hide level of 2 and a threshold of 99.5, a level 2 section
    // at 99.9 is hidden, one at 99.1 stays, and a level 1 section stays whatever its availability.
    // An unknown availability is NaN, compares false and so keeps its section.
    return level >= issue.hideLevel && availability >= issue.hideThreshold;
}

// Whether the object (fetched with all its properties) has no series: none
// was ever written for it.
bool withoutSeries(const tql::select_result_t& o, uint32_t property) {
    const tql::property_t* p = o.findProperty(property);
    return p == nullptr || p->is_null;
}

dbms::Return_TSDB_Get_Data_Data fetch(AnalysisContext& c, const tql::id_t& id, uint32_t index,
                                      bool raw, int64_t start, int64_t end, uint32_t count) {
    dbms::TSDB_Get_Data_Data r;
    r.id = id;
    r.index_property = index;
    r.flags = 2;
    r.raw = raw;
    r.start = start;
    r.end = end;
    r.count = count;
    r.offset = 0;
    dbms::Return_TSDB_Get_Data_Data reply = c.getData(r);
    // An error status in the reply becomes an exception here, so the callers can use the returned
    // data without looking at the status.
    tql::throwIfError(reply.status, reply.details);
    return reply;
}

// The same for a series that may not exist yet: the database refuses an
// object's series that was never written (code 7), which reads as none.
dbms::Return_TSDB_Get_Data_Data fetchSeries(AnalysisContext& c, const tql::id_t& id, uint32_t index,
                                            bool raw, int64_t start, int64_t end, uint32_t count) {
    try {
        return fetch(c, id, index, raw, start, end, count);
    } catch (const errors::tql& e) {
        if (e.code() != 7) throw;
        dbms::Return_TSDB_Get_Data_Data none;
        // Type 4 lets the incident log of a node be stored as an empty log of the right kind. For
        // other series -1 does no harm, as the check analysis stops at empty data before it looks
        // at the type.
        none.data_type = index == kTsdbIncident ? 4 : -1;
        return none;
    }
}

void store(AnalysisContext& c, const tql::id_t& id, uint32_t index, int32_t dataType,
           tsdb::interval_vector data) {
    dbms::TSDB_Put_Data_Data put;
    put.id = id;
    put.index_property = index;
    put.data_type = dataType;
    put.data = std::move(data);
    // The samples are moved into the request, not copied; callers hand over their vector and must
    // not use its contents afterwards.
    dbms::Return_TSDB_Put_Data_Data reply = c.putData(put);
    tql::throwIfError(reply.status, reply.details);
}

std::string periodText(const IssueSettings& issue, const std::string& from,
                       const std::string& fromStart, const TimeZone& zone) {
    // A period start of 0 means that the report runs from the start of monitoring. The end is
    // start plus length, so the length alone is then the end time: start 0 and length 1500 print
    // 1500, while start 1000 and length 500 print 1000 to 1500.
    if (issue.periodStart != 0)
        return from + time2str(issue.periodStart, zone) + " to " + time2str(periodEnd(issue), zone);
    return fromStart + time2str(issue.periodLength, zone);
}

void writeAvailabilityRow(AnalysisContext& c, const tql::id_t& folder,
                          const AvailabilitySummary& summary, const tql::id_t& origin,
                          const std::string& worstLabel) {
    const double availability = summary.availability();
    createRow(c, folder, "Availability",
              std::isnan(availability) ? std::string("Unknown") : percentText(availability),
              origin);
    // The row for the worst member is left out when nothing fell below 100 percent. Its origin is
    // the worst member's own section, unlike the row above, which gets the origin passed in.
    if (!std::isnan(availability) && summary.worstAvailability < 100)
        createRow(c, folder, worstLabel + summary.worstName, percentText(summary.worstAvailability),
                  summary.worstFolder);
}

void writeExplanation(AnalysisContext& c, const tql::id_t& folder, const tql::id_t& domain,
                      AvailabilitySummary& parent) {
    const tql::id_t top =
        createResultFolder(c.link, folder, NRT_None, "Availability explanation", domain);
    createRow(c, top, "", "This section describes how the availability fields should be understood",
              {});
    const std::pair<const char*, const char*> groups[] = {
        {"Availability",
         "This field is the the sum of the fields 'Confirmed uptime' and 'Unconfirmed uptime'. "
         "The availability added to the downtime should result in 100.00 %."},
        {"Downtime",
         "This field indicates the percentage of the time that Kelvun has performed a check, but "
         "failed to get a reply. Or that the reply was outside the alarm thresholds. Ie. this is "
         "the  periods in which a red icon has appeared for this check."},
        {"Confirmed uptime",
         "This field indicates the percentage of the time that Kelvun has performed a check, and "
         "the reply was within the alarm thresholds. Ie. this is the periods in which a green or "
         " yellow icon has appeared for a check."},
        {"Unconfirmed uptime",
         "This field indicates the percentage of the time that Kelvun has no data for the check. "
         "This may be caused by the Kelvun  Server or agent being down for a period, or that the "
         "check  was simply not configured at that time."},
    };
    for (const auto& [name, text] : groups) {
        const tql::id_t g = createResultFolder(c.link, top, NRT_Grouping, name, {});
        createRow(c, g, "", text, {});
    }
    createRow(c, top, "", " ", {});
    createRow(c, top, "",
              "The availability percentage for a single check, visible at the very top of the "
              "section describing a check, is simply the sum of \"Confimed uptime\" and "
              "\"Unconfirmed uptime\".  In adding these numbers Kelvun makes the optimistic "
              "assumtion, that even though the Kelvun server is down for a period of time, "
              "everything else keeps running.",
              {});
    createRow(c, top, "",
              "The total availability of a node is calculated as the average of the "
              "availabilities of those of its checks, which are included in the report.  The "
              "total availability of a domain is likewise calculated as the average of the "
              "availabilities of every node in the domain (including subdomains), which are "
              "included in the report.",
              {});
    // Has two effects: the availability rows written later take this folder as their origin, and a
    // domain further down, which inherits the value, sees that it is not empty and writes no
    // second explanation.
    parent.originFolder = top;
}

}  // namespace

void AvailabilitySummary::merge(const AvailabilitySummary& other) {
    // Times are added, not percentages, so a member weighs in by the time it covers. Merging 100
    // available of 200 with 300 available of 300 gives 400 of 500, or 80 percent.
    okTime += other.okTime;
    warnTime += other.warnTime;
    alertTime += other.alertTime;
    badTime += other.badTime;
    unknownTime += other.unknownTime;
    totalTime += other.totalTime;
    memberCount += other.memberCount;
    // A summary without members has no meaningful worst entry and is passed over. The comparison
    // is strict, so the first of equals is kept, and a member whose availability is NaN cannot
    // become the worst.
    if (other.memberCount != 0 && other.worstAvailability < worstAvailability) {
        worstAvailability = other.worstAvailability;
        worstFolder = other.worstFolder;
        worstName = other.worstName;
    }
}

double AvailabilitySummary::availability() const {
    // Without accounted time there is nothing to divide by, and NaN marks the availability as
    // unknown. Otherwise unknown time counts as available next to ok and warning time; with 600
    // ok, 100 warning, 200 unknown and 100 alert the result is 900 of 1000, or 90 percent.
    if (totalTime == 0) return kNaN;
    return static_cast<double>(unknownTime + okTime + warnTime) * 100.0 /
           static_cast<double>(totalTime);
}

// The analysis reads through a function object, so analyseReport works with whatever source its
// caller passes. This one sends the request through the queue and returns the answer.
AnalysisContext::GetData queueGetData() {
    return
        [](const dbms::TSDB_Get_Data_Data& r) { return queues::qdialog<queues::TSDB_GET_DATA>(r); };
}

AnalysisContext::PutData queuePutData() {
    return
        [](const dbms::TSDB_Put_Data_Data& r) { return queues::qdialog<queues::TSDB_PUT_DATA>(r); };
}

std::string percentText(double value) { return double2str(value, 3, 3) + " %"; }

bool isConfigurationLine(const std::string& message) {
    if (message.find("New master key") != std::string::npos) return true;
    if (message.find("NodeClasses: ") != std::string::npos) return true;
    // The word \" tried\" counts unless \", access\" comes before it. In \"bob tried x, access
    // denied\" it comes after, so the line is a configuration line; in \"login, access tried\" it
    // stands at position 5, before \" tried\" at 13, and the line is not.
    const auto tried = message.find(" tried");
    if (tried == std::string::npos) return false;
    const auto access = message.find(", access");
    return access == std::string::npos || access > tried;
}

// Returns pointers into the parent's children, which must outlive the list. Empty child entries
// are dropped.
std::vector<const tql::select_result_t*> byLongLabel(const tql::select_result_t& parent) {
    std::vector<const tql::select_result_t*> out;
    for (const auto& child : parent.children)
        if (child) out.push_back(child.get());
    // Children without a label come first, and two of them count as equal. The stable sort keeps
    // equal entries in the order in which the parent holds them.
    std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
        const tql::property_t* la = present(*a, kLongLabel);
        const tql::property_t* lb = present(*b, kLongLabel);
        if (la == nullptr || lb == nullptr) return la == nullptr && lb != nullptr;
        try {
            return la->compare(tql::REL_LT, *lb);
        } catch (const errors::tql&) {
            // Labels that cannot be compared count as equal; the exception would otherwise leave
            // the sort and end the analysis.
            return false;
        }
    });
    return out;
}

std::vector<KeptSample> keptSamples(const Span& interval, const tsdb::interval_vector& samples) {
    std::vector<KeptSample> kept;
    for (const tsdb::interval_ptr& s : samples) {
        if (!s) continue;
        int64_t start = 0, end = 0;
        if (!spanOf(*s, start, end)) continue;
        // A sample that ends exactly at the interval's start is kept with length zero, one that
        // starts at the interval's end is dropped. For the interval 100 to 200, a sample 50 to 100
        // becomes 100 to 100, 180 to 230 becomes 180 to 200, and 200 to 250 is left out.
        if (end < interval.start || start >= interval.end) continue;
        kept.push_back({s.get(), std::max(start, interval.start), std::min(end, interval.end)});
    }
    return kept;
}

tsdb::interval_vector filterSamples(const Span& interval, const tsdb::interval_vector& samples) {
    tsdb::interval_vector out;
    for (const KeptSample& k : keptSamples(interval, samples)) {
        // The cut is made on a clone, so the samples passed in keep their full spans and can be
        // filtered again for another interval.
        auto copy = k.sample->clone();
        setSpan(*copy, k.start, k.end);
        out.emplace_back(std::move(copy));
    }
    return out;
}

// ---- one check ----

void ReportSingleRawIssue::loadThresholds() {
    // The range comes first because percentage limits are resolved against it. A range of 50 to
    // 250 and a limit of 80 percent give 200 * 80 / 100 + 50 = 210. If either end of the range is
    // unset, the result is NaN and the limit has no effect.
    rangeMin = numberOr(check_, kRangeMin, kNaN);
    rangeMax = numberOr(check_, kRangeMax, kNaN);
    auto one = [&](uint32_t absolute, uint32_t percent) {
        // An absolute limit wins; the percentage is looked at only when the absolute one is absent
        // or null.
        if (const tql::property_t* p = present(check_, absolute)) {
            double d = kNaN;
            p->getScalar(d);
            return d;
        }
        if (const tql::property_t* p = present(check_, percent)) {
            // The value is read by a cast to the real type, so a percentage stored as another kind
            // is refused with an error that names the kind found.
            if (p->type() != tql::property_real_t::code_)
                throw errors::tql(
                    9, std::string("Type mismatch for decoding double: ") + kindWord(p->type()));
            const double pct = static_cast<const tql::property_real_t*>(p)->value;
            return (rangeMax - rangeMin) * pct / 100 + rangeMin;
        }
        return kNaN;
    };
    warnIfAbove = one(kWarnIfAbove, kWarnIfAbovePct);
    warnIfBelow = one(kWarnIfBelow, kWarnIfBelowPct);
    alertIfAbove = one(kAlertIfAbove, kAlertIfAbovePct);
    alertIfBelow = one(kAlertIfBelow, kAlertIfBelowPct);
}

// Puts the whole span under one status, judged by the highest and lowest value seen in it. Alert
// is tested first, since a value beyond the alert limit is often beyond the warning limit too. The
// tests are strict: with warning above 80 and alert above 90, a maximum of 80 is ok, 90 is a
// warning and 95 an alert.
void ReportSingleRawIssue::classifyByThresholds(double min, double max, int64_t span) {
    // A NaN threshold compares false and never triggers.
    if (max > alertIfAbove || min < alertIfBelow)
        summary_.alertTime += span;
    else if (max > warnIfAbove || min < warnIfBelow)
        summary_.warnTime += span;
    else
        summary_.okTime += span;
}

namespace {

// The gap rules over the kept samples: a gap beyond the limit is time
// without data (ok time for a limit of 0), a shorter one belongs to the
// sample after it; classify takes each sample with its span. Returns the
// first kept sample's start.
// The gap rules over the samples kept for the interval (those that overlap
// it, cut to it): a gap beyond the limit is time without data (ok time for
// a limit of 0), a shorter one belongs to the sample after it; classify
// takes each sample with its span. One pass, as the samples come: a kept
// sample is accounted once the next one shows whether it is the last.
// Returns the first kept sample's start (0 for none) and counts them.
template <typename Classify>
int64_t accountGaps(AvailabilitySummary& summary, int64_t periodStart,
                    const tsdb::interval_vector& samples, const Span& interval, int64_t limit,
                    size_t& kept, Classify&& classify) {
    // Worked example with a limit of 20, a set period start, the interval 1000 to 1100 and samples
    // 1010 to 1040 and 1070 to 1090. The gap of 10 joins the first sample, which counts 40. The
    // gap of 30 is beyond the limit and becomes unknown time. The second sample counts 20 plus the
    // 10 left at the end. Together that is 40 + 30 + 30 = 100, the length of the interval.
    auto beyond = [&](int64_t gap) {
        summary.totalTime += gap;
        if (limit > 0)
            summary.unknownTime += gap;
        else
            summary.okTime += gap;
    };
    // Holds the latest kept sample until the next one, or the end of the series, shows whether it
    // is the last. It points into the caller's samples, while the cut start and end are kept
    // beside it.
    const tsdb::data_interval_t* pending = nullptr;
    int64_t pendingStart = 0, pendingEnd = 0, first = 0, a = 0;
    auto account = [&](bool last) {
        const tsdb::data_interval_t& s = *pending;
        int64_t gap = pendingStart - a;
        // Happens when a sample starts before the previous one ended. It is logged and taken as no
        // gap, so that no negative time enters the sums.
        if (gap < 0) {
            log_message("Got data_gap_time = " + std::to_string(gap) + " sample at " +
                        s.toString());
            gap = 0;
        }
        int64_t span = pendingEnd - pendingStart;
        if (span < 0) {
            log_message("Got time_span = " + std::to_string(span) +
                        " data_start = " + s.toString());
            span = 0;
        }
        if (gap > limit)
            beyond(gap);
        else
            span += gap;
        // Time after the last sample has no later sample to belong to, so the last sample takes it
        // if it is short enough. A longer rest counts like a gap between samples.
        if (last) {
            int64_t right = interval.end - pendingEnd;
            if (right < 0) {
                log_message("Got data_gap_right_time = " + std::to_string(right) + " sample at " +
                            s.toString());
                right = 0;
            }
            if (right > limit)
                beyond(right);
            else
                span += right;
        }
        if (span < 0) {
            log_message("Got time span = " + std::to_string(span) +
                        " data start = " + s.toString());
            span = 0;
        }
        // The total is raised here for the whole span, before classify. A classifier therefore has
        // to add to the status sums alone and leave the total as it is.
        summary.totalTime += span;
        classify(s, span);
        a = pendingEnd;
    };
    for (const tsdb::interval_ptr& p : samples) {
        if (!p) continue;
        int64_t start = 0, end = 0;
        if (!spanOf(*p, start, end)) continue;
        if (end < interval.start || start >= interval.end) continue;
        start = std::max(start, interval.start);
        end = std::min(end, interval.end);
        if (pending != nullptr) {
            account(false);
        } else {
            first = start;
            // With a fixed period start, the time from the interval's start to the first sample is
            // a gap like others. Without one, accounting begins at the first sample, so the time
            // before monitoring began is not held against the check.
            a = periodStart != 0 ? interval.start : start;
        }
        pending = p.get();
        pendingStart = start;
        pendingEnd = end;
        ++kept;
    }
    // The counter stays unchanged here. The callers test the counter, not the returned 0, to learn
    // that no sample overlapped the interval.
    if (pending == nullptr) return 0;
    account(true);
    return first;
}

const tsdb::data_interval_continuous_t* asContinuous(const tsdb::data_interval_t& s) {
    return s.kind() == tsdb::data_interval_continuous_t::kind_
               ? static_cast<const tsdb::data_interval_continuous_t*>(&s)
               : nullptr;
}

}  // namespace

// Returns false for a missing and for a null frequency, and tells them apart only in the log. The
// uptime and enum analyses then end with 0 and add no time, whereas the other two go on with a
// frequency of 0.
bool ReportSingleRawIssue::requiredFrequency(const char* kind, uint32_t& frequency) const {
    const tql::property_t* freq = check_.findProperty(kFrequency);
    if (freq == nullptr) {
        log_message(std::string(kind) + " check did not have a check frequency");
        return false;
    }
    if (freq->is_null) {
        log_message(std::string(kind) + " check had a null check frequency");
        return false;
    }
    freq->getUint(frequency);
    return true;
}

int64_t ReportSingleRawIssue::measuredGap(uint32_t frequency) const {
    int64_t slack = 0;
    // Checks with a remote type get extra room before a gap counts as missing data: 10 plus a
    // thousandth of the upper alert limit. With a frequency of 60 and a limit of 5000 that is 120
    // + 10 + 5 = 135; without a remote type it is 120. The limit is read from the member, so
    // loadThresholds must have run first.
    if (present(check_, kRemoteType) != nullptr)
        slack = 10 + (std::isnan(alertIfAbove) || alertIfAbove <= 0
                          ? 0
                          : static_cast<int64_t>(alertIfAbove / 1000));
    return static_cast<int64_t>(static_cast<uint32_t>(2 * frequency)) + slack;
}

// Judges a sample as a whole: it is bad only if no attempt succeeded. One good and nine bad
// attempts still leave the full span to the thresholds, unlike in analyseContinuous, which divides
// the span.
void ReportSingleRawIssue::classifyCounted(const tsdb::data_interval_t& sample, int64_t span) {
    const auto* c = asContinuous(sample);
    if (c == nullptr || (c->ngood == 0 && c->nbad == 0))
        summary_.unknownTime += span;
    else if (c->ngood == 0)
        summary_.badTime += span;
    else
        classifyByThresholds(c->min, c->max, span);
}

int64_t ReportSingleRawIssue::analyseUptime(const tsdb::interval_vector& samples,
                                            const Span& interval) {
    // Empty input is a caller's error, because analyseStatistics stops before this point when the
    // series is empty. A series that has samples but none in the interval is normal and leads to a
    // return value of 0 further down.
    if (samples.empty()) error::assertFail("Uptime data analysis routine given empty data set");
    uint32_t f = 0;
    if (!requiredFrequency("Uptime", f)) return 0;
    loadThresholds();
    // Two check periods may pass before time counts as without data. With a frequency of 60, a gap
    // of 120 still belongs to the next sample, and one of 121 does not.
    const int64_t limit = static_cast<uint32_t>(2 * f);
    size_t kept = 0;
    const int64_t first = accountGaps(
        summary_, context_.issue.periodStart, samples, interval, limit, kept,
        [&](const tsdb::data_interval_t& s, int64_t span) { classifyCounted(s, span); });
    if (kept == 0) {
        debug("After filtering, uptime data set was empty");
        return 0;
    }
    return first;
}

int64_t ReportSingleRawIssue::analyseAccumulation(const tsdb::interval_vector& samples,
                                                  const Span& interval) {
    if (samples.empty())
        error::assertFail("Accumulation data analysis routine given empty data set");
    loadThresholds();
    // A missing frequency is read as 0 and does not stop the analysis. The limit then consists of
    // the slack alone; if that is 0 too, accountGaps books the gaps as ok time.
    const uint32_t f = static_cast<uint32_t>(numberOr(check_, kFrequency, 0));
    const int64_t limit = measuredGap(f);
    size_t kept = 0;
    const int64_t first = accountGaps(
        summary_, context_.issue.periodStart, samples, interval, limit, kept,
        [&](const tsdb::data_interval_t& s, int64_t span) { classifyCounted(s, span); });
    debug("Before: " + std::to_string(samples.size()) + ", after: " + std::to_string(kept));
    if (kept == 0) {
        debug("After filtering, data set was empty");
        return 0;
    }
    return first;
}

int64_t ReportSingleRawIssue::analyseContinuous(const tsdb::interval_vector& samples,
                                                const Span& interval) {
    if (samples.empty()) error::assertFail("Continuous data analysis routine given empty data set");
    loadThresholds();
    const tql::property_t* freq = present(check_, kFrequency);
    uint32_t f = 0;
    if (freq != nullptr) freq->getUint(f);
    // Must follow loadThresholds, as the slack depends on the alert limit just loaded.
    const int64_t limit = measuredGap(f);
    if (debugOn())
        debug("checkFreq, deltaSetUnknown is " + std::to_string(f) + ", " + std::to_string(limit) +
              " , " + double2str(alertIfAbove, -1, 6));
    size_t kept = 0;
    const int64_t first =
        accountGaps(summary_, context_.issue.periodStart, samples, interval, limit, kept,
                    [&](const tsdb::data_interval_t& s, int64_t span) {
                        const auto* c = asContinuous(s);
                        if (c == nullptr) {
                            summary_.unknownTime += span;
                            return;
                        }
                        const int64_t n = static_cast<int64_t>(c->ngood) + c->nbad;
                        if (c->nbad > 0) {
                            // Divides the span by the share of failed attempts; adding n / 2
                            // rounds to the nearest whole number. With a span of 100, two good and
                            // one bad attempt, bad time is (100 + 1) / 3 = 33 and the other 67 go
                            // to the thresholds. If all attempts failed, the whole span is bad and
                            // nothing is left over.
                            const int64_t bad = (span * c->nbad + n / 2) / n;
                            summary_.badTime += bad;
                            span -= bad;
                        }
                        if (c->ngood > 0) {
                            classifyByThresholds(c->min, c->max, span);
                        } else {
                            // Time is left here only for a sample without attempts at all. The
                            // division above is skipped in that case, so n being 0 does no harm.
                            summary_.unknownTime += span;
                            if (span != 0) log_message("Got timespan when no ngood!");
                        }
                    });
    debug("Before: " + std::to_string(samples.size()) + ", after: " + std::to_string(kept));
    if (kept == 0) {
        debug("After filtering, data set was empty");
        return 0;
    }
    return first;
}

int64_t ReportSingleRawIssue::analyseEnum(const tsdb::interval_vector& samples,
                                          const Span& interval) {
    if (samples.empty()) error::assertFail("Enum data analysis routine given empty data set");
    uint32_t f = 0;
    if (!requiredFrequency("Enum", f)) return 0;
    // The status of each state: 0 ok, 1 warning, 2 alert, else unknown.
    uint32_t action[32];
    // State i is configured by the property numbered kStateAction0 + i and shown by bit i of a
    // sample's mask, so state 5 is read from property 2705. A state with no enum property keeps 3
    // and counts as unknown.
    for (uint32_t i = 0; i < 32; ++i) {
        action[i] = 3;
        if (const tql::property_t* p = present(check_, kStateAction0 + i)) {
            if (p->type() == tql::property_enum_t::code_)
                action[i] = static_cast<const tql::property_enum_t*>(p)->value;
        }
    }
    const int64_t limit = static_cast<uint32_t>(2 * f);
    size_t kept = 0;
    const int64_t first =
        accountGaps(summary_, context_.issue.periodStart, samples, interval, limit, kept,
                    [&](const tsdb::data_interval_t& s, int64_t span) {
                        if (s.kind() != tsdb::data_interval_enum_t::kind_) return;
                        const auto* e = static_cast<const tsdb::data_interval_enum_t*>(&s);
                        const int n = std::popcount(e->mask);
                        // A mask without states must stop here, since the span is divided by the
                        // number of states next.
                        if (n == 0) return;
                        // When several states were seen in one sample, its span is shared equally
                        // among them, as the order and length of each are not recorded. A span of
                        // 90 with two bits set gives 45 to each state's status.
                        const int64_t share = span / n;
                        for (uint32_t i = 0; i < 32; ++i) {
                            if ((e->mask & (1u << i)) == 0) continue;
                            switch (action[i]) {
                                case 0:
                                    summary_.okTime += share;
                                    break;
                                case 1:
                                    summary_.warnTime += share;
                                    break;
                                case 2:
                                    summary_.alertTime += share;
                                    break;
                                default:
                                    summary_.unknownTime += share;
                                    break;
                            }
                        }
                    });
    if (kept == 0) {
        debug("After filtering, enum data set was empty");
        return 0;
    }
    return first;
}

int64_t ReportSingleRawIssue::findFirstIncident(const tsdb::interval_vector& samples,
                                                const Span& interval) {
    if (samples.empty()) error::assertFail("Continuous data analysis routine given empty data set");
    for (const tsdb::interval_ptr& s : samples) {
        // The cast yields null both for an empty entry and for a sample of another kind, so both
        // are passed over. The first match in the order of the series is returned, which is the
        // earliest one only if the series is sorted by time.
        auto* i = dynamic_cast<const tsdb::data_interval_incident_t*>(s.get());
        if (i != nullptr && i->itime >= interval.start) return i->itime;
    }
    return 0;
}

void ReportSingleRawIssue::analyse(const tql::id_t& parentFolder, const tql::IntervalSet& intervals,
                                   AvailabilitySummary& parent, int64_t& earliest,
                                   const TimeZone& zone) {
    debug("Analysing checks for check " + idText(check_.id));
    // Passes the explanation folder down, so that this check's rows get it as their origin.
    summary_.originFolder = parent.originFolder;
    name_ = stringOr(check_, kLongLabel, "<no name>");
    const tql::id_t section =
        createResultFolder(context_.link, parentFolder, NRT_Check, name_, check_.id);
    // A configuration report describes the check's settings and reads no series. It leaves the
    // parent's summary and the earliest sample time as they were.
    if (context_.issue.reportType == kTypeConfiguration)
        analyseConfiguration(context_.link, section, check_, context_.reportDomain, zone);
    else
        analyseStatistics(section, intervals, parent, earliest, zone);
    state_ = 0;
}

void ReportSingleRawIssue::analyseStatistics(const tql::id_t& section,
                                             const tql::IntervalSet& intervals,
                                             AvailabilitySummary& parent, int64_t& earliest,
                                             const TimeZone& zone) {
    const IssueSettings& issue = context_.issue;
    name_ = stringOr(check_, kLongLabel, "<no name>");
    // A check that was never measured has no series yet: the database
    // refuses to read it, and the check counts as one without data.
    dbms::Return_TSDB_Get_Data_Data data;
    if (!withoutSeries(check_, kTsdbIndex))
        data = fetchSeries(context_, check_.id, kTsdbIndex, true, issue.periodStart,
                           periodEnd(issue), 0);
    if (debugOn())
        debug("Got data from " + std::to_string(issue.periodStart) + " to " +
              std::to_string(periodEnd(issue)));
    // The check gets a notice in its section and returns before the merge, so it neither raises
    // nor lowers the availability of its node.
    if (data.data.empty()) {
        debug("No statistics data for check. Ignoring check.");
        createRow(context_, section, "",
                  "Notice: statistics graph is missing, since no data for analysis were "
                  "available.",
                  {});
        return;
    }
    if (const tql::property_t* u = present(check_, kUnit)) u->getBlob(unit_);
    const int32_t type = data.data_type;
    if (issue.summary && type != 4)
        createRow(context_, section, "",
                  periodText(issue, "Statistics during period ",
                             "Statistics from start of monitoring to ", zone),
                  {});
    debug("Num samples: " + std::to_string(data.data.size()));

    // Keeps the first sample time of the interval handled last. The graph starts there when the
    // report has no fixed period start.
    int64_t last = 0;
    // The series has been read once for the whole period, and each pass looks at one interval of
    // it. The sums in summary_ keep growing from pass to pass, so the availability below covers
    // the intervals together.
    for (const auto& [from, to] : intervals.intervals()) {
        const Span span{from.first, to.first};
        int64_t first = 0;
        switch (type) {
            case 2:
                first = analyseUptime(data.data, span);
                break;
            case 3:
                first = analyseEnum(data.data, span);
                break;
            case 4:
                first = findFirstIncident(data.data, span);
                break;
            case 5:
                first = analyseContinuous(data.data, span);
                break;
            case 6:
                first = analyseAccumulation(data.data, span);
                break;
            default:
                log_message("Cannot analyse datatype " + std::to_string(type));
                break;
        }
        const int64_t before = earliest;
        earliest = std::min(earliest, first);
        last = first;
        if (debugOn()) {
            debug("For " + idText(check_.id) + ", type " + std::to_string(type) +
                  ": first sample is " + std::to_string(first) + ", accumulated first_sample was " +
                  std::to_string(before));
            debug("Accumulated first_sample time is now " + std::to_string(earliest) + " (" +
                  time2str(std::max<int64_t>(earliest, 0), zone) + ")");
        }
    }

    if (type == 2 || type == 3 || type == 5 || type == 6)
        writeAvailabilityRows(section);
    else if (type != 4)
        log_message("Cannot output datatype " + std::to_string(type));

    const double availability = summary_.availability();
    // A single check is its own worst member. These fields must be filled before the merge,
    // because the parent compares them with its worst entry so far and ignores a summary whose
    // member count is 0.
    summary_.worstAvailability = availability;
    summary_.worstFolder = section;
    summary_.worstName = name_;
    summary_.memberCount = 1;
    // Incident series, type 4, have no measured time and stay out of the availability of the
    // levels above.
    if (type != 4) parent.merge(summary_);

    if (issue.reportType != kTypeAvailability || issue.graphs) {
        writeGraphOrLog(section, type, last, zone);
        if (hidden(issue, level_, availability)) removeSection(context_, section);
    }
}

void ReportSingleRawIssue::writeAvailabilityRows(const tql::id_t& section) {
    if (!context_.issue.summary || context_.issue.reportType != kTypeAvailability) return;
    const AvailabilitySummary& s = summary_;
    const double total = static_cast<double>(s.totalTime);
    const double availability = s.availability();
    // Without accounted time a share is shown as 0, which avoids a division by zero.
    auto share = [&](int64_t t) { return s.totalTime == 0 ? 0.0 : t * 100.0 / total; };
    if (debugOn() && s.totalTime > 0) {
        debug("sum_total_time = " + std::to_string(s.totalTime));
        debug("sum_unknown_time = " + std::to_string(s.unknownTime));
        debug("sum_ok_time = " + std::to_string(s.okTime));
        debug("sum_warn_time = " + std::to_string(s.warnTime));
        debug("sum_bad_time = " + std::to_string(s.badTime));
        debug("avail = " + double2str(availability, -1, 6));
        debug("uptime = " + double2str(share(s.warnTime + s.okTime), -1, 6));
        debug("downtime = " + double2str(share(s.badTime + s.alertTime), -1, 6));
        debug("unknown = " + double2str(share(s.unknownTime), -1, 6));
    }
    // Downtime is bad plus alert time, and availability is the sum of the two uptime rows. With
    // 700 ok, 50 warning, 100 unknown, 100 alert and 50 bad of 1000, the rows show 85, 15, 75 and
    // 10 percent.
    createRow(context_, section, "Availability", percentText(availability), s.originFolder);
    createRow(context_, section, "Downtime", percentText(share(s.badTime + s.alertTime)),
              s.originFolder);
    createRow(context_, section, "Confirmed uptime", percentText(share(s.warnTime + s.okTime)),
              s.originFolder);
    createRow(context_, section, "Unconfirmed uptime", percentText(share(s.unknownTime)),
              s.originFolder);
}

void ReportSingleRawIssue::writeGraphOrLog(const tql::id_t& section, int32_t type,
                                           int64_t firstSample, const TimeZone& zone) {
    const IssueSettings& issue = context_.issue;
    const ReportSettings& settings = context_.settings;
    double plotMin = numberOr(check_, kPlotMin, -1);
    double plotMax = numberOr(check_, kPlotMax, -1);
    // A negative plot bound counts as not set, and the check's range takes its place unless
    // automatic scaling is on. If the range is not set either, the bound stays negative.
    if (plotMin < 0 && !settings.graphAutoScale) plotMin = numberOr(check_, kRangeMin, plotMin);
    if (plotMax < 0 && !settings.graphAutoScale) plotMax = numberOr(check_, kRangeMax, plotMax);

    tql::id_t target;
    uint32_t index = kTsdbIndex;
    if (type == 4) {
        target = createResultLog(
            context_.link, section,
            periodText(issue, "Stored log from ", "Stored log from start of monitoring to ", zone));
        index = kTsdbIncident;
    } else {
        GraphSettings g;
        g.name = "Statistics";
        // Graphs of states carry colours and leave the unit fields alone; graphs of measured
        // values do the reverse.
        if (type == 3) {
            g.stateColors = stringOr(check_, kStateColors, "");
            g.tabular = settings.graphTabularEnum;
        } else {
            g.unit = unit_;
            if (const tql::property_t* p = present(check_, kPreferredUnit)) {
                tql::blob_t b;
                p->getBlob(b);
                g.preferredUnit = b;
            }
            if (const tql::property_t* p = present(check_, kPreferredBinary)) {
                bool b = false;
                p->getBoolean(b);
                g.preferredBinary = b;
            }
            g.tabular = settings.graphTabularUptime;
        }
        g.dataType = type;
        // For measured values the limits come from loadThresholds, which ran during the analysis
        // of the intervals. The graph therefore has to be created after that analysis.
        g.alertIfAbove = alertIfAbove;
        g.warnIfAbove = warnIfAbove;
        g.alertIfBelow = alertIfBelow;
        g.warnIfBelow = warnIfBelow;
        g.plotMin = plotMin;
        g.plotMax = plotMax;
        g.showMinMax = settings.graphShowMinMax;
        g.showNoResponse = settings.graphShowNoResponse;
        target = createResultGraph(context_.link, section, g, check_);
    }
    // Without a fixed period start the graph begins at the first sample found, not at time 0.
    const int64_t start = issue.periodStart != 0 ? issue.periodStart : firstSample;
    // The samples are read a second time for display: an incident log asks for raw data again, a
    // graph for data that is not raw, with a count. Plain fetch is enough, since the analysis has
    // already found samples in this series.
    dbms::Return_TSDB_Get_Data_Data kept = fetch(context_, check_.id, kTsdbIndex, type == 4, start,
                                                 periodEnd(issue), type == 4 ? 0 : 438);
    if (debugOn()) {
        debug("Put data printout BEGIN");
        for (const auto& s : kept.data)
            if (s) debug(s->toString());
        debug("Put data printout FINISHED");
    }
    // Taken before the samples are moved away, as the debug text below still needs the number.
    const size_t count = kept.data.size();
    store(context_, target, index, kept.data_type, std::move(kept.data));
    if (debugOn())
        debug("Put " + std::to_string(count) + " samples as report graph data type " +
              std::to_string(kept.data_type));
}

// ---- nodes ----

void ReportHost::analyse(const tql::id_t& parentFolder, const tql::IntervalSet& intervals,
                         AvailabilitySummary& parent, int64_t& earliest, const TimeZone& zone) {
    const IssueSettings& issue = context_.issue;
    debug("Analysing host " + idText(node_.id));
    std::unique_ptr<tql::select_result_t> tree =
        context_.selector != nullptr ? context_.selector->selectChecks(node_) : nullptr;
    // Without a tree of selected checks the host ends before its folder is created, so it leaves
    // no empty section in the report.
    if (!tree) {
        state_ = 0;
        return;
    }
    const std::string name = stringOr(node_, kLongLabel, "\"Unknown\"");
    const tql::id_t section =
        createResultFolder(context_.link, parentFolder, NRT_Node, name, node_.id);
    // The host collects into a summary of its own, so that its availability row covers its checks
    // alone and not the hosts handled before it.
    AvailabilitySummary summary;
    summary.originFolder = parent.originFolder;
    descend(section, *tree, intervals, summary, earliest, zone);
    debug("Return from descend from host " + name + " gave total time " +
          std::to_string(summary.totalTime));
    if (issue.reportType == kTypeAvailability && issue.summary)
        writeAvailabilityRow(context_, section, summary, parent.originFolder,
                             "Worst check availability is ");
    // The domain above looks for its worst node, so the copy offers the host's overall
    // availability in place of that of its worst check. Two checks of equal time at 90 and 100
    // percent are passed up as one node at 95. A host whose checks gave no data is not merged.
    if (summary.memberCount != 0) {
        AvailabilitySummary asNode = summary;
        asNode.worstAvailability = summary.availability();
        asNode.worstFolder = section;
        asNode.worstName = name;
        parent.merge(asNode);
    }
    if (issue.incidents &&
        (issue.reportType == kTypeAvailability || issue.reportType == kTypeIncidents))
        writeIncidentLog(section, *tree, zone);
    if (issue.reportType == kTypeConfiguration && issue.summary)
        analyseNodeConfiguration(context_.link, section, node_, context_.reportDomain, zone);
    // The worst check decides, not the average. With a threshold of 99, a host whose checks stand
    // at 98 and 100 stays visible although its average reaches 99.
    if (hidden(issue, level_, summary.worstAvailability)) removeSection(context_, section);
    if (context_.progress != nullptr) context_.progress->advance(1);
    state_ = 0;
}

void ReportHost::descend(const tql::id_t& folder, const tql::select_result_t& object,
                         const tql::IntervalSet& intervals, AvailabilitySummary& summary,
                         int64_t& earliest, const TimeZone& zone) {
    // An incident report has no check sections; the host's log is written by its own method after
    // this one returns.
    if (context_.issue.reportType == kTypeIncidents) {
        debug("Not descending from " + idText(object.id));
        return;
    }
    debug("Descending from " + idText(object.id));
    for (const tql::select_result_t* child : byLongLabel(object)) {
        debug("Got object " + idText(child->id));
        // The recursion comes before the child itself, so checks deeper in the tree are written
        // first. They go into the same folder, and the report shows them side by side under the
        // host.
        descend(folder, *child, intervals, summary, earliest, zone);
        // Only objects tagged 0 are reported as checks. Others are passed through, and their
        // children have already been visited above.
        if (child->tags.count(0) != 0) {
            ReportSingleRawIssue check(context_, *child, level_ + 1);
            check.analyse(folder, intervals, summary, earliest, zone);
        }
    }
}

void ReportHost::writeIncidentLog(const tql::id_t& folder, const tql::select_result_t& node,
                                  const TimeZone& zone) {
    const IssueSettings& issue = context_.issue;
    const ReportSettings& s = context_.settings;
    // A node without an incident series yet gets an empty log.
    dbms::Return_TSDB_Get_Data_Data data;
    // Set before the read that may be skipped, so that the store at the end knows the type even if
    // the node has no series.
    data.data_type = 4;
    if (!withoutSeries(node, kTsdbIncident))
        data = fetchSeries(context_, node_.id, kTsdbIncident, true, issue.periodStart,
                           periodEnd(issue), 40);
    tsdb::interval_vector kept;
    for (tsdb::interval_ptr& r : data.data) {
        auto* i = dynamic_cast<const tsdb::data_interval_incident_t*>(r.get());
        if (i == nullptr) continue;
        bool keep = false;
        // Severity selects the setting that lets an incident through: 4 alert, 2 warning, 1 good.
        // Among those of severity 1, configuration lines follow a setting of their own. Incidents
        // of other severities are dropped, because keep starts as false.
        if (i->sev == 4)
            keep = s.alertScore;
        else if (i->sev == 2)
            keep = s.warnScore;
        else if (i->sev == 1)
            keep = isConfigurationLine(i->msg) ? s.includeConfig : s.goodScore;
        // Kept incidents are moved out of the reply, which avoids copies but leaves empty entries
        // behind. The reply's samples must not be read after this loop.
        if (keep) kept.push_back(std::move(r));
    }
    const tql::id_t log =
        createResultLog(context_.link, folder,
                        periodText(issue, "Incidents on the host from ",
                                   "Incidents on the host from start of monitoring to ", zone));
    store(context_, log, kTsdbIncident, data.data_type, std::move(kept));
}

// ---- domains ----

void ReportDomain::analyse(const tql::id_t& parentFolder, const tql::IntervalSet& intervals,
                           AvailabilitySummary& parent, int64_t& earliest, const TimeZone& zone) {
    const IssueSettings& issue = context_.issue;
    debug("Analysing domain " + idText(domain_.id));
    const tql::id_t section = createResultFolder(context_.link, parentFolder, NRT_Domain,
                                                 stringOr(domain_, kTreeLabel, ""), domain_.id);
    // An empty origin means that no explanation has been written yet. The call fills it in the
    // parent's summary and must come before the copy into this domain's summary below, or the rows
    // written here would lack it.
    if (parent.originFolder.empty() && issue.reportType == kTypeAvailability && issue.summary)
        writeExplanation(context_, parentFolder, domain_.id, parent);
    if (issue.reportType == kTypeConfiguration) {
        const std::string name = stringOr(domain_, kName, "");
        if (!name.empty()) createRow(context_, section, "Name", name, {});
        addPropertyRow(context_.link, section, "Info URL", domain_, kInfoUrl, {});
        addScheduledDowntime(context_.link, section, domain_.id, zone);
    }
    AvailabilitySummary summary;
    summary.originFolder = parent.originFolder;
    descend(section, intervals, summary, earliest, zone);
    if (issue.reportType == kTypeAvailability && issue.summary)
        writeAvailabilityRow(context_, section, summary, parent.originFolder,
                             "Worst node availability is ");
    // The summary goes up unchanged, worst node included. The worst node of a nested subdomain can
    // therefore be named in the rows of the domains above it.
    parent.merge(summary);
    if (hidden(issue, level_, summary.worstAvailability)) removeSection(context_, section);
    state_ = 0;
}

void ReportDomain::descend(const tql::id_t& folder, const tql::IntervalSet& intervals,
                           AvailabilitySummary& summary, int64_t& earliest, const TimeZone& zone) {
    debug("Descending from " + idText(domain_.id));
    const std::vector<const tql::select_result_t*> children = byLongLabel(domain_);
    // Two passes over the same sorted list put the domain's own nodes before its subdomains in the
    // report. Objects of another class are logged in the first pass and ignored in the second.
    for (const tql::select_result_t* child : children) {
        if (child->class_ == classid::Node) {
            debug("Got node " + idText(child->id));
            ReportHost host(context_, *child, level_ + 1);
            host.analyse(folder, intervals, summary, earliest, zone);
        } else if (child->class_ != classid::Domain) {
            debug("Got unexpected object " + idText(child->id));
        }
    }
    for (const tql::select_result_t* child : children) {
        if (child->class_ != classid::Domain) continue;
        debug("Got domain " + idText(child->id));
        // The level grows by one with each step down, and the hiding rule compares it with the
        // configured level.
        ReportDomain sub(context_, *child, level_ + 1);
        sub.analyse(folder, intervals, summary, earliest, zone);
    }
}

void analyseReport(AnalysisInput& input, tqlutil::dbms_link& link,
                   const AnalysisContext::GetData& getData, const AnalysisContext::PutData& putData,
                   const tql::id_t& reportDomain) {
    AnalysisContext context{link,           getData,         putData,         input.issue,
                            input.settings, &input.selector, &input.progress, reportDomain};
    ReportDomain domain(context, input.root, 0);
    AvailabilitySummary summary;
    // The earliest sample time is updated in the input itself, through the reference handed down
    // the tree. The local summary only gives the root a parent to merge into; the results are in
    // the database when this returns.
    domain.analyse(input.instance, input.intervals, summary, input.earliest, input.zone);
}

}  // namespace reporter
