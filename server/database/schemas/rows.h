// The rows the class tables are written in. Every class of the object
// database is a run of rows in a table file (defs/*.def): its class row, one
// row per property, its children, sibling classes, computed values and the
// named strategies of its hooks, closed by an end row. The rows are
// constants; TableSchema reads a class's run once when the class is built.
//
// The table files are one macro call per row; the file that includes them
// defines the macros (classes.cpp turns them into Row constants):
//
//   CLASS(Name, nodetype, class id, origin kind, Base)
//   PROP(id, Kind, flag word, default, modifiers...)
//       modifiers are designated fields of Row in declaration order:
//       .initial, .subtype, .marker, .lo, .hi, .classes, .sameDomain,
//       .from, .unique, .secret, .mark, .storeNothing
//   CHILD(class id, nodetype)            an allowed child class
//   SIBLING(class id)                    shares the primary-key space
//   NAMES(sibling, tree, long)           siblingName, treeLabel, longLabel
//   COMPUTED(id, recipe)                 one more computed value
//   TEMPLATE_NAMES(sibling, tree, long)  the template pseudo-object's names
//   TEMPLATE_VALUE(id, recipe)           one more of its computed values
//   HOOK(strategy)                       a named body of one hook slot
//   RULE(first, second, text)            first must be greater than second
//                                        when both are given, else code 10
//                                        with the text
//   RULE_FOR(subtype, first, second, text)  the same between the subtype's
//                                        own properties
//   GROUP(number, class id)              a numbered group of children
//   GROUP_CHILD(class id, group, nodetype)  an allowed child of a group
//   CHECK_BASE(alertStrategy default)    the check base's properties (a
//                                        check class, right after its class row)
//   CHECK_PROPERTIES(subtype)            the check base's forecast properties
//                                        for one subtype key
//   END_CLASS
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace schemas {

enum class RowType : uint8_t {
    klass,
    prop,
    child,
    sibling,
    computed,
    templateComputed,
    hook,
    rule,
    group,
    groupChild,
    checkBase,
    checkProperties,
    end
};

enum class Kind : uint8_t {
#define KIND(k) k,
#include "server/database/schemas/kinds.def"
#undef KIND
};

// The class's base: a plain class needs a primary key; a singleton class
// holds at most one object below one parent; the third only below a mount
// point; a check class is built on the check base (dbcache::CheckSchema);
// the agent and SNMP checks add hooks of their own to it.
enum class Base : uint8_t {
    Plain,
    Singleton,
    SingletonIfChildOfMountPoint,
    Check,
    AgentCheck,
    SnmpCheck
};

// A default or initial value as the table writes it.
struct Value {
    // setting: the server setting number names (Setting), read when the
    // class is built. node: the object id (number >> 32).(number & 0xffffffff).
    // argument: the value the class row's CHECK_BASE gives.
    enum class Type : uint8_t { none, boolean, number, text, empty, setting, real, node, argument };
    Type type = Type::none;
    int64_t number = 0;
    const char* text = nullptr;
    double real = 0;

    constexpr bool given() const { return type != Type::none; }
};

inline constexpr Value NoDefault{};
// The empty value of a set kind.
inline constexpr Value EmptySet{Value::Type::empty};
constexpr Value Def(bool v) { return {Value::Type::boolean, v ? 1 : 0, nullptr}; }
constexpr Value Def(int v) { return {Value::Type::number, v, nullptr}; }
// The largest unsigned 32-bit number, which older records store for none.
inline constexpr Value UnsignedMax{Value::Type::number, 4294967295, nullptr};
constexpr Value Def(const char* v) { return {Value::Type::text, 0, v}; }
constexpr Value Def(double v) { return {Value::Type::real, 0, nullptr, v}; }
constexpr Value NodeRef(uint32_t first, uint32_t second) {
    return {Value::Type::node, int64_t((uint64_t(first) << 32) | second), nullptr};
}
inline constexpr Value ClassArgument{Value::Type::argument};
// The settings a value may come from (settings.h).
enum class Setting : uint8_t {
    socketioBindPort,
    snmpDefaultCommunity,
    // The .1 and .254 of the server's class-C network; none for a loopback
    // address or a failed lookup.
    scanRangeBegin,
    scanRangeEnd,
};
constexpr Value FromSetting(Setting s) { return {Value::Type::setting, int64_t(s), nullptr}; }

// The classes a reference may point to.
struct ClassList {
    uint32_t ids[7] = {};
    uint8_t count = 0;
};
template <class... Ids>
constexpr ClassList Classes(Ids... ids) {
    static_assert(sizeof...(ids) <= 7, "at most seven target classes");
    ClassList list;
    ((list.ids[list.count++] = uint32_t(ids)), ...);
    return list;
}

// A computed value: how the text (or flag) is made from the object.
enum class Recipe : uint8_t {
    none,
    sameAs,          // the stored text of property a
    labelParenName,  // "label (name)", the name alone for an empty label
    nameParen,       // "name (b)" with the stored text of property b
    fixed,           // the text as given
    pair,            // "%i:%i" of the low 32 bits of properties a and b
    ownId,           // the object's identifier as text
    hasInherits,     // whether the object's own inherits (59) is set
    equals,          // whether property a holds the number n
    fixedFlag,       // the flag n as given
    gidText,         // the station GID of property a as text
    exportLabel,     // "Export to <station>", behind label b when it is set
    nameOrGid,       // the text of a, or text + the GID text of b + ")" when a
                     // is null (n = 0) or empty (n = 1)
    scanLabel,       // "Scanning <a> - <b>", "Scanning existing nodes" when either is null
    lowWord,         // the low 32 bits of number a, signed, in decimal; a null
                     // number fails (n = 0), is a null text (n = 1) or the
                     // empty text (n = 2)
    sameOrEmpty,     // the stored text of property a, empty when null
    decimal,         // the number of a in decimal; text when it is null (none: the
                     // null-property error)
    nullReference,   // a null object reference
    constFlag,       // the flag n as given, also marked const
    always,          // the text as given, whether the select wants it or not
    prefixed,        // the text, then the signed number of a in decimal or "(null)"
    viewType,        // what a view's entry shows: 0 domain, 1 node, 2 check or
                     // accumulation, 3 view, 4 graphical view (only when n = 1);
                     // null when it names no object
    decimalJoined,   // the number of a in decimal, the text, the text of b
    nullText,        // a null text
    joined,          // the text of a, the text given, the text of b
    configSibling,   // a node-class configuration's: "tag:<name>:" of its Tag
                     // object (n = 1, by tagId 3557), then "*" for all (b,
                     // when given) or "1" and the tag (a)
    realZero,        // the real number 0
    agentMultiName,  // the names of the groups above and the name a, formatted
    snmpMultiName,   // the name a, then the SNMP group's tag in brackets
};

struct Compute {
    Recipe recipe = Recipe::none;
    uint32_t a = 0;
    uint32_t b = 0;
    int64_t n = 0;
    const char* text = nullptr;
};

inline constexpr Compute None{};
inline constexpr Compute LabelParenName{Recipe::labelParenName, 2100, 51, 0, nullptr};
inline constexpr Compute OwnId{Recipe::ownId};
inline constexpr Compute HasInherits{Recipe::hasInherits, 59};
constexpr Compute SameAs(uint32_t p) { return {Recipe::sameAs, p, 0, 0, nullptr}; }
constexpr Compute NameParen(uint32_t b) { return {Recipe::nameParen, 51, b, 0, nullptr}; }
constexpr Compute Fixed(const char* text) { return {Recipe::fixed, 0, 0, 0, text}; }
constexpr Compute Joined(uint32_t a, const char* between, uint32_t b) {
    return {Recipe::joined, a, b, 0, between};
}
constexpr Compute Pair(uint32_t a, uint32_t b) { return {Recipe::pair, a, b, 0, nullptr}; }
constexpr Compute Equals(uint32_t p, int64_t n) { return {Recipe::equals, p, 0, n, nullptr}; }
constexpr Compute FixedFlag(bool v) { return {Recipe::fixedFlag, 0, 0, v ? 1 : 0, nullptr}; }
constexpr Compute GidText(uint32_t p) { return {Recipe::gidText, p, 0, 0, nullptr}; }
constexpr Compute LowWord(uint32_t p) { return {Recipe::lowWord, p, 0, 0, nullptr}; }
constexpr Compute LowWordOrNull(uint32_t p) { return {Recipe::lowWord, p, 0, 1, nullptr}; }
constexpr Compute LowWordOrEmpty(uint32_t p) { return {Recipe::lowWord, p, 0, 2, nullptr}; }
constexpr Compute SameOrEmpty(uint32_t p) { return {Recipe::sameOrEmpty, p, 0, 0, nullptr}; }
// The export's gid (3400) and label (2100).
inline constexpr Compute ExportLabel{Recipe::exportLabel, 3400, 2100, 0, nullptr};
// A station's name, "(<gid>)" without one; a link's, "(link to <gid>)" for
// an empty one.
inline constexpr Compute StationLabel{Recipe::nameOrGid, 51, 3400, 0, "("};
inline constexpr Compute LinkLabel{Recipe::nameOrGid, 51, 3400, 1, "(link to "};
constexpr Compute Decimal(uint32_t p) { return {Recipe::decimal, p, 0, 0, nullptr}; }
constexpr Compute DecimalOr(uint32_t p, const char* text) {
    return {Recipe::decimal, p, 0, 0, text};
}
inline constexpr Compute NullReference{Recipe::nullReference};
constexpr Compute ConstFlag(bool v) { return {Recipe::constFlag, 0, 0, v ? 1 : 0, nullptr}; }
constexpr Compute Always(const char* text) { return {Recipe::always, 0, 0, 0, text}; }
// Whether the object's own record holds a value of the property.
constexpr Compute HasValue(uint32_t p) { return {Recipe::hasInherits, p, 0, 0, nullptr}; }
constexpr Compute Prefixed(uint32_t p, const char* text) {
    return {Recipe::prefixed, p, 0, 0, text};
}
// The viewType of the object that entry (1100) names.
constexpr Compute ViewTypeOf(bool graphical) {
    return {Recipe::viewType, 1100, 0, graphical ? 1 : 0, nullptr};
}
constexpr Compute DecimalJoined(uint32_t a, const char* between, uint32_t b) {
    return {Recipe::decimalJoined, a, b, 0, between};
}
inline constexpr Compute NullText{Recipe::nullText};
constexpr Compute ConfigSiblingName(bool forAll, bool tagged) {
    return {Recipe::configSibling, 1600, forAll ? 3554u : 0u, tagged ? 1 : 0, nullptr};
}
inline constexpr Compute RealZero{Recipe::realZero};
inline constexpr Compute AgentMultiCheckLabel{Recipe::agentMultiName, 51};
inline constexpr Compute SnmpMultiCheckLabel{Recipe::snmpMultiName, 51};
// A scan's range, ipRangeBegin and ipRangeEnd.
inline constexpr Compute ScanLabel{Recipe::scanLabel, 3300, 3301, 0, nullptr};

// The named hook bodies (hooks_*.cpp); each belongs to one hook slot.
enum class Hook : uint8_t {
    none,
    OneEmptyTemplate,        // templatesOf: one template without presets
    IncidentBlock,           // beforeStore: the object owns a tsdbIncident series
    IncidentLogData,         // tsdbGetDataType: 4, an incident log
    DomainOrigin,            // tqlOrigin: the object itself, kind 0
    QuickLinkOrigin,         // tqlOrigin: the parent, kind 24 or 25
    UserOrigin,              // tqlOrigin: the parent and the object, kind 5
    DomainStatusChild,       // childrenHandlers: the domain's StatusInfo first
    ScoreInfoChild,          // childrenHandlers: the object's ScoreInfo first
    ExportSeries,            // beforeStore: the export owns its state and incident series
    ExportDataType,          // tsdbGetDataType: 3 the state series, 4 the incident log
    UsageOrigin,             // tqlOrigin: the parent's, its kind mapped
    AlertPathTemplates,      // templatesOf: one template per method
    AlertPathSubtype,        // subtype: the method's
    AlertPathNames,          // computed: the method, destination and label
    AlertPathTemplateNames,  // template computed: "Add <method> path"
    TestPathNotify,          // beforeStore: a pressed testPath notifies kelvun-alert
    AlertPathDestination,    // constraints: a destination that is not blank
    StationSubtype,          // subtype: 1 with a public signing key
    LinkSubtype,             // subtype: 1 when the link may initiate
    ReleaseKey,              // constraints: a pressed releaseKey forgets the keys
    ScanRules,               // constraints: a range or existing nodes
    ReportTemplates,         // templatesOf: one template per report type
    ReportTemplateNames,     // template computed: the type's name and title
    ReportSubtype,           // subtype: the report's type
    ReportPublicEdit,        // constraints: editable only when viewable
    ReportOrigin,            // tqlOrigin: the domain, the owner, kind 19 to 22
    InstanceOrigin,          // tqlOrigin: the report's, kind 21 when not public
    GraphDataType,           // tsdbGetDataType: the graph's, or its series'
    TagTemplates,            // templatesOf: below array groups and node-class group configs
    ReconfigureAgent,        // beforeStore: the node's agent fetches its configuration again
    LogDecisionSubtype,      // subtype: the rule's decision
    MibObjectNames,          // computed: the identifier as the sibling name
    ForgetOwnMibEntry,       // cache: a write or delete drops the object's MIB entry
    ForgetParentMibEntry,    // cache: a write or delete drops the parent's MIB entry
    ForecastModelSubtype,    // subtype: 1 for any model but 0
    AgentGroupNames,         // computed: agentId, name and the path of group names
    AgentGroupTemplates,     // childrenHandlers: the proc and /forward ready-made checks
    ViewPublicEdit,          // constraints: a view is editable only when viewable
    GraphicalPublicEdit,     // constraints: the same for a graphical view
    ViewOrigin,              // tqlOrigin: the domain, the owner, kind 9 to 12
    GraphicalOrigin,         // tqlOrigin: the same for a graphical view, kind 13 to 16
    ViewEntrySubtype,        // subtype: 1 for an entry that shows a check or accumulation
    NotificationJobSubtype,  // subtype: by the job type
    AutoPromoteNeedsParent,  // constraints: an auto-promoting node class has a parent
    ConfigThresholds,        // constraints: percent twins not both set, absolute ones in order

    // Check accumulations.
    AccumulationValues,             // computed: labels, unit, fixed scores and flags
    AccumulationTemplateNames,      // template computed: "Add accumulation ..."
    AccumulationTemplates,          // templatesOf: one below a check that measures a rate
    AccumulationRules,              // constraints: no one-shot alerts when rolling
    AccumulationSeries,             // beforeStore: the series of sums
    AccumulationDataType,           // tsdbGetDataType: 5 rolling, 6 fixed periods
    AccumulationChildren,           // childrenHandlers: the summary of the last sum, the score
    ForgetCheckResults,             // cache: a delete drops the object's latest results
    NodeGroups,                     // group: the names of a node's three check groups
    NodeChildren,                   // childrenHandlers: summary, score and status info
    NodeReleaseKey,                 // constraints: a name; a pressed releaseKey empties keySecret
    NodeBeforeStore,                // beforeStore: clearUpgrade, then the incident series
    NodeSubtype,                    // subtype: 1 with a keySecret other than 0
    AgentReconfig,                  // afterStore: the node's agent fetches its configuration
    NetCheckNames,                  // computed: "host [TYPE/port]", "TYPE.host.port", unit
    NetCheckTemplateNames,          // template computed: patterns and "Add ... Check"
    NetCheckChildren,               // childrenHandlers: the check's summary and score
    NetCheckTemplates,              // templatesOf: per service type and custom check type
    NetCheckRules,                  // constraints: a named service type, always active
    NetCheckSeries,                 // beforeStore: measurement and forecast series
    NetCheckData,                   // tsdbGetDataType: 5, network check measurements
    NetCheckSubtype,                // subtype: the service type
    OneEmptyTemplateBelowTemplate,  // templatesOfTemplate: one template without presets

    // SNMP check groups.
    SnmpGroupSubtype,  // subtype: by the MIB object's type and the instance
    SnmpGroupNames,    // computed: names and identifier from the MIB object
};

// When an action is offered.
enum class Offer : uint8_t {
    always,
    failedUpgrade,  // the node's agent status holds a failedBuildno
};

// Which objects a mark index takes in.
enum class Mark : uint8_t { none, inheritsPresent, always, activeTrue };

inline constexpr int64_t kNoBound = std::numeric_limits<int64_t>::min();

struct Row {
    RowType type = RowType::end;
    // Property id (prop, computed), class id (class, child, sibling).
    uint32_t id = 0;
    Kind kind = Kind::String;
    uint32_t flags = 0;
    Value def{};
    // --- property modifiers, in the order a row may give them ---
    Value initial{};  // none: the default
    int32_t subtype = -1;
    uint8_t marker = 0;
    int64_t lo = kNoBound;  // bounds; lengths for a rich text
    int64_t hi = kNoBound;
    ClassList classes{};
    bool sameDomain = false;
    uint32_t from = 0;  // the older property a converting kind reads
    bool unique = false;
    bool secret = false;
    Mark mark = Mark::none;
    // A create may leave the non-null property out: nothing is stored, and
    // reading gives the zero value with the missing-value warning.
    bool storeNothing = false;
    // Object ids a reference may hold without pointing at an object, each
    // written with its second number in the upper 32 bits and its first in
    // the lower: 0x200000000 is 0.2.
    uint64_t exempt[2] = {};
    // A stored value that reads as null.
    Value nullValue{};
    Offer offer = Offer::always;
    // --- computed rows ---
    Compute compute{};
    // --- hook rows ---
    Hook hook = Hook::none;
    // --- class and child rows ---
    int32_t nodeType = 0;
    int32_t origin = 37;
    Base base = Base::Plain;
    const char* name = nullptr;
};

}  // namespace schemas
