/*
 * Drives a Master in-process through handleEvent and checks the events, log lines and state that
 * come out, with FakeEnvironment in place of the queues and the database. Replies the master waits
 * for must be queued in the fake before the call that needs them, while asynchronous ones are
 * handed to handleEvent by the test under the serial of the request just sent. MasterTest covers
 * start, mounting, failed calls and shutdown. ProceduresTest builds on a started master and adds
 * objects below the domains, and its subclasses cover the identifier walk and the time series
 * uploads. Handler, call and export tables live outside the Master object, so the fixture empties
 * them around each test.
 */
#include "server/grid/gridmaster/master.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "protocol/messages_grid.h"
#include "server/grid/gridmaster/procedures.h"
#include "tql/grid_objects.h"
#include "tql/grpc_call.h"
#include "tql/interval_codec.h"
#include "tql/property_helpers.h"

namespace {

using gridmaster::Master;
using tql::id_t;

// Without a name the node has no property 51 at all, so nameOf gives null for it. The fake's
// select answers with such nameless nodes.
std::unique_ptr<tql::select_result_t> node(uint32_t classId, id_t id,
                                           const std::string& name = {}) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = classId;
    n->id = std::move(id);
    if (!name.empty())
        n->properties[51] = tql::property_ptr(std::make_unique<tql::property_string_t>(51, name));
    return n;
}

// The station number serves as the object's number too: exportOf(7) is object 75.7, exporting to
// station 7. ProceduresTest answers with 75.55 for station 5 instead, so there the two numbers
// differ.
std::unique_ptr<tql::select_result_t> exportOf(uint32_t gid) {
    auto e = node(75, {75, gid});
    e->properties[3400] = tql::property_gid_t::create(3400, gid);
    return e;
}

// Null means that the property is missing or is no string. The pointer leads into n and must not
// outlive it.
const std::string* nameOf(const tql::select_result_t& n) {
    const tql::property_t* p = n.findProperty(51);
    const auto* s = dynamic_cast<const tql::property_string_t*>(p);
    return s ? &s->value : nullptr;
}

// The master's database and transports: what it sends is kept, the domain
// tree answers its selects, and the replies it waits for are queued by the
// test.
class FakeEnvironment final : public gridmaster::Environment {
  public:
    // Synchronous selects end in this object's select method, while asynchronous ones go through
    // send. The callback holds this, so the fake must stay where it was built.
    FakeEnvironment() {
        link_.select = [this](const dbms::Tql_Select_Data& request) { return select(request); };
    }
    // A clone is kept because the caller owns the event and may end its life after the call.
    void send(const queues::event& e) override { sent.push_back(e.clone()); }
    void log(const std::string& text, uint32_t) override { lines.push_back(text); }
    uint32_t debugLogMask() const override { return mask; }
    int32_t nextSerial() override { return ++serial; }
    // Serves the queued replies in order, whatever was asked. The awaited serial is written into
    // the reply, so tests can queue it with serial 0. The request is noted in waited even when the
    // queue is empty and null is returned.
    std::unique_ptr<queues::event> waitForReply(int32_t s, queues::queue_t peer) override {
        waited.emplace_back(s, peer);
        if (replies.empty()) return nullptr;
        std::unique_ptr<queues::event> r = std::move(replies.front());
        replies.pop_front();
        r->inresponse = s;
        return r;
    }
    tqlutil::dbms_link& database() override { return link_; }
    void initiateShutdown() override { shutdown = true; }

    // The getRoot select: the chain of named domains below the root domain,
    // as far as the names match.
    dbms::Return_Tql_Select_Data select(const dbms::Tql_Select_Data& request) {
        // The overrides are tried in this order: onSelect replaces everything below it, then a
        // status other than 0 gives a refused reply without roots, then nothingMatches gives a
        // good reply without roots.
        if (onSelect) return onSelect(request);
        dbms::Return_Tql_Select_Data reply;
        if (selectStatus != 0) {
            reply.status = selectStatus;
            return reply;
        }
        if (!tree || nothingMatches) return reply;
        auto top = node(tree->class_, tree->id);
        tql::select_result_t* out = top.get();
        const tql::select_result_t* in = tree.get();
        const tql::select_node_t* pattern = request.pattern.get();
        // Walks the pattern and the tree down together, following the first child of each pattern
        // node. For Top.Site the answer is the chain 0.1, 3.10, 3.11. For Top.Nowhere it stops
        // after 3.10, and the reply is one domain shorter than the path, which is how the master
        // notices the failure.
        while (pattern && !pattern->next.empty()) {
            pattern = pattern->next.front().get();
            // The wanted name is the first condition of the pattern node. A node without
            // conditions makes at throw, and a condition that is no string matches nothing.
            const auto* wanted =
                dynamic_cast<const tql::property_string_t*>(pattern->where.at(0).prop.get());
            const tql::select_result_t* match = nullptr;
            for (const auto& c : in->children)
                if (c->class_ == 3 && nameOf(*c) && wanted && *nameOf(*c) == wanted->value)
                    match = c.get();
            if (!match) break;
            out->children.emplace_back(node(match->class_, match->id));
            out = out->children.back().get();
            in = match;
        }
        reply.res.emplace_back(std::move(top));
        return reply;
    }

    // The pointers lead to events owned by sent and dangle once sent is cleared. Tests that clear
    // it must first copy the serials or arguments they still need.
    template <queues::event_t T>
    std::vector<const queues::event_of<T>*> sentOf() const {
        std::vector<const queues::event_of<T>*> out;
        for (const auto& e : sent)
            if (e->type == T) out.push_back(static_cast<const queues::event_of<T>*>(e.get()));
        return out;
    }

    std::vector<std::unique_ptr<queues::event>> sent;
    std::vector<std::string> lines;
    std::deque<std::unique_ptr<queues::event>> replies;
    std::vector<std::pair<int32_t, queues::queue_t>> waited;
    std::unique_ptr<tql::select_result_t> tree;
    // Answers the synchronous selects in place of the domain tree.
    std::function<dbms::Return_Tql_Select_Data(const dbms::Tql_Select_Data&)> onSelect;
    int32_t selectStatus = 0;
    bool nothingMatches = false;
    uint32_t mask = 0;
    int32_t serial = 0;
    bool shutdown = false;

  private:
    tqlutil::dbms_link link_;
};

// Root 0.1 ─ Top 3.10 (exported to 7) ─ Site 3.11 (exported to 5 and 6)
//                                     └ Plain 3.12
std::unique_ptr<tql::select_result_t> domainTree() {
    // The order of the children matters: the master reads the exports in tree order, so Top's
    // export to 7 comes before Site's to 5 and 6 in the states it sends.
    auto root = node(3, {0, 1});
    auto top = node(3, {3, 10}, "Top");
    top->children.emplace_back(exportOf(7));
    auto site = node(3, {3, 11}, "Site");
    site->children.emplace_back(exportOf(5));
    site->children.emplace_back(exportOf(6));
    top->children.emplace_back(std::move(site));
    top->children.emplace_back(node(3, {3, 12}, "Plain"));
    root->children.emplace_back(std::move(top));
    return root;
}

// The serial may stay 0 for a reply that goes through waitForReply, which sets it. A reply passed
// straight to handleEvent needs the true one, or the master takes it for another request's.
std::unique_ptr<queues::event> selectReply(std::vector<std::unique_ptr<tql::select_result_t>> roots,
                                           int32_t status = 0, int32_t serial = 0) {
    dbms::Return_Tql_Select_Data data;
    data.status = status;
    for (auto& r : roots) data.res.emplace_back(std::move(r));
    return std::make_unique<queues::event_of<queues::RETURN_TQL_SELECT>>(0, serial, data);
}

// A braced list cannot be used for this, because its elements are copied and a unique_ptr cannot
// be.
std::vector<std::unique_ptr<tql::select_result_t>> one(std::unique_ptr<tql::select_result_t> r) {
    std::vector<std::unique_ptr<tql::select_result_t>> v;
    v.push_back(std::move(r));
    return v;
}

// The number inr is the caller's mark for the call: the reply or failure carries it back as
// inresponse, and the tests find their answer by it.
queues::event_of<queues::RPC_PROCEDURECALL> call(int32_t inr, uint16_t function, uint32_t gid,
                                                 const std::string& args) {
    socketio::RPC_ProcedureCall_Data data;
    data.function = function;
    data.caller_gid = gid;
    data.args = args;
    return queues::event_of<queues::RPC_PROCEDURECALL>(gridmaster::kMasterQueue, inr, data);
}

std::string getRootArgs(const std::string& path) {
    protocol::RPCARGS_getRoot a;
    a.path = path;
    return grpc::encode(a);
}

class MasterTest : public ::testing::Test {
  protected:
    // These tables are reached through free functions and outlive a Master. They are emptied
    // before the test as well as after it, so a handler or export left by an earlier test cannot
    // be found here.
    MasterTest() {
        grpc::handlerTable().clear();
        grpc::inProgressTable().clear();
        gridmaster::exportTable().clear();
        env.tree = domainTree();
    }
    ~MasterTest() override {
        grpc::handlerTable().clear();
        grpc::inProgressTable().clear();
        gridmaster::exportTable().clear();
    }
    // The select's reply must be queued before the master starts, since the start waits for it.
    // Clearing sent and lines afterwards lets a test see only its own events. Serials 1 and 2 are
    // used up by then, for the change subscription and the domain select.
    void start() {
        env.replies.push_back(selectReply(one(domainTree())));
        master.start();
        env.sent.clear();
        env.lines.clear();
    }
    // The decoded getRoot answer to a call, or null when the call failed.
    std::unique_ptr<protocol::RPCRET_getRoot> getRoot(uint32_t gid, const std::string& path) {
        // Clearing first means that exactly one reply can be expected below. A call that fails
        // sends no such reply, so the result is null.
        env.sent.clear();
        master.handleEvent(call(40, 1, gid, getRootArgs(path)));
        auto replies = env.sentOf<queues::RPC_PROCEDURECALLREPLY>();
        if (replies.size() != 1) return nullptr;
        EXPECT_EQ(replies[0]->inresponse, 40);
        std::unique_ptr<protocol::BerValue> v = grpc::decodeReply(replies[0]->payload.retval);
        auto* r = dynamic_cast<protocol::RPCRET_getRoot*>(v.get());
        if (r == nullptr) return nullptr;
        // Ownership passes to the returned pointer only after the cast has succeeded; until then v
        // still frees the value, whatever its type.
        v.release();
        return std::unique_ptr<protocol::RPCRET_getRoot>(r);
    }

    FakeEnvironment env;
    // Declared after env, because it is built from a reference to it and members are built in
    // order and destroyed in reverse.
    Master master{env};
};

TEST_F(MasterTest, StartSubscribesWaitsForTheDomainTreeAndRegisters) {
    env.replies.push_back(selectReply(one(domainTree())));
    master.start();

    std::vector<queues::event_t> order;
    for (const auto& e : env.sent) order.push_back(e->type);
    // The change subscription goes out before the select. The three export states can follow only
    // when the tree has come, one for each of its exports. Then come the eight handler
    // registrations, and the subscription at the router is last.
    EXPECT_EQ(order, (std::vector<queues::event_t>{
                         queues::TQL_SIMPLE_SUBSCRIBE, queues::TQL_SELECT,
                         queues::DATA_DOMAINEXPORT_STATE, queues::DATA_DOMAINEXPORT_STATE,
                         queues::DATA_DOMAINEXPORT_STATE, queues::RPC_HANDLERREGISTER,
                         queues::RPC_HANDLERREGISTER, queues::RPC_HANDLERREGISTER,
                         queues::RPC_HANDLERREGISTER, queues::RPC_HANDLERREGISTER,
                         queues::RPC_HANDLERREGISTER, queues::RPC_HANDLERREGISTER,
                         queues::RPC_HANDLERREGISTER, queues::SUBSCRIBEEPSECCHANGE}));

    const auto& changes = *env.sentOf<queues::TQL_SIMPLE_SUBSCRIBE>().at(0);
    EXPECT_EQ(changes.dest, gridmaster::kDatabase);
    // The fake counts serials from 1, so the subscription has 1 and the select 2. The shutdown
    // test relies on the same two numbers when it looks at what is forgotten.
    EXPECT_EQ(changes.inresponse, 1);
    EXPECT_EQ(changes.payload.root, (id_t{0, 1}));
    EXPECT_EQ(changes.payload.classes, (queues::uint_set{13}));
    EXPECT_EQ(changes.payload.operations, (queues::uint_set{0, 1, 2}));
    EXPECT_FALSE(changes.payload.include_own_operations);

    const auto& select = *env.sentOf<queues::TQL_SELECT>().at(0);
    EXPECT_EQ(select.inresponse, 2);
    EXPECT_EQ(select.payload.flags, 1);
    EXPECT_EQ(select.payload.min_eval_interval, 0);
    const tql::select_node_t& pattern = *select.payload.pattern;
    EXPECT_EQ(pattern.class_, 3u);
    EXPECT_EQ(pattern.flags, 5);
    // Below a domain the pattern looks for three classes. Of an export (75) only property 3400 is
    // asked for, the one exportOf fills with the station's number.
    ASSERT_EQ(pattern.next.size(), 3u);
    EXPECT_EQ(pattern.next[0]->class_, 8u);
    EXPECT_EQ(pattern.next[1]->class_, 5u);
    EXPECT_EQ(pattern.next[2]->class_, 75u);
    EXPECT_EQ(pattern.next[2]->wanted_properties, (std::set<uint32_t>{3400}));
    // Just one reply is waited for during the start: serial 2, the select, from queue 2, the
    // database. The subscription with serial 1 is not waited for.
    EXPECT_EQ(env.waited, (std::vector<std::pair<int32_t, queues::queue_t>>{{2, 2}}));

    std::vector<id_t> idle;
    for (const auto* e : env.sentOf<queues::DATA_DOMAINEXPORT_STATE>()) {
        EXPECT_EQ(e->payload.state, 0);
        idle.push_back(e->payload.id);
    }
    // Top's own export comes first and then the two below Site, so the tree is read from the top
    // down.
    EXPECT_EQ(idle, (std::vector<id_t>{{75, 7}, {75, 5}, {75, 6}}));
    std::vector<uint16_t> functions;
    for (const auto* e : env.sentOf<queues::RPC_HANDLERREGISTER>())
        functions.push_back(e->payload.function);
    // Numbers 7, 8 and 9 are left out. 7 is the function the master itself calls at a station to
    // notify it, and calls to the others are refused as not registered.
    EXPECT_EQ(functions, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 10, 11}));
    EXPECT_EQ(env.sentOf<queues::RPC_HANDLERREGISTER>().at(0)->dest, gridmaster::kSocketio);
    EXPECT_EQ(env.sentOf<queues::SUBSCRIBEEPSECCHANGE>().at(0)->dest, gridmaster::kRouter);
    // The table is keyed by domain and lists its stations. Plain has no export and therefore no
    // entry.
    EXPECT_EQ(master.exports(), (gridmaster::ExportTable{{{3, 10}, {7}}, {{3, 11}, {5, 6}}}));
    EXPECT_TRUE(master.hierarchy().isAncestor({3, 10}, {3, 11}));
}

TEST_F(MasterTest, DomainSelectRepliesThatAreRefusedForeignOrDoubled) {
    start();
    // Refused, whatever its serial: logged, the table kept.
    master.handleEvent(*selectReply(one(node(3, {0, 1})), 5, 99));
    EXPECT_EQ(env.lines, std::vector<std::string>{"Got error from TQL subscription..."});
    EXPECT_EQ(master.exports().size(), 2u);
    // Another serial: ignored.
    master.handleEvent(*selectReply(one(node(3, {0, 1})), 0, 99));
    EXPECT_EQ(master.exports().size(), 2u);
    // Two roots under the subscription's serial end the process.
    std::vector<std::unique_ptr<tql::select_result_t>> two;
    two.push_back(node(3, {0, 1}));
    two.push_back(node(3, {0, 2}));
    try {
        // The serial must be the master's own for this one, because a foreign reply is ignored
        // before its roots are counted.
        master.handleEvent(*selectReply(std::move(two), 0, master.domainSelectSerial()));
        FAIL() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Select returned 2 results");
    }
}

// A refused select does not stop the start, unlike two roots or an exception. The master registers
// its handlers all the same and simply has no station it could let mount.
TEST_F(MasterTest, AStartWhoseSelectIsRefusedRunsWithAnEmptyTable) {
    env.replies.push_back(selectReply({}, 3));
    master.start();
    EXPECT_TRUE(master.exports().empty());
    EXPECT_EQ(env.sentOf<queues::RPC_HANDLERREGISTER>().size(), 8u);
    EXPECT_EQ(env.lines, std::vector<std::string>{"Got error from TQL subscription..."});
}

TEST_F(MasterTest, AStartWhoseSelectGetsAnExceptionEndsWithItsText) {
    // An exception event in place of the reply ends the start, and its text becomes the text of
    // the fatal error.
    env.replies.push_back(std::make_unique<queues::exevent>(0, 0, "no such class"));
    try {
        master.start();
        FAIL() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "no such class");
    }
}

// A refused mount is still an answered call: each case here gets a reply, holding either the
// root's identifier or a failure, and exactly one log line that tells the reason.
TEST_F(MasterTest, GetRootOutcomes) {
    start();
    struct Case {
        uint32_t gid;
        std::string path;
        std::string root;  // empty: the mount is refused
        std::string line;
    };
    // Only the stations listed for the last domain of the path count. Station 7 may mount Top,
    // whose entry is {7}, but not Top.Site, whose entry is {5, 6}.
    const Case cases[] = {
        {5, "Top.Site", "3.11", "Station 00:00:00:05 allowed to mount Top.Site"},
        {6, "Top.Site", "3.11", "Station 00:00:00:06 allowed to mount Top.Site"},
        {7, "Top", "3.10", "Station 00:00:00:07 allowed to mount Top"},
        // The export of an ancestor does not count.
        {7, "Top.Site", "", "Station 00:00:00:07 not found in export lists on path: \"Top.Site\""},
        {5, "Top.Plain", "",
         "Station 00:00:00:05 not found in export lists on path: \"Top.Plain\""},
        {5, "Top.Nowhere", "",
         "Failure traversing domain path: \"Top.Nowhere\" - failing mount request"},
        {5, "Elsewhere", "",
         "Failure traversing domain path: \"Elsewhere\" - failing mount request"},
    };
    for (const Case& c : cases) {
        env.lines.clear();
        auto r = getRoot(c.gid, c.path);
        ASSERT_TRUE(r) << c.path;
        if (c.root.empty()) {
            auto* f = dynamic_cast<protocol::GetRootFailure*>(r->result.get());
            ASSERT_TRUE(f) << c.path;
            // Every refusal in the table gives the same code 0 and error 3, so the station cannot
            // tell an unknown path from a missing export; only the log line differs.
            EXPECT_EQ(f->code, 0u);
            EXPECT_EQ(f->error, 3);
        } else {
            auto* s = dynamic_cast<protocol::GetRootSuccess*>(r->result.get());
            ASSERT_TRUE(s) << c.path;
            EXPECT_EQ(s->rootId, c.root);
        }
        EXPECT_EQ(env.lines, std::vector<std::string>{c.line}) << c.path;
    }

    // An answer without any root is told apart from a chain that ends too early: the first gives
    // the "Cannot locate" line, the second the "Failure traversing" line of the table above.
    env.nothingMatches = true;
    env.lines.clear();
    auto r = getRoot(5, "Top.Site");
    ASSERT_TRUE(r);
    EXPECT_TRUE(dynamic_cast<protocol::GetRootFailure*>(r->result.get()));
    EXPECT_EQ(env.lines, std::vector<std::string>{
                             "Cannot locate requested domain path: \"Top.Site\" - failing mount "
                             "request"});

    env.nothingMatches = false;
    // The database's refusal is logged with path and station, and the station again gets an
    // ordinary getRoot failure and not a failed call.
    env.selectStatus = 4;
    env.lines.clear();
    r = getRoot(5, "Top.Site");
    ASSERT_TRUE(r);
    EXPECT_TRUE(dynamic_cast<protocol::GetRootFailure*>(r->result.get()));
    EXPECT_EQ(env.lines, std::vector<std::string>{
                             "Got TQL error while resolving get_root(Top.Site) from 00:00:00:05"});
}

TEST_F(MasterTest, CallsThatCannotBeServedFailAloneAndTheMasterRunsOn) {
    start();
    struct Case {
        uint16_t function;
        std::string args;
        std::string explanation;
    };
    // A well-formed argument of another procedure: it decodes without error and must be caught by
    // its type.
    protocol::RPCARGS_getVersion wrong;
    const Case cases[] = {
        {7, getRootArgs("Top"),
         "Received call request for function 7 for which we never registered as handler"},
        {9, "", "Received call request for function 9 for which we never registered as handler"},
        {1, grpc::encode(wrong), "Argument type mismatch for procedure call from GID 00:00:00:05"},
        {1, "", "No argument for procedure call from GID 00:00:00:05"},
    };
    for (const Case& c : cases) {
        // Clearing before each call makes the count of one below mean that this call failed
        // exactly once and was not answered as well.
        env.sent.clear();
        master.handleEvent(call(41, c.function, 5, c.args));
        auto failed = env.sentOf<queues::RPC_PROCEDURECALLFAILED>();
        ASSERT_EQ(failed.size(), 1u) << c.explanation;
        EXPECT_EQ(failed[0]->inresponse, 41);
        EXPECT_EQ(failed[0]->dest, gridmaster::kSocketio);
        EXPECT_EQ(failed[0]->payload.explanation, c.explanation);
    }
    // A truncated argument is a BER error of that call only.
    std::string args = getRootArgs("Top.Site");
    env.sent.clear();
    // Three bytes are cut from the end, so the length the encoding announces is no longer there.
    // Either of the two explanations is accepted below.
    master.handleEvent(call(42, 1, 5, args.substr(0, args.size() - 3)));
    auto failed = env.sentOf<queues::RPC_PROCEDURECALLFAILED>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(
        failed[0]->payload.explanation.rfind("No argument for procedure call from GID", 0) == 0 ||
            failed[0]->payload.explanation.rfind("BER error in RPC call from GID 00:00:00:05: ",
                                                 0) == 0,
        true)
        << failed[0]->payload.explanation;
    // A good call after all the failures shows that none of them left the master unable to serve.
    EXPECT_TRUE(getRoot(5, "Top.Site"));
}

TEST_F(MasterTest, ShutdownForgetsBothSubscriptionsAndEndsOnTheSecondReply) {
    start();
    // One reply is queued, for the forget that is waited for. The second forget's reply is handed
    // in as an event further down, which is what ends the process.
    env.replies.push_back(std::make_unique<queues::event_of<queues::RETURN_TQL_FORGET>>(
        0, 0, dbms::Return_Tql_Forget_Data{}));
    master.handleEvent(
        queues::event_of<queues::SYS_EXIT>(gridmaster::kMasterQueue, 0, control::Sys_Exit_Data{}));
    auto forgets = env.sentOf<queues::TQL_FORGET>();
    ASSERT_EQ(forgets.size(), 2u);
    // Serial 1 is the change subscription and serial 2 the domain select, both given out during
    // the start.
    EXPECT_EQ(forgets[0]->payload.req_id_to_forget, 1);
    EXPECT_EQ(forgets[1]->payload.req_id_to_forget, 2);
    // The first forget is awaited, the second is not.
    EXPECT_EQ(env.waited.back(), (std::pair<int32_t, queues::queue_t>{forgets[0]->inresponse, 2}));
    EXPECT_EQ(env.lines.front(), "Initiating shutdown");
    // The shutdown must not be started yet, because the second forget is still unanswered. Its
    // reply is recognised by the forget's own serial.
    EXPECT_FALSE(env.shutdown);
    master.handleEvent(queues::event_of<queues::RETURN_TQL_FORGET>(
        gridmaster::kMasterQueue, forgets[1]->inresponse, dbms::Return_Tql_Forget_Data{}));
    EXPECT_TRUE(env.shutdown);

    // Once the shutdown has begun the program may write to its parent only:
    // a station's call, a call of an unknown procedure and the refresh pass
    // send nothing to a sibling, and each dropped event is logged.
    env.sent.clear();
    env.lines.clear();
    master.handleEvent(call(43, 1, 5, getRootArgs("Top.Site")));
    master.handleEvent(call(44, 999, 5, ""));
    master.refreshExportStates();
    EXPECT_TRUE(env.sent.empty());
    // Two lines for three actions: the calls are events and are logged when dropped, while the
    // refresh pass is a plain method call and stays silent.
    EXPECT_EQ(
        env.lines,
        (std::vector<std::string>{
            "Ignoring " + queues::eventTypeName(queues::RPC_PROCEDURECALL) + " during shutdown",
            "Ignoring " + queues::eventTypeName(queues::RPC_PROCEDURECALL) + " during shutdown"}));
}

TEST_F(MasterTest, EndpointSecurityChangesKeepTheStationVersionsAndOthersAreLogged) {
    start();
    // The station versions are kept outside the master and outside the tables the fixture clears,
    // so this test empties them itself before and after.
    gridobj::clearStationVersions();
    router::EpsecChangeNotification_Data n;
    n.confirmed = true;
    n.gid = 5;
    n.major = 3;
    n.minor = 4;
    n.release = 1;
    n.buildno = 5153;
    master.handleEvent(
        queues::event_of<queues::EPSECCHANGENOTIFICATION>(gridmaster::kMasterQueue, 0, n));
    // The fields come in the order major, minor, release and build, so the notification above
    // gives 3, 4, 1, 5153.
    EXPECT_EQ(gridobj::stationVersion(5), (gridobj::StationVersion{3, 4, 1, 5153}));
    n.confirmed = false;
    master.handleEvent(
        queues::event_of<queues::EPSECCHANGENOTIFICATION>(gridmaster::kMasterQueue, 0, n));
    // An unconfirmed notification wipes the version to zeros, although it still carries the old
    // numbers.
    EXPECT_EQ(gridobj::stationVersion(5), (gridobj::StationVersion{0, 0, 0, 0}));

    env.lines.clear();
    // The patch bears serial 2, that of the master's own select, and is still treated as an
    // unexpected event and only logged.
    master.handleEvent(queues::event_of<queues::RETURN_TQL_SELECT_PATCH>(
        gridmaster::kMasterQueue, 2, dbms::Return_Tql_Select_Patch_Data{}));
    EXPECT_EQ(env.lines, std::vector<std::string>{"Got unexpected event RETURN_TQL_SELECT_PATCH"});
    gridobj::clearStationVersions();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The procedures a synchronising satellite calls, over the same fake.
//
// Below Site 3.11 (exported to stations 5 and 6) lie Node 4.1 with Check
// 1.1; beside it, outside every export, Node 4.2 with Check 1.2 below
// Plain 3.12; Plan 33.1 hangs off the root.

std::unique_ptr<queues::event> fromDatabase(std::unique_ptr<queues::event> e) {
    // Incoming events name their sender in dest, so the reply is marked with the database's queue.
    e->dest = gridmaster::kDatabase;
    return e;
}

// T must be the event that goes with payload P. The serial is that of the master's request,
// usually taken from lastSent just before.
template <queues::event_t T, typename P>
std::unique_ptr<queues::event> dbReply(int32_t serial, P payload) {
    return fromDatabase(std::make_unique<queues::event_of<T>>(0, serial, std::move(payload)));
}

class ProceduresTest : public MasterTest {
  protected:
    // The start's tree knows domains and exports only. The nodes, checks and the plan are
    // therefore taught to the hierarchy here as pairs of child and parent, which is what decides
    // later whether a station may see them: 1.1 lies below 4.1, and that below Site 3.11.
    ProceduresTest() {
        start();
        for (auto [id, parent] : std::vector<std::pair<id_t, id_t>>{{{4, 1}, {3, 11}},
                                                                    {{1, 1}, {4, 1}},
                                                                    {{4, 2}, {3, 12}},
                                                                    {{1, 2}, {4, 2}},
                                                                    {{33, 1}, {0, 1}}})
            master.hierarchy().learn(id, parent);
        // fullsyncStart's select finds the station's DomainExport below the
        // mount root.
        env.onSelect = [this](const dbms::Tql_Select_Data& request) {
            dbms::Return_Tql_Select_Data reply;
            // Only a domain select that names a root is answered with a domain. The export object
            // is added below 3.11 alone and is numbered 50 plus the station, so station 5 finds
            // 75.55. Any other root comes back without an export.
            if (request.pattern && request.pattern->class_ == 3 && !request.root_ids.empty()) {
                auto domain = node(3, request.root_ids.front());
                if (request.root_ids.front() == id_t{3, 11})
                    domain->children.emplace_back(node(75, {75, 50 + exportGid}));
                reply.res.emplace_back(std::move(domain));
            }
            return reply;
        };
    }

    // The decoded answer to call inr, or null.
    template <typename R>
    std::unique_ptr<R> answer(int32_t inr) {
        // Returns the first reply with this number and this type. A number used twice would find
        // the older answer, so tests either clear sent or take a new number.
        for (const auto* e : env.sentOf<queues::RPC_PROCEDURECALLREPLY>()) {
            if (e->inresponse != inr) continue;
            std::unique_ptr<protocol::BerValue> v = grpc::decodeReply(e->payload.retval);
            if (auto* r = dynamic_cast<R*>(v.get())) {
                v.release();
                return std::unique_ptr<R>(r);
            }
        }
        return nullptr;
    }
    template <typename A>
    void callWith(int32_t inr, uint16_t function, uint32_t gid, const A& args) {
        master.handleEvent(call(inr, function, gid, grpc::encode(args)));
    }
    void fullsync(uint32_t gid, const std::string& root = "3.11") {
        // The fake's select reads exportGid while the call runs, so it must be set before the call
        // goes out.
        exportGid = gid;
        protocol::RPCARGS_fullsyncStart a;
        a.mountId = root;
        callWith(60, 6, gid, a);
    }
    // Null when no such event was sent since the last clear. With several, the newest is meant,
    // which is normally the request a test wants to answer.
    template <queues::event_t T>
    const queues::event_of<T>* lastSent() {
        auto all = env.sentOf<T>();
        return all.empty() ? nullptr : all.back();
    }
    std::vector<std::string> incidents() {
        std::vector<std::string> out;
        for (const auto* e : env.sentOf<queues::PUT_INCIDENTLOG>()) out.push_back(e->payload.text);
        return out;
    }
    // The states in the order they were sent, collected since sent was last cleared and without
    // regard to which export they belong to.
    std::vector<int32_t> states() {
        std::vector<int32_t> out;
        for (const auto* e : env.sentOf<queues::DATA_DOMAINEXPORT_STATE>())
            out.push_back(e->payload.state);
        return out;
    }

    uint32_t exportGid = 5;
};

// A station has at most one record for each mount root. Asking again ends the old one with its own
// incident and state 0 and then begins anew.
TEST_F(ProceduresTest, FullsyncStartBeginsARecordAndASecondOneStartsOver) {
    fullsync(5);
    auto r = answer<protocol::RPCRET_fullsyncStart>(60);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->build, 5153u);
    EXPECT_EQ(r->error, 0u);
    ASSERT_NE(master.syncs().find(5, {3, 11}), nullptr);
    // 75.55 is the object the fake's select put below 3.11 for station 5, being 50 + 5; the record
    // keeps it to send states for.
    EXPECT_EQ(master.syncs().find(5, {3, 11})->exportObject, (id_t{75, 55}));
    EXPECT_EQ(states(), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(incidents(), std::vector<std::string>{"Beginning synchronization"});

    env.sent.clear();
    fullsync(5);
    EXPECT_EQ(incidents(), (std::vector<std::string>{"Synchronization lost: Satellite request",
                                                     "Beginning synchronization"}));
    // The leading 0 belongs to the record that ends, and 1 and 3 to the one that begins, just as
    // at the first call. The record count stays at one.
    EXPECT_EQ(states(), (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(master.syncs().size(), 1u);

    // A station no export names still gets a record, which refuses
    // everything.
    env.sent.clear();
    // Below 3.12 the fake's select finds no export object, so the record's exportObject stays
    // empty. The call still succeeds, but 4.2, which does lie below 3.12, remains out of reach.
    fullsync(9, "3.12");
    EXPECT_EQ(answer<protocol::RPCRET_fullsyncStart>(60)->error, 0u);
    EXPECT_TRUE(master.syncs().find(9, {3, 12})->exportObject.empty());
    EXPECT_FALSE(master.syncs().find(9, {3, 12})->monitor.mayAccess(id_t{4, 2}, 4));
}

TEST_F(ProceduresTest, SatelliteStatesMoveTheExportStateAndLogTheStages) {
    struct Case {
        int status;
        std::vector<int32_t> states;
        std::vector<std::string> incidents;
    };
    // Statuses 0 to 3 give the export state two higher, so status 1 gives state 3, while 4 goes
    // back to state 1. An unknown status such as 7 changes nothing and logs nothing, yet the call
    // still ends with error 0.
    const Case cases[] = {
        {0, {2}, {}},
        {1, {3}, {"Entering sync stage I"}},
        {2, {4}, {"Entering sync stage II"}},
        {3, {5}, {"Sync completed"}},
        {4, {1}, {"Satellite dropping sync"}},
        {7, {}, {}},
    };
    // One sync serves every case. Even status 4, the satellite dropping its sync, leaves the
    // record in place, which the last check in the loop shows.
    fullsync(5);
    for (const Case& c : cases) {
        env.sent.clear();
        protocol::RPCARGS_infoSatsyncState a;
        a.mountId = "3.11";
        a.state = static_cast<decltype(a.state)>(c.status);
        callWith(61, 10, 5, a);
        auto r = answer<protocol::RPCRET_infoSatsyncState>(61);
        ASSERT_TRUE(r) << c.status;
        EXPECT_EQ(r->error, 0u) << c.status;
        EXPECT_EQ(states(), c.states) << c.status;
        EXPECT_EQ(incidents(), c.incidents) << c.status;
        EXPECT_NE(master.syncs().find(5, {3, 11}), nullptr);
    }
    env.lines.clear();
    env.sent.clear();
    protocol::RPCARGS_infoSatsyncState a;
    a.mountId = "3.11";
    a.state = static_cast<decltype(a.state)>(2);
    // Station 6 has no record of this mount, so its report is stale. The answer is error 1, and
    // the log names status, station and domain.
    callWith(62, 10, 6, a);
    EXPECT_EQ(answer<protocol::RPCRET_infoSatsyncState>(62)->error, 1u);
    EXPECT_EQ(env.lines, std::vector<std::string>{
                             "Got stale status info(2) from 00:00:00:06 for domain 3.11"});
}

// The database's identifier walk over ten objects, of which the station
// sees only three (the nodes and check below its mount).
class GetNextTest : public ProceduresTest {
  protected:
    // Root first, object last.
    std::vector<std::vector<dbms::trace_entry_t>> objects = {
        {{{0, 1}, 3}},
        {{{0, 1}, 3}, {{3, 10}, 3}},
        {{{0, 1}, 3}, {{33, 1}, 8}},  // a User beside the mount: never seen
        {{{0, 1}, 3}, {{3, 10}, 3}, {{3, 11}, 3}},
        {{{0, 1}, 3}, {{3, 10}, 3}, {{3, 11}, 3}, {{4, 1}, 4}},
        {{{0, 1}, 3}, {{3, 10}, 3}, {{3, 11}, 3}, {{4, 1}, 4}, {{1, 1}, 1}},
        {{{0, 1}, 3}, {{3, 10}, 3}, {{3, 12}, 3}},
        {{{0, 1}, 3}, {{3, 10}, 3}, {{3, 12}, 3}, {{4, 2}, 4}},
        {{{0, 1}, 3}, {{3, 10}, 3}, {{3, 12}, 3}, {{4, 2}, 4}, {{1, 2}, 1}},
        {{{0, 1}, 3}, {{3, 10}, 3}, {{3, 11}, 3}, {{75, 55}, 75}},
    };

    // Answers every identifier request of the master until the call is
    // answered; returns the ids of the batch.
    std::vector<std::string> walk(int32_t inr, uint32_t count, const std::string& after) {
        // Starts one getNext call and then plays the database. The master asks for one identifier
        // at a time, and each round answers the newest request until the reply to inr appears.
        protocol::RPCARGS_getNext a;
        a.mountId = "3.11";
        a.count = count;
        a.after = after;
        callWith(inr, 2, 5, a);
        // The limit of 100 rounds is far above the ten objects, so a walk that never ends becomes
        // a failure and not an endless loop.
        for (int guard = 0; guard < 100; ++guard) {
            if (auto r = answer<protocol::RPCRET_getNext>(inr)) {
                std::vector<std::string> ids;
                if (auto* list = dynamic_cast<protocol::GetNextSuccessList*>(r->result.get()))
                    for (const auto& e : list->entries) ids.push_back(e->id + "@" + e->version);
                return ids;
            }
            // The newest event must be the identifier request. Were anything else sent after it,
            // the type check below would report it.
            const queues::event& request = *env.sent.back();
            size_t at = 0;
            if (request.type == queues::GET_NEXT_ID) {
                // Finds the object after the one named. For the last object, or one not in the
                // list, the index runs past the end and the reply stays empty, which tells the
                // master that the walk is over.
                const id_t& from =
                    static_cast<const queues::event_of<queues::GET_NEXT_ID>&>(request).payload.id;
                while (at < objects.size() && objects[at].back().id != from) ++at;
                ++at;
            } else {
                EXPECT_EQ(request.type, queues::GET_FIRST_ID);
            }
            ++examined;
            dbms::Return_ID_Data data;
            if (at < objects.size()) {
                data.id_trace = objects[at];
                data.obj_ver = tql::version_t{7, static_cast<int64_t>(at)};
            }
            master.handleEvent(*dbReply<queues::RETURN_ID>(request.inresponse, data));
        }
        ADD_FAILURE() << "no answer";
        return {};
    }
    int examined = 0;
};

TEST_F(GetNextTest, BatchesHoldOnlyVisibleObjectsAndContinueAfterTheLast) {
    fullsync(5);
    // Indices 0 to 2 are passed over as invisible, and 3 and 4 fill the batch of two. Five objects
    // are thus examined, and the walk stops there without asking for a sixth.
    EXPECT_EQ(walk(63, 2, ""), (std::vector<std::string>{"3.11@7.1.3", "4.1@7.1.4"}));
    EXPECT_EQ(examined, 5);
    // After 4.1 only the check at index 5 is visible. The objects below Plain are skipped, and so
    // is the export object 75.55, although it lies below Site itself. The list ends with one entry
    // instead of two.
    EXPECT_EQ(walk(64, 2, "4.1"), (std::vector<std::string>{"1.1@7.1.5"}));
    EXPECT_EQ(walk(65, 2, "75.55"), std::vector<std::string>{});
    // A batch size of 0 still takes the first visible object.
    EXPECT_EQ(walk(66, 0, "3.11"), std::vector<std::string>{"4.1@7.1.4"});
}

TEST_F(GetNextTest, WithoutARunningSyncTheCallFailsAtOnceAndALostSyncFailsTheWalk) {
    // No fullsync has been made at this point, so the station has no record, and the call is
    // answered with error 1 without a single question to the database.
    env.sent.clear();
    protocol::RPCARGS_getNext a;
    a.mountId = "3.11";
    a.count = 5000;
    callWith(67, 2, 5, a);
    auto r = answer<protocol::RPCRET_getNext>(67);
    ASSERT_TRUE(r);
    auto* failure = dynamic_cast<protocol::GetNextFailure*>(r->result.get());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error, 1u);
    EXPECT_TRUE(env.sentOf<queues::GET_FIRST_ID>().empty());

    fullsync(5);
    env.sent.clear();
    callWith(68, 2, 5, a);
    // The serial is read before the record is dropped, because the reply has to belong to the
    // request that was under way at that moment.
    const int32_t serial = lastSent<queues::GET_FIRST_ID>()->inresponse;
    master.syncs().drop(5, {3, 11}, "test");
    dbms::Return_ID_Data data;
    data.id_trace = objects[0];
    master.handleEvent(*dbReply<queues::RETURN_ID>(serial, data));
    // A sync lost in the middle fails the call as such, with an explanation, whereas one missing
    // from the beginning gives an ordinary getNext failure.
    ASSERT_NE(lastSent<queues::RPC_PROCEDURECALLFAILED>(), nullptr);
    EXPECT_EQ(lastSent<queues::RPC_PROCEDURECALLFAILED>()->payload.explanation,
              "Sync object disappeared while running getnext_id");

    // The database's exception fails only that call.
    fullsync(5);
    callWith(69, 2, 5, a);
    master.handleEvent(*fromDatabase(std::make_unique<queues::exevent>(
        0, lastSent<queues::GET_FIRST_ID>()->inresponse, "database anomaly")));
    EXPECT_EQ(lastSent<queues::RPC_PROCEDURECALLFAILED>()->payload.explanation, "database anomaly");
}

TEST_F(ProceduresTest, GetSendsTheObjectWithoutTheBookkeepingAndRefusesHiddenChains) {
    // The chain from the root down to the object, as the select returns it.
    auto chain = [](const id_t& domain, const id_t& nodeId) {
        auto root = node(3, {0, 1});
        auto top = node(3, {3, 10});
        auto d = node(3, domain);
        auto n = node(4, nodeId, "web");
        // The node carries five properties, four of which must not reach the station: 3800 and 2,
        // the one flagged 0x80000 (60), and the index property 61. Only the name, 51, is expected
        // in the answer.
        n->properties[3800] =
            tql::property_ptr(std::make_unique<tql::property_string_t>(3800, "x"));
        n->properties[2] = tql::property_ptr(std::make_unique<tql::property_string_t>(2, "p"));
        n->properties[60] =
            tql::property_ptr(std::make_unique<tql::property_string_t>(60, "hidden", 0x80000));
        n->properties[61] = tql::property_ptr(std::make_unique<tql::property_index_t>(61, 3u));
        n->version = tql::version_t{9, 4};
        d->children.emplace_back(std::move(n));
        top->children.emplace_back(std::move(d));
        root->children.emplace_back(std::move(top));
        return root;
    };
    auto get = [&](int32_t inr, uint32_t gid, const std::string& id,
                   std::unique_ptr<tql::select_result_t> found) {
        protocol::RPCARGS_get a;
        a.mountId = "3.11";
        a.id = id;
        callWith(inr, 3, gid, a);
        dbms::Return_Tql_Select_Data data;
        if (found) data.res.emplace_back(std::move(found));
        // The reply goes to the newest select, the one this call has just caused. With found null
        // it has no roots, which stands for an object the database does not know.
        master.handleEvent(
            *dbReply<queues::RETURN_TQL_SELECT>(lastSent<queues::TQL_SELECT>()->inresponse, data));
        return answer<protocol::RPCRET_get>(inr);
    };

    // Made before any fullsync: the master runs the select all the same and then answers with type
    // 1, code 0 and error 1 for the missing record.
    auto none = get(70, 5, "4.1", chain({3, 11}, {4, 1}));
    auto* stale = dynamic_cast<protocol::GetFailure*>(none->result.get());
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(
        (std::vector<uint32_t>{stale->type, stale->code, static_cast<uint32_t>(stale->error)}),
        (std::vector<uint32_t>{1, 0, 1}));

    fullsync(5);
    auto r = get(71, 5, "4.1", chain({3, 11}, {4, 1}));
    auto* success = dynamic_cast<protocol::GetSuccess*>(r->result.get());
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(success->id, "4.1");
    EXPECT_EQ(success->className, tql::className(4));
    // The version {9, 4} is written with a 1 between its two numbers.
    EXPECT_EQ(success->version, "9.1.4");
    EXPECT_EQ(success->parentId, "3.11");
    tql::property_vector sent = gridobj::decodeProperties(success->properties);
    std::vector<uint32_t> ids;
    for (const auto& p : sent) ids.push_back(p->name);
    // Decoding what was sent and listing the names proves the filtering on the encoded data
    // itself.
    EXPECT_EQ(ids, std::vector<uint32_t>{51});

    // The mount root itself goes out without a parent: the domains above
    // it are only the way there.
    auto rootChain = [] {
        auto root = node(3, {0, 1});
        auto top = node(3, {3, 10});
        top->children.emplace_back(node(3, {3, 11}, "Site"));
        root->children.emplace_back(std::move(top));
        return root;
    };
    auto mountRoot = get(74, 5, "3.11", rootChain());
    auto* rootObject = dynamic_cast<protocol::GetSuccess*>(mountRoot->result.get());
    ASSERT_NE(rootObject, nullptr);
    EXPECT_EQ(rootObject->id, "3.11");
    EXPECT_EQ(rootObject->parentId, "");

    // A node below a domain the station cannot see, and a missing object.
    auto hidden = get(72, 5, "4.2", chain({3, 12}, {4, 2}));
    auto* refused = dynamic_cast<protocol::GetFailure*>(hidden->result.get());
    ASSERT_NE(refused, nullptr);
    // The same three numbers as for the missing object below, so a station learns nothing from the
    // answer about whether an object outside its mount exists.
    EXPECT_EQ((std::vector<uint32_t>{refused->type, refused->code,
                                     static_cast<uint32_t>(refused->error)}),
              (std::vector<uint32_t>{0, 1, 2}));
    auto missing = get(73, 5, "4.9", nullptr);
    auto* gone = dynamic_cast<protocol::GetFailure*>(missing->result.get());
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ((std::vector<uint32_t>{gone->type, gone->code, static_cast<uint32_t>(gone->error)}),
              (std::vector<uint32_t>{0, 1, 2}));
}

// Each case is driven through the same steps: the call, the reply to the select of the target,
// then the write if one is expected. A refused case must end before any write is sent.
TEST_F(ProceduresTest, PutChecksAccessVersionAndDataBeforeItWrites) {
    const std::string good = gridobj::encodeProperties([] {
        tql::property_map m;
        m[51] = tql::property_ptr(std::make_unique<tql::property_string_t>(51, "renamed"));
        return m;
    }());
    // Property 3804 is one a satellite may not set, so this decodes properly and is refused for
    // its content, unlike the broken BER of another case.
    auto withKey = [] {
        tql::property_map m;
        m[3804] = tql::property_ptr(std::make_unique<tql::property_string_t>(3804, "1"));
        return gridobj::encodeProperties(m);
    }();
    // The version field does double duty: for an update or delete it is the version the station
    // believes current, for a create the name of the new object's class.
    struct Case {
        const char* what;
        int kind;  // 0 update, 1 create, 2 delete
        std::string target;
        uint32_t selectedClass;  // 0: nothing selected
        std::string version;     // update/delete; class name for a create
        std::string properties;
        uint32_t code;
        uint32_t error;
        queues::event_t write;  // the write sent, or 0
    };
    // The refusals all have error 2 and differ in the code: 3 for a stale version, 1 for an object
    // that is missing or outside the mount, 14 for properties that cannot be decoded, and 15 for a
    // class or property that may not be written. The plan 33.1 gets 15 and not 1, although it also
    // lies outside Site.
    const Case cases[] = {
        {"an update of a node below the mount", 0, "4.1", 4, "9.1.4", good, 0, 0,
         queues::TQL_UPDATE},
        {"a stale version", 0, "4.1", 4, "9.1.3", good, 3, 2, 0},
        {"an object outside the export", 0, "4.2", 4, "9.1.4", good, 1, 2, 0},
        {"a plan", 0, "33.1", 33, "9.1.4", good, 15, 2, 0},
        {"a missing object", 0, "4.9", 0, "9.1.4", good, 1, 2, 0},
        {"properties that are no BER", 0, "4.1", 4, "9.1.4", "\x30\x05zz", 14, 2, 0},
        {"a bookkeeping property", 0, "4.1", 4, "9.1.4", withKey, 15, 2, 0},
        {"a create of a node", 1, "3.11", 3, "Node", good, 0, 0, queues::TQL_CREATE},
        {"a create of a mount point", 1, "3.11", 3, "MountPoint", good, 15, 2, 0},
        {"a create of an unknown class", 1, "3.11", 3, "NoSuchClass", good, 15, 2, 0},
        {"a create with no BER", 1, "3.11", 3, "Node", "zz", 14, 2, 0},
        {"a delete", 2, "1.1", 1, "9.1.4", "", 0, 0, queues::TQL_DELETE},
        {"a stale delete", 2, "1.1", 1, "1.1.1", "", 3, 2, 0},
    };
    // One record is enough for all cases, since neither a refused nor a completed write ends the
    // sync.
    fullsync(5);
    int32_t inr = 100;
    for (const Case& c : cases) {
        env.sent.clear();
        protocol::RPCARGS_put a;
        a.mountId = "3.11";
        if (c.kind == 0) {
            auto u = std::make_unique<protocol::PutUpdate>();
            u->id = c.target;
            u->version = c.version;
            a.which.reset(u.release());
        } else if (c.kind == 1) {
            auto cr = std::make_unique<protocol::PutCreate>();
            cr->parentId = c.target;
            cr->className = c.version;
            a.which.reset(cr.release());
        } else {
            auto d = std::make_unique<protocol::PutDelete>();
            d->id = c.target;
            d->version = c.version;
            a.which.reset(d.release());
        }
        a.properties = c.properties;
        callWith(++inr, 4, 5, a);
        // The target is selected first in every case, even where the properties could be refused
        // without it. For a create the target is the future parent.
        const auto* select = lastSent<queues::TQL_SELECT>();
        ASSERT_NE(select, nullptr) << c.what;
        dbms::Return_Tql_Select_Data data;
        if (c.selectedClass != 0) {
            auto object = node(c.selectedClass, parseDottedNumbers(c.target));
            // The database's current version is {9, 4}, written 9.1.4. The cases that send 9.1.3
            // or 1.1.1 are therefore stale.
            object->version = tql::version_t{9, 4};
            data.res.emplace_back(std::move(object));
        }
        master.handleEvent(*dbReply<queues::RETURN_TQL_SELECT>(select->inresponse, data));
        if (c.write == queues::TQL_UPDATE) {
            const auto* u = lastSent<queues::TQL_UPDATE>();
            ASSERT_NE(u, nullptr) << c.what;
            EXPECT_EQ(u->payload.flags, 8);
            // The write's reply supplies the version the station is told: {9, 5} here becomes
            // 9.1.5 in the answer.
            master.handleEvent(*dbReply<queues::RETURN_TQL_UPDATE>(
                u->inresponse, dbms::Return_Tql_Update_Data{0, tql::version_t{9, 5}, {}}));
        } else if (c.write == queues::TQL_CREATE) {
            const auto* cr = lastSent<queues::TQL_CREATE>();
            ASSERT_NE(cr, nullptr) << c.what;
            // The class name Node from the case has been turned into class number 4.
            EXPECT_EQ(cr->payload.class_, 4u);
            master.handleEvent(*dbReply<queues::RETURN_TQL_CREATE>(
                cr->inresponse,
                dbms::Return_Tql_Create_Data{id_t{4, 7}, tql::version_t{9, 6}, 0, {}}));
        } else if (c.write == queues::TQL_DELETE) {
            const auto* d = lastSent<queues::TQL_DELETE>();
            ASSERT_NE(d, nullptr) << c.what;
            master.handleEvent(
                *dbReply<queues::RETURN_TQL_DELETE>(d->inresponse, dbms::Return_Tql_Delete_Data{}));
        } else {
            EXPECT_TRUE(env.sentOf<queues::TQL_UPDATE>().empty()) << c.what;
            EXPECT_TRUE(env.sentOf<queues::TQL_CREATE>().empty()) << c.what;
            EXPECT_TRUE(env.sentOf<queues::TQL_DELETE>().empty()) << c.what;
        }
        auto r = answer<protocol::RPCRET_put>(inr);
        ASSERT_TRUE(r) << c.what;
        if (c.code == 0 && c.error == 0) {
            auto* success = dynamic_cast<protocol::PutSuccess*>(r->result.get());
            ASSERT_NE(success, nullptr) << c.what;
            // An update answers with its own id and a new version, a create with the id the
            // database chose, 4.7. A delete has no object left to name, so the id is empty and the
            // version is 0.1.0.
            const std::string expected = c.kind == 0   ? "4.1/9.1.5"
                                         : c.kind == 1 ? "4.7/9.1.6"
                                                       : "/0.1.0";
            EXPECT_EQ(success->id + "/" + success->version, expected) << c.what;
        } else {
            auto* failure = dynamic_cast<protocol::PutFailure*>(r->result.get());
            ASSERT_NE(failure, nullptr) << c.what;
            EXPECT_EQ(failure->code, c.code) << c.what;
            EXPECT_EQ(failure->error, c.error) << c.what;
        }
    }
}

TEST_F(ProceduresTest, PutErrorsPrintSecretsMaskedAndADuplicateNamesTheExistingObject) {
    fullsync(5);
    tql::property_map m;
    m[901] = tql::property_ptr(std::make_unique<tql::property_string_t>(901, "s3cret"));
    m[51] = tql::property_ptr(std::make_unique<tql::property_string_t>(51, "bob"));
    protocol::RPCARGS_put a;
    a.mountId = "3.11";
    auto cr = std::make_unique<protocol::PutCreate>();
    cr->parentId = "3.11";
    cr->className = "User";
    a.which.reset(cr.release());
    a.properties = gridobj::encodeProperties(m);
    callWith(80, 4, 5, a);
    dbms::Return_Tql_Select_Data data;
    data.res.emplace_back(node(3, {3, 11}));
    master.handleEvent(
        *dbReply<queues::RETURN_TQL_SELECT>(lastSent<queues::TQL_SELECT>()->inresponse, data));
    env.lines.clear();
    dbms::Return_Tql_Create_Data refused;
    refused.status = 4;
    // The identifier between the braces after EXISTS is what must come back as conflictId, so that
    // the satellite can find the object its own collides with.
    refused.details.push_back(tql::message_t{0, "Duplicate value EXISTS{8.12} in name"});
    master.handleEvent(
        *dbReply<queues::RETURN_TQL_CREATE>(lastSent<queues::TQL_CREATE>()->inresponse, refused));
    auto r = answer<protocol::RPCRET_put>(80);
    auto* failure = dynamic_cast<protocol::PutFailure*>(r->result.get());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, 4u);
    EXPECT_EQ(failure->conflictId, "8.12");
    ASSERT_EQ(env.lines.size(), 1u);
    // rfind with position 0 compares just the beginning of the line. The properties that follow
    // are left open here and looked at in the next two checks.
    EXPECT_EQ(env.lines[0].rfind("PUT(create) error: Duplicate value EXISTS{8.12} in name, Class: "
                                 "User, Parent Id: 3.11, Properties: ",
                                 0),
              0u)
        << env.lines[0];
    // Both checks are needed: the mask must be there, and the plain value must appear nowhere in
    // the line.
    EXPECT_NE(env.lines[0].find("= ***"), std::string::npos) << env.lines[0];
    EXPECT_EQ(env.lines[0].find("s3cret"), std::string::npos) << env.lines[0];

    // After the synchronisation is lost a put is GridError 1.
    master.syncs().drop(5, {3, 11}, "test");
    callWith(81, 4, 5, a);
    // The same argument and the same select reply are used a second time; dbReply takes its
    // payload by value, so data was not emptied by the first use.
    master.handleEvent(
        *dbReply<queues::RETURN_TQL_SELECT>(lastSent<queues::TQL_SELECT>()->inresponse, data));
    auto lost = answer<protocol::RPCRET_put>(81);
    EXPECT_EQ(dynamic_cast<protocol::PutFailure*>(lost->result.get())->error, 1u);
}

class TsdbAppendTest : public ProceduresTest {
  protected:
    // Makes one upload call and answers the select it causes. For a fragment that is not the last,
    // the reply returned is final. After a good last fragment the result is null until the test
    // also answers the database append.
    std::unique_ptr<protocol::RPCRET_tsdbAppend> append(int32_t inr, const std::string& id,
                                                        const std::string& bytes, uint32_t fragment,
                                                        bool last, uint32_t selectedClass = 1,
                                                        int32_t dataType = 2) {
        protocol::RPCARGS_tsdbAppend a;
        a.mountId = "3.11";
        a.id = id;
        a.dataType = dataType;
        a.data = bytes;
        a.fragment = fragment;
        a.last = last;
        a.text = "ok";
        a.propertyName = "tsdbIndex";
        callWith(inr, 5, 5, a);
        dbms::Return_Tql_Select_Data data;
        data.res.emplace_back(node(selectedClass, parseDottedNumbers(id)));
        // The boundary lookup of a last fragment finds what the test
        // stored (nothing, unless it says).
        env.replies.push_back(
            std::make_unique<queues::event_of<queues::RETURN_TSDB_GET_DATA>>(0, 0, boundary));
        // The boundary reply has to be queued before this event, because the master waits for it
        // while handling the select's reply. A call that does not look it up leaves it in the
        // queue for the next one that does.
        master.handleEvent(
            *dbReply<queues::RETURN_TQL_SELECT>(lastSent<queues::TQL_SELECT>()->inresponse, data));
        return answer<protocol::RPCRET_tsdbAppend>(inr);
    }
    // What the stored series ends with. Its value at the moment of the append call goes into the
    // reply, so a test must set it beforehand.
    dbms::Return_TSDB_Get_Data_Data boundary;

    static std::string series(int records) {
        protocol::GridDataIntervalList list;
        tsdb::interval_vector data;
        for (int i = 0; i < records; ++i) {
            auto r = std::make_unique<tsdb::data_interval_continuous_t>();
            // The records follow each other without a gap, each 60 long: record 2 runs from 1120
            // to 1180 and has the average 2.
            r->start = 1000 + 60 * i;
            r->end = r->start + 60;
            r->avg = static_cast<float>(i);
            r->ngood = 1;
            data.emplace_back(std::move(r));
        }
        // The 2 is the data type, and append sends the same number by default; the two must agree
        // for the bytes to be decoded.
        tql::convert_out_data_intervals(list.intervals, data, 2);
        return protocol::encodeGridMessage(list);
    }
    static uint32_t failureCode(const protocol::RPCRET_tsdbAppend& r) {
        auto* f = dynamic_cast<const protocol::TsdbAppendFailure*>(r.result.get());
        // A 0 means that the answer was no failure at all.
        return f ? f->code : 0;
    }
    static bool succeeded(const protocol::RPCRET_tsdbAppend* r) {
        return r && dynamic_cast<const protocol::TsdbAppendSuccess*>(r->result.get());
    }
};

TEST_F(TsdbAppendTest, FragmentsCollectInOrderIntoOneAppend) {
    fullsync(5);
    const std::string bytes = series(30);
    // The division rounds down, so the third piece is taken as everything from 2 * third onwards
    // and carries the remainder.
    const size_t third = bytes.size() / 3;
    EXPECT_TRUE(succeeded(append(90, "1.1", bytes.substr(0, third), 0, false).get()));
    // A gap or a repeat keeps what was collected.
    EXPECT_EQ(failureCode(*append(91, "1.1", "x", 2, false)), 14u);
    EXPECT_TRUE(succeeded(append(92, "1.1", bytes.substr(third, third), 1, false).get()));
    // Nothing goes to the database while fragments are being collected.
    EXPECT_TRUE(env.sentOf<queues::TSDB_APPEND_DATA>().empty());
    EXPECT_EQ(answer<protocol::RPCRET_tsdbAppend>(93), nullptr);
    // The result is not looked at, because the station gets its answer only when the database has
    // confirmed the append further down.
    append(93, "1.1", bytes.substr(2 * third), 2, true);
    ASSERT_EQ(env.sentOf<queues::TSDB_APPEND_DATA>().size(), 1u);
    const auto& sent = *env.sentOf<queues::TSDB_APPEND_DATA>()[0];
    // All 30 records arriving in one append shows that the pieces were joined in order, as the
    // cuts fall wherever the byte count puts them. The property name tsdbIndex has become number
    // 2600.
    EXPECT_EQ(sent.payload.data.size(), 30u);
    EXPECT_EQ(sent.payload.index_property, 2600u);
    EXPECT_EQ(sent.payload.encoded_result, "ok");
    master.handleEvent(*dbReply<queues::RETURN_TSDB_APPEND_DATA>(
        sent.inresponse, dbms::Return_TSDB_Append_Data_Data{}));
    EXPECT_TRUE(succeeded(answer<protocol::RPCRET_tsdbAppend>(93).get()));
    // The buffer is gone after a completed upload, so the next one for this check has to begin
    // with fragment 0.
    EXPECT_TRUE(master.syncs().find(5, {3, 11})->fragments.empty());

    // Fragment 1 first is out of order; fragment 0 again restarts.
    EXPECT_EQ(failureCode(*append(94, "1.1", "abc", 1, false)), 14u);
    EXPECT_TRUE(succeeded(append(95, "1.1", "abc", 0, false).get()));
    EXPECT_TRUE(succeeded(append(96, "1.1", bytes.substr(0, 5), 0, false).get()));
    // Fragment 0 replaces what an unfinished upload had collected; the earlier abc is not kept in
    // front.
    EXPECT_EQ(master.syncs().find(5, {3, 11})->fragments.at({1, 1}).bytes, bytes.substr(0, 5));

    // Outside the export, and a plan.
    EXPECT_EQ(failureCode(*append(97, "1.2", bytes, 0, true)), 1u);
    EXPECT_EQ(failureCode(*append(98, "33.1", bytes, 0, true, 33)), 15u);
}

// The satellite sends the records of the last time it sent again; those
// the series ends with already are left out, however many share that time.
TEST_F(TsdbAppendTest, RecordsTheSeriesEndsWithAlreadyAreLeftOut) {
    fullsync(5);
    // A record counts as already stored only if it equals one at the end of the series, so the
    // average is a parameter: two records with the same times and different averages must not be
    // confused.
    auto record = [](int32_t start, int32_t end, float avg) {
        auto r = std::make_unique<tsdb::data_interval_continuous_t>();
        r->start = start;
        r->end = end;
        r->avg = avg;
        r->ngood = 1;
        return deep_ptr<tsdb::data_interval_t>(std::move(r));
    };
    // A and B both start at 1000, C a minute later; L reaches into 1000
    // from before.
    auto a = [&] { return record(1000, 1000, 1); };
    auto b = [&] { return record(1000, 1060, 2); };
    auto c = [&] { return record(1060, 1120, 3); };
    auto l = [&] { return record(940, 1060, 9); };
    auto list = [](std::vector<deep_ptr<tsdb::data_interval_t>> v) {
        tsdb::interval_vector out;
        for (auto& r : v) out.push_back(std::move(r));
        return out;
    };
    struct Case {
        const char* what;
        tsdb::interval_vector stored;
        tsdb::interval_vector sent;
        size_t appended;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, std::vector<deep_ptr<tsdb::data_interval_t>> stored,
                   size_t appended) {
        // Every case sends A, B and C and differs only in what is stored, so appended says how
        // many of the three remain after the known ones are cut off the front.
        Case k{what, list(std::move(stored)), {}, appended};
        k.sent.push_back(a());
        k.sent.push_back(b());
        k.sent.push_back(c());
        cases.push_back(std::move(k));
    };
    // The series ends with A, which is the first record sent. A is left out, and B and C go,
    // although B starts at the same time as A.
    add(
        "A stored",
        [&] {
            std::vector<deep_ptr<tsdb::data_interval_t>> v;
            v.push_back(a());
            return v;
        }(),
        2);
    // Both records that start at 1000 are stored, so two are cut off and C alone goes.
    add(
        "A and B stored",
        [&] {
            std::vector<deep_ptr<tsdb::data_interval_t>> v;
            v.push_back(a());
            v.push_back(b());
            return v;
        }(),
        1);
    // L runs from 940 to 1060 and so covers the time at which A starts. It must not disturb the
    // comparison: the series still ends with A, and two records remain.
    add(
        "a longer record before A",
        [&] {
            std::vector<deep_ptr<tsdb::data_interval_t>> v;
            v.push_back(l());
            v.push_back(a());
            return v;
        }(),
        2);
    // The series ends with B, not A: A is new, so nothing is left out.
    add(
        "B stored",
        [&] {
            std::vector<deep_ptr<tsdb::data_interval_t>> v;
            v.push_back(b());
            return v;
        }(),
        3);
    add(
        "another value at 1000",
        [&] {
            std::vector<deep_ptr<tsdb::data_interval_t>> v;
            v.push_back(record(1000, 1000, 7));
            return v;
        }(),
        3);
    int32_t inr = 300;
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Set before append, which queues it as the database's answer. It starts from a fresh
        // value so that nothing of the previous case is left in it.
        boundary = dbms::Return_TSDB_Get_Data_Data{};
        boundary.data = std::move(k.stored);
        protocol::GridDataIntervalList intervals;
        tql::convert_out_data_intervals(intervals.intervals, k.sent, 2);
        // sent is not cleared between the cases, so the count taken here is what shows that this
        // case caused exactly one append.
        const size_t before = env.sentOf<queues::TSDB_APPEND_DATA>().size();
        append(++inr, "1.1", protocol::encodeGridMessage(intervals), 0, true);
        ASSERT_EQ(env.sentOf<queues::TSDB_APPEND_DATA>().size(), before + 1);
        const auto& sent = *env.sentOf<queues::TSDB_APPEND_DATA>().back();
        ASSERT_EQ(sent.payload.data.size(), k.appended);
        // What goes is the end of what was sent, in order.
        for (size_t i = 0; i < k.appended; ++i)
            EXPECT_TRUE(*sent.payload.data[i] == *k.sent[k.sent.size() - k.appended + i]) << i;
        // Without this confirmation the call would stay unanswered and the check that follows
        // would find no reply.
        master.handleEvent(*dbReply<queues::RETURN_TSDB_APPEND_DATA>(
            sent.inresponse, dbms::Return_TSDB_Append_Data_Data{}));
        EXPECT_TRUE(succeeded(answer<protocol::RPCRET_tsdbAppend>(inr).get()));
    }
}

TEST_F(TsdbAppendTest, OneStationsUnfinishedUploadsAreCappedAt16MiB) {
    fullsync(5);
    const std::string chunk(32768, 'x');
    // 16 MiB divided by 32768 bytes is 512, so fragments 0 to 511 fill the limit exactly and all
    // must be accepted.
    const uint32_t fits = static_cast<uint32_t>((16u << 20) / chunk.size());
    for (uint32_t f = 0; f < fits; ++f)
        ASSERT_TRUE(succeeded(append(static_cast<int32_t>(1000 + f), "1.1", chunk, f, false).get()))
            << f;
    // One byte more empties that object's buffer.
    EXPECT_EQ(failureCode(*append(201, "1.1", "y", fits, false)), 14u);
    EXPECT_EQ(master.syncs().find(5, {3, 11})->fragments.count({1, 1}), 0u);
    // With the buffer emptied there is room again, and the upload can begin anew from fragment 0.
    EXPECT_TRUE(succeeded(append(202, "1.1", chunk, 0, false).get()));
}

TEST_F(TsdbAppendTest, GarbageIsDumpedBoundedAndRefused) {
    fullsync(5);
    env.lines.clear();
    // The text is 13 bytes long: eight for the word with its exclamation mark, three control bytes
    // and two letters. As the first and last fragment in one it is decoded at once.
    auto r = append(99, "1.1", "garbage!\x01\x02\x03zz", 0, true);
    EXPECT_EQ(failureCode(*r), 14u);
    EXPECT_TRUE(env.sentOf<queues::TSDB_APPEND_DATA>().empty());
    // One line for the error and two for the dump, which shows eight bytes a line.
    ASSERT_EQ(env.lines.size(), 3u);
    EXPECT_EQ(env.lines[0].rfind("Error decoding 13 bytes of tsdb data: ", 0), 0u) << env.lines[0];
    EXPECT_EQ(env.lines[1], "67 61 72 62 61 67 65 21 garbage!");
    // The second line holds the remaining five bytes and is filled up with 00. On the right each
    // control byte shows as a dot, and the filling is not shown.
    EXPECT_EQ(env.lines[2], "01 02 03 7A 7A 00 00 00 ...zz");
    // The second argument limits the length of the text: 2000 bytes would need far more than 100
    // characters, and the dump is cut to exactly that.
    EXPECT_EQ(gridmaster::hexDump(std::string(2000, 'a'), 100).size(), 100u);
}

// The first call to a station whose cookie this server's front end does not
// know yet is refused for it (error 1), and the front end asks for the
// cookie meanwhile: the notification goes again and the sync stays, until a
// station refuses the same notification so four times.
TEST_F(ProceduresTest, ANotificationRefusedForTheCookieGoesAgain) {
    fullsync(5);
    auto change = [&] {
        dbms::Return_Tql_Simple_Subscribe_Data c;
        // The path runs from the changed object up to the root. Site lies on it, so station 5,
        // which mounts 3.11, has to be told.
        c.obj_path = {tql::path_entry_t{{4, 1}, 4}, tql::path_entry_t{{3, 11}, 3},
                      tql::path_entry_t{{3, 10}, 3}, tql::path_entry_t{{0, 1}, 3}};
        master.handleEvent(queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>(
            gridmaster::kDatabase, master.objectChangeSerial(), c));
    };
    // The one call now in flight, answered with code.
    auto refuse = [&](int32_t code) {
        auto calls = env.sentOf<queues::RPC_CLIENTCALLREQUEST>();
        ASSERT_EQ(calls.size(), 1u);
        // The serial is copied before sent is cleared, since calls points into it. Clearing makes
        // sure that the next call found is the repeated one.
        const int32_t serial = calls[0]->inresponse;
        env.sent.clear();
        master.handleEvent(queues::event_of<queues::RPC_CLIENTCALLERROR>(
            gridmaster::kSocketio, serial, socketio::RPC_ClientCallError_Data{code}));
    };
    env.sent.clear();
    change();
    // A copy of the text is kept, because each refusal clears the event it came from. The repeated
    // notification must carry exactly these arguments.
    const std::string args = env.sentOf<queues::RPC_CLIENTCALLREQUEST>()[0]->payload.args;
    // The first three refusals each lead to the same call being sent again under a new event, with
    // the record still in place.
    for (int refusal = 1; refusal < 4; ++refusal) {
        refuse(1);
        ASSERT_NE(master.syncs().find(5, {3, 11}), nullptr) << refusal;
        auto again = env.sentOf<queues::RPC_CLIENTCALLREQUEST>();
        ASSERT_EQ(again.size(), 1u) << refusal;
        EXPECT_EQ(again[0]->payload.server_gid, 5u);
        EXPECT_EQ(again[0]->payload.function_number, 7);
        EXPECT_EQ(again[0]->payload.args, args);
    }
    for (const std::string& incident : incidents())
        EXPECT_NE(incident, "Synchronization lost: Satellite not responding to notification");
    // The fourth refusal of the same notification ends the sync: the record is gone, no further
    // call goes out, and the loss is logged as an incident.
    refuse(1);
    EXPECT_EQ(master.syncs().find(5, {3, 11}), nullptr);
    EXPECT_TRUE(env.sentOf<queues::RPC_CLIENTCALLREQUEST>().empty());
    EXPECT_EQ(incidents().back(), "Synchronization lost: Satellite not responding to notification");
}

// Three records exist at the start: stations 5 and 6 on Site, and 6 on Plain as well. The changes
// are below Site, so the third record gets no notification and must outlive what happens to the
// others.
TEST_F(ProceduresTest, ChangesNotifyTheStationsThatSeeThemAndSilentStationsLoseTheirSync) {
    fullsync(5);
    fullsync(6);
    fullsync(6, "3.12");
    // A record may have two unanswered notifications; the next change beyond that drops it. The
    // low limit makes this reachable with three changes.
    master.setNotifyQueueLimit(2);
    auto change = [&](const id_t& id, int32_t classId) {
        dbms::Return_Tql_Simple_Subscribe_Data c;
        // As the database reports it: the object, then its parents up to
        // the root (the changes here are all below Site).
        c.obj_path = {tql::path_entry_t{id, classId}, tql::path_entry_t{{3, 11}, 3},
                      tql::path_entry_t{{3, 10}, 3}, tql::path_entry_t{{0, 1}, 3}};
        master.handleEvent(queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>(
            gridmaster::kDatabase, master.objectChangeSerial(), c));
    };
    env.sent.clear();
    change({4, 1}, 4);
    auto calls = env.sentOf<queues::RPC_CLIENTCALLREQUEST>();
    // Two calls for three records: the mount at Plain does not see node 4.1.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->payload.server_gid, 5u);
    EXPECT_EQ(calls[1]->payload.server_gid, 6u);
    EXPECT_EQ(calls[0]->payload.function_number, 7);

    // Station 5 answers, station 6 does not: the third change while two
    // are unanswered drops 6's record of that mount only.
    auto answerStation5 = [&] {
        // Answers the calls sent since the last clear, which is why sent is cleared after each
        // use: an old call would otherwise be answered twice. Events that the replies cause may be
        // added during the loop, as sentOf has returned a list of its own.
        for (const auto* c : env.sentOf<queues::RPC_CLIENTCALLREQUEST>())
            if (c->payload.server_gid == 5)
                master.handleEvent(queues::event_of<queues::RPC_CLIENTCALLREPLY>(
                    gridmaster::kSocketio, c->inresponse,
                    socketio::RPC_ClientCallReply_Data{grpc::encode(protocol::RPCRET_notify{})}));
    };
    answerStation5();
    env.sent.clear();
    change({4, 1}, 4);
    answerStation5();
    env.sent.clear();
    // Station 6 now has two calls open and station 5 none, so this change goes over the limit for
    // station 6 alone.
    change({4, 1}, 4);
    answerStation5();
    EXPECT_EQ(master.syncs().find(6, {3, 11}), nullptr);
    EXPECT_NE(master.syncs().find(6, {3, 12}), nullptr);
    EXPECT_EQ(incidents(), std::vector<std::string>{
                               "Synchronization lost: Satellite not responding to notifications in "
                               "a timely manner"});

    // A notification the transport gives up on drops that record.
    env.sent.clear();
    change({4, 1}, 4);
    calls = env.sentOf<queues::RPC_CLIENTCALLREQUEST>();
    // Station 5 is the only one left with a record on Site, hence a single call.
    ASSERT_EQ(calls.size(), 1u);
    // Error code 0 is final at once, unlike code 1, the missing cookie, which is tried again up to
    // the fourth refusal.
    master.handleEvent(queues::event_of<queues::RPC_CLIENTCALLERROR>(
        gridmaster::kSocketio, calls[0]->inresponse, socketio::RPC_ClientCallError_Data{0}));
    EXPECT_EQ(master.syncs().find(5, {3, 11}), nullptr);
    EXPECT_EQ(incidents().back(), "Synchronization lost: Satellite not responding to notification");

    // An empty path is logged and ignored; lost endpoint security ends
    // every record of the station.
    env.lines.clear();
    dbms::Return_Tql_Simple_Subscribe_Data empty;
    master.handleEvent(queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>(
        gridmaster::kDatabase, master.objectChangeSerial(), empty));
    EXPECT_EQ(env.lines, std::vector<std::string>{
                             "Got empty path from database simple subscription.. Can't happen"});
    // Station 6 gets its Site record back beside the one on Plain, so the loss of endpoint
    // security below has two records to end. Station 5 lost its own above, which leaves none at
    // all.
    fullsync(6);
    env.sent.clear();
    master.handleEvent(queues::event_of<queues::EPSECCHANGENOTIFICATION>(
        gridmaster::kMasterQueue, 0, router::EpsecChangeNotification_Data{false, 6, 0, 0, 0, 0}));
    EXPECT_EQ(master.syncs().size(), 0u);
    EXPECT_EQ(incidents(), (std::vector<std::string>{"Synchronization lost: Lost EPSEC",
                                                     "Synchronization lost: Lost EPSEC"}));
}

// Each pass looks at how long ago the state was last sent. The second pass follows at once, well
// within the period that was set.
TEST_F(ProceduresTest, ThePeriodicPassResendsStatesAtMostOnceAPeriod) {
    fullsync(5);
    master.setRefreshPeriod(utime{60, 0});
    env.sent.clear();
    master.refreshExportStates();
    EXPECT_EQ(states(), std::vector<int32_t>{3});
    master.refreshExportStates();
    // sent is not cleared between the passes, so the list still having one element means that the
    // second pass added nothing.
    EXPECT_EQ(states(), std::vector<int32_t>{3});
}

TEST_F(ProceduresTest, CheckinsOfNodesOutsideOrGoneAreRefused) {
    fullsync(5);
    // The set-up's select answer is needed for fullsync and is replaced only afterwards. This one
    // knows the two nodes; 4.9 is missing from it and comes back without a root.
    std::map<id_t, uint32_t> objects{{{4, 1}, 4}, {{4, 2}, 4}};
    env.onSelect = [&](const dbms::Tql_Select_Data& request) {
        dbms::Return_Tql_Select_Data reply;
        auto it = objects.find(request.root_ids.at(0));
        if (it != objects.end()) reply.res.emplace_back(node(it->second, it->first));
        return reply;
    };
    struct Case {
        std::string node;
        uint32_t error;
        uint32_t code;
    };
    // 4.1 lies below the mount and passes. 4.2 exists but is outside, giving code 15, and 4.9 does
    // not exist, giving code 1. Both refusals have error 2.
    for (const Case& c : {Case{"4.1", 0, 0}, Case{"4.2", 2, 15}, Case{"4.9", 2, 1}}) {
        env.replies.push_back(
            std::make_unique<queues::event_of<queues::RETURN_CHECKIN_COMPLETE>>(0, 0, int32_t{0}));
        env.sent.clear();
        env.lines.clear();
        protocol::RPCARGS_checkinNotify a;
        a.mountId = "3.11";
        a.id = c.node;
        a.checkinTime = 1234;
        callWith(110, 11, 5, a);
        auto r = answer<protocol::RPCRET_checkinNotify>(110);
        ASSERT_TRUE(r) << c.node;
        EXPECT_EQ(r->error, c.error) << c.node;
        EXPECT_EQ(r->code, c.code) << c.node;
        // The check-in is passed on to the database only when the node has been accepted.
        EXPECT_EQ(env.sentOf<queues::CHECKIN_COMPLETE>().size(), c.error == 0 ? 1u : 0u);
        if (c.code == 1) {
            EXPECT_EQ(env.lines,
                      std::vector<std::string>{"Checkin_notify error: Specified ID not found in "
                                               "database"});
        }
        // A refused check-in never waits for the database, so the reply queued for it is still
        // there and would be given to the next case.
        if (c.error != 0) env.replies.clear();
    }
}

}  // namespace
