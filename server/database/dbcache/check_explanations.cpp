/*
 * Turns the result of a net, SNMP or agent check into two texts: what was measured and how it is
 * judged. Each of the three explain functions first answers a null result with the no-data text,
 * then reads the check's properties through EncodedValues and picks the wording by result status
 * and by the kind of value. Measured values are formatted from their own unit into a display unit
 * that the check can override. SNMP checks also depend on the cached MIB object, which supplies
 * the kind, the unit and the enumeration names.
 */
#include "server/database/dbcache/check_explanations.h"

#include <cmath>
#include <limits>
#include <optional>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "common/service_texts.h"
#include "common/units.h"
#include "server/database/dbcache/mib_objects.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/state_action.h"
#include "server/database/tqlengine/property_map.h"

namespace dbcache {

const char* const kNoDataPresent = "No data present";

namespace {

// Properties of the checks.
constexpr uint32_t kDescriptionGood = 521;
constexpr uint32_t kDescriptionWarn = 522;
constexpr uint32_t kDescriptionAlert = 523;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kPort = 508;
constexpr uint32_t kMibObject = 530;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kPreferredUnit = 3010;
constexpr uint32_t kPreferredBinary = 3011;

// The kinds of value of a MIB object that the SNMP rule explains; every
// other kind (10 for a MIB object that cannot be read) leaves both texts
// empty.
enum class SnmpKind { rate, reading, uptime, enumeration, other };

SnmpKind snmpKindOf(uint32_t type) {
    switch (type) {
        case 0:
        case 11:
            return SnmpKind::rate;
        case 1:
        case 2:
        case 3:
            return SnmpKind::reading;
        case 14:
        case 15:
            return SnmpKind::uptime;
        case 12:
            return SnmpKind::enumeration;
        default:
            return SnmpKind::other;
    }
}

// The agent check types whose result is a measured value.
bool continuousAgentType(uint32_t type) { return type == 0 || type == 4 || type == 7; }
// What a check of unknown type is taken for: "Boolean Check".
constexpr uint32_t kBooleanCheck = 3;

std::string idText(tqlengine::TqlObjectHandler& object) { return tql::id_t::toString(object.id()); }

// A stored unit that does not parse belongs to the request that met it.
units::Unit storedUnit(const std::string& owner, const std::optional<std::string>& blob) {
    // A check without a stored unit gets the default unit and is no error; only a blob that is
    // there but unreadable throws.
    if (!blob) return units::Unit();
    try {
        return units::Unit::fromBlob(*blob);
    } catch (const error::EParseError& e) {
        throw errors::tql(14, "Error parsing unit from database object " + owner + ": " + e.text());
    }
}

// The unit a value is shown in: the value's own, unless the check prefers
// another (logged and ignored when it does not parse); the check's binary
// choice last.
units::Unit displayUnit(tqlengine::TqlObjectHandler& check, const EncodedValues& values,
                        const units::Unit& valueUnit) {
    units::Unit display = valueUnit;
    if (std::optional<std::string> preferred = values.blob(kPreferredUnit)) {
        try {
            display = units::Unit::fromBlob(*preferred);
        } catch (const error::EParseError& e) {
            log_message(
                "Error parsing unit from database object " + idText(check) + ": " + e.text(), 0);
        }
    }
    // Applied after the preferred unit, so this choice also overrides the binary setting that unit
    // brought along. A stored false counts as a choice; only an absent property leaves the unit as
    // it is.
    if (std::optional<bool> binary = values.boolean(kPreferredBinary)) display.setBinary(*binary);
    return display;
}

// The value cut to an integer of the type, saturating; a value that is not
// a number reads 0.
template <class Int>
Int cutTo(double value) {
    // Has to come first: both comparisons below are false for NaN, and casting NaN to an integer
    // is undefined.
    if (std::isnan(value)) return 0;
    if (value <= double(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    // The test is >= because the int64_t maximum rounds up to 2^63 as a double, a value the cast
    // could not hold. For int32_t, 3e9 gives 2147483647, while 21.7 is simply cut to 21.
    if (value >= double(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// The MIB object a check reads, from the MIB object cache: the empty
// record (kind 10) when the check names none or its object is gone.
const MibObjectInfo& mibEntryOf(tqlengine::TqlObjectHandler& check) {
    const EncodedValues ref(check, {kMibObject});
    auto* object = dynamic_cast<const tql::property_object_t*>(ref.find(kMibObject));
    if (object == nullptr || object->value.id.empty()) return mibObjectInfo(mdb::kNullNodeId);
    return mibObjectInfo(mdb::toNodeId(object->value.id, true));
}

// The check's judgement of enumeration value n: its state action, else the
// older masks, else good.
uint32_t judgementOf(tqlengine::TqlObjectHandler& check, uint32_t n) {
    const uint32_t action = kStateActionBase + n;
    const EncodedValues values(check, {action, kAlertBitmapProperty, kWarnBitmapProperty});
    if (std::optional<uint32_t> j = values.enumeration(action)) return *j;
    const uint32_t bit = 1u << n;
    if (std::optional<int64_t> alert = values.number(kAlertBitmapProperty);
        alert && (uint32_t(*alert) & bit) != 0)
        return kActionAlert;
    if (std::optional<int64_t> warn = values.number(kWarnBitmapProperty);
        warn && (uint32_t(*warn) & bit) != 0)
        return kActionWarn;
    return kActionGood;
}

void explainEnumeration(tqlengine::TqlObjectHandler& check, const MibObjectInfo& mib, uint32_t mask,
                        Explanation& out) {
    // Must be handled before __builtin_ctz, whose result is undefined for 0.
    if (mask == 0) {
        out.result = out.explanation = kNoDataPresent;
        return;
    }
    // The lowest set bit is the value explained: a mask of 12 (binary 1100) gives n = 2, and the
    // higher bit 3 is not mentioned.
    const uint32_t n = uint32_t(__builtin_ctz(mask));
    // Both texts are preset for a value the MIB object has no name for. A named value replaces the
    // result, and the explanation too when its judgement has an entry in kJudgements.
    out.explanation = "Value out of bounds";
    out.result = "Unrecognised value: " + std::to_string(n);
    auto text = mib.enumTexts.find(int32_t(n));
    if (text == mib.enumTexts.end()) return;
    out.result = text->second;
    static const char* const kJudgements[] = {"State is fine", "Warning", "Alert"};
    const uint32_t j = judgementOf(check, n);
    if (j <= kActionAlert) out.explanation = kJudgements[j];
}

}  // namespace

// The properties are encoded once, here, and the getters read only this map. An id a caller wants
// to look up therefore has to be in ids.
EncodedValues::EncodedValues(tqlengine::TqlObjectHandler& object, const std::set<uint32_t>& ids)
    : values_(tqlengine::encodeProperties(object, ids)) {}

const tql::property_t* EncodedValues::find(uint32_t id) const {
    return tql::presentValue<tql::property_t>(values_, id);
}

// find gives null for an absent property and the cast gives null for one of another type, so
// callers cannot tell the two apart. The other getters work the same way.
std::optional<uint32_t> EncodedValues::enumeration(uint32_t id) const {
    auto* v = dynamic_cast<const tql::property_enum_t*>(find(id));
    if (v == nullptr) return std::nullopt;
    return v->value;
}

std::optional<bool> EncodedValues::boolean(uint32_t id) const {
    auto* v = dynamic_cast<const tql::property_boolean_t*>(find(id));
    if (v == nullptr) return std::nullopt;
    return v->value;
}

// Accepts unsigned and signed properties alike, so callers need not know which of the two a port
// or a mask is stored as.
std::optional<int64_t> EncodedValues::number(uint32_t id) const {
    const tql::property_t* v = find(id);
    if (auto* u = dynamic_cast<const tql::property_uint_t*>(v)) return int64_t(u->value);
    if (auto* i = dynamic_cast<const tql::property_int_t*>(v)) return int64_t(i->value);
    return std::nullopt;
}

std::optional<std::string> EncodedValues::text(uint32_t id) const {
    auto* v = dynamic_cast<const tql::property_string_t*>(find(id));
    if (v == nullptr) return std::nullopt;
    return v->value;
}

std::optional<std::string> EncodedValues::blob(uint32_t id) const {
    auto* v = dynamic_cast<const tql::property_blob_t*>(find(id));
    if (v == nullptr) return std::nullopt;
    return std::string(v->value.begin(), v->value.end());
}

Explanation explainNetResult(tqlengine::TqlObjectHandler& check, const NetCheckResult* result) {
    if (result == nullptr) return {kNoDataPresent, kNoDataPresent};
    Explanation out{responseText(result->result, result->replytime), resultText(result->result)};
    // Only this result depends on the check's own data. When no port is stored, the general text
    // from resultText stays.
    if (result->result == kResultNotAPort) {
        // The port as it is stored now: the one the status pages show.
        if (const std::optional<int64_t> port = EncodedValues(check, {kPort}).number(kPort))
            out.explanation = ports::notAPortText(*port);
    }
    return out;
}

Explanation explainSnmpResult(tqlengine::TqlObjectHandler& check, const SnmpCheckResult* result) {
    Explanation out;
    // Status 5 is treated like a missing result, before the MIB object is looked up.
    if (result == nullptr || result->status == 5) return {kNoDataPresent, kNoDataPresent};
    // Only the check is read below, which leaves the cache as it is.
    const MibObjectInfo& mib = mibEntryOf(check);
    const SnmpKind kind = snmpKindOf(uint32_t(mib.snmpType));
    // Both texts are still empty here, and they are returned that way.
    if (kind == SnmpKind::other) return out;
    if (kind == SnmpKind::enumeration) {
        explainEnumeration(check, mib, result->mask, out);
        return out;
    }
    const units::Unit valueUnit = mibObjectUnit(mib);
    const EncodedValues values(check, {kPreferredUnit, kPreferredBinary});
    const units::Unit display = displayUnit(check, values, valueUnit);
    const char* word = "uptime";
    switch (kind) {
        case SnmpKind::rate: {
            word = "rate";
            units::Unit perSecond = valueUnit;
            // Only the copy is divided, so a rate is formatted from units per second, while
            // valueUnit and the display unit derived from it stay undivided.
            perSecond.divideByType(units::TYPE_SECOND);
            out.result = units::Unit::format(perSecond, result->value, display);
            break;
        }
        case SnmpKind::reading:
            word = "reading";
            out.result =
                units::Unit::format(valueUnit, double(cutTo<int32_t>(result->value)), display);
            break;
        // Only uptime gets here, since the other and enumeration kinds have returned above. It is
        // formatted from seconds to seconds, so the check's preferred unit has no effect on it.
        default: {
            const units::Unit seconds(units::TYPE_SECOND);
            out.result =
                units::Unit::format(seconds, double(cutTo<int64_t>(result->value)), seconds);
        }
    }
    static const char* const kVerdicts[] = {"fine", "too low", "too high", "way too low",
                                            "way too high"};
    // The status indexes kVerdicts: status 2 on a reading gives "The reading is too high". A
    // status outside 0 to 4 leaves the explanation empty but keeps the formatted result.
    if (result->status >= 0 && result->status <= 4)
        out.explanation = std::string("The ") + word + " is " + kVerdicts[result->status];
    return out;
}

Explanation explainAgentResult(tqlengine::TqlObjectHandler& check, const AgentCheckResult* result) {
    Explanation out;
    if (result == nullptr) return {kNoDataPresent, kNoDataPresent};
    const EncodedValues values(check, {kUnit, kPreferredUnit, kPreferredBinary, kCheckType,
                                       kDescriptionGood, kDescriptionWarn, kDescriptionAlert});
    std::optional<uint32_t> type = values.enumeration(kCheckType);
    if (!type) {
        log_message("Generating explanation for check " + idText(check) + " with unknown type", 0);
        // The fallback is not a measuring type, so such a check shows the result's comment and
        // needs neither a series nor a unit.
        type = kBooleanCheck;
    }
    // Status 3 takes the comment even for a measuring type, so has_valid_value and the unit are
    // not looked at.
    if (result->status == 3 || !continuousAgentType(*type)) {
        out.result = result->comment;
    } else {
        try {
            // Called only to see whether it throws; the value is not used. A measuring check
            // without its series index ends the request with code 14 instead of showing a value.
            check.tsdbProperty(kTsdbIndexProperty);
        } catch (const errors::tql&) {
            throw errors::tql(14, "No tsdbIndex found in " + idText(check));
        }
        // Returns before the status is looked at, so no description is shown for a value that does
        // not exist yet, and the result text stays empty.
        if (!result->has_valid_value) {
            out.explanation = "No status known yet";
            return out;
        }
        // A broken unit of the value itself throws here, whereas a broken preferred unit is only
        // logged in displayUnit.
        const units::Unit valueUnit = storedUnit(idText(check), values.blob(kUnit));
        out.result =
            units::Unit::format(valueUnit, result->value, displayUnit(check, values, valueUnit));
    }
    static const uint32_t kDescriptions[] = {kDescriptionGood, kDescriptionWarn, kDescriptionAlert};
    // Status 0, 1 or 2 selects the check's own good, warn or alert description, or "Unknown" when
    // that one is not stored. Status 3 reports no data beside the comment set above, and any other
    // status leaves the explanation empty.
    if (result->status >= 0 && result->status <= 2)
        out.explanation = values.text(kDescriptions[result->status]).value_or("Unknown");
    else if (result->status == 3)
        out.explanation = kNoDataPresent;
    return out;
}

}  // namespace dbcache
