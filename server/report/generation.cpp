/*
 * Turns a stored Report into a finished ReportInstance, and separately trims a report's oldest
 * instances. Control enters at generate_report, which guards generate: that selects the path from
 * the root domain to the report, works out the period, creates the numbered instance, hands the
 * selected tree to the `analysis` callback, closes the instance and calls `mail`. Updates pass the
 * version of the object as it was read, so objects changed along the way are fetched again first.
 * settings_ and reportDomain_ are overwritten by a generation and describe the latest one, so two
 * must not run at once on the same Generation.
 */
#include "server/report/generation.h"

#include <algorithm>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/utime.h"
#include "queues/qdialog.h"
#include "server/report/result_writers.h"
#include "server/report/scheduled_downtime.h"
#include "tql/subscriber.h"

namespace reporter {

namespace {

// Property numbers used by the select patterns, the findProperty calls and the updates below.
// kOrder stands on two classes: on the Report it is the number given out last, on a ReportInstance
// that instance's own number. kWorkerNode is 1 on an instance from its creation and set to 0 when
// it is finished.
constexpr uint32_t kName = 51;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kType = 500;
constexpr uint32_t kComment = 524;
constexpr uint32_t kIssueNode = 304;
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kDuration = 306;
constexpr uint32_t kProgress = 315;
constexpr uint32_t kLastGenerated = 318;
constexpr uint32_t kDate = 320;
constexpr uint32_t kMaxInstances = 322;
constexpr uint32_t kGenerated = 325;
constexpr uint32_t kOrderTime = 328;
constexpr uint32_t kAutoPublish = 329;
constexpr uint32_t kPublic = 1000;
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kTimeZone = 3009;
constexpr uint32_t kWorkerNode = 3309;

constexpr uint32_t kReportTextTypeEnum = 0x10024;
// The error code of a failed create that generate answers with an empty id instead of passing the
// error on.
constexpr int32_t kDuplicateValue = 4;

// Where the path select starts. Its name is left out of the logged path, so a report directly
// below it is logged as ".".
const tql::id_t kRootDomain{0, 1};

void debug(const std::string& text) {
    if (logEnabled(kReportDebug)) log_message(text, kReportDebug);
}

// Gives `otherwise` for a property that is missing, null or not a string. The type test has to
// come before the static_cast, which checks nothing itself.
std::string stringOr(const tql::select_result_t& o, uint32_t property, std::string otherwise) {
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null || p->type() != tql::property_string_t::code_) return otherwise;
    return static_cast<const tql::property_string_t*>(p)->value;
}

void updateOne(tqlutil::dbms_link& link, const tql::id_t& id, const tql::version_t& version,
               tql::property_vector v) {
    tqlutil::update(id, version, v, 0, link);
}

tql::property_ptr uintValue(uint32_t property, uint32_t value) {
    return tql::property_uint_t::create(property, value);
}

tql::property_ptr dateValue(uint32_t property, int64_t value) {
    return tql::property_date_t::create(property, value);
}

// The report's path from the root domain, with its nearest texts.
struct ReportPlace {
    // Points into the select result given to findReport, so that result must outlive the
    // ReportPlace.
    const tql::select_result_t* report = nullptr;
    tql::id_t parentDomain;
    std::vector<std::string> names;
    std::string textBefore, textAfter;
    // These tell an empty text from no text: an empty one still leads to a createReportText call.
    bool hasBefore = false, hasAfter = false;
};

// Goes down one level per turn until the child that leads on is the Report. The select matches a
// single report, so a level must hold exactly one Domain or Report child; none or a second one
// goes to assertFail. Texts from a deeper level overwrite those from above: with a "before" text
// on the root and another on the report's own domain, the latter is used. On return, parentDomain
// is the domain that directly holds the report.
ReportPlace findReport(const tql::select_result_t& root) {
    ReportPlace place;
    const tql::select_result_t* at = &root;
    for (;;) {
        place.parentDomain = at->id;
        if (at->id != kRootDomain) place.names.push_back(stringOr(*at, kName, ""));
        const tql::select_result_t* next = nullptr;
        for (const auto& child : at->children) {
            if (!child) continue;
            if (child->class_ == classid::ReportText) {
                const tql::property_t* type = child->findProperty(kType);
                // 2 matches neither case below, so a ReportText whose type is missing or null is
                // passed over.
                uint32_t t = 2;
                if (type != nullptr && !type->is_null) type->getEnum(t, kReportTextTypeEnum);
                if (t == 0) {
                    place.textBefore = stringOr(*child, kComment, "");
                    place.hasBefore = true;
                } else if (t == 1) {
                    place.textAfter = stringOr(*child, kComment, "");
                    place.hasAfter = true;
                }
            } else if (child->class_ == classid::Domain || child->class_ == classid::Report) {
                if (next != nullptr)
                    error::assertFail("Child found twice while searching for report template");
                next = child.get();
            }
        }
        if (next == nullptr)
            error::assertFail("Did not find child when searching for report template");
        if (next->class_ == classid::Report) {
            place.report = next;
            return place;
        }
        at = next;
    }
}

// The pattern for the path: domains with their names and ReportTexts, then the Report whose id
// equals `report`, with its selection and what downtimePlanSelection adds. findReport depends on
// the id condition, since without it a domain holding several reports would show more than one
// child to follow.
std::unique_ptr<tql::select_node_t> reportPathSelect(const tql::id_t& report) {
    auto domain = tql::select_node_t::createWithProperties(classid::Domain, {kName}, 1);
    domain->cond_next.push_back(
        deep_ptr<tql::select_node_t>(tql::select_node_t::create(classid::ReportText, 2)));
    tql::condition_list where;
    where.push_back(tql::condition_t{
        tql::property_object_t::create(0, tql::object_ref_t{report, {}}), tql::REL_EQ});
    auto node = tql::select_node_t::createWithWhere(classid::Report, where, 6);
    auto selection = tql::select_node_t::create(classid::ReportSelection, 6);
    selection->addNext(tql::select_node_t::create(classid::ReportCheckSelection, 2));
    node->addNext(std::move(selection));
    node->addNext(downtimePlanSelection());
    domain->addNext(std::move(node));
    return domain;
}

}  // namespace

// Changes a setting only where the report has the property as a non-null boolean; the others keep
// what the struct held before the call. That is why generate assigns a fresh ReportSettings first.
void ReportSettings::readFrom(const tql::select_result_t& report) {
    auto take = [&](uint32_t property, bool& setting) {
        const tql::property_t* p = report.findProperty(property);
        if (p != nullptr && !p->is_null && p->type() == tql::property_boolean_t::code_)
            setting = static_cast<const tql::property_boolean_t*>(p)->value;
    };
    take(3002, graphShowMinMax);
    take(3003, graphShowNoResponse);
    take(3004, graphAutoScale);
    take(3006, graphTabularUptime);
    take(3007, graphTabularEnum);
    take(504, goodScore);
    take(505, warnScore);
    take(506, alertScore);
    take(335, includeConfig);
}

// The added total / 2 rounds to the nearest, and the result stays within 1 to 99 while done_ is at
// most total_. With 4 nodes, one done gives (2 + 98) / 4 + 1 = 26 and four give 394 / 4 + 1 = 99;
// generate writes the final 100 itself. Both objects are fetched on each call to update them with
// their current version. An errors::tql is logged and swallowed, so a failed progress update does
// not end the analysis.
void ReportProgress::advance(uint32_t count) {
    done_ += count;
    // At least 1, because a selection without nodes would otherwise divide by zero.
    const uint32_t total = std::max<uint32_t>(total_, 1);
    const uint32_t p = (total / 2 + done_ * 98) / total + 1;
    try {
        if (auto r = tqlutil::getObject(report_, classid::Report, link_))
            updateOne(link_, r->id, r->version, [&] {
                tql::property_vector v;
                v.push_back(uintValue(kProgress, p));
                return v;
            }());
        if (auto i = tqlutil::getObject(instance_, classid::ReportInstance, link_))
            updateOne(link_, i->id, i->version, [&] {
                tql::property_vector v;
                v.push_back(uintValue(kProgress, p));
                return v;
            }());
    } catch (const errors::tql& e) {
        log_message("Failed updating report generation progress for template " +
                    tql::id_t::toString(report_) + ": " + e.message());
    }
}

// Descends through domains and stops at a Node, whose own children are not looked at. A child of
// another class goes to assertFail, so the content select must bring nothing but domains and nodes
// below a domain. generate uses the result as the total of ReportProgress.
uint32_t countNodes(const tql::select_result_t& node) {
    if (node.class_ == classid::Node) return 1;
    if (node.class_ != classid::Domain) error::assertFail("countNodes got neither Domain nor Node");
    uint32_t n = 0;
    for (const auto& child : node.children)
        if (child) n += countNodes(*child);
    return n;
}

// Gathers characters until a separator closes the part. "ann; bob,,eve" gives ann, bob and eve:
// the blank after ";" and the second "," each close an empty part, which is dropped. The last part
// has no separator behind it and is added after the loop.
std::vector<std::string> splitDestination(const std::string& text) {
    std::vector<std::string> out;
    std::string part;
    for (char c : text) {
        if (c == ';' || c == ',' || c == ':' || c == ' ') {
            if (!part.empty()) out.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) out.push_back(part);
    return out;
}

// Gives append a default that sends the record as a queue dialog. It needs one because
// log_report_incident calls it untested, whereas analysis, mail, sendTo and clock are tested
// before use and may stay empty.
Generation::Generation(tqlutil::dbms_link& link, const control::Server_Configuration_Fields& config)
    : link_(link), config_(config) {
    append = [](const dbms::TSDB_Append_Data_Record_Data& r) {
        queues::qdialog<queues::TSDB_APPEND_DATA_RECORD>(r);
    };
}

int64_t Generation::now() const { return clock ? clock() : utime_now().sec; }

// Packs the incident as one interval record under the report's id. Callers here pass severity 1
// for normal steps and 4 for failures, and now() as the time, in seconds. An exception from append
// is not caught and reaches the caller.
void Generation::log_report_incident(const tql::id_t& report, uint32_t severity,
                                     const std::string& text, int64_t time) {
    dbms::TSDB_Append_Data_Record_Data r;
    r.id = report;
    r.index_property = kTsdbIncident;
    r.data_type = 4;
    auto incident = std::make_unique<tsdb::data_interval_incident_t>();
    incident->sev = severity;
    incident->msg = text;
    incident->itime = time;
    r.data = tsdb::interval_ptr(std::move(incident));
    r.new_state = 0;
    append(r);
}

// An error::Exception out of generate becomes a severity 4 incident and an empty id. Recording the
// incident may fail too, for instance for the same cause, so it has its own try and falls back to
// the log with both texts.
tql::id_t Generation::generate_report(const tql::id_t& report, const tql::version_t& version,
                                      int64_t orderTime) {
    try {
        return generate(report, version, orderTime);
    } catch (const error::Exception& e) {
        debug("Generation of report failed: " + e.text());
        try {
            log_report_incident(report, 4, "Generation of report failed: " + e.text(), now());
        } catch (const error::Exception& again) {
            log_message("Generation of report failed: " + e.text() + " (" + again.text() + ")");
        }
        return {};
    }
}

// The order of the steps matters: the number is taken and the instance created before the content
// is selected, and the instance is finished before the report and the mail. An empty id means that
// there is nothing to mail, not that no instance was created: after a failed analysis the instance
// exists and is marked finished.
tql::id_t Generation::generate(const tql::id_t& reportId, const tql::version_t& version,
                               int64_t orderTime) {
    const int64_t now0 = now();
    std::unique_ptr<tql::select_result_t> root =
        tqlutil::selectOne(kRootDomain, reportPathSelect(reportId), 0, link_);
    if (!root) return {};
    const ReportPlace place = findReport(*root);
    const tql::select_result_t& report = *place.report;
    // The report is no longer in the version the caller asked for, so the run ends here, before
    // anything is written and without an incident.
    if (!tql::versionEqual(report.version, version)) return {};

    std::string path;
    for (const std::string& name : place.names) path += (path.empty() ? "" : ".") + name;
    if (path.empty()) path = ".";
    const std::string label = stringOr(report, kTreeLabel, "");
    log_message("Starting generation of report " + path + ": " + label);

    const tql::property_t* zoneValue = report.findProperty(kTimeZone);
    const TimeZone zone = zoneValue != nullptr && !zoneValue->is_null &&
                                  zoneValue->type() == tql::property_int_t::code_
                              ? TimeZone(static_cast<const tql::property_int_t*>(zoneValue)->value)
                              : TimeZone(TimeZone::OWN_ZONE);
    IssueSettings issue;
    Report::resolveIssue(report, orderTime, issue, zone);

    tql::IntervalSet intervals;
    if (issue.periodic) {
        const int64_t end = issue.periodStart + issue.periodLength;
        const tql::select_result_t* plan = nullptr;
        for (const auto& child : report.children)
            if (child && child->class_ == classid::Plan) {
                plan = child.get();
                break;
            }
        // The seconds are cast to 32 bits, so a negative start or an end beyond 2147483647 is held
        // at the limit instead of wrapping round.
        auto clampTime = [](int64_t t) {
            return utime(static_cast<int32_t>(std::clamp<int64_t>(t, 0, 2147483647)), 0);
        };
        if (plan != nullptr) {
            debug("Got a plan");
            tql::get_plan_intervals(intervals, plan, clampTime(issue.periodStart), clampTime(end));
        }
        // Without a plan, or with one that leaves nothing of the period, the whole period is taken
        // as one interval.
        if (intervals.empty()) intervals.add(clampTime(issue.periodStart), clampTime(end));
    }

    settings_ = ReportSettings{};
    settings_.readFrom(report);
    const std::string name = stringOr(report, kName, "");

    // The report holds the number used last: 41 there makes this instance number 42. Without a
    // usable number the generation fails here, before its first write.
    const tql::property_t* orderValue = report.findProperty(kOrder);
    if (orderValue == nullptr || orderValue->is_null ||
        orderValue->type() != tql::property_uint_t::code_)
        throw error::EFatal("Couldn't get order property from template");
    const uint32_t n = static_cast<const tql::property_uint_t*>(orderValue)->value + 1;
    const std::string number = std::to_string(n);
    log_report_incident(reportId, 1, "Generation of report number " + number + " initiated.",
                        now());

    tql::id_t instance;
    {
        tql::property_vector v;
        tql::addObjectProperty(v, kIssueNode, tql::object_ref_t{place.parentDomain, {}});
        tql::appendStringProperty(v, kName, name);
        v.push_back(dateValue(kStartTime, issue.periodStart));
        v.push_back(dateValue(kDuration, issue.periodLength));
        v.push_back(dateValue(kDate, now0));
        v.push_back(dateValue(kOrderTime, orderTime));
        v.push_back(uintValue(kProgress, 1));
        v.push_back(uintValue(kWorkerNode, 1));
        v.push_back(uintValue(kOrder, n));
        try {
            instance = tqlutil::create(reportId, classid::ReportInstance, v, 0, link_).new_id;
        } catch (const errors::tql& e) {
            // Ends quietly and leaves the report's number as it was; other codes are rethrown.
            if (e.code() == kDuplicateValue) return {};
            throw;
        }
    }
    {
        // Stored after the create has succeeded, so a failed create does not use up the number.
        // report.version still fits, as this run has not updated the report before.
        tql::property_vector v;
        v.push_back(uintValue(kOrder, n));
        tqlutil::update(reportId, report.version, v, 0, link_);
    }

    CheckSelection selection = buildCheckSelection(report, link_);
    if (!selection.nodeSelect) {
        debug("Unable to find contents of template");
        log_report_incident(
            reportId, 4,
            "Generation of report number " + number + " aborted. Unable to find template content.",
            now());
        return {};
    }
    // nodeSelect is moved into the select, but the selector stays in `selection` and must live
    // until the analysis below has returned.
    std::unique_ptr<tql::select_result_t> tree =
        tqlutil::selectOne(place.parentDomain, std::move(selection.nodeSelect), 0, link_);
    // A failure is noted instead of rethrown, so that the instance and the report still get their
    // closing updates before it is recorded.
    bool failed = false;
    int64_t earliest = now();
    if (tree) {
        try {
            if (place.hasBefore) createReportText(link_, instance, place.textBefore);
            if (tree->class_ != classid::Domain)
                error::assertFail(
                    "Trying to start report generation from object different that CLASS_Domain");
            ReportProgress progress(link_, reportId, instance, countNodes(*tree));
            reportDomain_ = tree->id;
            earliest = now();
            if (analysis) {
                AnalysisInput input{*tree,     *selection.selector,
                                    issue,     settings_,
                                    intervals, instance,
                                    progress,  zone,
                                    earliest};
                analysis(input);
            }
            debug("Done analysing (st=" + std::to_string(issue.periodStart) + ")");
            if (place.hasAfter) createReportText(link_, instance, place.textAfter);
        } catch (const error::Exception& e) {
            log_message("Analysis failed: " + e.text());
            failed = true;
        }
    }

    // Fetched again because the progress steps have updated the instance since its creation, and
    // the update below needs its current version.
    std::unique_ptr<tql::select_result_t> made =
        tqlutil::getObject(instance, classid::ReportInstance, link_);
    if (!made) {
        log_message("Unable to get istance object");
        return {};
    }
    const int64_t finished = now();
    {
        tql::property_vector v;
        v.push_back(uintValue(kWorkerNode, 0));
        v.push_back(uintValue(kProgress, 100));
        v.push_back(dateValue(kGenerated, finished));
        // A report without the property publishes its instances.
        bool autoPublish = true;
        if (const tql::property_t* p = report.findProperty(kAutoPublish);
            p != nullptr && !p->is_null && p->type() == tql::property_boolean_t::code_)
            autoPublish = static_cast<const tql::property_boolean_t*>(p)->value;
        tql::addBooleanProperty(v, kPublic, autoPublish);
        // A period that starts at 0 is shortened to begin at the first sample, with its end kept:
        // length 1000000 and a first sample at 400000 give start 400000 and duration 600000. When
        // `earliest` lies after the end, as it can when no sample lowered it from the current
        // time, the stored start and duration stay.
        if (issue.periodic && issue.periodStart == 0) {
            const int64_t end = issue.periodStart + issue.periodLength;
            if (earliest > end) {
                log_message("Oddness: first sample at " + std::to_string(earliest) + ", start at " +
                            std::to_string(issue.periodStart) + " and duration " +
                            std::to_string(issue.periodLength));
            } else {
                log_message("Updating report instance start time to " + std::to_string(earliest));
                v.push_back(dateValue(kStartTime, earliest));
                v.push_back(dateValue(kDuration, end - earliest));
            }
        }
        tqlutil::update(made->id, made->version, v, 0, link_);
    }
    // The new number and the progress steps have been written since `report` was selected, hence
    // the fresh fetch. Progress goes back to 0 on the report, while the instance keeps 100.
    if (auto again = tqlutil::getObject(reportId, classid::Report, link_)) {
        tql::property_vector v;
        v.push_back(dateValue(kLastGenerated, finished));
        v.push_back(uintValue(kProgress, 0));
        tqlutil::update(again->id, again->version, v, 0, link_);
    }
    if (failed) {
        log_report_incident(reportId, 4, "Analysis of report number " + number + " failed.", now());
        return {};
    }
    log_report_incident(reportId, 1, "Generation of report number " + number + " done.", now());
    std::vector<std::string> addresses;
    // With no destination the callback still runs, with an empty list.
    if (const tql::property_t* d = report.findProperty(kDestination);
        d != nullptr && !d->is_null && d->type() == tql::property_string_t::code_)
        addresses = splitDestination(static_cast<const tql::property_string_t*>(d)->value);
    if (mail) mail(reportId, instance, addresses);
    log_message("Done generating report " + path + ": " + label);
    return instance;
}

// Sorts the instances by date and deletes from the old end: with 7 instances and a maximum of 5,
// entries 0 and 1 go. A missing or null maximum keeps them all, while a maximum of 0 removes them
// all.
void Generation::delete_surplus_instances(const tql::id_t& reportId) {
    try {
        auto pattern =
            tql::select_node_t::createWithProperties(classid::Report, {kMaxInstances}, 0);
        pattern->addNext(
            tql::select_node_t::createWithProperties(classid::ReportInstance, {kDate}, 0));
        std::unique_ptr<tql::select_result_t> report =
            tqlutil::selectOne(reportId, std::move(pattern), 0, link_);
        if (!report) return;
        const tql::property_t* max = report->findProperty(kMaxInstances);
        if (max == nullptr || max->is_null) return;
        uint32_t m = 0;
        max->getUint(m);
        std::vector<std::pair<int64_t, const tql::select_result_t*>> instances;
        for (const auto& child : report->children) {
            if (!child || child->class_ != classid::ReportInstance) continue;
            // An instance without a date counts as time 0 and so is among the first to go.
            int64_t date = 0;
            if (const tql::property_t* p = child->findProperty(kDate); p != nullptr && !p->is_null)
                p->getDate(date);
            instances.emplace_back(date, child.get());
        }
        std::stable_sort(instances.begin(), instances.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Keeps the unsigned subtraction below from wrapping: 3 - 5 would give a huge surplus.
        if (instances.size() < m) return;
        const size_t surplus = instances.size() - m;
        for (size_t i = 0; i < surplus; ++i) {
            // Caught for each instance, so that one failed delete does not keep the remaining
            // ones.
            try {
                tqlutil::deleteObject(instances[i].second->id, instances[i].second->version, link_);
            } catch (const errors::tql& e) {
                log_message("Error deleting old report instance: " + e.message());
            }
        }
    } catch (const errors::tql& e) {
        log_message("Error deleting surplus instances: " + e.message());
    } catch (const error::Exception& e) {
        log_message("Error deleting surplus instances: " + e.text());
    }
}

void Generation::report_mail_dispatch(const dbms::Return_Tql_Select_Data& reply) {
    if (sendTo) sendTo(reply);
}

}  // namespace reporter
