// The computed summaries of checks and the score information of objects:
// the state a result gives, the result and explanation texts, the dates,
// the computed children a check lists, and the node summary's helpers,
// over stored objects of small fixture check classes.
#include "server/database/dbcache/check_summaries.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/units.h"
#include "server/database/dbcache/check_explanations.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/reference_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/string_kinds.h"
#include "server/database/mdb/errors.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

using dbtest::kName;
using mdb::NodeId;

constexpr uint32_t kParentId = 2;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kPort = 508;
constexpr uint32_t kGood = 521;
constexpr uint32_t kWarn = 522;
constexpr uint32_t kAlert = 523;
constexpr uint32_t kAlertBitmap = 526;
constexpr uint32_t kWarnBitmap = 527;
constexpr uint32_t kMibObject = 530;
// Both the MIB object and the check classes carry this property. The SNMP cases put their unit on
// the MIB object, through mibUnit, while the agent cases put it on the check itself, so the same
// number is read from two different objects.
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kTsdbIndex = 2600;
// First of a run of 32 ids, 2700 to 2731, one for each bit of an SNMP enumeration mask. The
// property for value n is kStateAction + n, so no other property of a check class may be given a
// number in that range.
constexpr uint32_t kStateAction = 2700;
constexpr uint32_t kEnumValue = 2000;
constexpr uint32_t kEnumText = 1700;
constexpr uint32_t kPreferredUnit = 3010;
constexpr uint32_t kPreferredBinary = 3011;

constexpr dbcache::node_type_t kNodeType = 7;
// The agent, network and SNMP types are separate nodetypes that share classid::Check as their
// class. A test therefore has to pass the matching SummaryKind along with the type, as the class
// number alone does not tell them apart.
constexpr dbcache::node_type_t kAgentType = 11;
constexpr dbcache::node_type_t kNetType = 13;
constexpr dbcache::node_type_t kSnmpType14 = 14;
constexpr dbcache::node_type_t kMibType = 16;
constexpr dbcache::node_type_t kMibEnumType = 20;
constexpr dbcache::node_type_t kExportType = 65;

// Nullable lets a test leave a property out of the stored record, which is how an unset Config
// field becomes a null. With noInherit beside it, the check's own record decides, whatever its
// node holds.
constexpr uint32_t kOwn = dbcache::pflag::nullable | dbcache::pflag::noInherit;

// A class of the nodetype with a parent and a name, and for the check
// classes what their summaries read: frequency, type, series, units,
// descriptions, the MIB object and the enumeration judgements.
class FixtureClass : public dbcache::NodetypeSchema {
  public:
    // Builds one schema for whichever nodetype is asked for. Each type gets the parent and the
    // name, the two MIB types add their own few properties, and only a type made with check set
    // goes on to the long list that the summaries read.
    FixtureClass(dbcache::node_type_t type, uint32_t tqlClass, bool check)
        : NodetypeSchema(type, tqlClass) {
        using namespace dbcache;
        addProperty(std::make_unique<PropertyNodeIdSchema>(kParentId, kOwn));
        addProperty(std::make_unique<StringKind>(kName, pflag::primaryKey | pflag::noInherit));
        if (type == kMibType) {
            addProperty(std::make_unique<PropertyEnumSchema<snmp::Type::type_t>>(kSnmpType, kOwn));
            addProperty(std::make_unique<PropertyUnitSchema>(kUnit, kOwn));
            // Enumeration values are stored as child objects of the MIB object, so the parent
            // class has to name the child class and its nodetype. mibObject() relies on this when
            // it stores its kMibEnumType records below the new object.
            addChildClass(classid::MibTypeEnum, kMibEnumType);
        }
        if (type == kMibEnumType) {
            addProperty(std::make_unique<SignedKind>(kEnumValue, kOwn));
            addProperty(std::make_unique<StringKind>(kEnumText, kOwn));
        }
        // Domain, node, export and the MIB types are complete here. What follows is for check
        // classes, and a property that a check fixture needs has to be added after this line.
        if (!check) return;
        addProperty(std::make_unique<UnsignedKind>(kFrequency, kOwn));
        addProperty(std::make_unique<UnsignedKind>(kPort, kOwn));
        addProperty(std::make_unique<PropertyEnumSchema<dbms::agent_type_t>>(kCheckType, kOwn));
        addProperty(std::make_unique<PropertyTSDBBlockSchema>(kTsdbIndex, kOwn));
        addProperty(std::make_unique<PropertyUnitSchema>(kUnit, kOwn));
        addProperty(std::make_unique<BlobKind>(kPreferredUnit, kOwn));
        addProperty(std::make_unique<BoolKind>(kPreferredBinary, kOwn));
        for (uint32_t id : {kGood, kWarn, kAlert})
            addProperty(std::make_unique<StringKind>(id, kOwn));
        addProperty(std::make_unique<PropertyNodeIdSchema>(kMibObject, kOwn));
        // One action property per bit of a 32-bit mask. For value 2 the id is 2700 + 2 = 2702, the
        // same sum that check() forms when it stores an entry of stateActions, so the two places
        // have to change together.
        for (uint32_t n = 0; n < 32; ++n)
            addProperty(
                std::make_unique<PropertyEnumSchema<state_action_t>>(kStateAction + n, kOwn));
        addProperty(std::make_unique<UnsignedKind>(kAlertBitmap, kOwn));
        addProperty(std::make_unique<UnsignedKind>(kWarnBitmap, kOwn));
    }

    // A domain is its own origin; the rest carry their parent's.
    tql::origin_t tqlOrigin(tql::origin_t origin, dbcache::ObjectHandler& handler) override {
        // Types other than the domain fall back to the base class. A domain puts its own id into
        // the origin and leaves the other fields as they were passed in.
        if (nodeType() != dbtest::kDomainType) return NodetypeSchema::tqlOrigin(origin, handler);
        origin.domain_id = handler.id();
        return origin;
    }
};

// Turns the constructor's three arguments into template arguments, so that each combination is a
// function of its own without parameters. That is what lets the table below hold plain function
// addresses.
template <dbcache::node_type_t Type, uint32_t Class, bool Check = false>
std::unique_ptr<dbcache::NodetypeSchema> make() {
    return std::make_unique<FixtureClass>(Type, Class, Check);
}

// The table is built on the first call and kept for the rest of the run, so each test's SetUp
// opens its world with the same classes. A nodetype used by object(), check() or mibObject() needs
// an entry here.
const std::vector<dbcache::ClassFactory>& factories() {
    static const std::vector<dbcache::ClassFactory> table = {
        &make<dbtest::kDomainType, classid::Domain>, &make<kNodeType, classid::Node>,
        &make<kAgentType, classid::Check, true>,     &make<kNetType, classid::Check, true>,
        &make<kSnmpType14, classid::Check, true>,    &make<kMibType, classid::MibObject>,
        &make<kMibEnumType, classid::MibTypeEnum>,   &make<kExportType, classid::DomainExport>};
    return table;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A unit blob from a unit text; "!" gives a blob that does not parse.
std::vector<uint8_t> unitBlob(const char* text) {
    if (std::string(text) == "!") return {0x51, 0x01, 0x1f};
    return bytes(units::Unit(std::string(text)).toBlob());
}

// What a check is configured with; unset fields are not stored.
struct Config {
    // With a result at time 1000 this default gives the next date 1000 + 300 = 1300, which the
    // date tests expect. Changing it means changing those numbers too.
    std::optional<uint32_t> frequency = 300;
    std::optional<uint32_t> checkType;
    std::optional<uint32_t> port;
    // Stored by default so that a check with a value has its series index.
    // StoredConfigurationFaultsFailTheRequest turns it off to get the error about the missing
    // tsdbIndex.
    bool series = true;
    const char* unit = nullptr;
    const char* preferredUnit = nullptr;
    std::optional<bool> preferredBinary;
    // The three descriptions belong to agent statuses 0, 1 and 2 in that order: status 1 is
    // explained with "Disk filling". A null pointer leaves the property out, and the summary then
    // says "Unknown".
    const char* good = "Disk fine";
    const char* warn = "Disk filling";
    const char* alert = "Disk full";
    // The MIB object: none without a kind.
    std::optional<uint32_t> mibKind;
    const char* mibUnit = nullptr;
    // Pairs of a number and its text, each stored as one child of the MIB object in the order
    // given. The order matters when a number is listed twice: for {1, "up"}, {1, "running"} the
    // summary shows "up".
    std::vector<std::pair<int32_t, const char*>> mibValues;
    // The key is the enumeration value and is added to kStateAction to get the property id, so it
    // has to stay within 0 to 31. The mapped number is cast to state_action_t.
    std::map<uint32_t, uint32_t> stateActions;
    std::optional<uint32_t> alertBitmap;
    std::optional<uint32_t> warnBitmap;
};

// Shared base of the tests here. It opens a store with one node, builds checks and MIB objects
// below it from a Config, and encodes a check's computed child into a property map whose values
// the small static readers pick out.
class Summaries : public ::testing::Test {
  protected:
    // The world has to be open before object() stores the node. Check states and the passive
    // setting are reached through free functions and outlive the fixture object, so they are reset
    // here rather than trusted to be fresh.
    void SetUp() override {
        dbtest::openHandlerWorld(factories());
        dbcache::clearCheckStates();
        dbcache::setPassive(false);
        node = object(dbcache::kRootId, kNodeType);
    }
    void TearDown() override {
        // The states and the alarm notices are kept outside the fixture, so what this test's
        // results left behind is dropped before another test starts.
        dbcache::clearCheckStates();
        dbtest::serverPort().alarmNotices.clear();
    }

    // A stored object of the nodetype below parent.
    tql::id_t object(NodeId parent, dbcache::node_type_t type) {
        // The name takes its number from names_, which the object, check and MIB builders share,
        // so two objects made in one test do not get the same name even below the same parent.
        const NodeId id = dbtest::freshId();
        dbtest::Record(id, parent, type).text(kName, "o" + std::to_string(++names_)).store();
        return mdb::toId(id);
    }

    // A check of the nodetype below the node, configured.
    tql::id_t check(dbcache::node_type_t type, const Config& c) {
        // Writes only the fields that the Config sets, so absence in the store stands for null.
        // The id is taken first, the properties are collected in the record, and nothing of the
        // check is stored until the last step.
        const NodeId id = dbtest::freshId();
        dbtest::Record r(id, NodeId{node[0], node[1]}, type);
        r.text(kName, "c" + std::to_string(++names_));
        if (c.frequency) r.unsignedValue(kFrequency, *c.frequency);
        if (c.port) r.unsignedValue(kPort, *c.port);
        if (c.checkType)
            r.value(std::make_unique<mdb::PropertyEnum<dbms::agent_type_t>>(
                kCheckType, dbms::agent_type_t(*c.checkType)));
        if (c.series) r.series(kTsdbIndex, 77);
        if (c.unit) r.value(std::make_unique<mdb::PropertyBlob>(kUnit, unitBlob(c.unit)));
        if (c.preferredUnit)
            r.value(std::make_unique<mdb::PropertyBlob>(kPreferredUnit, unitBlob(c.preferredUnit)));
        if (c.preferredBinary) r.flag(kPreferredBinary, *c.preferredBinary);
        if (c.good) r.text(kGood, c.good);
        if (c.warn) r.text(kWarn, c.warn);
        if (c.alert) r.text(kAlert, c.alert);
        for (const auto& [n, action] : c.stateActions)
            r.value(std::make_unique<mdb::PropertyEnum<dbcache::state_action_t>>(
                kStateAction + n, dbcache::state_action_t(action)));
        if (c.alertBitmap) r.unsignedValue(kAlertBitmap, *c.alertBitmap);
        if (c.warnBitmap) r.unsignedValue(kWarnBitmap, *c.warnBitmap);
        // mibObject() stores the MIB object and its enumeration values before it returns the id,
        // so by the time the check itself is stored its reference names an object that exists.
        if (c.mibKind) r.reference(kMibObject, mibObject(c));
        r.store();
        return mdb::toId(id);
    }

    // Stores the MIB object first and its enumeration values afterwards, because each value is a
    // child record that names the new object as its parent. The kind has to be set in the Config,
    // as it is read without a check.
    NodeId mibObject(const Config& c) {
        const NodeId id = dbtest::freshId();
        dbtest::Record r(id, NodeId{0, 1}, kMibType);
        r.text(kName, "m" + std::to_string(++names_));
        r.value(std::make_unique<mdb::PropertyEnum<snmp::Type::type_t>>(
            kSnmpType, snmp::Type::type_t(*c.mibKind)));
        if (c.mibUnit) r.value(std::make_unique<mdb::PropertyBlob>(kUnit, unitBlob(c.mibUnit)));
        r.store();
        for (const auto& [value, text] : c.mibValues)
            dbtest::Record(dbtest::freshId(), id, kMibEnumType)
                .text(kName, "e" + std::to_string(++names_))
                .value(std::make_unique<mdb::PropertySomething32<int, 2>>(kEnumValue, value))
                .text(kEnumText, text)
                .store();
        return id;
    }

    // Each call asks the resolver again. The returned reference holds the handler, so a caller
    // that works with computed children keeps it in a variable for as long as they are in use.
    tqlengine::TqlObjectHandlerRef handler(const tql::id_t& id) {
        return tqlengine::TqlObjectHandlerRef(dbtest::resolver().getHandler(NodeId{id[0], id[1]}));
    }

    // The check's computed child of the class, encoded with the wanted
    // properties (all when none are named).
    tql::property_map encodeChild(const tql::id_t& id, dbcache::SummaryKind kind, uint32_t tqlClass,
                                  std::set<uint32_t> wanted = {}) {
        // Held in a local for the whole call because the computed child answers with this handler
        // as its parent. A temporary could be released before the child is encoded.
        tqlengine::TqlObjectHandlerRef check = handler(id);
        tqlengine::TqlObjectHandlerList children;
        tql::select_node_t step;
        step.class_ = tqlClass;
        // Naming one computed class exactly has to give a complete answer, which is the true
        // result, and a single child. A step for any class would return false instead.
        EXPECT_TRUE(dbcache::checkSummaryChildren(kind, *check, children, step));
        EXPECT_EQ(children.size(), 1u);
        step.wanted_properties = wanted;
        // With an empty wanted set this flag asks for all properties: eight for a check summary
        // and four for the score information. Without it an empty set would name nothing to
        // encode.
        if (wanted.empty()) step.flags = 2;
        tql::property_map map;
        // Using at() makes an empty list throw instead of being read out of bounds. Errors raised
        // while encoding pass through to the caller, which the fault tests and the null frequency
        // test depend on.
        children.at(0)->tqlEncode(step, map);
        return map;
    }

    // A property that is absent from the map makes at() throw, and one of another type makes the
    // cast throw, so either ends the test. A null only records a failure, and the stored value is
    // still returned.
    static std::string textOf(const tql::property_map& map, uint32_t id) {
        const auto& v = map.at(id);
        EXPECT_FALSE(v->is_null) << id;
        return dynamic_cast<const tql::property_string_t&>(*v).value;
    }
    // Tells null from absent: a property that was not encoded throws here and does not count as
    // null.
    static bool isNull(const tql::property_map& map, uint32_t id) { return map.at(id)->is_null; }
    static int64_t dateOf(const tql::property_map& map, uint32_t id) {
        const auto& v = dynamic_cast<const tql::property_date_t&>(*map.at(id));
        EXPECT_FALSE(v.is_null) << id;
        return v.value;
    }
    // Looks for the text anywhere in a captured line, so a caller can give the fixed part of a
    // message and leave out the object named after it.
    bool logged(const std::string& text) const {
        for (const auto& [line, category] : logs.lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    tql::id_t node;
    // As a member it exists before SetUp runs, so lines logged while the world is opened are also
    // in reach of logged().
    dbtest::LogCapture logs;

  private:
    int names_ = 0;
};

// --- result, state and texts, one table -------------------------------------

struct TextCase {
    // Also becomes the test's name through the function at the end of the table, so it has to be
    // unique and made of letters, digits and underscores only.
    const char* label;
    char kind;  // 'N' network, 'S' SNMP, 'A' agent
    // A row fills the one result that its kind names and leaves the other two empty. Here the
    // order is time, response time, code: {1000, 900, 1} is a reply after 900 ms with code 1.
    dbcache::NetCheckResult net{};
    dbcache::SnmpCheckResult snmp{};
    dbcache::AgentCheckResult agent{};
    Config config{};
    // The state that the result leaves in the state record, which is not the result's own status.
    // Agent status 1 gives state 2, status 2 gives state 3, and status 3, no data, gives state 1.
    int32_t state;
    std::string result;
    std::string explanation;
    // Left null where no log line is expected to matter; the log is then not looked at.
    const char* logged = nullptr;
};

// Googletest finds this by argument type and prints the label for a failing row instead of the raw
// bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.label; }

class SummaryTexts : public Summaries, public ::testing::WithParamInterface<TextCase> {};

// Stores a check, feeds it the row's result through the setter of its kind, and then compares
// three things: the state the setter recorded, the result text (702) and the explanation (703).
TEST_P(SummaryTexts, FollowTheResult) {
    const TextCase& c = GetParam();
    dbcache::SummaryKind kind = dbcache::SummaryKind::agent;
    tql::id_t id;
    switch (c.kind) {
        case 'N':
            kind = dbcache::SummaryKind::net;
            id = check(kNetType, c.config);
            // The setter takes the code before the response time, the reverse of the struct's
            // order. Both are plain numbers, so swapping them may well compile and would show up
            // only as wrong texts.
            dbcache::set_net_result(id, c.net.ctime, c.net.result, c.net.replytime);
            break;
        case 'S':
            kind = dbcache::SummaryKind::snmp;
            id = check(kSnmpType14, c.config);
            dbcache::set_snmp_result(id, c.snmp);
            break;
        default:
            id = check(kAgentType, c.config);
            dbcache::set_agent_result(id, c.agent.ctime, c.agent.status, c.agent.comment,
                                      c.agent.has_valid_value, c.agent.value);
    }
    // Read before the summary is encoded, so this is the state that the setter itself recorded and
    // not something that encoding worked out.
    EXPECT_EQ(dbcache::state_index().at(id)->second.state, c.state);
    // Asking for just the two texts keeps the dates and the tag out of the map, which is why its
    // size is exactly 2.
    const tql::property_map map = encodeChild(id, kind, classid::CheckSummary, {702, 703});
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(textOf(map, 702), c.result);
    EXPECT_EQ(textOf(map, 703), c.explanation);
    if (c.logged != nullptr) {
        EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
}

// Fields are mask, value, status and time. In the table the status picks the verdict: 1 too low, 2
// too high, 3 and 4 way too low and way too high, 5 no data. A reading loses its fraction when
// shown: 2.9 V appears as "2.00 V", and 100.5 C, which is 212.9 F, as "212 F".
dbcache::SnmpCheckResult snmpValue(double value, int32_t status) {
    return {0, value, status, 1000};
}
// For an enumeration the result is a set of bits and the lowest one counts. 0x0A has bits 1 and 3,
// so value 1 is looked up; 0x10 has only bit 4, giving "Unrecognised value: 4" when 4 is not
// listed. The status is 0, so the recorded state is 0 even where the text says "Alert".
dbcache::SnmpCheckResult snmpMask(uint32_t mask) { return {mask, 0, 0, 1000}; }
Config storedPort(uint32_t port) {
    Config c;
    c.port = port;
    return c;
}
// The comment "c" is there to be ignored: with a valid value the summary shows the number and its
// unit. Unlike an SNMP reading the fraction is kept, so 0.005 s with a preference for ms gives
// "5.00 ms".
dbcache::AgentCheckResult agentValue(int32_t status, float value, bool valid = true) {
    return {1000, status, "c", valid, value};
}
// No valid value, so the summary has only the comment to show. The agent type in the Config still
// decides whether it is used: type 7 expects a value and gives an empty result text without one.
dbcache::AgentCheckResult agentComment(int32_t status, std::string comment) {
    return {1000, status, std::move(comment), false, 0};
}

// Kind 12 is the one whose summary reads the mask and the listed values; the kinds passed to
// valueMib() read the number instead.
Config enumMib(std::vector<std::pair<int32_t, const char*>> values) {
    Config c;
    c.mibKind = 12;
    c.mibValues = std::move(values);
    return c;
}
// The kind picks the word in the explanation. In the table 0 and 11 give a rate, with "/s" after
// the unit, 1 to 3 a reading and 14 an uptime. Kind 13 leaves both texts empty.
Config valueMib(uint32_t kind, const char* unit) {
    Config c;
    c.mibKind = kind;
    c.mibUnit = unit;
    return c;
}
// Takes the Config by value, so the change touches a copy and a table row can alter one or two
// fields inside a single expression.
template <class Change>
Config with(Config c, Change change) {
    change(c);
    return c;
}
// The type decides what the result text is made from. In the table types 1 and 3 show the comment,
// 0 and 7 the value with its unit, and 4 a duration: 1500 seconds are 25 minutes, shown as "25m
// 0s".
Config agentOf(uint32_t type, const char* unit = nullptr) {
    Config c;
    c.checkType = type;
    c.unit = unit;
    return c;
}

// Rows are read by position: label, kind, the three results, the configuration, then the expected
// state, result text and explanation. An empty pair of braces keeps the place of a part that the
// row does not use, so none may be dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, SummaryTexts,
    ::testing::Values(
        // Network checks: the response time and the result code's text.
        TextCase{
            "net_fine", 'N', {1000, 40, 0}, {}, {}, {}, 0, "Response in 40 ms", "Checked out fine"},
        TextCase{
            "net_late", 'N', {1000, 900, 1}, {}, {}, {}, 2, "Response in 900 ms", "Late answer"},
        TextCase{"net_bad_reply",
                 'N',
                 {1000, 40, 6},
                 {},
                 {},
                 {},
                 3,
                 "Response in 40 ms",
                 "Returned bad reply"},
        TextCase{"net_no_connection",
                 'N',
                 {1000, 40, 3},
                 {},
                 {},
                 {},
                 3,
                 "No response.",
                 "No connection"},
        // Not probed for a port stored past 16 bits: the text names it.
        TextCase{"net_not_a_port",
                 'N',
                 {1000, -1, 10},
                 {},
                 {},
                 storedPort(89626),
                 3,
                 "No response.",
                 "Port 89626 is not a port (1 to 65535)"},
        TextCase{"net_unknown_code",
                 'N',
                 {1000, 40, 12},
                 {},
                 {},
                 {},
                 3,
                 "No response.",
                 "Undefined state in explanation"},
        // SNMP enumerations: the lowest set bit, its text and judgement.
        TextCase{"snmp_enum_lowest_bit",
                 'S',
                 {},
                 snmpMask(0x0A),
                 {},
                 enumMib({{3, "down"}, {1, "up"}}),
                 0,
                 "up",
                 "State is fine"},
        TextCase{"snmp_enum_no_bit",
                 'S',
                 {},
                 snmpMask(0),
                 {},
                 enumMib({{0, "up"}}),
                 0,
                 "No data present",
                 "No data present"},
        TextCase{"snmp_enum_unlisted",
                 'S',
                 {},
                 snmpMask(0x10),
                 {},
                 enumMib({{1, "up"}}),
                 0,
                 "Unrecognised value: 4",
                 "Value out of bounds"},
        TextCase{"snmp_enum_first_of_a_value",
                 'S',
                 {},
                 snmpMask(0x02),
                 {},
                 enumMib({{1, "up"}, {1, "running"}}),
                 0,
                 "up",
                 "State is fine"},
        TextCase{"snmp_enum_action",
                 'S',
                 {},
                 snmpMask(0x04),
                 {},
                 with(enumMib({{2, "degraded"}}),
                      [](Config& c) {
                          // The action stored for value 2 goes before the bitmaps. Mask 0x04 is
                          // bit 2, and the alert bitmap 4 covers that bit as well, yet the
                          // expected text is "Warning"; the bitmap alone would give "Alert".
                          c.stateActions = {{2, 1}};
                          c.alertBitmap = 4;
                      }),
                 0,
                 "degraded",
                 "Warning"},
        TextCase{"snmp_enum_masks_alert",
                 'S',
                 {},
                 snmpMask(0x04),
                 {},
                 with(enumMib({{2, "failed"}}),
                      [](Config& c) {
                          // Both bitmaps hold bit 2, as 4 is 1 << 2, and no action is stored. The
                          // alert bitmap wins over the warning one.
                          c.alertBitmap = 4;
                          c.warnBitmap = 4;
                      }),
                 0,
                 "failed",
                 "Alert"},
        TextCase{"snmp_enum_masks_warn",
                 'S',
                 {},
                 snmpMask(0x04),
                 {},
                 with(enumMib({{2, "degraded"}}),
                      [](Config& c) {
                          // The alert bitmap 1 covers only value 0, so value 2 is not an alert and
                          // the warning bitmap, with bit 2 set, decides.
                          c.alertBitmap = 1;
                          c.warnBitmap = 4;
                      }),
                 0,
                 "degraded",
                 "Warning"},
        // SNMP values: the kind's word, the status's verdict.
        TextCase{"snmp_rate",
                 'S',
                 {},
                 snmpValue(2500, 2),
                 {},
                 valueMib(0, "V"),
                 2,
                 "2.50 kV/s",
                 "The rate is too high"},
        TextCase{"snmp_counter_rate",
                 'S',
                 {},
                 snmpValue(50, 1),
                 {},
                 valueMib(11, "W"),
                 2,
                 "50.0 W/s",
                 "The rate is too low"},
        TextCase{"snmp_reading_cut",
                 'S',
                 {},
                 snmpValue(2.9, 0),
                 {},
                 valueMib(1, "V"),
                 0,
                 "2.00 V",
                 "The reading is fine"},
        TextCase{"snmp_reading_preferred",
                 'S',
                 {},
                 snmpValue(100.5, 3),
                 {},
                 with(valueMib(2, "C"), [](Config& c) { c.preferredUnit = "F"; }),
                 3,
                 "212 F",
                 "The reading is way too low"},
        TextCase{"snmp_reading_bad_preference",
                 'S',
                 {},
                 snmpValue(2500, 0),
                 {},
                 with(valueMib(3, "V"), [](Config& c) { c.preferredUnit = "!"; }),
                 0,
                 "2.50 kV",
                 "The reading is fine",
                 "Error parsing unit from database object "},
        TextCase{"snmp_uptime",
                 'S',
                 {},
                 snmpValue(90061.7, 4),
                 {},
                 valueMib(14, "s"),
                 3,
                 "1 days, 1h 1m",
                 "The uptime is way too high"},
        TextCase{"snmp_no_data",
                 'S',
                 {},
                 snmpValue(1, 5),
                 {},
                 valueMib(1, "V"),
                 1,
                 "No data present",
                 "No data present"},
        TextCase{"snmp_other_kind", 'S', {}, snmpValue(1, 0), {}, valueMib(13, "V"), 0, "", ""},
        TextCase{"snmp_no_mib_object", 'S', {}, snmpValue(1, 0), {}, {}, 0, "", ""},
        // Agent checks: the comment or the value, the check's descriptions.
        TextCase{"agent_no_data",
                 'A',
                 {},
                 {},
                 agentComment(3, "Agent gone"),
                 agentOf(0),
                 1,
                 "Agent gone",
                 "No data present"},
        TextCase{"agent_boolean",
                 'A',
                 {},
                 {},
                 agentComment(0, "Present"),
                 agentOf(3),
                 0,
                 "Present",
                 "Disk fine"},
        TextCase{"agent_value",
                 'A',
                 {},
                 {},
                 agentValue(1, 2500),
                 agentOf(0, "V"),
                 2,
                 "2.50 kV",
                 "Disk filling"},
        TextCase{"agent_uptime",
                 'A',
                 {},
                 {},
                 agentValue(2, 1500),
                 agentOf(4, "s"),
                 3,
                 "25m 0s",
                 "Disk full"},
        TextCase{"agent_value_without_unit",
                 'A',
                 {},
                 {},
                 agentValue(0, 42),
                 agentOf(7),
                 0,
                 "42.0 ",
                 "Disk fine"},
        TextCase{"agent_value_preferred",
                 'A',
                 {},
                 {},
                 agentValue(0, 0.005f),
                 with(agentOf(7, "s"), [](Config& c) { c.preferredUnit = "ms"; }),
                 0,
                 "5.00 ms",
                 "Disk fine"},
        TextCase{"agent_value_not_valid",
                 'A',
                 {},
                 {},
                 agentValue(0, 7, false),
                 agentOf(7),
                 0,
                 "",
                 "No status known yet"},
        TextCase{"agent_null_description",
                 'A',
                 {},
                 {},
                 agentComment(1, "Slow"),
                 with(agentOf(1), [](Config& c) { c.warn = nullptr; }),
                 2,
                 "Slow",
                 "Unknown"},
        TextCase{
            "agent_unknown_status", 'A', {}, {}, agentComment(7, "Odd"), agentOf(3), 1, "Odd", ""},
        TextCase{"agent_without_type",
                 'A',
                 {},
                 {},
                 agentComment(0, "Fine"),
                 {},
                 0,
                 "Fine",
                 "Disk fine",
                 "with unknown type"}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.label); });

// --- the summaries' other properties ----------------------------------------

struct KindCase {
    const char* label;
    // The type and the kind have to agree. The type decides which class the check is stored as,
    // and the kind decides which setter giveResult() calls and which kind of summary is asked for.
    dbcache::node_type_t type;
    dbcache::SummaryKind kind;
};

class SummaryDates : public Summaries, public ::testing::WithParamInterface<KindCase> {
  protected:
    // Gives the check a result at time 1000 and answers its encoded form.
    std::string giveResult(const tql::id_t& id) {
        // Besides storing the result this gives the text expected in property 1600, so the numbers
        // in each call and in the string below it have to be changed together.
        switch (GetParam().kind) {
            case dbcache::SummaryKind::net:
                dbcache::set_net_result(id, 1000, 0, 40);
                // The tag lists time, response time and code, while the setter takes the code
                // first: 0 and 40 in the call become "40:0" here.
                return "N:1000:40:0";
            case dbcache::SummaryKind::snmp:
                dbcache::set_snmp_result(id, snmpValue(1.5, 0));
                // Mask, value with six decimals, status and time. The time comes last in this
                // form, whereas the network and agent forms start with it.
                return "S:0:1.500000:0:1000";
            default:
                dbcache::set_agent_result(id, 1000, 1, "Slow", false, 0);
                // Time, status and comment. The missing value leaves no trace in the tag.
                return "A:1000:1:Slow";
        }
    }
};

TEST_P(SummaryDates, WithoutResultAllIsNull) {
    const tql::id_t id = check(GetParam().type, Config{});
    const tql::property_map map = encodeChild(id, GetParam().kind, classid::CheckSummary);
    // Five dates, two texts and the tag. Null properties are still present in the map, so a reader
    // has to look at is_null and not at whether the property is there.
    EXPECT_EQ(map.size(), 8u);
    for (uint32_t date : {700, 701, 704, 705, 706}) {
        EXPECT_TRUE(isNull(map, date)) << date;
        EXPECT_EQ(map.at(date)->modifiers, 0x40000) << date;
    }
    // Unlike the dates and the tag, the two texts are not null without a result; they say so in
    // words.
    EXPECT_EQ(textOf(map, 702), "No data present");
    EXPECT_EQ(textOf(map, 703), "No data present");
    EXPECT_TRUE(isNull(map, 1600));
}

TEST_P(SummaryDates, TheResultGivesTheDatesAndTheTag) {
    const tql::id_t id = check(GetParam().type, Config{});
    const std::string tag = giveResult(id);
    const tql::property_map map = encodeChild(id, GetParam().kind, classid::CheckSummary);
    EXPECT_EQ(dateOf(map, 700), 1000);
    // The result's time plus the check's frequency: 1000 + 300.
    EXPECT_EQ(dateOf(map, 701), 1300);
    // These three stay null even after a result has arrived; of the five dates only 700 and 701
    // are filled from it.
    for (uint32_t date : {704, 705, 706}) EXPECT_TRUE(isNull(map, date)) << date;
    EXPECT_EQ(textOf(map, 1600), tag);
    EXPECT_EQ(map.at(1600)->modifiers, 0x40000);
    // Only what the step names.
    const tql::property_map one = encodeChild(id, GetParam().kind, classid::CheckSummary, {701});
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(dateOf(one, 701), 1300);
}

// A check without a frequency has no next date to compute. The agent summary answers null, while
// the network and SNMP summaries raise an error, and the test holds on to that difference.
TEST_P(SummaryDates, ANullFrequency) {
    Config c;
    c.frequency.reset();
    const tql::id_t id = check(GetParam().type, c);
    // Without a result the frequency is not needed.
    EXPECT_TRUE(isNull(encodeChild(id, GetParam().kind, classid::CheckSummary, {701}), 701));
    // The result has to come after the first encoding, since it is what makes the frequency needed
    // at all.
    giveResult(id);
    if (GetParam().kind == dbcache::SummaryKind::agent) {
        const tql::property_map map = encodeChild(id, GetParam().kind, classid::CheckSummary);
        EXPECT_TRUE(isNull(map, 701));
        EXPECT_EQ(dateOf(map, 700), 1000);
    } else {
        // The error is tied to property 701. The line below asks the same check for 700 alone and
        // gets its date, so one missing setting does not spoil the other properties.
        EXPECT_THROW(encodeChild(id, GetParam().kind, classid::CheckSummary, {701}),
                     mdb::error_nullprop);
        EXPECT_EQ(dateOf(encodeChild(id, GetParam().kind, classid::CheckSummary, {700}), 700),
                  1000);
    }
}

// The list and the return value are two separate answers. For any class both computed children are
// added and yet the result is false; only a step that names one of the two classes is reported as
// complete.
TEST_P(SummaryDates, ChildrenOfACheck) {
    const tql::id_t id = check(GetParam().type, Config{});
    tqlengine::TqlObjectHandlerRef h = handler(id);
    // Each computed child holds a reference to the check's handler. The count is compared again
    // after the loop to show that they have all been given back.
    const uint32_t before = h->refCount();
    struct Step {
        uint32_t tqlClass;
        int32_t flags;
        std::vector<uint32_t> classes;
        bool complete;
    };
    for (const Step& s :
         {Step{classid::CheckSummary, 0, {classid::CheckSummary}, true},
          Step{classid::ScoreInfo, 0, {classid::ScoreInfo}, true},
          Step{tqlengine::kAnyClass, 0, {classid::CheckSummary, classid::ScoreInfo}, false},
          Step{classid::Node, 0, {}, false},
          // A template step reaches no computed child.
          Step{classid::CheckSummary, 8, {}, false}}) {
        tql::select_node_t step;
        step.class_ = s.tqlClass;
        step.flags = s.flags;
        // A new list for each step, so that children from an earlier one are not counted again.
        // Its end at the bottom of the loop also frees the children, which the final count needs.
        tqlengine::TqlObjectHandlerList out;
        EXPECT_EQ(dbcache::checkSummaryChildren(GetParam().kind, *h, out, step), s.complete)
            << s.tqlClass;
        std::vector<uint32_t> classes;
        for (const auto& child : out) {
            classes.push_back(child->classNumber());
            // A computed child leads back to the very handler it was made from, and the next line
            // shows that it has an empty id, since it is not a stored object.
            EXPECT_EQ(child->tqlParentHandler().get(), h.get());
            EXPECT_TRUE(child->id().empty());
        }
        EXPECT_EQ(classes, s.classes) << s.tqlClass;
    }
    EXPECT_EQ(h->refCount(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SummaryDates,
    ::testing::Values(KindCase{"net", kNetType, dbcache::SummaryKind::net},
                      KindCase{"snmp", kSnmpType14, dbcache::SummaryKind::snmp},
                      KindCase{"agent", kAgentType, dbcache::SummaryKind::agent}),
    [](const ::testing::TestParamInfo<KindCase>& i) { return std::string(i.param.label); });

TEST_F(Summaries, AnAgentResultTextIsCutByCharacters) {
    const tql::id_t id = check(kAgentType, agentOf(3));
    // A satellite's text is stored whole; the summary shows 77 characters.
    const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    // The comment is 76 + 5 = 81 characters but 86 bytes, because each accented letter takes two
    // bytes. Cutting after 77 characters keeps the 76 x and one whole letter; cutting after 77
    // bytes would split that letter in half.
    dbcache::set_check_result(id, "A:1000:0:" + std::string(76, 'x') + accents);
    const tql::property_map map =
        encodeChild(id, dbcache::SummaryKind::agent, classid::CheckSummary, {702});
    EXPECT_EQ(textOf(map, 702), std::string(76, 'x') + "\xc3\xa9...");
}

// These faults fail the encoding with an error of code 14. A preferred unit that does not parse is
// treated more mildly: the table's snmp_reading_bad_preference row expects a log line and the text
// in the plain unit.
TEST_F(Summaries, StoredConfigurationFaultsFailTheRequest) {
    struct Fault {
        const char* label;
        char kind;
        Config config;
        const char* text;
    };
    // The check has a usable unit, so the missing series is the only fault left for the error to
    // report.
    Config withoutSeries = agentOf(0, "V");
    withoutSeries.series = false;
    for (const Fault& f :
         {Fault{"continuous without series", 'A', withoutSeries, "No tsdbIndex found in "},
          Fault{"agent unit", 'A', agentOf(7, "!"), "Error parsing unit from database object "},
          Fault{"mib unit", 'S', valueMib(1, "!"), "Error parsing unit from database object "}}) {
        tql::id_t id;
        if (f.kind == 'A') {
            id = check(kAgentType, f.config);
            // The value is marked valid, so the summary has a number to show and goes on to need
            // the unit and the series.
            dbcache::set_agent_result(id, 1000, 0, "c", true, 5);
        } else {
            id = check(kSnmpType14, f.config);
            dbcache::set_snmp_result(id, snmpValue(5, 0));
        }
        try {
            // Only the explanation is asked for, and a bad unit still fails it, although the
            // explanation shows no unit. Asking for one text therefore does not avoid faults in
            // what the other needs.
            encodeChild(id,
                        f.kind == 'A' ? dbcache::SummaryKind::agent : dbcache::SummaryKind::snmp,
                        classid::CheckSummary, {703});
            // Reached only when encoding returned normally. An exception of another type is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << f.label;
        } catch (const errors::tql& e) {
            EXPECT_EQ(e.code(), 14) << f.label;
            EXPECT_NE(e.message().find(f.text), std::string::npos)
                << f.label << ": " << e.message();
        }
        // The dates need no texts.
        EXPECT_EQ(
            dateOf(encodeChild(
                       id, f.kind == 'A' ? dbcache::SummaryKind::agent : dbcache::SummaryKind::snmp,
                       classid::CheckSummary, {700}),
                   700),
            1000)
            << f.label;
    }
}

// --- score information ------------------------------------------------------

TEST_F(Summaries, ScoreInfoShowsTheStateRecord) {
    const tql::id_t id = check(kNetType, Config{});
    // Encodes anew on each call, so the second call sees what the setters changed in between; the
    // map from the first call does not follow.
    const auto score = [&] {
        return encodeChild(id, dbcache::SummaryKind::net, classid::ScoreInfo);
    };
    const auto enumOf = [](const tql::property_map& map, uint32_t p) {
        // Returns a copy, so the result stays valid after the map has been replaced. A property
        // that is missing or not an enumeration throws.
        return dynamic_cast<const tql::property_enum_t&>(*map.at(p));
    };
    tql::property_map map = score();
    // The state (808), the status (800) and the two dates 806 and 807. Before any result the state
    // is 1 and the status 0, and both dates are null.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(enumOf(map, 808).value, 1u);
    EXPECT_EQ(enumOf(map, 808).enum_type, 65567u);
    EXPECT_EQ(enumOf(map, 808).modifiers, 0);
    EXPECT_EQ(enumOf(map, 800).value, 0u);
    EXPECT_EQ(enumOf(map, 800).enum_type, 65541u);
    for (uint32_t date : {806, 807}) {
        EXPECT_TRUE(isNull(map, date));
        EXPECT_EQ(map.at(date)->modifiers, 0x40005);
    }
    dbcache::set_net_result(id, 1000, 1, 40);
    // Comes after the result, so the status read back is the 12 given here. The last two arguments
    // are the dates 806 and 807; a zero is shown as null, which is why only 807 has a value.
    dbcache::new_status(id, 12, 0, 5000);
    map = score();
    EXPECT_EQ(enumOf(map, 808).value, 2u);
    EXPECT_EQ(enumOf(map, 800).value, 12u);
    EXPECT_TRUE(isNull(map, 806));
    EXPECT_EQ(dateOf(map, 807), 5000);
}

// Score information is not limited to checks. An export object gets it through scoreInfoChild(),
// which knows this one computed class and leaves the list empty when a check summary is asked for.
TEST_F(Summaries, ScoreInfoOfOtherObjects) {
    const tql::id_t exported = object(dbcache::kRootId, kExportType);
    dbcache::new_status(exported, 13, 10, 20);
    tqlengine::TqlObjectHandlerRef h = handler(exported);
    tql::select_node_t step;
    step.class_ = classid::ScoreInfo;
    tqlengine::TqlObjectHandlerList out;
    EXPECT_TRUE(dbcache::scoreInfoChild(*h, out, step));
    ASSERT_EQ(out.size(), 1u);
    // Set only after the child has been made. The choice of properties is read from the step given
    // to tqlEncode, so the same child can be encoded with a different selection.
    step.wanted_properties = {800, 806};
    tql::property_map map;
    out[0]->tqlEncode(step, map);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(dynamic_cast<const tql::property_enum_t&>(*map.at(800)).value, 13u);
    EXPECT_EQ(dateOf(map, 806), 10);
    // The list is emptied between calls so that its size shows what the next call alone has put
    // there.
    out.clear();
    step.class_ = tqlengine::kAnyClass;
    EXPECT_FALSE(dbcache::scoreInfoChild(*h, out, step));
    EXPECT_EQ(out.size(), 1u);
    out.clear();
    step.class_ = classid::CheckSummary;
    EXPECT_FALSE(dbcache::scoreInfoChild(*h, out, step));
    EXPECT_TRUE(out.empty());
}

// --- the node summary's helpers ---------------------------------------------

class NodeHelpers : public Summaries {
  protected:
    // Runs one of the two helpers on the fixture's node and returns the map it filled. The helpers
    // write straight into the node summary's map, so no computed child is involved.
    tql::property_map latest(bool snmp, std::set<uint32_t> wanted) {
        tql::select_node_t step;
        step.class_ = classid::NodeSummary;
        step.wanted_properties = std::move(wanted);
        tql::property_map map;
        if (snmp)
            dbcache::latest_snmp_result(node, step, map);
        else
            dbcache::latest_service_result(node, step, map);
        return map;
    }
    // A null reference becomes an empty id, which does not compare equal to the id of a check made
    // by the test.
    static tql::id_t refOf(const tql::property_map& map, uint32_t id) {
        const auto& v = dynamic_cast<const tql::property_object_t&>(*map.at(id));
        if (v.is_null) return {};
        return v.value.id;
    }
    // A state record for an object that no longer resolves.
    tql::id_t vanished(int32_t status) {
        // Nothing is stored under this id. TheLastCheckin shows that looking it up throws
        // EDeleted.
        const tql::id_t gone{1, 999999};
        dbcache::CheckStateRecord r;
        r.id = gone;
        r.status = status;
        // The record goes into the container keyed by the node, and the index by check id keeps
        // the returned iterator. Both entries are needed: one finds a node's checks, the other a
        // check's record.
        dbcache::state_index()[gone] = dbcache::check_states().emplace(node, r);
        return gone;
    }
};

TEST_F(NodeHelpers, TheLatestServiceResult) {
    // Nothing unless one of 1502 to 1505 is wanted.
    EXPECT_TRUE(latest(false, {1506, 1501}).empty());
    // The wanted set only switches the helper on. Asking for 1505 alone brings 1502 and 1504, the
    // date and the reference, and 1505 itself is not among them.
    tql::property_map map = latest(false, {1505});
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(isNull(map, 1502));
    EXPECT_TRUE(isNull(map, 1504));
    EXPECT_EQ(map.at(1504)->modifiers, 0x40000);

    const tql::id_t first = check(kNetType, Config{});
    const tql::id_t second = check(kNetType, Config{});
    const tql::id_t third = check(kNetType, Config{});
    dbcache::set_net_result(first, 200, 0, 1);
    dbcache::set_net_result(second, 300, 0, 1);
    dbcache::set_net_result(third, 300, 0, 1);
    map = latest(false, {1502});
    EXPECT_EQ(dateOf(map, 1502), 300);
    // The second and third checks tie at time 300, and the later result does not take the place of
    // the earlier one.
    EXPECT_EQ(refOf(map, 1504), second);
    EXPECT_EQ(map.at(1502)->modifiers, 0x40000);
    EXPECT_EQ(map.count(1503) + map.count(1505), 0u);
    // Results of times 0 never count.
    dbcache::clearCheckStates();
    // Clearing the states has dropped the earlier results too, so this one, at time 0, is the only
    // candidate, and the reference stays null.
    dbcache::set_net_result(first, 0, 0, 1);
    EXPECT_TRUE(isNull(latest(false, {1504}), 1504));
}

TEST_F(NodeHelpers, TheLatestSnmpResultOfEqualTimesIsTheFirstRecordMade) {
    const tql::id_t first = check(kSnmpType14, Config{});
    const tql::id_t second = check(kSnmpType14, Config{});
    // The second check's record is made first.
    dbcache::set_snmp_result(second, snmpValue(1, 0));
    dbcache::set_snmp_result(first, snmpValue(1, 0));
    // Asking for 1509 brings the date 1506 and the reference 1507. Both results have time 1000, so
    // what decides is which record was made first, not which check was.
    const tql::property_map map = latest(true, {1509});
    EXPECT_EQ(dateOf(map, 1506), 1000);
    EXPECT_EQ(refOf(map, 1507), second);
    // 1502 belongs to the service helper and does not switch this one on.
    EXPECT_TRUE(latest(true, {1502}).empty());
}

TEST_F(NodeHelpers, AVanishedLatestCheckLosesItsResult) {
    const tql::id_t gone = vanished(0);
    // Time 500, response time 1, code 0. It is the only result there is, so the helper is bound to
    // pick the check that no longer resolves.
    dbcache::net_results()[gone] = dbcache::NetCheckResult{500, 1, 0};
    const tql::property_map map = latest(false, {1504});
    // The date is still given for this call although the reference is null. Reading also has a
    // side effect: the result of the vanished check is erased, so a further call would no longer
    // find it.
    EXPECT_EQ(dateOf(map, 1502), 500);
    EXPECT_TRUE(isNull(map, 1504));
    EXPECT_EQ(dbcache::net_results().count(gone), 0u);
}

TEST_F(NodeHelpers, BadAndUnknownChecksByStatus) {
    std::vector<tql::id_t> ids;
    // The order fixes the indexes used below: ids[1] has status 5, ids[2] has 7, and so on to
    // ids[9] with 0. Adding a status anywhere but at the end shifts the expected sets.
    for (int32_t status : {1, 5, 7, 13, 3, 4, 10, 11, 6, 0}) {
        ids.push_back(check(kAgentType, Config{}));
        dbcache::new_status(ids.back(), status, 0, 0);
    }
    // The live checks were given a status but no result, so the entries made for this id are the
    // only ones in the two result maps.
    const tql::id_t gone = vanished(12);
    dbcache::snmp_results()[gone] = snmpValue(1, 0);
    dbcache::net_results()[gone] = dbcache::NetCheckResult{500, 1, 0};
    tql::object_set_t bad, unknown;
    dbcache::bad_and_unknown_checks(node, bad, unknown);
    // Reduces the references to their ids, so that the comparison does not depend on what else a
    // reference carries.
    const auto idsOf = [](const tql::object_set_t& set) {
        std::set<tql::id_t> out;
        for (const tql::object_ref_t& r : set) out.insert(r.id);
        return out;
    };
    // Statuses 5, 4, 10 and 11 count as unknown, and 7, 13 and 6 as bad. Statuses 1, 3 and 0 land
    // in neither set, and the vanished check is left out of both.
    EXPECT_EQ(idsOf(unknown), (std::set<tql::id_t>{ids[1], ids[5], ids[6], ids[7]}));
    EXPECT_EQ(idsOf(bad), (std::set<tql::id_t>{ids[2], ids[3], ids[8]}));
    // Both maps being empty shows that meeting a vanished check removes its results of either kind
    // while the sets are gathered.
    EXPECT_TRUE(dbcache::snmp_results().empty());
    EXPECT_TRUE(dbcache::net_results().empty());
}

TEST_F(NodeHelpers, TheLastCheckin) {
    // Zero stands for a node that has not checked in yet; it is returned as a plain number and not
    // raised as an error.
    EXPECT_EQ(dbcache::last_checkin_time(node), 0);
    dbcache::note_checkin(node, 4321);
    EXPECT_EQ(dbcache::last_checkin_time(node), 4321);
    // An id that does not resolve raises EDeleted rather than giving an empty reference, so a
    // caller that may meet vanished objects has to catch it.
    EXPECT_THROW(dbcache::object_reference({1, 999999}), dbcache::EDeleted);
    EXPECT_EQ(dbcache::object_reference(node).id, node);
}

}  // namespace
