/*
 * Builds the preset checks that agent check groups offer, and tells such groups apart by agentId
 * and parent. Two constant tables hold a row for each preset property. A template's tqlEncode
 * hands its table to encodePresets, which makes a property from each row according to the row's
 * kind and stores it in the map under the row's id. The process-presence template then adds an
 * action and a label for each known state. The group tests keep no state: they read the stored
 * agentId and step up through tqlParentHandler.
 */
#include "server/database/dbcache/check_templates.h"

#include <span>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/agent_check_states.h"
#include "server/database/dbcache/conversions.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/state_action.h"

namespace dbcache {

namespace {

constexpr uint32_t kAgentId = 520;
// The same number as kFixedOrigin in conversions.cpp, so a template and the alert group reference
// inside its presets carry the same origin type.
constexpr int32_t kTemplateOrigin = 33;
// The label of state i has the property id 2800 + i, so state 2 is labelled by 2802.
constexpr uint32_t kStateLabelBase = 2800;
// This and the next constant go into the enum properties as their type, beside the value; a row of
// kind enumerated has to name one of them.
constexpr uint32_t kAlertStrategyType = 0x1000c;
constexpr uint32_t kAgentCheckType = 0x10012;
// Used twice: as the checkType value of the preset and as the key under which the state texts are
// looked up. Both uses must stay on the same number, or the labels would belong to another check
// type.
constexpr uint32_t kProcessPresence = 1;
constexpr uint32_t kAdvancedLog = 9;
// The initial alert group of a new check.
constexpr mdb::NodeId kDefaultAlertGroup{0, 2};

// The kind decides which property class a row becomes and which of its fields are read. The kinds
// with null in their name still produce a property of the right class, but with is_null set, so
// the client sees the property as present without a value.
enum class Preset : uint8_t {
    text,
    nullText,
    flag,
    count,
    nullCount,
    number,
    enumerated,
    alertGroup,
    nullObject
};

struct PresetValue {
    uint32_t id;
    Preset kind;
    // Read for flag, count, number and enumerated rows. It is signed and wide enough for both the
    // negative scores and the unsigned counts; encodePresets narrows it to the type of the
    // property.
    int64_t number;
    // Must point to a text in a row of kind text, where it is passed on unchecked; the other kinds
    // ignore it, so their rows hold nullptr.
    const char* text;
    uint32_t flags;
    // Only enumerated rows read this, so the default lets the other rows end after their flags.
    uint32_t enumType = 0;
};

using pflag::computed;
using pflag::noInherit;
using pflag::nullable;

// clang-format off
constexpr PresetValue kProcessPresenceValues[] = {
    {  52, Preset::text,       0, "",                            computed},  // siblingName
    {  69, Preset::text,       0, "$checkName",                  computed},  // siblingNamePattern
    {  61, Preset::text,       0, "$checkName",                  computed},  // treeLabelPattern
    { 521, Preset::text,       0, "Process state is good",       0},         // descriptionGood
    { 522, Preset::text,       0, "Process state is suspicious", 0},         // descriptionWarn
    { 523, Preset::text,       0, "Process state is bad",        0},         // descriptionAlert
    {  53, Preset::text,       0, "Add process",                 computed},  // treeLabel
    {  54, Preset::text,       0, "Add process",                 computed},  // longLabel
    { 512, Preset::nullText,   0, nullptr,                       0},         // infoUrl
    { 514, Preset::nullText,   0, nullptr,                       0},         // checkName
    {2100, Preset::nullText,   0, nullptr,                       0},         // label
    { 501, Preset::count,     30, nullptr,                       0},         // frequency
    { 502, Preset::flag,       1, nullptr,                       0},         // active
    { 203, Preset::alertGroup, 0, nullptr,                       nullable},  // alertGroup
    { 503, Preset::enumerated, 0, nullptr, 0, kAlertStrategyType},           // alertStrategy
    { 536, Preset::flag,       0, nullptr,                       0},         // acknowledgeAlerts
    { 504, Preset::number,    -5, nullptr,                       0},         // goodScore
    { 505, Preset::number,     6, nullptr,                       0},         // warnScore
    { 506, Preset::number,    20, nullptr,                       0},         // alertScore
    { 513, Preset::enumerated, kProcessPresence, nullptr, noInherit, kAgentCheckType},  // checkType
    { 524, Preset::nullText,   0, nullptr,                       nullable},  // comment
};

// Unlike the process table this one has no frequency row (501), and acknowledgeAlerts (536) is on
// and marked computed instead of off and plain. It adds the parasite and silence properties, of
// which only parasitePattern has a value.
constexpr PresetValue kForwardLogValues[] = {
    {  52, Preset::text,       0, "",               computed},  // siblingName
    {  69, Preset::text,       0, "$checkName",     computed},  // siblingNamePattern
    {  61, Preset::text,       0, "$checkName",     computed},  // treeLabelPattern
    { 521, Preset::text,       0, "Log OK",         0},         // descriptionGood
    { 522, Preset::text,       0, "Log suspicious", 0},         // descriptionWarn
    { 523, Preset::text,       0, "Log is bad",     0},         // descriptionAlert
    {  53, Preset::text,       0, "Add LogCheck",   computed},  // treeLabel
    {  54, Preset::text,       0, "Add LogCheck",   computed},  // longLabel
    { 512, Preset::nullText,   0, nullptr,          0},         // infoUrl
    { 514, Preset::nullText,   0, nullptr,          0},         // checkName
    {2100, Preset::nullText,   0, nullptr,          0},         // label
    { 502, Preset::flag,       1, nullptr,          0},         // active
    { 203, Preset::alertGroup, 0, nullptr,          nullable},  // alertGroup
    { 503, Preset::enumerated, 0, nullptr, 0, kAlertStrategyType},  // alertStrategy
    { 536, Preset::flag,       1, nullptr,          computed},  // acknowledgeAlerts
    { 504, Preset::number,    -5, nullptr,          0},         // goodScore
    { 505, Preset::number,     6, nullptr,          0},         // warnScore
    { 506, Preset::number,    20, nullptr,          0},         // alertScore
    { 513, Preset::enumerated, kAdvancedLog, nullptr, noInherit, kAgentCheckType},  // checkType
    { 556, Preset::nullObject, 0, nullptr,          nullable},  // parasiteOn
    { 558, Preset::text,       0, "'.*'",           0},         // parasitePattern
    { 546, Preset::nullCount,  0, nullptr,          nullable},  // silenceWarn
    { 547, Preset::nullCount,  0, nullptr,          nullable},  // silenceAlert
    { 524, Preset::nullText,   0, nullptr,          nullable},  // comment
};
// clang-format on

template <class T>
void put(tql::property_map& map, std::unique_ptr<T> value, bool null = false) {
    // Set on both paths, so the caller's choice replaces whatever create() left in the property.
    value->is_null = null;
    // The key is taken from the property itself, so the map entry and the name inside it cannot
    // differ. It is read while value still owns the property. A second property with the same id
    // replaces the first.
    const uint32_t id = value->name;
    map[id] = std::move(value);
}

// Rows are independent of each other, and their order matters only if an id occurs twice, when the
// later row wins. A new Preset kind needs its own case here: the switch has no default, so a row
// of an unhandled kind would add nothing to the map.
void encodePresets(std::span<const PresetValue> presets, tql::property_map& map) {
    for (const PresetValue& v : presets) {
        const int32_t flags = int32_t(v.flags);
        switch (v.kind) {
            case Preset::text:
                put(map, tql::property_string_t::create(v.id, v.text, flags));
                break;
            case Preset::nullText:
                // The empty text is only a filler for the constructor argument; the null mark is
                // what counts.
                put(map, tql::property_string_t::create(v.id, "", flags), true);
                break;
            case Preset::flag:
                put(map, tql::property_boolean_t::create(v.id, v.number != 0, flags));
                break;
            case Preset::count:
                put(map, tql::property_uint_t::create(v.id, uint32_t(v.number), flags));
                break;
            case Preset::nullCount:
                put(map, tql::property_uint_t::create(v.id, 0, flags), true);
                break;
            case Preset::number:
                // Keeps the sign: goodScore is stored as -5 and has to arrive as -5, which the
                // unsigned count case could not express.
                put(map, tql::property_int_t::create(v.id, int32_t(v.number), flags));
                break;
            case Preset::enumerated:
                put(map, std::make_unique<tql::property_enum_t>(v.id, uint32_t(v.number),
                                                                v.enumType, flags));
                break;
            case Preset::alertGroup: {
                tql::object_ref_t ref;
                // The default group is 0.2, one of the fixed ids that nodeIdToObjectReference
                // answers without a lookup. The encoding therefore needs no stored alert group and
                // cannot end in conversion_null_t here.
                nodeIdToObjectReference(kDefaultAlertGroup, ref);
                put(map, tql::property_object_t::create(v.id, ref, flags));
                break;
            }
            case Preset::nullObject:
                put(map, tql::property_object_t::create(v.id, {}, flags), true);
                break;
        }
    }
}

}  // namespace

// The tests run from general to specific: the handler must be an ObjectHandler, then stored, then
// of class CheckGroup. Only after that is storageRef() used to open the inheritance chain.
std::optional<std::string> checkGroupAgentId(tqlengine::TqlObjectHandler* handler) {
    ObjectHandler* group = asObjectHandler(handler);
    if (group == nullptr || !group->stored() || group->classNumber() != classid::CheckGroup)
        return std::nullopt;
    InheritanceChain chain(group->storageRef(), group->recoveryOnly());
    mdb::PropertyString agentId(kAgentId);
    try {
        // Only level 0 of the chain is read, so an agentId found at another level does not count.
        // A missing property is reported by exception and becomes an empty result; other errors
        // pass through to the caller.
        agentId.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    }
    return agentId.value;
}

// The parent reference is held in a local so that the handler stays alive during the cast. A
// handler without a parent gives a null pointer, which the cast turns into false. A template must
// not be passed in, because its tqlParentHandler() asserts.
bool inNodeGroup(tqlengine::TqlObjectHandler& handler) {
    tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
    return dynamic_cast<GroupHandler*>(parent.get()) != nullptr;
}

bool isForwardGroup(tqlengine::TqlObjectHandler* handler) {
    // An empty optional is unequal to the text, so a handler without an agentId leaves here,
    // before its parent is asked for.
    if (checkGroupAgentId(handler) != "/forward") return false;
    tqlengine::TqlObjectHandlerRef log = handler->tqlParentHandler();
    // The order matters: log is dereferenced only once its agentId has matched, which proves it is
    // a stored group. A /forward group below a log group that itself lies deeper than the node's
    // group gives false.
    return checkGroupAgentId(log.get()) == "log" && inNodeGroup(*log);
}

// The id and version are copied when the template is made and do not follow later changes of the
// group. The reference keeps the group alive for as long as the template exists, so owner() stays
// valid.
TqlTemplateHandler::TqlTemplateHandler(tqlengine::TqlObjectHandler& group)
    : TqlComputedObjectHandler(classid::Check),
      id_(group.id()),
      version_(group.tqlVersion()),
      owner_(tqlengine::TqlObjectHandlerRef::acquire(&group)) {}

tqlengine::TqlInternalId TqlTemplateHandler::tqlInternalId() const {
    return tqlengine::TqlInternalId::computed(classNumber());
}

// Nothing is returned after the assertion, so assertFail must not come back. Code that needs the
// group has to call owner().
tqlengine::TqlObjectHandlerRef TqlTemplateHandler::tqlParentHandler() {
    error::assertFail("tqlParentHandler() invoked");
}

tql::origin_t TqlTemplateHandler::tqlOrigin() {
    tql::origin_t origin;
    origin.type = kTemplateOrigin;
    return origin;
}

void TqlTemplateHandler::tqlAddRef() {
    error::assertFail("TqlTemplateHandler::tqlAddRef() invoked");
}

void TqlProcessPresenceTemplateHandler::tqlEncode(const tql::select_node_t&,
                                                  tql::property_map& map) {
    encodePresets(kProcessPresenceValues, map);
    const auto& table = agentCheckStateTexts();
    auto states = table.find(kProcessPresence);
    // Without texts for this check type the encoding still succeeds and consists of the table's
    // presets alone.
    if (states == table.end()) return;
    // Bounded by the number of texts and by kMaxCheckStates, so the ids stay below each base plus
    // kMaxCheckStates; texts beyond that are not encoded.
    for (uint32_t i = 0; i < states->second.size() && i < kMaxCheckStates; ++i) {
        // Every state starts with the action good. The action has no flags, while the label below
        // is marked computed.
        put(map, std::make_unique<tql::property_enum_t>(kStateActionBase + i, kActionGood,
                                                        kStateActionType, 0));
        put(map, tql::property_string_t::create(kStateLabelBase + i, states->second[i],
                                                int32_t(computed)));
    }
}

void TqlForwardLogTemplateHandler::tqlEncode(const tql::select_node_t&, tql::property_map& map) {
    encodePresets(kForwardLogValues, map);
}

}  // namespace dbcache
