// The in-memory results and states: the state records, the notices to the
// alarm process, the setters' maps from results to states and the encoded
// result texts, over stored objects of small fixture classes.
#include "server/database/dbcache/check_states.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "queues/messages.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/reference_kinds.h"
#include "server/database/dbcache/string_kinds.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

using dbtest::kName;
using mdb::NodeId;

// The property number under which an object keeps its parent's id.
constexpr uint32_t kParentId = 2;

// A class of the given nodetype with only a parent and a name.
template <dbcache::node_type_t Type, uint32_t Class>
class Plain : public dbcache::NodetypeSchema {
  public:
    // Both properties are marked noInherit, so an object's name and parent are its own. The parent
    // may be null, while the name serves as the primary key.
    Plain() : NodetypeSchema(Type, Class) {
        using namespace dbcache::pflag;
        addProperty(
            std::make_unique<dbcache::PropertyNodeIdSchema>(kParentId, noInherit | nullable));
        addProperty(std::make_unique<dbcache::StringKind>(kName, primaryKey | noInherit));
    }
};

// A plain function for each class, so that its address can go into the factory table.
template <class C>
std::unique_ptr<dbcache::NodetypeSchema> make() {
    return std::make_unique<C>();
}

// Types 13, 14 and 9 all share the class Check, so the tests can tell whether the code goes by the
// nodetype or by the class. Type 9 is there as the one that gets no column. The table is static
// because callers receive a reference to it.
const std::vector<dbcache::ClassFactory>& factories() {
    static const std::vector<dbcache::ClassFactory> table = {
        &make<Plain<dbtest::kDomainType, classid::Domain>>,
        &make<Plain<7, classid::Node>>,
        &make<Plain<11, classid::MultiCheck>>,
        &make<Plain<13, classid::Check>>,
        &make<Plain<14, classid::Check>>,
        &make<Plain<46, classid::CheckAccumulation>>,
        &make<Plain<65, classid::DomainExport>>,
        &make<Plain<9, classid::Check>>};
    return table;
}

// Gives each test a node below the root with three children: net of type 13, snmp of type 14 and
// agent of type 11. Result maps, passive flag and server port are shared by the whole process, so
// SetUp() resets them.
class CheckStates : public ::testing::Test {
  protected:
    void SetUp() override {
        // The world must be open before make() can store objects in it.
        dbtest::openHandlerWorld(factories());
        dbcache::clearCheckStates();
        // One test switches to passive, which suppresses check-ins, and could end before switching
        // back.
        dbcache::setPassive(false);
        port().alarmNotices.clear();
        port().alarmGone = false;
        node = make(dbcache::kRootId, 7);
        net = make(node, 13);
        snmp = make(node, 14);
        agent = make(node, 11);
    }
    void TearDown() override { dbcache::clearCheckStates(); }

    static dbtest::FakeServerPort& port() { return dbtest::serverPort(); }

    // Stores a new object of the given type below the parent and returns its id in the form the
    // cache functions take.
    tql::id_t make(const tql::id_t& parent, dbcache::node_type_t type) {
        const NodeId id = dbtest::freshId();
        dbtest::Record(id, NodeId{parent[0], parent[1]}, type).text(kName, "x").store();
        return mdb::toId(id);
    }
    tql::id_t make(NodeId parent, dbcache::node_type_t type) {
        return make(mdb::toId(parent), type);
    }

    // The IMMEDIATE_STATE notices so far as (id, state), taken out.
    std::vector<std::pair<tql::id_t, int32_t>> states() {
        std::vector<std::pair<tql::id_t, int32_t>> out;
        for (auto& e : port().alarmNotices) {
            auto* m = dynamic_cast<queues::event_of<queues::IMMEDIATE_STATE>*>(e.get());
            if (m == nullptr) continue;
            EXPECT_EQ(m->dest, 5);
            out.emplace_back(m->payload.id, m->payload.state);
        }
        port().alarmNotices.clear();
        return out;
    }
    bool logged(const std::string& text) const {
        for (const auto& [line, category] : logs.lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // at() throws when the object has no record, so a missing record fails the test instead of
    // reading as a state.
    int32_t stateOf(const tql::id_t& id) { return dbcache::state_index().at(id)->second.state; }

    tql::id_t node, net, snmp, agent;
    dbtest::LogCapture logs;
};

// A new record starts in state 1, so reporting 1 first is no change and sends nothing, while 0
// does.
TEST_F(CheckStates, OnlyChangesAreReported) {
    dbcache::put_check_stat(net, 1, true);
    EXPECT_TRUE(states().empty());
    dbcache::put_check_stat(net, 0, true);
    EXPECT_EQ(states(), (std::vector<std::pair<tql::id_t, int32_t>>{{net, 0}}));
    dbcache::put_check_stat(net, 0, true);
    EXPECT_TRUE(states().empty());
    // A silent change stays silent later.
    dbcache::put_check_stat(net, 3, false);
    // The silent call has already stored 3, so the same state sent with notice counts as
    // unchanged.
    dbcache::put_check_stat(net, 3, true);
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(stateOf(net), 3);
}

// A check is filed under its node, whereas a node or a domain export is filed under itself. The
// column follows the type: 0 for net and for the accumulation below it, 1 for snmp and agent, 2
// for node and export.
TEST_F(CheckStates, RecordsLieUnderTheirOwnerWithTheirColumn) {
    const tql::id_t accumulation = make(net, 46);
    const tql::id_t exported = make(dbcache::kRootId, 65);
    for (const tql::id_t& id : {net, snmp, agent, node, accumulation, exported})
        dbcache::put_check_stat(id, 2, false);
    // The index holds iterators into the table of states; dereferencing one gives the pair of
    // owner and record.
    const auto record = [](const tql::id_t& id) { return *dbcache::state_index().at(id); };
    EXPECT_EQ(record(net).first, node);
    EXPECT_EQ(record(net).second.column, 0);
    EXPECT_EQ(record(snmp).second.column, 1);
    EXPECT_EQ(record(agent).second.column, 1);
    EXPECT_EQ(record(node).first, node);
    EXPECT_EQ(record(node).second.column, 2);
    EXPECT_EQ(record(accumulation).second.column, 0);
    EXPECT_EQ(record(exported).first, exported);
    EXPECT_EQ(record(exported).second.column, 2);
    // put_check_stat() sets the state alone and leaves the status at 0.
    EXPECT_EQ(record(net).second.status, 0);
}

TEST_F(CheckStates, UnknownAndUnsuitableObjectsMakeNoRecord) {
    const tql::id_t gone{1, 999999};
    dbcache::put_check_stat(gone, 0, true);
    EXPECT_TRUE(logged("put_check_stat got obsolete id"));
    dbcache::new_status(gone, 12, 0, 0);
    EXPECT_TRUE(logged("new_status skipping unknown check: 1.999999"));
    // An object that does exist, but whose type has no column. put_check_stat() logs this and
    // returns, while a direct call of what_column() throws.
    const tql::id_t other = make(node, 9);
    dbcache::put_check_stat(other, 0, true);
    EXPECT_TRUE(logged("what_column() got unhandled check type: 9"));
    EXPECT_TRUE(dbcache::state_index().empty());
    EXPECT_TRUE(states().empty());
    tqlengine::TqlObjectHandlerRef h = dbtest::resolver().getHandler(NodeId{other[0], other[1]});
    EXPECT_THROW(dbcache::what_column(*h), error::EFatal);
}

// new_status() records the status and its times but leaves the state at its starting value of 1,
// hence no notice.
TEST_F(CheckStates, NewStatusStoresWithoutNotice) {
    dbcache::new_status(agent, 12, 100, 0);
    const dbcache::CheckStateRecord& r = dbcache::state_index().at(agent)->second;
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.entered_warn, 100);
    EXPECT_TRUE(states().empty());
}

// The failed delivery must neither reach the caller nor undo the new state.
TEST_F(CheckStates, AGoneAlarmProcessIsLoggedAndTheStateKept) {
    port().alarmGone = true;
    dbcache::put_check_stat(net, 0, true);
    EXPECT_TRUE(logged("Not notiyfing alarm process: "));
    EXPECT_EQ(stateOf(net), 0);
}

// One result value with the state it must lead to. notified tells whether the alarm process hears
// of it, which needs a change from the starting state 1.
struct SetterCase {
    const char* label;
    char kind;  // 'S' SNMP status, 'N' network result, 'A' agent status
    int32_t value;
    int32_t state;
    bool notified;
};

// Each row runs on a fresh fixture, so the record always starts from state 1.
class SetterStates : public CheckStates, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(SetterStates, MapTheResultToTheState) {
    const SetterCase& c = GetParam();
    tql::id_t id;
    switch (c.kind) {
        case 'S':
            id = snmp;
            dbcache::set_snmp_result(id, dbcache::SnmpCheckResult{0, 1.5, c.value, 100});
            EXPECT_EQ(dbcache::snmp_results().at(id).status, c.value);
            break;
        case 'N':
            id = net;
            dbcache::set_net_result(id, 100, c.value, 20);
            EXPECT_EQ(dbcache::net_results().at(id).result, c.value);
            break;
        default:
            id = agent;
            dbcache::set_agent_result(id, 100, c.value, "c", true, 2.5f);
            EXPECT_EQ(dbcache::agent_results().at(id).status, c.value);
    }
    EXPECT_EQ(stateOf(id), c.state);
    // snmp5 maps to 1, the state already held, so nothing is sent. The agent setter sends nothing
    // even where the state does change, as in agent0 to agent2.
    EXPECT_EQ(states().size(), c.notified ? 1u : 0u);
}

// SNMP values 1 and 2 fall together in state 2, and 3 and 4 in state 3. An unlisted network result
// such as 9 is treated like 2 and gives state 3.
INSTANTIATE_TEST_SUITE_P(
    Table, SetterStates,
    ::testing::Values(SetterCase{"snmp0", 'S', 0, 0, true}, SetterCase{"snmp1", 'S', 1, 2, true},
                      SetterCase{"snmp2", 'S', 2, 2, true}, SetterCase{"snmp3", 'S', 3, 3, true},
                      SetterCase{"snmp4", 'S', 4, 3, true}, SetterCase{"snmp5", 'S', 5, 1, false},
                      SetterCase{"net0", 'N', 0, 0, true}, SetterCase{"net1", 'N', 1, 2, true},
                      SetterCase{"net2", 'N', 2, 3, true}, SetterCase{"net9", 'N', 9, 3, true},
                      SetterCase{"agent0", 'A', 0, 0, false},
                      SetterCase{"agent1", 'A', 1, 2, false},
                      SetterCase{"agent2", 'A', 2, 3, false},
                      SetterCase{"agent3", 'A', 3, 1, false}),
    [](const ::testing::TestParamInfo<SetterCase>& i) { return std::string(i.param.label); });

TEST_F(CheckStates, AgentCommentsAreCutOrKept) {
    const std::string eighty(80, 'a');
    // Exactly 80 characters still fit and are kept whole.
    dbcache::set_agent_result(agent, 1, 0, eighty, false, 0);
    EXPECT_EQ(dbcache::agent_results().at(agent).comment, eighty);
    // An empty comment does not erase the one stored before.
    dbcache::set_agent_result(agent, 2, 0, "", false, 0);
    EXPECT_EQ(dbcache::agent_results().at(agent).comment, eighty);
    // 81 characters are too many: the first 77 and three dots make 80 again.
    dbcache::set_agent_result(agent, 3, 0, eighty + "b", false, 0);
    EXPECT_EQ(dbcache::agent_results().at(agent).comment, std::string(77, 'a') + "...");
    // Characters are counted and cut whole, not bytes.
    const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    // 76 letters and four accented ones are 80 characters but 84 bytes, so a limit counted in
    // bytes would cut this text.
    dbcache::set_agent_result(agent, 4, 0, std::string(76, 'a') + accents, false, 0);
    EXPECT_EQ(dbcache::agent_results().at(agent).comment, std::string(76, 'a') + accents);
    // One more makes 81 characters, so 77 are kept: the 76 letters and a single accented one, with
    // both of its bytes.
    dbcache::set_agent_result(agent, 5, 0, std::string(76, 'a') + accents + "b", false, 0);
    EXPECT_EQ(dbcache::agent_results().at(agent).comment, std::string(76, 'a') + "\xc3\xa9...");
    dbcache::set_agent_value(agent, 4.5f, true);
    EXPECT_EQ(dbcache::agent_results().at(agent).value, 4.5f);
    // A value alone creates no result: net has none, and the call leaves it that way.
    dbcache::set_agent_value(net, 4.5f, true);
    EXPECT_EQ(dbcache::agent_results().count(net), 0u);
}

// While passive, neither the time nor a notice is kept. Otherwise a check-in sends two notices,
// first the state and then the check-in itself.
TEST_F(CheckStates, CheckinsAreNotedUnlessPassive) {
    dbcache::setPassive(true);
    dbcache::note_checkin(node, 500);
    EXPECT_TRUE(dbcache::checkin_times().empty());
    EXPECT_TRUE(port().alarmNotices.empty());
    dbcache::setPassive(false);
    dbcache::note_checkin(node, 500);
    EXPECT_EQ(dbcache::checkin_times().at(node), 500);
    ASSERT_EQ(port().alarmNotices.size(), 2u);
    // Examined before states() is called, since that call empties the list.
    auto* checkin = dynamic_cast<queues::event_of<queues::CHECKIN>*>(port().alarmNotices[1].get());
    ASSERT_NE(checkin, nullptr);
    EXPECT_EQ(checkin->payload.id, node);
    EXPECT_EQ(checkin->payload.checkin_time, 500);
    // A check-in puts the node in state 0, and a late one in state 3.
    EXPECT_EQ(states(), (std::vector<std::pair<tql::id_t, int32_t>>{{node, 0}}));
    dbcache::note_late_checkin(node);
    EXPECT_EQ(states(), (std::vector<std::pair<tql::id_t, int32_t>>{{node, 3}}));
}

// The states are set silently first, so every notice seen comes from the resending. The domain
// export does not belong to the moved node and is left out. The notices follow the order in which
// the states were put, not the columns.
TEST_F(CheckStates, MovedNodesResendTheirStatesOnce) {
    for (const tql::id_t& id : {net, snmp, node, agent}) dbcache::put_check_stat(id, 2, false);
    dbcache::put_check_stat(make(dbcache::kRootId, 65), 2, false);
    dbcache::note_moved_node(node);
    dbcache::resend_moved_node_states();
    EXPECT_EQ(states(), (std::vector<std::pair<tql::id_t, int32_t>>{
                            {net, 2}, {snmp, 2}, {node, 2}, {agent, 2}}));
    // The first call used up the mark, so a second one sends nothing.
    dbcache::resend_moved_node_states();
    EXPECT_TRUE(states().empty());
}

// net receives all three kinds of result, so that each map has something to lose.
TEST_F(CheckStates, ForgettingKeepsTheCheckinTime) {
    dbcache::set_net_result(net, 1, 0, 2);
    dbcache::set_check_result(net, "S:0:1.0:0:5");
    dbcache::set_check_result(net, "A:1:0:x");
    dbcache::note_checkin(net, 9);
    dbcache::forget_check_results(net);
    // The record must leave the index and the table together, or the index would keep an iterator
    // to an erased element.
    EXPECT_EQ(dbcache::state_index().count(net), 0u);
    EXPECT_TRUE(dbcache::check_states().empty() ||
                dbcache::check_states().begin()->second.id != net);
    EXPECT_TRUE(dbcache::net_results().empty());
    EXPECT_TRUE(dbcache::snmp_results().empty());
    EXPECT_TRUE(dbcache::agent_results().empty());
    EXPECT_EQ(dbcache::checkin_times().count(net), 1u);
}

TEST_F(CheckStates, EncodedResultsAreStoredOrFallBack) {
    // The fields are time, status and comment. The comment is all that remains, so its own colon
    // is kept and not taken for a separator.
    dbcache::set_check_result(agent, "A:100:1:disk: full");
    const dbcache::AgentCheckResult& a = dbcache::agent_results().at(agent);
    EXPECT_EQ(a.ctime, 100);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.comment, "disk: full");
    EXPECT_FALSE(a.has_valid_value);

    dbcache::set_check_result(net, "N:100:20:0");
    EXPECT_EQ(dbcache::net_results().at(net).replytime, 20);
    // The result field is missing. The good result stored just before is replaced by fallback
    // values, so stale data does not pass for current.
    dbcache::set_check_result(net, "N:100:20");
    EXPECT_TRUE(logged("Malformed NetCheck result from satellite: N:100:20: Wrong format"));
    const dbcache::NetCheckResult& n = dbcache::net_results().at(net);
    EXPECT_EQ(n.ctime, 0);
    EXPECT_EQ(n.replytime, -1);
    EXPECT_EQ(n.result, 5);

    dbcache::set_check_result(snmp, "S:8:2.500000:1:77");
    // Decoding and encoding again must give back the same text.
    EXPECT_EQ(dbcache::encode_snmp_result(dbcache::snmp_results().at(snmp)), "S:8:2.500000:1:77");
    // For each of the two kinds, one text with too few fields and one with a letter where a number
    // belongs.
    for (const char* bad : {"S:0:1:2", "S:x:1:2:3", "A:1:2", "A:y:1:c"}) {
        logs.lines.clear();
        dbcache::set_check_result(snmp, bad);
        EXPECT_TRUE(logged("Malformed ")) << bad;
    }
    // The fallback statuses, 5 for SNMP and 3 for an agent, are those the setters map to state 1.
    EXPECT_EQ(dbcache::snmp_results().at(snmp).status, 5);
    EXPECT_EQ(dbcache::agent_results().at(snmp).comment, "Malformed data from satellite");
    EXPECT_EQ(dbcache::agent_results().at(snmp).status, 3);

    dbcache::set_check_result(node, "H");
    EXPECT_TRUE(logged("Not enough tokens"));
    EXPECT_TRUE(dbcache::checkin_times().empty());
    // 4000000000 is above 2147483647, so the time must not pass through a signed 32-bit number.
    dbcache::set_check_result(node, "H:4000000000");
    EXPECT_EQ(dbcache::checkin_times().at(node), 4000000000);
    // An unknown leading letter is not treated as malformed data but throws.
    EXPECT_THROW(dbcache::set_check_result(node, "X:1"), error::EFatal);
    // Encoded texts store results without making state records, unlike the setters tested above.
    EXPECT_TRUE(dbcache::state_index().empty());
}

TEST_F(CheckStates, ResultsEncodeInTheirForms) {
    EXPECT_EQ(dbcache::encode_net_result({100, 20, 0}), "N:100:20:0");
    // The value and its flag are not part of an agent's text, so decoding it cannot restore them.
    EXPECT_EQ(dbcache::encode_agent_result({5, 1, "a:b", false, 0}), "A:5:1:a:b");
    // 0.0 / 0.0 is not a number, and such a value must still give a text with all its fields.
    EXPECT_EQ(dbcache::encode_snmp_result({0, 0.0 / 0.0, 5, 0}), "S:0:nan:5:0");
}

}  // namespace
