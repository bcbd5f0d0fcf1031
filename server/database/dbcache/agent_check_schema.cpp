/*
 * Defines how agent checks behave in the object model: which properties a check type has, what is
 * computed when they are read, which values are refused, and what happens around storing and
 * deleting. The check type, together with the kind of parent group for advanced log checks,
 * decides a subtype, and the subtype decides which value slots apply. An update passes through
 * checkConstraints, beforeStore and afterStore, the last two sharing the reconfigure flag. Reads
 * work from the stored record through an InheritanceChain, while constraints and store preparation
 * work from the new values.
 */
#include "server/database/dbcache/agent_check_schema.h"

#include <array>
#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/agent_check_states.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/check_summaries.h"
#include "server/database/dbcache/check_templates.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/name_list.h"
#include "server/database/dbcache/node_helpers.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/dbcache/string_kinds.h"
#include "server/database/mdb/errors.h"
#include "server/database/tqlengine/dont_delete.h"
#include "server/database/tqlengine/id_resolver.h"

namespace dbcache {

namespace {

// Property numbers.
constexpr uint32_t kParentId = 2;
constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kIsContinuous = 68;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kNoStates = 525;
constexpr uint32_t kExecuteAction = 528;
constexpr uint32_t kFire = 529;
constexpr uint32_t kAcknowledgeAlerts = 536;
constexpr uint32_t kRangeMin = 548;
constexpr uint32_t kRangeMax = 549;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kSupportsMultiCheck = 560;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbForecast = 2602;
// State labels take consecutive numbers from here: state 3 is reported as property 2803.
constexpr uint32_t kStateLabelBase = 2800;

// Check types.
constexpr uint32_t kLogCheck = 6;
constexpr uint32_t kAgentAction = 8;
constexpr uint32_t kAdvancedLogCheck = 9;

// Subtypes.
constexpr int32_t kInteger = 0;
constexpr int32_t kFloating = 1;
constexpr int32_t kStates = 2;
constexpr int32_t kAction = 3;
constexpr int32_t kAdvancedLog = 4;
constexpr int32_t kForwardedLog = 5;
constexpr int32_t kUptime = 6;

// The state put_check_stat records on an activation change.
constexpr int32_t kResetState = 1;
constexpr int32_t kAllProperties = 2;

using StoredCheckType = mdb::PropertyEnum<dbms::agent_type_t>;

// Set by beforeStore for the afterStore of the same update: the server runs
// one update at a time.
bool reconfigure = false;

// The flag kAllProperties asks for everything, so the list of wanted numbers matters only when
// that bit is clear.
bool wants(const tql::select_node_t& selection, uint32_t id) {
    return (selection.flags & kAllProperties) != 0 || selection.wanted_properties.count(id) != 0;
}

template <class Stored>
std::optional<decltype(Stored::value)> own(InheritanceChain& chain, uint32_t id) {
    // Reads level 0 of the chain and no further level, so a value found only on a later level
    // counts as absent here. An object without a stored record and a property without a value both
    // give nullopt; other storage errors pass through to the caller.
    if (!chain.stored()) return std::nullopt;
    Stored value(id);
    try {
        value.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    }
    return value.value;
}

std::optional<std::string> ownText(InheritanceChain& chain, uint32_t id) {
    return own<mdb::PropertyString>(chain, id);
}
std::optional<bool> ownFlag(InheritanceChain& chain, uint32_t id) {
    return own<mdb::PropertyBool>(chain, id);
}
std::optional<uint32_t> ownCheckType(InheritanceChain& chain) {
    std::optional<dbms::agent_type_t> type = own<StoredCheckType>(chain, kCheckType);
    if (!type) return std::nullopt;
    return uint32_t(*type);
}

bool forwardedBelow(mdb::NodeId parent) {
    // An object without a parent cannot lie in a forward group, and the null id is answered here
    // rather than handed to the resolver.
    if (parent == mdb::kNullNodeId) return false;
    tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(mdb::toId(parent));
    return isForwardGroup(h.get());
}

// The slot of a property for the subtype; null when the subtype lacks it.
ValueSlot* slotOf(const NodetypeSchema& schema, ValueVector& values, uint32_t id, int32_t subtype) {
    for (size_t i = 0; i < schema.properties().size(); ++i) {
        const PropertyEntry& e = schema.properties()[i];
        // The position in properties() is also the position in values. One number can be
        // registered several times for different subtypes, so the number alone is not enough:
        // asking with the wrong subtype would find another entry's slot or none. An entry for
        // kAllSubtypes matches whatever subtype is asked for.
        if (e.number == id && (e.subtype == kAllSubtypes || e.subtype == subtype))
            return i < values.size() ? &values[i] : nullptr;
    }
    return nullptr;
}

std::optional<double> realIn(const ValueSlot* slot) {
    if (slot == nullptr || !slot->value) return std::nullopt;
    // The cast is not checked at run time, so the slot must belong to a property that holds a
    // double. A missing slot and an empty one give the same answer, which lets callers pass the
    // result of slotOf directly.
    return static_cast<const mdb::PropertyDouble&>(*slot->value).value;
}

std::optional<bool> flagIn(const ValueSlot* slot) {
    if (slot == nullptr || !slot->value) return std::nullopt;
    return static_cast<const mdb::PropertyBool&>(*slot->value).value;
}

// The layout of a check type's series; none for an agent action.
const tsdb::time_series_layout_t* layoutOf(uint32_t checkType) {
    StandardLayouts& layouts = standardLayouts();
    const std::optional<tsdb::time_series_layout_t>* layout = nullptr;
    switch (checkType) {
        case 0:
        case 7:
            layout = &layouts.continuous;
            break;
        case 4:
            layout = &layouts.uptime;
            break;
        case kLogCheck:
        case kAdvancedLogCheck:
            layout = &layouts.incident;
            break;
        case kAgentAction:
            return nullptr;
        // Types such as 1, 2, 3 and 5 end here. Type 6 has the subtype kStates but still takes the
        // incident layout above, so the layout cannot be derived from the subtype.
        default:
            layout = &layouts.state;
            break;
    }
    // The pointer leads into the shared standardLayouts() object, not to a copy. A layout that has
    // not been filled in gives null, the same answer as for an agent action.
    return layout->has_value() ? &**layout : nullptr;
}

bool needsSeries(uint32_t checkType) { return checkType != kAgentAction; }

// An absolute threshold, its percent twin, and how the ordering texts name
// the pair.
struct Threshold {
    uint32_t absolute;
    uint32_t percent;
    const char* text;
};

constexpr Threshold kAlertAbove{511, 551, "alert if above (pct)"};
constexpr Threshold kAlertBelow{516, 553, "alert if below (pct)"};
constexpr Threshold kWarnAbove{510, 550, "warn if above (pct)"};
constexpr Threshold kWarnBelow{515, 552, "warn if below (pct)"};

// The pairs that may not both be set, in the order they are tested.
constexpr std::array<Threshold, 4> kTwins = {kAlertAbove, kAlertBelow, kWarnAbove, kWarnBelow};
// (higher, lower): the higher's effective value must exceed the lower's.
constexpr std::array<std::pair<Threshold, Threshold>, 6> kOrder = {{
    {kAlertAbove, kWarnAbove},
    {kAlertAbove, kWarnBelow},
    {kAlertAbove, kAlertBelow},
    {kWarnAbove, kWarnBelow},
    {kWarnAbove, kAlertBelow},
    {kWarnBelow, kAlertBelow},
}};

bool plotMaxAboveMin(const mdb::Property* max, const mdb::Property* min,
                     const PropertySchema& schema) {
    // A missing end leaves nothing to compare and passes. Equal values fail: a maximum of 10 with
    // a minimum of 10 is refused.
    return max == nullptr || min == nullptr || schema.compare(*max, *min) > 0;
}

}  // namespace

// The forwarded argument matters for type 9 alone, which is why callers look up the parent only
// for that type.
int32_t agentCheckSubtype(uint32_t checkType, bool forwarded) {
    switch (checkType) {
        case 0:
            return kInteger;
        case 4:
            return kUptime;
        case 7:
            return kFloating;
        case kAgentAction:
            return kAction;
        case kAdvancedLogCheck:
            return forwarded ? kForwardedLog : kAdvancedLog;
        default:
            break;
    }
    // Reached only by types without a case above. Those up to kMaxAgentCheckType, type 6 among
    // them, count as state checks; a larger number is an error rather than a guess.
    if (checkType > kMaxAgentCheckType)
        throw errors::tql(14, "AgentCheckSchema::getSubtype invariant");
    return kStates;
}

bool AgentCheckSchema::SnmpCheckStateEnumeration::stateExists(InheritanceChain& chain,
                                                              uint32_t index) const {
    // The states depend on the stored check type, so an object without a record or without a type
    // has none.
    std::optional<uint32_t> type = ownCheckType(chain);
    return type.has_value() && validCheckState(*type, index);
}

AgentCheckSchema::AgentCheckSchema(CheckBaseProperties base, PropertyRegistrations own)
    : CheckSchema(kNodetype, kCheckClass, 3, std::move(base)) {
    initAgentCheckStateTexts();
    for (PropertyRegistration& r : own)
        addProperty(std::move(r.schema), r.subtype, r.determinesSubtype);
    // One action property per state, registered for the state subtype alone; checks of other
    // subtypes have no slot for them.
    for (uint32_t i = 0; i < kStateActionCount; ++i)
        addProperty(std::make_unique<PropertyStateActionSchema>(i, &states_, kActionGood), kStates);
    // Advanced log checks acknowledge every alert: they hold no such
    // property and report it as computed.
    addPropertySchemaSpecialization(kAcknowledgeAlerts, kAdvancedLog, kInteger, kUptime);
    addPropertySchemaSpecialization(kAcknowledgeAlerts, kForwardedLog, kInteger, kUptime);
    // Integer and floating checks each get their own set of these properties, so a lookup needs
    // the subtype to reach the right slot.
    addCheckProperties(kInteger);
    addCheckProperties(kFloating);
    // The plot range of each measurement subtype: a rule for every subtype
    // finds the two values in that subtype's own slots.
    for (int32_t subtype : {kInteger, kFloating}) {
        MutualRestriction plot;
        plot.first = kPlotMax;
        plot.second = kPlotMin;
        plot.subtype = subtype;
        plot.check = &plotMaxAboveMin;
        plot.message = "Plot max must be greater than min value";
        addPairwiseRule(std::move(plot));
    }
}

AgentCheckSchema::~AgentCheckSchema() = default;

uint32_t AgentCheckSchema::newCheckType(const ValueVector& values) const {
    // Searched under kAllSubtypes because the subtype is itself derived from this value and is not
    // known yet.
    const size_t at = findProperty(kCheckType, kAllSubtypes);
    if (at >= values.size() || !values[at].value)
        throw errors::tql(10, "Null given for property " + tql::propertyName(kCheckType));
    return uint32_t(static_cast<const StoredCheckType&>(*values[at].value).value);
}

int32_t AgentCheckSchema::getSubtype(const ValueVector&) {
    // The values alone cannot settle the subtype: an advanced log check is kForwardedLog or
    // kAdvancedLog depending on its parent. Callers have to use subtypeOf, which has the handler.
    throw error::EFatal("AgentCheckSchema::getSubtype() invoked without handler");
}

int32_t AgentCheckSchema::subtypeOf(const ValueVector& values, ObjectHandler& handler) {
    const uint32_t type = newCheckType(values);
    // The && keeps the parent from being resolved for other check types. The type comes from the
    // new values, so an update that changes it is judged by the type it is about to have.
    return agentCheckSubtype(type, type == kAdvancedLogCheck && forwardedBelow(handler.parentId()));
}

int32_t AgentCheckSchema::templateSubtypeOf(const ValueVector& values,
                                            tqlengine::TqlObjectHandler& templateHandler) {
    const uint32_t type = newCheckType(values);
    bool forwarded = false;
    if (type == kAdvancedLogCheck) {
        // For a template the group is found through the template's own parent handler; otherwise
        // the rule is the same as in subtypeOf.
        tqlengine::TqlObjectHandlerRef parent = templateHandler.tqlParentHandler();
        forwarded = isForwardGroup(parent.get());
    }
    return agentCheckSubtype(type, forwarded);
}

int32_t AgentCheckSchema::storedSubtypeOf(InheritanceChain& chain) {
    // Works from the stored record without a handler. A record with no check type is treated as
    // type 0 and so as an integer check.
    const uint32_t type = ownCheckType(chain).value_or(0);
    bool forwarded = false;
    if (type == kAdvancedLogCheck) {
        std::optional<mdb::NodeId> parent = own<mdb::PropertyNodeId>(chain, kParentId);
        forwarded = parent && forwardedBelow(*parent);
    }
    return agentCheckSubtype(type, forwarded);
}

void AgentCheckSchema::encodeComputed(ObjectHandler& handler, InheritanceChain& chain,
                                      const tql::select_node_t& selection,
                                      tql::property_map& result) {
    // The base class goes first, so an entry written below under the same number replaces the one
    // it made.
    CheckSchema::encodeComputed(handler, chain, selection, result);
    const int32_t subtype = handler.subtype();
    const auto addText = [&](uint32_t id, std::string text) {
        result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)),
                                                    pflag::computed);
    };

    // The three labels are built from the same three stored texts, which are read once here and
    // only when one of the labels is wanted.
    if (wants(selection, kSiblingName) || wants(selection, kTreeLabel) ||
        wants(selection, kLongLabel)) {
        const std::string agentId = ownText(chain, kAgentId).value_or("");
        const std::string name = ownText(chain, kName).value_or("");
        const std::string label = ownText(chain, kLabel).value_or("");
        if (wants(selection, kSiblingName)) addText(kSiblingName, agentId);
        // With label "CPU load" and name "cpu" the tree shows "CPU load (cpu)"; without a label it
        // shows just "cpu".
        if (wants(selection, kTreeLabel))
            addText(kTreeLabel, label.empty() ? name : label + " (" + name + ")");
        if (wants(selection, kLongLabel)) {
            std::vector<std::string> names;
            std::string format;
            // The parent supplies the leading names and the format, and the check's own name goes
            // last. Without a parent the list holds that one name and the default format applies.
            tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
            if (parent) get_name_list_and_format(names, format, *parent);
            names.push_back(name);
            std::string text;
            try {
                formatNameList(text, format.empty() ? kDefaultNameFormat : format, names);
                if (!label.empty()) text = label + " (" + text + ")";
            } catch (const errors::format& e) {
                log_message(nameFormatFailure(format, names, e.text()), 0);
                text = name;
            }
            addText(kLongLabel, std::move(text));
        }
    }

    // The number of states, the colours and the state labels come from the same table, so a wish
    // for any one of them is enough to load the type and look it up.
    bool stateWanted = wants(selection, kNoStates) || wants(selection, kStateColors);
    for (uint32_t i = 0; i < kStateActionCount && !stateWanted; ++i)
        stateWanted = wants(selection, kStateLabelBase + i);
    if (stateWanted) {
        const std::optional<uint32_t> type = ownCheckType(chain);
        const auto& table = agentCheckStateTexts();
        auto states = type ? table.find(*type) : table.end();
        // Advanced log checks, checks without a stored type and types absent from the table leave
        // these properties out of the result instead of reporting them empty.
        if (type && *type != kAdvancedLogCheck && states != table.end()) {
            const std::vector<std::string>& names = states->second;
            for (uint32_t i = 0; i < names.size() && i < kStateActionCount; ++i)
                if (wants(selection, kStateLabelBase + i)) addText(kStateLabelBase + i, names[i]);
            if (wants(selection, kNoStates))
                result[kNoStates] = tql::property_uint_t::create(kNoStates, uint32_t(names.size()),
                                                                 pflag::computed);
            if (wants(selection, kStateColors)) {
                std::string colors;
                // One letter per state in index order: stored actions good, warn, alert give
                // "gyr". A state without a stored action still takes a place in the text, so that
                // position and state number stay in step.
                for (uint32_t j = 0; j < names.size() && j < kStateActionCount; ++j) {
                    std::optional<state_action_t> action =
                        own<StoredStateAction>(chain, kStateActionBase + j);
                    const uint32_t a = action ? uint32_t(*action) : 3;
                    colors += a == kActionGood    ? 'g'
                              : a == kActionWarn  ? 'y'
                              : a == kActionAlert ? 'r'
                                                  : '.';
                }
                addText(kStateColors, std::move(colors));
            }
        }
    }

    const uint32_t fixed = pflag::computed | pflag::const_;
    if (wants(selection, kSupportsMultiCheck)) {
        const bool multi =
            subtype == kInteger || subtype == kFloating || subtype == kStates || subtype == kUptime;
        result[kSupportsMultiCheck] =
            tql::property_boolean_t::create(kSupportsMultiCheck, multi, fixed);
    }
    if (wants(selection, kIsContinuous))
        result[kIsContinuous] = tql::property_boolean_t::create(
            kIsContinuous, subtype == kInteger || subtype == kFloating, fixed);
    if ((subtype == kAdvancedLog || subtype == kForwardedLog) &&
        wants(selection, kAcknowledgeAlerts))
        result[kAcknowledgeAlerts] =
            tql::property_boolean_t::create(kAcknowledgeAlerts, true, pflag::computed);
}

bool AgentCheckSchema::childrenHandlers(ObjectHandler& handler,
                                        tqlengine::TqlObjectHandlerList& out,
                                        const tql::select_node_t& step) {
    return checkSummaryChildren(SummaryKind::agent, handler, out, step);
}

void AgentCheckSchema::checkConstraints(ObjectHandler& handler, ValueVector& values) {
    CheckSchema::checkConstraints(handler, values);
    // Derived from the new values, not from handler.subtype(), because the update under test may
    // change the check type. Only the two measurement subtypes go on to the threshold rules.
    const int32_t subtype = subtypeOf(values, handler);
    if (subtype != kInteger && subtype != kFloating) return;
    checkThresholdRules(*this, values, subtype, realIn(slotOf(*this, values, kRangeMin, subtype)),
                        realIn(slotOf(*this, values, kRangeMax, subtype)));
}

void checkThresholdRules(const NodetypeSchema& schema, ValueVector& values, int32_t subtype,
                         std::optional<double> low, std::optional<double> high) {
    // These conflicts are refused first, so that below a threshold has at most one source.
    for (const Threshold& t : kTwins) {
        if (realIn(slotOf(schema, values, t.absolute, subtype)) &&
            realIn(slotOf(schema, values, t.percent, subtype)))
            throw errors::tql(10, "Cannot set both " + tql::propertyName(t.absolute) + " and " +
                                      tql::propertyName(t.percent));
    }
    // The value a threshold stands for on the measurement scale. An absolute value is used as it
    // is, and a percentage is placed within the range: with a range of 20 to 220, 50 percent
    // becomes 20 + 200 * 0.5 = 120. A percentage without both range ends gives no value, and its
    // pairs are then not compared.
    const auto effective = [&](const Threshold& t) -> std::optional<double> {
        if (std::optional<double> a = realIn(slotOf(schema, values, t.absolute, subtype))) return a;
        std::optional<double> p = realIn(slotOf(schema, values, t.percent, subtype));
        if (!p || !low || !high) return std::nullopt;
        return *low + (*high - *low) * (*p / 100);
    };
    // All six pairs are tested, not only neighbours, so a gap cannot hide a conflict: alert above
    // 50 with alert below 60 is refused even when no warning thresholds are set. Equal values are
    // refused as well.
    for (const auto& [higher, lower] : kOrder) {
        const std::optional<double> h = effective(higher);
        const std::optional<double> l = effective(lower);
        if (h && l && *h <= *l)
            throw errors::tql(10, std::string("Cannot set '") + higher.text +
                                      "' lower or equal to '" + lower.text);
    }
}

void AgentCheckSchema::beforeStore(ObjectHandler& handler, const tql::version_t& version,
                                   ValueVector& values) {
    CheckSchema::beforeStore(handler, version, values);
    const int32_t subtype = subtypeOf(values, handler);
    const uint32_t type = newCheckType(values);

    if (subtype == kAction) {
        ValueSlot* execute = slotOf(*this, values, kExecuteAction, subtype);
        ValueSlot* fire = slotOf(*this, values, kFire, subtype);
        // Pressing execute is turned into a stored kFire of true within the same update.
        if (execute != nullptr && fire != nullptr && PropertyActionSchema::pressed(*execute)) {
            fire->value = std::make_unique<mdb::PropertyBool>(kFire, true);
            fire->state = 0;
        }
    }

    // A check whose active property has no value is treated as inactive.
    const std::optional<bool> active = flagIn(slotOf(*this, values, kActive, subtype));
    const bool needs = active.value_or(false) && needsSeries(type);
    const tsdb::time_series_layout_t* layout = needs ? layoutOf(type) : nullptr;
    // The series index is settled before the record is written, so that it is stored with the
    // other values of the update. Subtypes without such a property have no slot and are passed
    // over.
    if (ValueSlot* index = slotOf(*this, values, kTsdbIndex, subtype))
        allocateIf(needs, *index, kTsdbIndex, layout);
    if (subtype == kInteger || subtype == kFloating) {
        ValueSlot* forecast = slotOf(*this, values, kTsdbForecast, subtype);
        const bool forecasting =
            flagIn(slotOf(*this, values, kForecastEnabled, subtype)).value_or(false);
        // The forecast series needs both an active check and forecasting switched on, and it uses
        // the same layout as the main series.
        if (forecast != nullptr) allocateIf(needs && forecasting, *forecast, kTsdbForecast, layout);
    }
    // Applies to inactive checks and to agent actions, whether or not this update changed anything
    // about them.
    if (!needs) forget_check_results(handler.id());

    // Cleared before anything is decided, so that a value left by an update that never reached
    // afterStore cannot carry over into this one.
    reconfigure = false;
    // A new object has no earlier activation to compare with; it matters to the node's
    // configuration only when it starts out active.
    if (!handler.stored()) {
        reconfigure = active.value_or(false);
        return;
    }
    InheritanceChain chain(handler.storageRef(), handler.recoveryOnly());
    // The record still holds the old value at this point; after the store the comparison would no
    // longer be possible. Optionals are compared, so an absent value and an explicit false count
    // as different.
    const std::optional<bool> before = ownFlag(chain, kActive);
    const bool changed = before != active;
    if (changed) put_check_stat(handler.id(), kResetState, true);
    // An active check causes a reconfiguration on every update, since any of its settings may have
    // changed. An inactive one does so only in the update that switches it off; further edits
    // while it stays inactive do not.
    reconfigure = active.value_or(false) || changed;
}

void AgentCheckSchema::afterStore(ObjectHandler& handler) {
    CheckSchema::afterStore(handler);
    if (!reconfigure) return;
    // Cleared before the call, so that an exception from touchNodeConfig does not leave the flag
    // set.
    reconfigure = false;
    touchNodeConfig(handler);
}

void AgentCheckSchema::checkDelete(ObjectHandler& handler, const tql::version_t& version,
                                   int32_t flags) {
    CheckSchema::checkDelete(handler, version, flags);
    // Done in both outcomes, also when the deletion is turned into a deactivation below.
    forget_check_results(handler.id());
    InheritanceChain chain(handler.storageRef(), handler.recoveryOnly());
    // An inactive check may go at once. An active one is first switched off by an update of its
    // own, and the exception then stops this deletion; a later attempt finds the check inactive
    // and passes here.
    if (!ownFlag(chain, kActive).value_or(false)) return;
    tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
    // Below a forward group an active check is deleted directly, without the deactivation step.
    if (parent && isForwardGroup(parent.get())) return;
    tql::property_vector deactivate;
    tql::addBooleanProperty(deactivate, kActive, false, 0);
    handler.tqlUpdate(handler.tqlVersion(), version, deactivate, 0);
    throw errors::tql_dont_delete();
}

int32_t AgentCheckSchema::tsdbGetDataType(ObjectHandler& handler, uint32_t) {
    // The groups follow those of layoutOf: types 0 and 7 together, 4 alone, 6 and 9 together, the
    // rest as states. A type moved in one function has to move in the other.
    InheritanceChain chain(handler.storageRef(), handler.recoveryOnly());
    const std::optional<uint32_t> type = ownCheckType(chain);
    if (!type) return -1;
    switch (*type) {
        case 0:
        case 7:
            return 5;
        case 4:
            return 2;
        case kLogCheck:
        case kAdvancedLogCheck:
            return 4;
        case kAgentAction:
            return -1;
        default:
            // The state value 3 is given only up to the largest known type; beyond that the answer
            // is -1, as for an agent action or a check without a type.
            return *type <= kMaxAgentCheckType ? 3 : -1;
    }
}

}  // namespace dbcache
