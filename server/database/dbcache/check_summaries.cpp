/*
 * Builds the summary and score objects that queries see below a check, and the latest-result and
 * bad-check data of a node, all from the in-memory tables of results and states.
 * checkSummaryChildren picks the summary handler by the kind of check and then lets scoreInfoChild
 * add the score. Each handler copies its entry when constructed, and tqlEncode later writes just
 * the properties the select step wants. The node functions walk the state records filed under the
 * node, look up each check's result, and drop results of checks that no longer resolve.
 */
#include "server/database/dbcache/check_summaries.h"

#include <map>
#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/check_explanations.h"
#include "server/database/dbcache/errors.h"
#include "server/database/mdb/errors.h"
#include "server/database/tqlengine/child_class_filter.h"
#include "server/database/tqlengine/id_resolver.h"

namespace dbcache {

namespace {

// Properties of the summaries.
constexpr uint32_t kLastCheck = 700;
constexpr uint32_t kNextCheck = 701;
constexpr uint32_t kResult = 702;
constexpr uint32_t kExplanation = 703;
constexpr uint32_t kLastGood = 704;
constexpr uint32_t kLastAlert = 706;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kFrequency = 501;
// Properties of the score information.
constexpr uint32_t kStatus = 800;
constexpr uint32_t kEnteredWarn = 806;
constexpr uint32_t kEnteredAlert = 807;
constexpr uint32_t kState = 808;
// Properties of the node summary made here.
constexpr uint32_t kLastService = 1502;
constexpr uint32_t kLastServiceRef = 1504;
constexpr uint32_t kNextServiceRef = 1505;
constexpr uint32_t kLastSnmp = 1506;
constexpr uint32_t kLastSnmpRef = 1507;
constexpr uint32_t kNextSnmpRef = 1509;

constexpr uint32_t kStateEnumeration = 65567;
constexpr uint32_t kStatusEnumeration = 65541;

constexpr int32_t kNullable = 0x40000;
// The times of entering warning and alert carry four more bits.
constexpr int32_t kEnteredFlags = 0x40005;
// The "!" mark of a step: every property.
constexpr int32_t kAllProperties = 2;

bool wants(const tql::select_node_t& step, uint32_t id) {
    return (step.flags & kAllProperties) != 0 || step.wanted_properties.count(id) != 0;
}

// Both ends of the range are included.
bool wantsAnyOf(const tql::select_node_t& step, uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id)
        if (wants(step, id)) return true;
    return false;
}

// A missing time is stored as 0 and marked null. A time of 0 that is present stays a real date, so
// a caller for whom 0 means "none" must pass an empty optional.
tql::property_ptr date(uint32_t id, std::optional<int64_t> time, int32_t flags = kNullable) {
    auto value = tql::property_date_t::create(id, time.value_or(0), flags);
    value->is_null = !time;
    return tql::property_ptr(std::move(value));
}

tql::property_ptr text(uint32_t id, std::optional<std::string> value) {
    auto p = tql::property_string_t::create(id, value.value_or(std::string()), kNullable);
    p->is_null = !value;
    return tql::property_ptr(std::move(p));
}

tql::property_ptr reference(uint32_t id, std::optional<tql::object_ref_t> ref) {
    auto p = tql::property_object_t::create(id, ref.value_or(tql::object_ref_t{}), kNullable);
    p->is_null = !ref;
    return tql::property_ptr(std::move(p));
}

// What the summary of each kind of check takes from its result.
const ById<NetCheckResult>& tableOf(const NetCheckResult*) { return net_results(); }
const ById<SnmpCheckResult>& tableOf(const SnmpCheckResult*) { return snmp_results(); }
const ById<AgentCheckResult>& tableOf(const AgentCheckResult*) { return agent_results(); }
// The result types name their time field differently; these overloads let the templates below read
// it without knowing the kind.
int64_t timeOf(const NetCheckResult& r) { return r.ctime; }
int64_t timeOf(const SnmpCheckResult& r) { return r.time; }
int64_t timeOf(const AgentCheckResult& r) { return r.ctime; }
std::string encoded(const NetCheckResult& r) { return encode_net_result(r); }
std::string encoded(const SnmpCheckResult& r) { return encode_snmp_result(r); }
std::string encoded(const AgentCheckResult& r) { return encode_agent_result(r); }
Explanation explained(tqlengine::TqlObjectHandler& check, const NetCheckResult* r) {
    return explainNetResult(check, r);
}
Explanation explained(tqlengine::TqlObjectHandler& check, const SnmpCheckResult* r) {
    return explainSnmpResult(check, r);
}
// Only the result text is cut to 80 characters; the explanation keeps its full length.
Explanation explained(tqlengine::TqlObjectHandler& check, const AgentCheckResult* r) {
    Explanation texts = explainAgentResult(check, r);
    texts.result = shortenedText(texts.result);
    return texts;
}
// Only an agent check may lack a frequency.
bool frequencyOptional(const AgentCheckResult*) { return true; }
// For an agent result the plain overload above matches equally well and is preferred over a
// template, so this one answers for the other kinds.
template <class Result>
bool frequencyOptional(const Result*) {
    return false;
}

// Returns a copy, so a handler keeps one consistent result even if the table entry is replaced or
// erased while it lives.
template <class Table>
auto resultOf(const Table& table, const tql::id_t& id)
    -> std::optional<typename Table::mapped_type> {
    auto found = table.find(id);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The latest result under the node in table (times above 0 only; of equal
// times the first record made), as a date and a reference; a vanished
// check loses its result.
template <class Table>
void latestResult(const tql::id_t& node, Table& table, uint32_t dateId, uint32_t refId,
                  tql::property_map& map) {
    // Starting from 0 with a strict comparison drops results without a time and keeps the first of
    // equals: for times 0, 100, 250 and 250 the third record wins.
    int64_t best = 0;
    std::optional<tql::id_t> latest;
    auto [from, to] = check_states().equal_range(node);
    // The walk goes over the node's state records, not over the result table, so a result whose
    // check has no state record is not considered.
    for (auto i = from; i != to; ++i) {
        auto result = table.find(i->second.id);
        if (result == table.end() || timeOf(result->second) <= best) continue;
        best = timeOf(result->second);
        latest = i->second.id;
    }
    map[dateId] = date(dateId, latest ? std::optional<int64_t>(best) : std::nullopt);
    std::optional<tql::object_ref_t> ref;
    if (latest) {
        try {
            ref = object_reference(*latest);
        } catch (const EDeleted&) {
            // The date has been written by now, so this answer carries it with a null reference;
            // with the entry gone, the next call chooses among the remaining checks.
            table.erase(*latest);
        }
    }
    map[refId] = reference(refId, ref);
}

}  // namespace

// The null pointer only selects the tableOf overload for this kind of result and is never
// dereferenced. The id comes from described(), which the base class must have set up first, so the
// result is looked up after it.
template <class Result>
CheckSummaryHandler<Result>::CheckSummaryHandler(tqlengine::TqlObjectHandlerRef check)
    : DescribingHandler(classid::CheckSummary, std::move(check)),
      result_(resultOf(tableOf(static_cast<const Result*>(nullptr)), described().id())) {}

// Without a result the dates and the tag come out as null, while the two texts are still asked
// for, as the explain functions accept a null result.
template <class Result>
void CheckSummaryHandler<Result>::tqlEncode(const tql::select_node_t& step,
                                            tql::property_map& map) {
    const Result* result = result_ ? &*result_ : nullptr;
    std::optional<int64_t> time;
    if (result != nullptr) time = timeOf(*result);
    if (wants(step, kLastCheck)) map[kLastCheck] = date(kLastCheck, time);
    if (wants(step, kNextCheck)) {
        std::optional<int64_t> next;
        // The next check is the time of the last result plus the frequency: 1000 and 300 give
        // 1300. The frequency is read only when there is a result, so a check that has none yet
        // does not raise the error for a missing frequency.
        if (time) {
            std::optional<int64_t> frequency =
                EncodedValues(described(), {kFrequency}).number(kFrequency);
            if (frequency)
                next = *time + *frequency;
            else if (!frequencyOptional(result))
                throw mdb::error_implicit_nullprop("frequency of " +
                                                   tql::id_t::toString(described().id()));
        }
        map[kNextCheck] = date(kNextCheck, next);
    }
    if (wants(step, kResult) || wants(step, kExplanation)) {
        // Made once for both texts, and only on demand, because explaining a result reads the
        // check's configuration.
        const Explanation texts = explained(described(), result);
        if (wants(step, kResult)) map[kResult] = text(kResult, texts.result);
        if (wants(step, kExplanation)) map[kExplanation] = text(kExplanation, texts.explanation);
    }
    // These three dates have no source in the result and are given as null whenever they are
    // wanted.
    for (uint32_t id = kLastGood; id <= kLastAlert; ++id)
        if (wants(step, id)) map[id] = date(id, std::nullopt);
    // The tag is the encoded result, in the same form set_check_result accepts.
    if (wants(step, kTag))
        map[kTag] = text(kTag, result != nullptr ? std::optional(encoded(*result)) : std::nullopt);
}

// The member definitions are in this source file, so each kind of result has to be instantiated
// here for other sources to link against it.
template class CheckSummaryHandler<NetCheckResult>;
template class CheckSummaryHandler<SnmpCheckResult>;
template class CheckSummaryHandler<AgentCheckResult>;

ScoreInfoHandler::ScoreInfoHandler(tqlengine::TqlObjectHandlerRef object)
    : DescribingHandler(classid::ScoreInfo, std::move(object)) {
    auto found = state_index().find(described().id());
    if (found != state_index().end()) record_ = found->second->second;
}

void ScoreInfoHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    // An object without a record shows the defaults of a new one: state 1 (unknown), status 0 and
    // no entry times.
    const CheckStateRecord record = record_.value_or(CheckStateRecord{});
    if (wants(step, kState))
        map[kState] = tql::property_ptr(
            std::make_unique<tql::property_enum_t>(kState, record.state, kStateEnumeration));
    if (wants(step, kStatus))
        map[kStatus] = tql::property_ptr(
            std::make_unique<tql::property_enum_t>(kStatus, record.status, kStatusEnumeration));
    // In the records 0 stands for "not entered"; it must become null, or date would report it as a
    // real time.
    const auto entered = [](int64_t time) {
        return time != 0 ? std::optional<int64_t>(time) : std::nullopt;
    };
    if (wants(step, kEnteredWarn))
        map[kEnteredWarn] = date(kEnteredWarn, entered(record.entered_warn), kEnteredFlags);
    if (wants(step, kEnteredAlert))
        map[kEnteredAlert] = date(kEnteredAlert, entered(record.entered_alert), kEnteredFlags);
}

// A step that names CheckSummary itself ends here with true. A step that merely includes that
// class goes on, so the same call can add both a summary and a score object.
bool checkSummaryChildren(SummaryKind kind, tqlengine::TqlObjectHandler& check,
                          tqlengine::TqlObjectHandlerList& out, const tql::select_node_t& step) {
    tqlengine::ChildClassFilter filter;
    filter.add(step);
    using Half = tqlengine::ChildClassFilter::Half;
    if (filter.contains(Half::ordinary, classid::CheckSummary)) {
        // The handler takes over its own reference to the check, so the check stays alive as long
        // as its summary does.
        tqlengine::TqlObjectHandlerRef self = tqlengine::TqlObjectHandlerRef::acquire(&check);
        switch (kind) {
            case SummaryKind::net:
                out.emplace_back(new NetCheckSummaryHandler(std::move(self)));
                break;
            case SummaryKind::snmp:
                out.emplace_back(new SnmpCheckSummaryHandler(std::move(self)));
                break;
            case SummaryKind::agent:
                out.emplace_back(new AgentCheckSummaryHandler(std::move(self)));
                break;
        }
        if (step.class_ == classid::CheckSummary) return true;
    }
    return scoreInfoChild(check, out, step);
}

bool scoreInfoChild(tqlengine::TqlObjectHandler& object, tqlengine::TqlObjectHandlerList& out,
                    const tql::select_node_t& step) {
    tqlengine::ChildClassFilter filter;
    filter.add(step);
    if (!filter.contains(tqlengine::ChildClassFilter::Half::ordinary, classid::ScoreInfo))
        return false;
    out.emplace_back(new ScoreInfoHandler(tqlengine::TqlObjectHandlerRef::acquire(&object)));
    // True only when the step names ScoreInfo itself; for a wider step the object is added, but
    // the caller gets false.
    return step.class_ == classid::ScoreInfo;
}

// The origin comes from the live object, so the id must still resolve. Callers in this file catch
// EDeleted and drop the stale result.
tql::object_ref_t object_reference(const tql::id_t& id) {
    tqlengine::TqlObjectHandlerRef object = tqlengine::resolveId(id);
    if (!object) throw EDeleted(id);
    return tql::object_ref_t{id, object->tqlOrigin()};
}

void latest_service_result(const tql::id_t& node, const tql::select_node_t& step,
                           tql::property_map& map) {
    // Wanting any id from 1502 to 1505 fills both the date and the reference, which come from one
    // search.
    if (!wantsAnyOf(step, kLastService, kNextServiceRef)) return;
    latestResult(node, net_results(), kLastService, kLastServiceRef, map);
}

void latest_snmp_result(const tql::id_t& node, const tql::select_node_t& step,
                        tql::property_map& map) {
    if (!wantsAnyOf(step, kLastSnmp, kNextSnmpRef)) return;
    latestResult(node, snmp_results(), kLastSnmp, kLastSnmpRef, map);
}

// Gives 0 for a node with no recorded check-in.
int64_t last_checkin_time(const tql::id_t& node) {
    auto found = checkin_times().find(node);
    return found == checkin_times().end() ? 0 : found->second;
}

void bad_and_unknown_checks(const tql::id_t& node, tql::object_set_t& bad,
                            tql::object_set_t& unknown) {
    auto [from, to] = check_states().equal_range(node);
    for (auto i = from; i != to; ++i) {
        const int32_t status = i->second.status;
        // These are the score statuses set by new_status, not the state codes 0 to 3. Of the rest,
        // 0 to 3 are skipped and anything above 5 is bad: 3 is left out, 4 and 11 are unknown, 7
        // and 12 are bad.
        const bool isUnknown = status == 4 || status == 5 || status == 10 || status == 11;
        if (!isUnknown && status <= 5) continue;
        try {
            (isUnknown ? unknown : bad).insert(object_reference(i->second.id));
        } catch (const EDeleted&) {
            // Erasing here cannot disturb the loop, which iterates over the state records; the
            // record itself stays.
            snmp_results().erase(i->second.id);
            net_results().erase(i->second.id);
        }
    }
}

}  // namespace dbcache
