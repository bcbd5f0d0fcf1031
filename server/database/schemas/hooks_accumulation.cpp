// Check accumulations: the sum of a check's rate over a period, fixed or
// rolling. Their labels and unit come from the check above them, their
// scores and strategy are fixed, and their summary is the last sum the
// time-series server holds for them.
#include <optional>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/time_text.h"
#include "common/units.h"
#include "queues/data_interval.h"
#include "queues/qdialog.h"
#include "server/database/dbcache/check_explanations.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/check_summaries.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/child_class_filter.h"

namespace schemas {

namespace {

using dbcache::pflag::computed;

// Each id serves both as the key of a result map and as the number asked of stored records and of
// other handlers, so changing one here changes what is read as well as what is answered.
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kInherits = 59;
constexpr uint32_t kHasInherits = 60;
constexpr uint32_t kTreeLabelPattern = 61;
constexpr uint32_t kIsContinuous = 68;
constexpr uint32_t kSiblingNamePattern = 69;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kAlertStrategy = 503;
constexpr uint32_t kGoodScore = 504;
constexpr uint32_t kWarnScore = 505;
constexpr uint32_t kAlertScore = 506;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kSupportsMultiCheck = 560;
constexpr uint32_t kRolling = 651;
constexpr uint32_t kAlertOneShot = 652;
constexpr uint32_t kLastCheck = 700;
constexpr uint32_t kNextCheck = 701;
constexpr uint32_t kResult = 702;
constexpr uint32_t kExplanation = 703;
constexpr uint32_t kLastGood = 704;
constexpr uint32_t kLastAlert = 706;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kPreferredUnit = 3010;
constexpr uint32_t kPreferredBinary = 3011;
constexpr uint32_t kAlertStrategyEnum = 0x1000C;
constexpr uint32_t kNullable = 0x40000;
// This is 0x80000, the flag word of computed values, with 0x20000 added. It goes on the two flags
// that are true for every accumulation whatever its record holds.
constexpr uint32_t kComputedConst = 0xa0000;
// The data types of the two kinds of series.
constexpr int32_t kRollingData = 5;
constexpr int32_t kFixedData = 6;

// Clips the text before it is stored and replaces an earlier entry under the same id. The summary
// passes flags 0, because its texts are not sent with the computed flag.
void addText(tql::property_map& result, uint32_t id, std::string text, int32_t flags = computed) {
    result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)), flags);
}

void addFlag(tql::property_map& result, uint32_t id, bool value, int32_t flags = computed) {
    result[id] = tql::property_boolean_t::create(id, value, flags);
}

void addDate(tql::property_map& result, uint32_t id, std::optional<int64_t> time) {
    // The 0 only fills the slot when there is no time. is_null on the next line is what tells "no
    // date" from a real date of 0, so the two lines belong together.
    auto value = tql::property_date_t::create(id, time.value_or(0), kNullable);
    value->is_null = !time;
    result[id] = std::move(value);
}

bool wantsAny(const tql::select_node_t& selection, std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids)
        if (wants(selection, id)) return true;
    return false;
}

// The check's longLabel and unit, asked in one request; empty without a
// parent or without an answer of the kind.
struct ParentValues {
    std::string label;
    // The unit in its blob form, not a readable text; it has to go through units::Unit before use.
    std::string unit;
};

// A missing parent, label or unit comes back as an empty string instead of an error, so the
// callers can build their texts and units without further checks.
ParentValues parentValues(tqlengine::TqlObjectHandlerRef parent) {
    ParentValues out;
    if (!parent) return out;
    const dbcache::EncodedValues values(*parent, {kLongLabel, kUnit});
    out.label = values.text(kLongLabel).value_or(std::string());
    out.unit = values.blob(kUnit).value_or(std::string());
    return out;
}

// The unit of a sum: the check's rate unit times seconds, so that bytes
// per second sum up to bytes.
std::string summedUnit(const std::string& rateUnit) {
    // An empty blob is not parsed. A check without a unit starts from a default Unit, and its sum
    // gets that unit times seconds.
    units::Unit unit = rateUnit.empty() ? units::Unit() : units::Unit::fromBlob(rateUnit);
    unit.multiplyByType(units::TYPE_SECOND);
    return unit.toBlob();
}

void addUnit(tql::property_map& result, const std::string& rateUnit) {
    const std::string blob = summedUnit(rateUnit);
    result[kUnit] =
        tql::property_blob_t::create(kUnit, tql::blob_t(blob.begin(), blob.end()), computed);
}

// The period's adjective; the number itself for a period of no known text,
// which older or foreign data may hold.
std::string periodText(int32_t period) {
    return period2str_adj(period).value_or(std::to_string(period));
}

// Reads the object's own record (level 0) only. A record without the value counts as not rolling,
// so the labels and the data type fall back to the fixed kind together.
bool storedRolling(dbcache::InheritanceChain& chain) {
    mdb::PropertyBool rolling(kRolling);
    try {
        rolling.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return false;
    }
    return rolling.value;
}

// Looks a boolean up among the values being written. The slot depends on the subtype, so the
// caller must pass the subtype of these same values; an index past the end or an empty slot counts
// as false.
bool newBool(const dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values, uint32_t id,
             int32_t subtype) {
    const size_t at = schema.findProperty(id, subtype);
    if (at >= values.size() || !values[at].value) return false;
    // The cast is unchecked, so id must name a boolean property.
    return static_cast<const mdb::PropertyBool&>(*values[at].value).value;
}

// The sum the time-series server holds last for an accumulation.
class CheckAccumulationSummaryHandler : public dbcache::DescribingHandler {
  public:
    // The summary keeps the accumulation as its described object and works out every answer from
    // it on request.
    explicit CheckAccumulationSummaryHandler(tqlengine::TqlObjectHandlerRef accumulation)
        : DescribingHandler(classid::CheckSummary, std::move(accumulation)) {}

    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    // The time-series server holds no sum for the accumulation.
    struct ENoData {};

    void encodeSum(const tql::select_node_t& step, tql::property_map& map);
    // Ends the request with code 14 and puts the class name and the object's id before the text,
    // so that the message tells which accumulation failed. The assertions in encodeSum are kept
    // for values the accumulation itself has to supply.
    [[noreturn]] void fail(const std::string& text) const {
        throw errors::tql(14, "Error computing properties for " +
                                  tql::className(classid::CheckAccumulation) + " " +
                                  tql::id_t::toString(described().id()) + ": " + text);
    }
};

void CheckAccumulationSummaryHandler::tqlEncode(const tql::select_node_t& step,
                                                tql::property_map& map) {
    try {
        // encodeSum throws ENoData before it writes into the map, so the handler below starts from
        // an unchanged map. Other errors pass through to the caller.
        encodeSum(step, map);
    } catch (const ENoData&) {
        // An accumulation without a sum yet is a normal state: the dates are answered as null and
        // both texts say that no data is present.
        if (wants(step, kLastCheck)) addDate(map, kLastCheck, std::nullopt);
        if (wants(step, kNextCheck)) addDate(map, kNextCheck, std::nullopt);
        if (wants(step, kResult)) addText(map, kResult, dbcache::kNoDataPresent, 0);
        if (wants(step, kExplanation)) addText(map, kExplanation, dbcache::kNoDataPresent, 0);
    }
    // Covers 704, 705 and 706, the middle one having no constant of its own, and relies on the ids
    // being consecutive. They are null whether or not there is a sum.
    for (uint32_t id = kLastGood; id <= kLastAlert; ++id)
        if (wants(step, id)) addDate(map, id, std::nullopt);
}

void CheckAccumulationSummaryHandler::encodeSum(const tql::select_node_t& step,
                                                tql::property_map& map) {
    const std::string own = tql::id_t::toString(described().id());
    // One request fetches everything needed from the accumulation. The limits are looked up in
    // this result further down, so an id dropped from the list would silently read as a limit that
    // is not set.
    const dbcache::EncodedValues values(
        described(), {kTsdbIndex, kRolling, kUnit, kPreferredUnit, kPreferredBinary, kAlertIfAbove,
                      kWarnIfAbove, kWarnIfBelow, kAlertIfBelow});
    auto* index = dynamic_cast<const tql::property_index_t*>(values.find(kTsdbIndex));
    if (index == nullptr) error::assertFail("No tsdbIndex found in " + own);
    const std::optional<std::string> unit = values.blob(kUnit);
    if (!unit) error::assertFail("No unit property");
    const std::optional<bool> rolling = values.boolean(kRolling);
    if (!rolling) error::assertFail("No rolling property");
    tqlengine::TqlObjectHandlerRef check = described().tqlParentHandler();
    if (!check) error::assertFail("Accumulation with no Check parent");
    // The frequency is asked of the check above, not of the accumulation.
    const std::optional<int64_t> frequency =
        dbcache::EncodedValues(*check, {kFrequency}).number(kFrequency);
    if (!frequency) fail("No frequency property");

    // Two units are kept apart: valueUnit says what the number is measured in, display how it is
    // to be shown.
    units::Unit valueUnit = units::Unit::fromBlob(*unit);
    units::Unit display = valueUnit;
    if (std::optional<std::string> preferred = values.blob(kPreferredUnit))
        display = units::Unit::fromBlob(*preferred);
    // Applied after the preferred unit, which replaces display as a whole; in the other order the
    // binary setting would be lost.
    if (std::optional<bool> binary = values.boolean(kPreferredBinary)) display.setBinary(*binary);

    tsdb::Get_Data_Data request;
    request.handle = index->value;
    // Must match the layout the series was created with: continuous when rolling, read as data
    // type 5, and uptime otherwise, read as 6.
    request.data_type = *rolling ? kRollingData : kFixedData;
    request.flags = 0;
    request.raw = true;
    request.start = 0;
    request.end = 0;
    request.count = 1;
    request.offset = 0;
    tsdb::Return_Get_Data_Data reply;
    try {
        reply = dbcache::serverPort().getData(request);
    } catch (const errors::remote_error& e) {
        // An error from the time-series server is turned into this accumulation's own code 14,
        // keeping the server's text.
        fail(e.text());
    }
    // Has to come before front() is used below, and leads to the "no data" answer instead of an
    // error.
    if (reply.data.empty()) throw ENoData{};
    // One record was asked for: more is the time-series server's fault,
    // and fails this request alone.
    if (reply.data.size() > 1) fail("More than one record in CheckAccumulationSummaryHandler");
    // Records of both data types, 5 and 6, are expected in the continuous form.
    auto* sum = dynamic_cast<const tsdb::data_interval_continuous_t*>(reply.data.front().get());
    if (sum == nullptr) fail("Got non-continuous data in CheckAccumulationSummaryHandler");

    // The record's avg is taken as the sum itself. It is compared with the limits without
    // conversion, so the limits count in the accumulation's own unit, not in the preferred one.
    const double v = double(sum->avg);
    if (wants(step, kLastCheck)) addDate(map, kLastCheck, sum->end);
    if (wants(step, kNextCheck)) addDate(map, kNextCheck, sum->start + *frequency);
    if (wants(step, kResult)) addText(map, kResult, units::Unit::format(valueUnit, v, display), 0);
    if (wants(step, kExplanation)) {
        // A limit that is absent or not a real number never triggers. The comparison is strict:
        // with a limit of 100, a sum of 100 is still good.
        auto above = [&](uint32_t id) {
            auto* limit = dynamic_cast<const tql::property_real_t*>(values.find(id));
            return limit != nullptr && v > limit->value;
        };
        auto below = [&](uint32_t id) {
            auto* limit = dynamic_cast<const tql::property_real_t*>(values.find(id));
            return limit != nullptr && v < limit->value;
        };
        const char* text = "Sum is good";
        // The alert limits come before the warning limits because a value beyond the first is
        // usually beyond the second too. With a warning above 80 and an alert above 100, a sum of
        // 120 passes both and must read "way too high".
        if (above(kAlertIfAbove))
            text = "Sum is way too high";
        else if (below(kAlertIfBelow))
            text = "Sum is way too low";
        else if (above(kWarnIfAbove))
            text = "Sum is too high";
        else if (below(kWarnIfBelow))
            text = "Sum is too low";
        addText(map, kExplanation, text, 0);
    }
}

}  // namespace

void encodeAccumulationValues(dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                              const tql::select_node_t& selection, tql::property_map& result) {
    if (wants(selection, kHasInherits)) {
        mdb::PropertyNodeId inherits(kInherits);
        bool present = true;
        try {
            // Only the presence of the value in the own record matters; the id it holds is not
            // looked at.
            inherits.load(chain.level(0));
        } catch (const mdb::error_nullprop&) {
            present = false;
        }
        addFlag(result, kHasInherits, present);
    }
    if (wants(selection, kActive)) addFlag(result, kActive, true);
    if (wants(selection, kAlertStrategy))
        result[kAlertStrategy] = tql::property_ptr(
            new tql::property_enum_t(kAlertStrategy, 0, kAlertStrategyEnum, computed));
    if (wants(selection, kGoodScore))
        result[kGoodScore] = tql::property_int_t::create(kGoodScore, -5, computed);
    if (wants(selection, kWarnScore))
        result[kWarnScore] = tql::property_int_t::create(kWarnScore, 6, computed);
    if (wants(selection, kAlertScore))
        result[kAlertScore] = tql::property_int_t::create(kAlertScore, 20, computed);
    ParentValues parent;
    // The parent is asked only for the long label or the unit; the tree label and sibling name do
    // without it, which saves a request when a select wants just those.
    if (wantsAny(selection, {kLongLabel, kUnit})) parent = parentValues(handler.tqlParentHandler());
    if (wantsAny(selection, {kLongLabel, kTreeLabel, kSiblingName})) {
        mdb::PropertyEnum<timeutil::period_t> period(kPeriod);
        // The record must hold a period: unlike rolling, it has no fallback here, and the load's
        // exception goes to the caller.
        period.load(chain.level(0));
        const bool rolling = storedRolling(chain);
        const std::string adjective = periodText(int32_t(period.value));
        // With the adjective "daily", a rolling accumulation of "web1" gets the tree label "daily
        // rolling accumulation", the long label "daily rolling accumulation of web1" and the
        // sibling name "daily:rolling".
        const std::string kind = adjective + (rolling ? " rolling" : "") + " accumulation";
        if (wants(selection, kLongLabel)) addText(result, kLongLabel, kind + " of " + parent.label);
        if (wants(selection, kTreeLabel)) addText(result, kTreeLabel, kind);
        if (wants(selection, kSiblingName))
            addText(result, kSiblingName, adjective + ":" + (rolling ? "rolling" : "non-rolling"));
    }
    if (wants(selection, kUnit)) addUnit(result, parent.unit);
    if (wants(selection, kSupportsMultiCheck))
        addFlag(result, kSupportsMultiCheck, true, kComputedConst);
    if (wants(selection, kIsContinuous)) addFlag(result, kIsContinuous, true, kComputedConst);
}

void encodeAccumulationTemplateValues(tqlengine::TqlObjectHandler& templateHandler,
                                      const tql::select_node_t& selection,
                                      tql::property_map& result) {
    if (wants(selection, kTreeLabel)) addText(result, kTreeLabel, "Add accumulation");
    if (wants(selection, kSiblingName)) addText(result, kSiblingName, "");
    // The two patterns spell out the sibling name and tree label that encodeAccumulationValues
    // builds for a stored object, so a change to either wording has to be made in both functions.
    if (wants(selection, kSiblingNamePattern))
        addText(result, kSiblingNamePattern, "$period:${rolling?rolling:non-rolling}");
    // The space stands inside the braces, so a fixed period gives "daily accumulation" with a
    // single space and a rolling one "daily rolling accumulation".
    if (wants(selection, kTreeLabelPattern))
        addText(result, kTreeLabelPattern, "$period${rolling? rolling:} accumulation");
    // The texts above are fixed; returning here avoids asking the parent when neither value that
    // depends on it is wanted.
    if (!wantsAny(selection, {kLongLabel, kUnit})) return;
    const ParentValues parent = parentValues(templateHandler.tqlParentHandler());
    if (wants(selection, kLongLabel))
        addText(result, kLongLabel, "Add accumulation of " + parent.label);
    if (wants(selection, kUnit)) addUnit(result, parent.unit);
}

void accumulationTemplates(dbcache::TemplateEntries& out, dbcache::ObjectHandler& parent) {
    const std::optional<std::string> unit = dbcache::EncodedValues(parent, {kUnit}).blob(kUnit);
    // A parent that answers no unit gets no template, since there is no rate to sum up.
    if (!unit) return;
    // A unit with seconds in its denominator, such as bytes per second, gets one entry without
    // preset values; a plain percentage gets none.
    if (units::Unit::fromBlob(*unit).denominatorHasType(units::TYPE_SECOND)) out.emplace_back();
}

void checkAccumulationRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                            dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    // A value that is missing counts as false, so the write is refused only when both flags are
    // given as true.
    if (newBool(schema, values, kRolling, subtype) &&
        newBool(schema, values, kAlertOneShot, subtype))
        throw errors::tql(10, "Only non-rolling check accumulations can use one-shot alerts");
}

void allocateAccumulationSeries(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                                dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    // The same choice as in accumulationDataType, made here from the new values because the record
    // is not written yet. If the two disagreed, the series would later be read with the wrong data
    // type.
    const auto& layout = newBool(schema, values, kRolling, subtype)
                             ? dbcache::standardLayouts().continuous
                             : dbcache::standardLayouts().uptime;
    // The leading true means that the series is wanted in every case. The slot is used without a
    // range check, so the class must have this property for the subtype. A standard layout that is
    // not set is passed on as a null pointer.
    dbcache::allocateIf(true, values[schema.findProperty(kTsdbIndex, subtype)], kTsdbIndex,
                        layout ? &*layout : nullptr);
}

int32_t accumulationDataType(dbcache::ObjectHandler& handler) {
    // The caller has no chain at hand, so one is opened on the object's stored record; values of a
    // write still under way are not seen.
    dbcache::InheritanceChain chain(handler.storageRef());
    return storedRolling(chain) ? kRollingData : kFixedData;
}

bool accumulationChildren(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                          const tql::select_node_t& step) {
    tqlengine::ChildClassFilter filter;
    filter.add(step);
    // The summary is added before the score information, and only when the step's class filter
    // lets it through.
    if (filter.contains(tqlengine::ChildClassFilter::Half::ordinary, classid::CheckSummary)) {
        out.emplace_back(
            new CheckAccumulationSummaryHandler(tqlengine::TqlObjectHandlerRef::acquire(&handler)));
        // True tells the caller that the listing is complete. A step that names exactly this class
        // cannot match the score information, so that is skipped; for a wider step scoreInfoChild
        // decides the result.
        if (step.class_ == classid::CheckSummary) return true;
    }
    return dbcache::scoreInfoChild(handler, out, step);
}

void forgetCheckResults(dbcache::ObjectHandler& handler) {
    dbcache::forget_check_results(handler.id());
}

}  // namespace schemas
