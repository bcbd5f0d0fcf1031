#include "server/grid/gridmaster/master.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "tql/grid_objects.h"
#include "tql/grpc_call.h"

namespace {

using gridmaster::Master;
using tql::id_t;

std::unique_ptr<tql::select_result_t> node(uint32_t classId, id_t id, const std::string& name = {}) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = classId;
    n->id = std::move(id);
    if (!name.empty())
        n->properties[51] =
            tql::property_ptr(std::make_unique<tql::property_string_t>(51, name));
    return n;
}

std::unique_ptr<tql::select_result_t> exportOf(uint32_t gid) {
    auto e = node(75, {75, gid});
    e->properties[3400] = tql::property_gid_t::create(3400, gid);
    return e;
}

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
    FakeEnvironment() {
        link_.select = [this](const dbms::Tql_Select_Data& request) { return select(request); };
    }
    void send(const queues::event& e) override { sent.push_back(e.clone()); }
    void log(const std::string& text, uint32_t) override { lines.push_back(text); }
    uint32_t debugLogMask() const override { return mask; }
    int32_t nextSerial() override { return ++serial; }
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
        while (pattern && !pattern->next.empty()) {
            pattern = pattern->next.front().get();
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

std::unique_ptr<queues::event> selectReply(std::vector<std::unique_ptr<tql::select_result_t>> roots,
                                           int32_t status = 0, int32_t serial = 0) {
    dbms::Return_Tql_Select_Data data;
    data.status = status;
    for (auto& r : roots) data.res.emplace_back(std::move(r));
    return std::make_unique<queues::event_of<queues::RETURN_TQL_SELECT>>(0, serial, data);
}

std::vector<std::unique_ptr<tql::select_result_t>> one(std::unique_ptr<tql::select_result_t> r) {
    std::vector<std::unique_ptr<tql::select_result_t>> v;
    v.push_back(std::move(r));
    return v;
}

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
    void start() {
        env.replies.push_back(selectReply(one(domainTree())));
        master.start();
        env.sent.clear();
        env.lines.clear();
    }
    // The decoded getRoot answer to a call, or null when the call failed.
    std::unique_ptr<protocol::RPCRET_getRoot> getRoot(uint32_t gid, const std::string& path) {
        env.sent.clear();
        master.handleEvent(call(40, 1, gid, getRootArgs(path)));
        auto replies = env.sentOf<queues::RPC_PROCEDURECALLREPLY>();
        if (replies.size() != 1) return nullptr;
        EXPECT_EQ(replies[0]->inresponse, 40);
        std::unique_ptr<protocol::BerValue> v = grpc::decodeReply(replies[0]->payload.retval);
        auto* r = dynamic_cast<protocol::RPCRET_getRoot*>(v.get());
        if (r == nullptr) return nullptr;
        v.release();
        return std::unique_ptr<protocol::RPCRET_getRoot>(r);
    }

    FakeEnvironment env;
    Master master{env};
};

TEST_F(MasterTest, StartSubscribesWaitsForTheDomainTreeAndRegisters) {
    env.replies.push_back(selectReply(one(domainTree())));
    master.start();

    std::vector<queues::event_t> order;
    for (const auto& e : env.sent) order.push_back(e->type);
    EXPECT_EQ(order, (std::vector<queues::event_t>{
                         queues::TQL_SIMPLE_SUBSCRIBE, queues::TQL_SELECT,
                         queues::DATA_DOMAINEXPORT_STATE, queues::DATA_DOMAINEXPORT_STATE,
                         queues::DATA_DOMAINEXPORT_STATE, queues::RPC_HANDLERREGISTER,
                         queues::SUBSCRIBEEPSECCHANGE}));

    const auto& changes = *env.sentOf<queues::TQL_SIMPLE_SUBSCRIBE>().at(0);
    EXPECT_EQ(changes.dest, gridmaster::kDatabase);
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
    ASSERT_EQ(pattern.next.size(), 3u);
    EXPECT_EQ(pattern.next[0]->class_, 8u);
    EXPECT_EQ(pattern.next[1]->class_, 5u);
    EXPECT_EQ(pattern.next[2]->class_, 75u);
    EXPECT_EQ(pattern.next[2]->wanted_properties, (std::set<uint32_t>{3400}));
    EXPECT_EQ(env.waited, (std::vector<std::pair<int32_t, queues::queue_t>>{{2, 2}}));

    std::vector<id_t> idle;
    for (const auto* e : env.sentOf<queues::DATA_DOMAINEXPORT_STATE>()) {
        EXPECT_EQ(e->payload.state, 0);
        idle.push_back(e->payload.id);
    }
    EXPECT_EQ(idle, (std::vector<id_t>{{75, 7}, {75, 5}, {75, 6}}));
    EXPECT_EQ(env.sentOf<queues::RPC_HANDLERREGISTER>().at(0)->payload.function, 1);
    EXPECT_EQ(env.sentOf<queues::RPC_HANDLERREGISTER>().at(0)->dest, gridmaster::kSocketio);
    EXPECT_EQ(env.sentOf<queues::SUBSCRIBEEPSECCHANGE>().at(0)->dest, gridmaster::kRouter);
    EXPECT_EQ(master.exports(),
              (gridmaster::ExportTable{{{3, 10}, {7}}, {{3, 11}, {5, 6}}}));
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
        master.handleEvent(*selectReply(std::move(two), 0, master.domainSelectSerial()));
        FAIL() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Select returned 2 results");
    }
}

TEST_F(MasterTest, AStartWhoseSelectIsRefusedRunsWithAnEmptyTable) {
    env.replies.push_back(selectReply({}, 3));
    master.start();
    EXPECT_TRUE(master.exports().empty());
    EXPECT_EQ(env.sentOf<queues::RPC_HANDLERREGISTER>().size(), 1u);
    EXPECT_EQ(env.lines, std::vector<std::string>{"Got error from TQL subscription..."});
}

TEST_F(MasterTest, AStartWhoseSelectGetsAnExceptionEndsWithItsText) {
    env.replies.push_back(std::make_unique<queues::exevent>(0, 0, "no such class"));
    try {
        master.start();
        FAIL() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "no such class");
    }
}

TEST_F(MasterTest, GetRootOutcomes) {
    start();
    struct Case {
        uint32_t gid;
        std::string path;
        std::string root;  // empty: the mount is refused
        std::string line;
    };
    const Case cases[] = {
        {5, "Top.Site", "3.11", "Station 00:00:00:05 allowed to mount Top.Site"},
        {6, "Top.Site", "3.11", "Station 00:00:00:06 allowed to mount Top.Site"},
        {7, "Top", "3.10", "Station 00:00:00:07 allowed to mount Top"},
        // The export of an ancestor does not count.
        {7, "Top.Site", "",
         "Station 00:00:00:07 not found in export lists on path: \"Top.Site\""},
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
            EXPECT_EQ(f->code, 0u);
            EXPECT_EQ(f->error, 3);
        } else {
            auto* s = dynamic_cast<protocol::GetRootSuccess*>(r->result.get());
            ASSERT_TRUE(s) << c.path;
            EXPECT_EQ(s->rootId, c.root);
        }
        EXPECT_EQ(env.lines, std::vector<std::string>{c.line}) << c.path;
    }

    env.nothingMatches = true;
    env.lines.clear();
    auto r = getRoot(5, "Top.Site");
    ASSERT_TRUE(r);
    EXPECT_TRUE(dynamic_cast<protocol::GetRootFailure*>(r->result.get()));
    EXPECT_EQ(env.lines, std::vector<std::string>{
                             "Cannot locate requested domain path: \"Top.Site\" - failing mount "
                             "request"});

    env.nothingMatches = false;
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
    protocol::RPCARGS_getVersion wrong;
    const Case cases[] = {
        {2, getRootArgs("Top"),
         "Received call request for function 2 for which we never registered as handler"},
        {9, "", "Received call request for function 9 for which we never registered as handler"},
        {1, grpc::encode(wrong), "Argument type mismatch for procedure call from GID 00:00:00:05"},
        {1, "", "No argument for procedure call from GID 00:00:00:05"},
    };
    for (const Case& c : cases) {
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
    master.handleEvent(call(42, 1, 5, args.substr(0, args.size() - 3)));
    auto failed = env.sentOf<queues::RPC_PROCEDURECALLFAILED>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->payload.explanation.rfind("No argument for procedure call from GID", 0) ==
                      0 ||
                  failed[0]->payload.explanation.rfind(
                      "BER error in RPC call from GID 00:00:00:05: ", 0) == 0,
              true)
        << failed[0]->payload.explanation;
    EXPECT_TRUE(getRoot(5, "Top.Site"));
}

TEST_F(MasterTest, ShutdownForgetsBothSubscriptionsAndEndsOnTheSecondReply) {
    start();
    env.replies.push_back(std::make_unique<queues::event_of<queues::RETURN_TQL_FORGET>>(
        0, 0, dbms::Return_Tql_Forget_Data{}));
    master.handleEvent(queues::event_of<queues::SYS_EXIT>(gridmaster::kMasterQueue, 0,
                                                          control::Sys_Exit_Data{}));
    auto forgets = env.sentOf<queues::TQL_FORGET>();
    ASSERT_EQ(forgets.size(), 2u);
    EXPECT_EQ(forgets[0]->payload.req_id_to_forget, 1);
    EXPECT_EQ(forgets[1]->payload.req_id_to_forget, 2);
    // The first forget is awaited, the second is not.
    EXPECT_EQ(env.waited.back(), (std::pair<int32_t, queues::queue_t>{forgets[0]->inresponse, 2}));
    EXPECT_EQ(env.lines.front(), "Initiating shutdown");
    EXPECT_FALSE(env.shutdown);
    master.handleEvent(queues::event_of<queues::RETURN_TQL_FORGET>(
        gridmaster::kMasterQueue, forgets[1]->inresponse, dbms::Return_Tql_Forget_Data{}));
    EXPECT_TRUE(env.shutdown);
}

TEST_F(MasterTest, EndpointSecurityChangesKeepTheStationVersionsAndOthersAreLogged) {
    start();
    gridobj::clearStationVersions();
    router::EpsecChangeNotification_Data n;
    n.confirmed = true;
    n.gid = 5;
    n.major = 3;
    n.minor = 4;
    n.release = 1;
    n.buildno = 5153;
    master.handleEvent(queues::event_of<queues::EPSECCHANGENOTIFICATION>(
        gridmaster::kMasterQueue, 0, n));
    EXPECT_EQ(gridobj::stationVersion(5), (gridobj::StationVersion{3, 4, 1, 5153}));
    n.confirmed = false;
    master.handleEvent(queues::event_of<queues::EPSECCHANGENOTIFICATION>(
        gridmaster::kMasterQueue, 0, n));
    EXPECT_EQ(gridobj::stationVersion(5), (gridobj::StationVersion{0, 0, 0, 0}));

    env.lines.clear();
    master.handleEvent(queues::event_of<queues::RETURN_TQL_SELECT_PATCH>(
        gridmaster::kMasterQueue, 2, dbms::Return_Tql_Select_Patch_Data{}));
    EXPECT_EQ(env.lines, std::vector<std::string>{"Got unexpected event RETURN_TQL_SELECT_PATCH"});
    gridobj::clearStationVersions();
}

}  // namespace
