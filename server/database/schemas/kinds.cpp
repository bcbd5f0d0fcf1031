/*
 * Turns one row of a class table into the schema object that handles that property, and creates
 * the bare stored property that belongs to a kind. makeProperty lets build pick a builder by the
 * row's kind; most builders construct the schema and pass it through stored, which applies
 * default, initial value, bounds, uniqueness and null handling, while some kinds take little more
 * than number and flags. Several mistakes in a row end in an assertion failure when the schema is
 * built. A new kind needs a case in build and in newStored, and an entry in kinds.def for
 * kindName.
 */
#include "server/database/schemas/kinds.h"

#include <optional>
#include <string>
#include <type_traits>

#include "common/errors.h"
#include "server/database/dbcache/agent_check_schema.h"
#include "server/database/dbcache/agent_check_states.h"
#include "server/database/dbcache/conversions.h"
#include "server/database/dbcache/large_png.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/property_conversion.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/reference_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/state_action.h"
#include "server/database/dbcache/stored_form_kinds.h"
#include "server/database/dbcache/string_kinds.h"
#include "server/database/schemas/hooks.h"
#include "server/database/schemas/settings.h"

namespace schemas {

namespace {

using namespace dbcache;

constexpr uint32_t kInherits = 59;
// Used twice: activeTrue looks it up among an object's new values, and unsignedWithActiveFrom
// hands it to the older form as the number of the flag beside it.
constexpr uint32_t kActive = 502;

using BoolFromKind =
    PropertyConversionSchemaTemplate<BoolKind, BoolKind,
                                     OldToNewAssign<mdb::PropertyBool, mdb::PropertyBool>>;

// Converts a table value to the C++ type of the property. Pass the value through resolved first: a
// setting is not recognised here, and a numeric V would get the setting's own number. A whole
// number given for a floating-point property is converted, so 5 becomes 5.0.
template <class V>
V valueOf(const Value& v) {
    // An empty value means the zero of the type: an empty string, 0, false or a value-initialised
    // node id.
    if (v.type == Value::Type::empty) return V{};
    // Arguments have to be replaced by real values before a row reaches this point, as nothing
    // here knows what they stand for.
    if (v.type == Value::Type::argument)
        error::assertFail("A class argument left in a property row");
    // A node id is packed into one 64-bit number, the upper half giving the first field:
    // 0x0000000500000007 becomes {5, 7}. The cast to unsigned comes before the shift so that a set
    // top bit is not extended as a sign.
    if constexpr (std::is_same_v<V, mdb::NodeId>)
        return mdb::NodeId{uint32_t(uint64_t(v.number) >> 32), uint32_t(uint64_t(v.number))};
    else if constexpr (std::is_same_v<V, std::string>)
        return v.text != nullptr ? std::string(v.text) : std::string();
    else if constexpr (std::is_same_v<V, bool>)
        return v.number != 0;
    else if constexpr (std::is_floating_point_v<V>)
        return v.type == Value::Type::real ? V(v.real) : V(v.number);
    else
        return V(v.number);
}

// A value a setting gives, read when the class is built; none when the
// setting gives none.
Value resolved(const Value& v) {
    // Any other sort of value passes through unchanged, including one that is not given, so
    // callers can resolve every field without testing it first.
    if (v.type != Value::Type::setting) return v;
    const SchemaSettings& s = schemaSettings();
    switch (Setting(v.number)) {
        case Setting::socketioBindPort:
            return Def(int(s.socketioBindPort));
        case Setting::snmpDefaultCommunity:
            // Only a pointer to the text is handed over here, so the settings string must stay
            // unchanged until valueOf has copied it.
            return Def(s.snmpDefaultCommunity.c_str());
        // Both ends of the range share this branch; the comparison below tells initialScanAddress
        // which one is wanted.
        case Setting::scanRangeBegin:
        case Setting::scanRangeEnd: {
            std::optional<uint32_t> address =
                initialScanAddress(Setting(v.number) == Setting::scanRangeEnd);
            // Without an address the row behaves as if it had named no value at all, so stored
            // sets neither a default nor an initial value from it.
            if (!address) return NoDefault;
            // The 64-bit field holds every unsigned 32-bit address. Taken through a 32-bit int, as
            // the port is above, an address such as 3232235521 would not fit.
            return {Value::Type::number, int64_t(*address), nullptr};
        }
    }
    // Each case above returns, so this is reached only when the number in the row matches none of
    // the settings handled here.
    error::assertFail("Unknown setting");
}

// A table that gives a value of the wrong sort is a broken table.
void checkValueType(const Row& row, const Value& v, bool text) {
    // Only text against non-text is told apart: 5 for a string property fails, and so does a text
    // for a number, but a real given for an integer passes. An empty value fits both sorts, as
    // valueOf turns it into the zero of either.
    if (v.given() && v.type != Value::Type::empty && (v.type == Value::Type::text) != text)
        error::assertFail("Value of the wrong type for property " + std::to_string(row.id));
}

// Default, initial value, bounds and the unique switch of the stored
// kinds.
template <class K>
std::unique_ptr<K> stored(std::unique_ptr<K> k, const Row& row) {
    using V = typename K::value_type;
    // Decides at compile time which sort of value checkValueType accepts for the default, the
    // initial value and the null value of this kind.
    constexpr bool text = std::is_same_v<V, std::string>;
    const Value def = resolved(row.def);
    const Value initial = resolved(row.initial);
    checkValueType(row, def, text);
    checkValueType(row, initial, text);
    // The default also serves as the initial value, and the line after this block may then replace
    // the latter, so the order matters. Default 10 alone gives 10 for both; default 10 with
    // initial 20 gives 10 and 20; initial 20 alone leaves the default unset.
    if (def.given()) {
        k->setDefault(valueOf<V>(def));
        k->setInitial(valueOf<V>(def));
    }
    if (initial.given()) k->setInitial(valueOf<V>(initial));
    // The setters are looked up at compile time, so a kind gains bounds here simply by having
    // setLowerBound and setUpperBound. Each side is set on its own, and kNoBound leaves that side
    // as the kind has it.
    if constexpr (requires { k->setLowerBound(V{}); }) {
        if (row.lo != kNoBound) k->setLowerBound(V(row.lo));
        if (row.hi != kNoBound) k->setUpperBound(V(row.hi));
    } else if (row.lo != kNoBound || row.hi != kNoBound) {
        // Length-bounded strings and patterns take their limits in the constructor, before stored
        // sees them, so bounds in their rows are no mistake. For every other kind without the
        // setters a bound in the row is one.
        if constexpr (!std::is_base_of_v<PropertyBoundedStringSchema, K> &&
                      !std::is_same_v<PropertyPatternSchema, K>)
            error::assertFail("Bounds for an unbounded kind, property " + std::to_string(row.id));
    }
    // A kind without this setter passes over the row's unique switch silently, unlike the two
    // switches below, which fail on a kind that lacks them.
    if constexpr (requires { k->setUnique(true); }) k->setUnique(row.unique);
    if constexpr (requires { k->setMissingAllowed(true); }) {
        // Set whatever its value, so a false in the row also overrides what the constructor chose.
        k->setMissingAllowed(row.storeNothing);
    } else if (row.storeNothing) {
        error::assertFail("A missing value for a kind without one, property " +
                          std::to_string(row.id));
    }
    // The null value goes through the same steps as the default: settings are resolved, the sort
    // is checked, and an empty value means the zero of the type.
    if constexpr (requires { k->setNullValue(V{}); }) {
        const Value null = resolved(row.nullValue);
        checkValueType(row, null, text);
        if (null.given()) k->setNullValue(valueOf<V>(null));
    } else if (row.nullValue.given()) {
        error::assertFail("A null value for a kind without one, property " +
                          std::to_string(row.id));
    }
    return k;
}

// Serves the kinds whose constructor needs only the number and the flags; kinds that also need
// limits or an older form build the object themselves and call stored directly.
template <class K>
std::unique_ptr<K> plain(const Row& row) {
    return stored(std::make_unique<K>(row.id, row.flags), row);
}

// For kinds that point at other objects: on top of the common settings it passes on which classes
// a reference may name and whether the target must lie in the same domain.
template <class K>
std::unique_ptr<K> referring(const Row& row) {
    auto k = plain<K>(row);
    // Only the first count entries of ids are read; what lies behind them does not matter.
    for (uint8_t i = 0; i < row.classes.count; ++i) k->allowClass(row.classes.ids[i]);
    k->setSameDomain(row.sameDomain);
    for (uint64_t id : row.exempt) {
        // Zero entries are skipped before the test for exempt, so a row filled up with zeros is
        // accepted for kinds that know no exempt ids.
        if (id == 0) continue;
        if constexpr (requires { k->exempt(mdb::NodeId{}); })
            k->exempt(mdb::NodeId{uint32_t(id), uint32_t(id >> 32)});
        else
            error::assertFail("Exempt ids for a kind without them, property " +
                              std::to_string(row.id));
    }
    return k;
}

std::unique_ptr<PropertyKvmlSchema> kvml(const Row& row) {
    // A side the row leaves open becomes 0 or kNoLimit, so a row with only an upper bound of 100
    // allows lengths from 0 to 100. The limits go to the constructor, as they do in boundedString.
    uint32_t lo = row.lo != kNoBound ? uint32_t(row.lo) : 0;
    uint32_t hi = row.hi != kNoBound ? uint32_t(row.hi) : PropertyBoundedStringSchema::kNoLimit;
    return stored(std::make_unique<PropertyKvmlSchema>(row.id, row.flags, lo, hi), row);
}

// A text with bounds on its length in bytes.
std::unique_ptr<PropertyBoundedStringSchema> boundedString(const Row& row) {
    uint32_t lo = row.lo != kNoBound ? uint32_t(row.lo) : 0;
    uint32_t hi = row.hi != kNoBound ? uint32_t(row.hi) : PropertyBoundedStringSchema::kNoLimit;
    // The length limits are already in place here; stored still has to run for the default, the
    // initial value and the remaining switches.
    return stored(std::make_unique<PropertyBoundedStringSchema>(row.id, row.flags, lo, hi), row);
}

std::unique_ptr<BoolFromKind> boolFrom(const Row& row) {
    // A from of 0 means that the row names no older property, and a conversion kind cannot be
    // built without one.
    if (row.from == 0) error::assertFail("No older property for " + std::to_string(row.id));
    // The older form is a complete kind of its own, built with flags 0; the row's flags, default
    // and unique switch apply to the new form alone.
    return stored(std::make_unique<BoolFromKind>(BoolKind(row.from, 0), row.id, row.flags), row);
}

// Member when the object's inherits is set under its new values.
bool inheritsPresent(const NodetypeSchema& schema, int32_t subtype, const ValueVector& values) {
    // A subtype that lacks the property has no place in values, so the index is checked before use
    // and such an object is simply no member.
    const size_t at = schema.findProperty(kInherits, subtype);
    // Only presence counts, not content: any value that is not null makes the object a member.
    return at < values.size() && values[at].value != nullptr;
}

// Member when the object's new active (502) is true.
bool activeTrue(const NodetypeSchema& schema, int32_t subtype, const ValueVector& values) {
    // A missing or null active counts as false, so the object stays out of the index until the
    // flag is stored as true.
    const size_t at = schema.findProperty(kActive, subtype);
    return at < values.size() && values[at].value &&
           static_cast<const mdb::PropertyBool&>(*values[at].value).value;
}

using NodeIdSetFromKind =
    PropertyConversionSchemaTemplate<PropertyNodeIdSetSchema, PropertyNodeIdSetSchema,
                                     OldToNewAssign<StoredNodeIdSet, StoredNodeIdSet>>;

std::unique_ptr<NodeIdSetFromKind> nodeIdSetFrom(const Row& row) {
    if (row.from == 0) error::assertFail("No older property for " + std::to_string(row.id));
    // The constructor needs the older kind as its first argument, which plain cannot supply. This
    // is why the allowed classes and the domain rule are applied again below instead of by
    // referring; they go on the outer kind, not on the older one.
    auto k = stored(std::make_unique<NodeIdSetFromKind>(PropertyNodeIdSetSchema(row.from, 0),
                                                        row.id, row.flags),
                    row);
    for (uint8_t i = 0; i < row.classes.count; ++i) k->allowClass(row.classes.ids[i]);
    k->setSameDomain(row.sameDomain);
    return k;
}

// An unsigned number that older records hold as a signed one (under the
// number from, which may be its own).
using UnsignedFromSignedKind =
    PropertyConversionSchemaTemplate<BoundedUnsignedKind, BoundedSignedKind,
                                     OldToNewAssign<StoredSigned, StoredUnsigned>>;
// An unsigned number that older records lack: it reads the property from
// in either of its forms.
using UnsignedFromEitherKind =
    PropertyConversionSchemaTemplate<BoundedUnsignedKind, UnsignedFromSignedKind,
                                     OldToNewAssign<StoredUnsigned, StoredUnsigned>>;

// Shared by the numeric conversions, so that a row without an older number fails when the schema
// is built and not when an old record is first read.
uint32_t olderNumber(const Row& row) {
    if (row.from == 0) error::assertFail("No older property for " + std::to_string(row.id));
    return row.from;
}

std::unique_ptr<UnsignedFromSignedKind> unsignedFromSigned(const Row& row) {
    // Older and newer form may share one number; then only the stored type tells them apart.
    return stored(std::make_unique<UnsignedFromSignedKind>(BoundedSignedKind(olderNumber(row), 0),
                                                           row.id, row.flags),
                  row);
}

std::unique_ptr<UnsignedFromEitherKind> unsignedFromEither(const Row& row) {
    // The number is used twice below, because the older property is itself a conversion: from as
    // unsigned, falling back to from as signed. A row 700 with from 650 thus looks at 700, then at
    // 650 in its unsigned form, then at 650 in its signed form.
    const uint32_t from = olderNumber(row);
    return stored(
        std::make_unique<UnsignedFromEitherKind>(
            UnsignedFromSignedKind(BoundedSignedKind(from, 0), from, 0), row.id, row.flags),
        row);
}

// A count that older records hold in the count form under the same
// number.
using UnsignedFromCountKind =
    PropertyConversionSchemaTemplate<BoundedUnsignedKind, BoundedCountKind,
                                     OldToNewAssign<StoredCount, StoredUnsigned>>;

std::unique_ptr<UnsignedFromCountKind> unsignedFromCount(const Row& row) {
    // Both forms use the row's own number, so from is not consulted and may stay 0.
    return stored(
        std::make_unique<UnsignedFromCountKind>(BoundedCountKind(row.id, 0), row.id, row.flags),
        row);
}

// A measurement unit that older records hold as its text.
std::unique_ptr<PropertyUnitConvSchema> unitFrom(const Row& row) {
    // Takes only number and flags; a default, an initial value or bounds in the row have no
    // effect, since stored is not called.
    return std::make_unique<PropertyUnitConvSchema>(row.id, row.flags);
}

// An SNMP object identifier that older records hold as its dotted text.
using SnmpOidFromKind =
    PropertyConversionSchemaTemplate<PropertySnmpOidSchema, StringKind, string_to_oid_conversion_t>;

std::unique_ptr<SnmpOidFromKind> snmpOidFrom(const Row& row) {
    // The text form sits under the same number as the new one. As with units, stored is not called
    // and only number and flags count.
    return std::make_unique<SnmpOidFromKind>(StringKind(row.id, 0), row.id, row.flags);
}

// An enumerated kind; the value table refuses other numbers on write for
// the enumerations whose numbers pick a body of code (methods, types).
template <class E>
std::unique_ptr<PropertyEnumSchema<E>> enumerated(const Row& row, bool checked = false) {
    auto k = stored(std::make_unique<PropertyEnumSchema<E>>(row.id, row.flags), row);
    // Set to true by build for AlertMethod, CheckedPeriod and ReportType; the other enumerations
    // built through this function leave the check off.
    k->checkValues(checked);
    return k;
}

// The current form under the row's number; an older record holds the
// number under from, with its active flag (502) beside it.
using UnsignedWithActiveFromKind =
    PropertyConversionSchemaTemplate<BoundedUnsignedKind, PropertyUI32WithActiveSchema,
                                     OldToNewAssign<StoredUnsigned, StoredUnsigned>>;

std::unique_ptr<UnsignedWithActiveFromKind> unsignedWithActiveFrom(const Row& row) {
    // The older form gets pflag::nullable where the other conversions pass flags 0, and the number
    // of the flag that it reads together with its own.
    return stored(std::make_unique<UnsignedWithActiveFromKind>(
                      PropertyUI32WithActiveSchema(olderNumber(row), pflag::nullable, kActive),
                      row.id, row.flags),
                  row);
}

std::unique_ptr<PropertyActionSchema> action(const Row& row) {
    // Stays empty unless the row asks for failedUpgrade, so an action with any other offer value
    // is built without a condition.
    ActionPredicate offered;
    if (row.offer == Offer::failedUpgrade) offered = &nodeUpgradeFailed;
    return std::make_unique<PropertyActionSchema>(row.id, row.flags, std::move(offered));
}

std::unique_ptr<PropertyMarkIndexSchema> markIndex(const Row& row) {
    // At most one of the tests below matches. A mark value that matches none leaves the callback
    // empty, so a new mark needs its line here as well as its function.
    MarkCallback callback;
    if (row.mark == Mark::inheritsPresent) callback = &inheritsPresent;
    if (row.mark == Mark::activeTrue) callback = &activeTrue;
    if (row.mark == Mark::always)
        callback = [](const NodetypeSchema&, int32_t, const ValueVector&) { return true; };
    return std::make_unique<PropertyMarkIndexSchema>(row.id, row.flags, std::move(callback));
}

// checkType of an agent check: a type above the highest one picks no
// subtype, and is refused as an invalid value.
class AgentCheckTypeSchema : public PropertyEnumSchema<dbms::agent_type_t> {
  public:
    using PropertyEnumSchema::PropertyEnumSchema;
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override {
        // The base class converts first and fills the slot; the limit can only be tested on the
        // converted number.
        PropertyEnumSchema::fromTql(value, handler, chain, slot);
        // A null value passes. The highest type itself is allowed, and the unsigned comparison
        // also catches a negative number, since -1 becomes 4294967295.
        if (slot.value &&
            uint32_t(static_cast<const mdb::PropertyEnum<dbms::agent_type_t>&>(*slot.value).value) >
                kMaxAgentCheckType)
            refuseEnumValue(*this);
    }
};

// A flag that belongs only to objects whose unit measures data: their own
// unit, or the one of their MIB object.
template <bool (*unitMeasuresData)(InheritanceChain&)>
class DataUnitBoolSchema : public BoolKind {
  public:
    using BoolKind::BoolKind;
    // The name means the template argument, which hides the dbcache function of the same name
    // inside this class.
    bool appliesTo(InheritanceChain& chain) const override { return unitMeasuresData(chain); }
    // Left out of the encodings of other objects.
    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t context) const override {
        // A null result stands for a property that is left out. The unit is tested on each call,
        // so the answer follows the object's present unit.
        if (!unitMeasuresData(chain)) return nullptr;
        return BoolKind::encode(slot, chain, context);
    }
    void encodeInto(InheritanceChain& chain, tql::property_map& map,
                    uint32_t context) const override {
        // This second way of encoding needs the same test as encode; without it the flag would
        // show up in the maps of objects whose unit measures no data.
        if (unitMeasuresData(chain)) BoolKind::encodeInto(chain, map, context);
    }
};

// What an object does in one state of its MIB object's enumeration; the
// initial value is the action of a new object.
std::unique_ptr<PropertyStateActionSchema> mibStateAction(const Row& row) {
    // The state is the distance from the base, so base + 3 is state 3, and the first number past
    // the last state is already refused.
    if (row.id < kStateActionBase || row.id >= kStateActionBase + kStateActionCount)
        error::assertFail("A state action outside the 32 states, property " +
                          std::to_string(row.id));
    std::optional<uint32_t> initial;
    // The number is taken directly, without resolved or valueOf, so the row has to give the action
    // as a plain number.
    if (row.initial.given()) initial = uint32_t(row.initial.number);
    // The enumeration is passed by address. It is a static object inside snmpCheckStates, so all
    // state actions share it and the pointer stays valid while the program runs.
    return std::make_unique<PropertyStateActionSchema>(row.id - kStateActionBase,
                                                       &snmpCheckStates(), initial);
}

// Each case returns and there is no default, so only a number outside the listed kinds reaches the
// failure at the end.
std::unique_ptr<PropertySchema> build(const Row& row) {
    switch (row.kind) {
        case Kind::String:
            // A single bound on either side is enough to choose the bounded class; a string with
            // neither gets the plain one.
            if (row.lo != kNoBound || row.hi != kNoBound) return boundedString(row);
            return plain<StringKind>(row);
        case Kind::ICaseString:
            return plain<PropertyICaseStringSchema>(row);
        case Kind::LoginName:
            return plain<PropertyLoginNameSchema>(row);
        case Kind::NonEmptyString:
            return plain<PropertyNonEmptyStringSchema>(row);
        case Kind::Identifier:
            return plain<PropertyIdentifierSchema>(row);
        case Kind::DomainIdentifier:
            return plain<PropertyDomainIdentifierSchema>(row);
        case Kind::Kvml:
            return kvml(row);
        case Kind::Bool:
            return plain<BoolKind>(row);
        case Kind::BoolFrom:
            return boolFrom(row);
        case Kind::BoundedInt:
            return plain<BoundedSignedKind>(row);
        case Kind::BoundedUnsigned:
            return plain<BoundedUnsignedKind>(row);
        case Kind::BoundedDate:
            return plain<BoundedDateKind>(row);
        case Kind::Gid:
            return plain<GidKind>(row);
        case Kind::NodeId:
            return referring<PropertyNodeIdSchema>(row);
        case Kind::NodeIdSet:
            return referring<PropertyNodeIdSetSchema>(row);
        case Kind::MarkIndex:
            return markIndex(row);
        case Kind::Password:
            return plain<PropertyPasswordSchema>(row);
        case Kind::TSDBBlock:
            // Takes number and flags only, as do the unit, identifier and image kinds below that
            // are made directly; other fields of such a row are not looked at here.
            return std::make_unique<PropertyTSDBBlockSchema>(row.id, row.flags);
        case Kind::LastUpdatedByUser:
            return plain<PropertyLastUpdatedByUserIdSchema>(row);
        case Kind::NodeIdSetFrom:
            return nodeIdSetFrom(row);
        case Kind::UnsignedFromSigned:
            return unsignedFromSigned(row);
        case Kind::UnsignedFromEither:
            return unsignedFromEither(row);
        case Kind::Action:
            return action(row);
        case Kind::BigNum:
            return plain<BigNumKind>(row);
        case Kind::IPv4:
            return plain<IPv4Kind>(row);
        case Kind::Pattern:
            // The upper limit has to go in through the constructor, as stored sets no bounds on a
            // pattern.
            if (row.hi != kNoBound)
                return stored(
                    std::make_unique<PropertyPatternSchema>(row.id, row.flags, uint32_t(row.hi)),
                    row);
            return plain<PropertyPatternSchema>(row);
        case Kind::Regex:
            return plain<PropertyRegexSchema>(row);
        case Kind::RuleStatus:
            return enumerated<logcheck::rule_status_t>(row);
        case Kind::LogDecision:
            return enumerated<logcheck::log_decision_t>(row);
        case Kind::AgentCheckType:
            // Does not go through enumerated, because the class brings its own limit on the
            // number; stored still applies the row's values.
            return stored(std::make_unique<AgentCheckTypeSchema>(row.id, row.flags), row);
        case Kind::DataUnitBool:
            return plain<DataUnitBoolSchema<&dbcache::unitMeasuresData>>(row);
        case Kind::MibDataUnitBool:
            // For an object that is not stored yet, or whose MIB object cannot be looked up
            // because of a tql error, mibUnitMeasuresData answers false and the flag does not
            // apply.
            return plain<DataUnitBoolSchema<&mibUnitMeasuresData>>(row);
        case Kind::SeparatorInclusion:
            return enumerated<logcheck::separator_inclusion_t>(row);
        case Kind::Status:
            return enumerated<tql::enum_status>(row);
        case Kind::AlertStrategy:
            return enumerated<alarms::alert_strategy_t>(row);
        case Kind::AlertMethod:
            return enumerated<dbms::path_type>(row, true);
        case Kind::MinDelayScope:
            return enumerated<alert::min_delay_scope_t>(row);
        case Kind::Period:
            return enumerated<timeutil::period_t>(row);
        case Kind::CheckedPeriod:
            // Differs from Period only in the value check; both use the same stored type in
            // newStored.
            return enumerated<timeutil::period_t>(row, true);
        case Kind::YesNoDefault:
            return enumerated<dbcache::yes_no_default_t>(row);
        case Kind::Real:
            return plain<BoundedRealKind>(row);
        case Kind::StringList:
            return plain<StringListKind>(row);
        case Kind::Unit:
            return std::make_unique<PropertyUnitSchema>(row.id, row.flags);
        case Kind::UnitFrom:
            return unitFrom(row);
        case Kind::StateColors:
            return plain<PropertyStateColorsSchema>(row);
        case Kind::UserId:
            return referring<PropertyUserIdSchema>(row);
        case Kind::UnsignedFromCount:
            return unsignedFromCount(row);
        case Kind::ReportType:
            return enumerated<reporter::report_type_t>(row, true);
        case Kind::ReportPeriod: {
            // No period is numbered 0: a stored 0 is a period left unset.
            auto k = enumerated<reporter::report_period_t>(row);
            // Set after enumerated has applied the row, so it replaces a null value the row may
            // give.
            k->setNullValue(reporter::report_period_t(0));
            return k;
        }
        case Kind::RecurrenceDay:
            return enumerated<tql::recurrence_day>(row);
        case Kind::AgentType:
            return enumerated<dbms::agent_type_t>(row);
        case Kind::ServiceType:
            return enumerated<services::servicetype>(row);
        case Kind::SnmpType:
            return enumerated<snmp::Type::type_t>(row);
        case Kind::SnmpOid:
            return std::make_unique<PropertySnmpOidSchema>(row.id, row.flags);
        case Kind::SnmpOidFrom:
            return snmpOidFrom(row);
        case Kind::ForecastModel:
            return enumerated<dbcache::model_t>(row);
        case Kind::ForecastSigClass:
            return enumerated<dbcache::sigclass_t>(row);
        case Kind::ResultFolderType:
            return enumerated<reporter::report_nres_type_t>(row);
        case Kind::ReportTextType:
            return enumerated<tql::report_text_type_t>(row);
        case Kind::PNGData:
            return std::make_unique<PropertyPNGDataSchema>(row.id, row.flags);
        case Kind::LargePNGData:
            return std::make_unique<PropertyLargePNGDataSchema>(row.id, row.flags);
        case Kind::DACEdge:
            return referring<PropertyDACEdgeSchema>(row);
        case Kind::RuleType:
            return enumerated<scan::rule_type_t>(row);
        case Kind::StateAction:
            return enumerated<dbcache::state_action_t>(row);
        case Kind::MibStateAction:
            return mibStateAction(row);
        case Kind::NotifyJobType:
            // The job types outside the subtype map are refused by the
            // class's subtype, with their number.
            return enumerated<tql::notify_job_type_t>(row);
        case Kind::AlertTime:
            return enumerated<tql::alert_time>(row);
        case Kind::AlertEstError:
            return enumerated<tql::alert_esterror>(row);
        case Kind::HttpVersion:
            return enumerated<services::http_version_t>(row);
        case Kind::SnmpVersion:
            return enumerated<snmp::protocol_version_t>(row);
        case Kind::RealIntConv:
            return plain<PropertyRealIntConvSchema>(row);
        case Kind::UnsignedWithActiveFrom:
            return unsignedWithActiveFrom(row);
    }
    // The message carries the property's number and not its kind, as kindName has no name for a
    // kind it does not list.
    error::assertFail("Unknown property kind for " + std::to_string(row.id));
}

}  // namespace

std::unique_ptr<dbcache::PropertySchema> makeProperty(const Row& row) {
    std::unique_ptr<PropertySchema> schema = build(row);
    // Done here and not in stored, because several kinds never pass through stored and would miss
    // the switch.
    if (row.secret) schema->setSecret(true);
    return schema;
}

const char* kindName(Kind kind) {
    switch (kind) {
// Each entry of kinds.def becomes one case, so KIND(Bool) turns into a case for Kind::Bool that
// returns the text Bool. An entry listed twice would not compile, as the case would be repeated.
#define KIND(k)   \
    case Kind::k: \
        return #k;
#include "server/database/schemas/kinds.def"
#undef KIND
    }
    // Unlike build and newStored, an unlisted kind is no failure here, so the function can be used
    // in messages about broken values.
    return "?";
}

// Gives the property object for a kind's current form, without any value from a row. Code that
// casts a slot's value, as activeTrue does with PropertyBool, relies on the type that belongs to
// the kind, so changing a type here means checking such casts too.
std::unique_ptr<mdb::Property> newStored(Kind kind, uint32_t id) {
    switch (kind) {
        case Kind::String:
        case Kind::ICaseString:
        case Kind::LoginName:
        case Kind::NonEmptyString:
        case Kind::Identifier:
        case Kind::DomainIdentifier:
        case Kind::Kvml:
        case Kind::Password:
        case Kind::StateColors:
        case Kind::Pattern:
        case Kind::Regex:
            // These kinds differ in what their schemas do with the text, not in how it is stored.
            return std::make_unique<mdb::PropertyString>(id);
        case Kind::Real:
            return std::make_unique<mdb::PropertyDouble>(id);
        case Kind::StringList:
            return std::make_unique<StoredStringList>(id);
        case Kind::Unit:
        case Kind::UnitFrom:
            return std::make_unique<mdb::PropertyBlob>(id);
        case Kind::UserId:
            return std::make_unique<mdb::PropertyNodeId>(id);
        case Kind::UnsignedFromCount:
            // The current form, not the count form that older records hold; the other conversion
            // kinds here likewise give their new type.
            return std::make_unique<StoredUnsigned>(id);
        case Kind::ReportType:
            return std::make_unique<mdb::PropertyEnum<reporter::report_type_t>>(id);
        case Kind::ReportPeriod:
            return std::make_unique<mdb::PropertyEnum<reporter::report_period_t>>(id);
        case Kind::RecurrenceDay:
            return std::make_unique<mdb::PropertyEnum<tql::recurrence_day>>(id);
        case Kind::AgentType:
            return std::make_unique<mdb::PropertyEnum<dbms::agent_type_t>>(id);
        case Kind::ServiceType:
            return std::make_unique<mdb::PropertyEnum<services::servicetype>>(id);
        case Kind::SnmpType:
            return std::make_unique<mdb::PropertyEnum<snmp::Type::type_t>>(id);
        case Kind::SnmpOid:
        case Kind::SnmpOidFrom:
            return std::make_unique<mdb::PropertySnmpOid>(id);
        case Kind::ForecastModel:
            return std::make_unique<mdb::PropertyEnum<dbcache::model_t>>(id);
        case Kind::ForecastSigClass:
            return std::make_unique<mdb::PropertyEnum<dbcache::sigclass_t>>(id);
        case Kind::ResultFolderType:
            return std::make_unique<mdb::PropertyEnum<reporter::report_nres_type_t>>(id);
        case Kind::ReportTextType:
            return std::make_unique<mdb::PropertyEnum<tql::report_text_type_t>>(id);
        case Kind::PNGData:
            return std::make_unique<mdb::PropertyBlob>(id);
        case Kind::LargePNGData:
            // A large image is represented by a signed number, where PNGData above uses a blob, so
            // the two kinds are not interchangeable.
            return std::make_unique<StoredSigned>(id);
        case Kind::DACEdge:
            return std::make_unique<StoredNodeIdSet>(id);
        case Kind::RuleType:
            return std::make_unique<mdb::PropertyEnum<scan::rule_type_t>>(id);
        case Kind::NotifyJobType:
            return std::make_unique<mdb::PropertyEnum<tql::notify_job_type_t>>(id);
        case Kind::StateAction:
        case Kind::MibStateAction:
            return std::make_unique<mdb::PropertyEnum<dbcache::state_action_t>>(id);
        case Kind::Bool:
        case Kind::BoolFrom:
            return std::make_unique<mdb::PropertyBool>(id);
        case Kind::BoundedInt:
            return std::make_unique<StoredSigned>(id);
        case Kind::BoundedUnsigned:
        case Kind::IPv4:
        case Kind::UnsignedFromSigned:
        case Kind::UnsignedFromEither:
        case Kind::Gid:
            // An IPv4 address and a gid are plain unsigned numbers in this form, the same type as
            // the results of the two conversions.
            return std::make_unique<StoredUnsigned>(id);
        case Kind::BoundedDate:
            return std::make_unique<StoredDate>(id);
        case Kind::NodeId:
        case Kind::LastUpdatedByUser:
            return std::make_unique<mdb::PropertyNodeId>(id);
        case Kind::NodeIdSet:
        case Kind::NodeIdSetFrom:
            return std::make_unique<StoredNodeIdSet>(id);
        case Kind::Action:
            // An action uses a boolean here, although its schema is built without a default or an
            // initial value.
            return std::make_unique<mdb::PropertyBool>(id);
        case Kind::BigNum:
            return std::make_unique<mdb::PropertyBigNum>(id);
        case Kind::Status:
            return std::make_unique<mdb::PropertyEnum<tql::enum_status>>(id);
        case Kind::AlertStrategy:
            return std::make_unique<mdb::PropertyEnum<alarms::alert_strategy_t>>(id);
        case Kind::AlertMethod:
            return std::make_unique<mdb::PropertyEnum<dbms::path_type>>(id);
        case Kind::MinDelayScope:
            return std::make_unique<mdb::PropertyEnum<alert::min_delay_scope_t>>(id);
        case Kind::Period:
        case Kind::CheckedPeriod:
            return std::make_unique<mdb::PropertyEnum<timeutil::period_t>>(id);
        case Kind::YesNoDefault:
            return std::make_unique<mdb::PropertyEnum<dbcache::yes_no_default_t>>(id);
        case Kind::RuleStatus:
            return std::make_unique<mdb::PropertyEnum<logcheck::rule_status_t>>(id);
        case Kind::LogDecision:
            return std::make_unique<mdb::PropertyEnum<logcheck::log_decision_t>>(id);
        case Kind::AgentCheckType:
            return std::make_unique<mdb::PropertyEnum<dbms::agent_type_t>>(id);
        case Kind::DataUnitBool:
        case Kind::MibDataUnitBool:
            return std::make_unique<mdb::PropertyBool>(id);
        case Kind::SeparatorInclusion:
            return std::make_unique<mdb::PropertyEnum<logcheck::separator_inclusion_t>>(id);
        case Kind::AlertTime:
            return std::make_unique<mdb::PropertyEnum<tql::alert_time>>(id);
        case Kind::AlertEstError:
            return std::make_unique<mdb::PropertyEnum<tql::alert_esterror>>(id);
        case Kind::HttpVersion:
            return std::make_unique<mdb::PropertyEnum<services::http_version_t>>(id);
        case Kind::SnmpVersion:
            return std::make_unique<mdb::PropertyEnum<snmp::protocol_version_t>>(id);
        case Kind::RealIntConv:
            return std::make_unique<mdb::PropertyDouble>(id);
        case Kind::UnsignedWithActiveFrom:
            // Holds the number alone; the active flag read beside the older form is a property of
            // its own.
            return std::make_unique<StoredUnsigned>(id);
        case Kind::MarkIndex:
            return std::make_unique<mdb::PropertyMarkIndex>(id);
        case Kind::TSDBBlock:
            return std::make_unique<StoredSeries>(id);
    }
    error::assertFail("Unknown property kind for " + std::to_string(id));
}

}  // namespace schemas
