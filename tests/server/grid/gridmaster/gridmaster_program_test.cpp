// kelvun-gridmaster under a daemon of the test's own, with relay stand-ins
// (kelvun-socketio-sibling) for the database (2), kelvun-socketio (4) and
// kelvun-router (16): its start-up order, a mount request served through
// the call transport, calls it cannot serve, the orderly end, and a domain
// tree it cannot take.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/grid_protocol.h"
#include "queues/messages.h"
#include "tql/grpc_call.h"
#include "tests/support/pool_daemon.h"

namespace {

constexpr queues::queue_t kDbms = 2;
constexpr queues::queue_t kSkio = 4;
constexpr queues::queue_t kRouter = 16;
constexpr queues::queue_t kMaster = 18;

// The cast is unchecked: the caller must have compared e.type with Type first, as the reference is
// otherwise to the wrong kind of event.
template <queues::event_t Type>
const typename queues::message<Type>::data& payload(const queues::event& e) {
    return static_cast<const queues::event_of<Type>&>(e).payload;
}

// An empty name leaves property 51 out altogether instead of storing an empty string. The answer
// to the mount request is built that way, with identifiers only.
std::unique_ptr<tql::select_result_t> domain(tql::id_t id, const std::string& name) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = 3;
    n->id = std::move(id);
    if (!name.empty())
        n->properties[51] = tql::property_ptr(std::make_unique<tql::property_string_t>(51, name));
    return n;
}

class MasterDaemon : public testsupport::PoolDaemon {
  public:
    // With SIGPIPE ignored, a write to a child that has already ended comes back as an error
    // instead of killing the test process.
    MasterDaemon() : PoolDaemon("kelvun-gridmaster-test") { ::signal(SIGPIPE, SIG_IGN); }

    control::Server_Configuration_Fields config;
    // The domain-export select answers with this many roots.
    int roots = 1;

    bool startUp() {
        for (queues::queue_t q : {kDbms, kSkio, kRouter})
            EXPECT_EQ(spawn(q, "kelvun-socketio-sibling", {std::to_string(q), "18"}, {}), 0);
        if (!runUntil([&] { return initOk(kDbms) && initOk(kSkio) && initOk(kRouter); }))
            return false;
        EXPECT_EQ(spawn(kMaster, "kelvun-gridmaster", {}, {"KELVUN_GRID_TIMER_SCALE=0.001"}), 0);
        // Waiting for the end as well as for INIT_OK lets a master that fails at once be noticed
        // before the 60 seconds are over; the second initOk then tells which of the two happened.
        return runUntil([&] { return initOk(kMaster) || !running(kMaster); }) && initOk(kMaster);
    }
    void sendAs(queues::queue_t sibling, queues::event&& e) {
        e.dest = sibling;
        queue().send(e);
    }
    void send(queues::event&& e) {
        e.dest = kMaster;
        queue().send(e);
    }
    bool runUntil(const std::function<bool()>& done, int seconds = 60) {
        return PoolDaemon::runUntil(
            [&] {
                reportEnded();
                return done();
            },
            seconds);
    }
    // Gives -1 when the master still runs after the default 60 seconds, so a hang cannot be taken
    // for exit code 0 or 1.
    int exitCode() {
        if (!runUntil([&] { return !running(kMaster); })) return -1;
        return endedWith(kMaster);
    }
    std::string errors() const { return stderrText(kMaster); }
    bool initOk(queues::queue_t from) const { return initOk_.count(from) != 0; }
    const control::Init_Ok_Data& initOkOf(queues::queue_t from) const { return initOk_.at(from); }
    bool hasLog(const std::string& text) const {
        return std::find(logs.begin(), logs.end(), text) != logs.end();
    }
    // The pointers belong to the events held in sent. They stay good while sent grows, because it
    // holds the events by unique_ptr. What the master sent to its parent is found under 0, not
    // under 18.
    std::vector<const queues::event*> sentTo(queues::queue_t q, queues::event_t type) const {
        std::vector<const queues::event*> out;
        for (const auto& [to, e] : sent)
            if (to == q && e->type == type) out.push_back(e.get());
        return out;
    }
    // Gives the place of the first matching entry, or -1 when there is none, so a missing entry
    // compares as earlier than any present one.
    std::ptrdiff_t at(const std::string& entry) const {
        auto it = std::find(journal.begin(), journal.end(), entry);
        return it == journal.end() ? -1 : it - journal.begin();
    }

    std::vector<std::string> journal;
    std::vector<std::string> logs;
    std::vector<std::pair<queues::queue_t, std::unique_ptr<queues::event>>> sent;

  protected:
    bool messageToAbsentSibling(int target) override { return spawned(target); }

  private:
    // Root 0.1 ─ Top 3.10 ─ Site 3.11, exported to station 5.
    std::unique_ptr<tql::select_result_t> tree() const {
        // A node is moved into its parent, so the tree is put together from the leaf upwards:
        // first the export into Site, then Site into Top, then Top into the root.
        auto root = domain({0, 1}, "");
        auto top = domain({3, 10}, "Top");
        auto site = domain({3, 11}, "Site");
        auto e = std::make_unique<tql::select_result_t>();
        e->class_ = 75;
        e->id = {75, 1};
        e->properties[3400] = tql::property_gid_t::create(3400, 5u);
        site->children.emplace_back(std::move(e));
        top->children.emplace_back(std::move(site));
        root->children.emplace_back(std::move(top));
        return root;
    }

    // Each answer repeats the request's inresponse, by which the master finds what it had asked.
    // Requests of other types, such as the change subscription, are journalled by take and get no
    // answer.
    void answerDatabase(const queues::event& e) {
        using namespace queues;
        switch (e.type) {
            case TQL_SELECT: {
                const auto& select = payload<TQL_SELECT>(e);
                event_of<RETURN_TQL_SELECT> answer(0, e.inresponse);
                // Bit 0 of the flags tells the two selects apart: the start's domain-export select
                // has it set and gets full trees, as many as roots says, while a mount request's
                // select gets the bare chain.
                if ((select.flags & 1) != 0) {
                    for (int i = 0; i < roots; ++i) answer.payload.res.emplace_back(tree());
                } else {
                    // The mount request's chain "Top.Site".
                    auto root = domain({0, 1}, "");
                    auto top = domain({3, 10}, "");
                    top->children.emplace_back(domain({3, 11}, ""));
                    root->children.emplace_back(std::move(top));
                    answer.payload.res.emplace_back(std::move(root));
                }
                sendAs(kDbms, std::move(answer));
                return;
            }
            case TQL_FORGET: {
                dbms::Return_Tql_Forget_Data forgotten;
                forgotten.forgotten_req_id = payload<TQL_FORGET>(e).req_id_to_forget;
                sendAs(kDbms, event_of<RETURN_TQL_FORGET>(0, e.inresponse, forgotten));
                return;
            }
            default:
                return;
        }
    }

    void take(std::unique_ptr<queues::event> e) override {
        // For an event that arrives here dest holds the queue it came through. It is read first,
        // since e is moved away at the end.
        const queues::queue_t from = e->dest;
        if (e->type == queues::INIT_OK) {
            initOk_[from] = payload<queues::INIT_OK>(*e);
            if (from == kMaster) journal.push_back("0: INIT_OK");
            return;
        }
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            if (from == kMaster) {
                logs.push_back(payload<queues::SYSTEM_LOG_REQUEST>(*e).msg);
                journal.push_back("log: " + logs.back());
            }
            return;
        }
        if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
            journal.push_back("0: REQUEST_SERVER_CONFIGURATION");
            answerConfiguration(*e, config);
            return;
        }
        // An entry is the receiver, a colon and the event's number: a select sent to the database
        // becomes "2: 79", while an event for the parent begins with 0.
        journal.push_back(std::to_string(from == kMaster ? 0 : from) + ": " +
                          std::to_string(e->type));
        // The answer has to be made before the event is moved into sent, after which e is null.
        if (from == kDbms) answerDatabase(*e);
        sent.emplace_back(from == kMaster ? 0 : from, std::move(e));
    }

    std::map<queues::queue_t, control::Init_Ok_Data> initOk_;
};

// The destination stays 0 because sendAs fills it in. The argument is a getRoot argument whatever
// the function number, which is enough for a function the master refuses by number.
queues::event_of<queues::RPC_PROCEDURECALL> call(int32_t inr, uint16_t function, uint32_t gid,
                                                 const std::string& path) {
    socketio::RPC_ProcedureCall_Data data;
    data.function = function;
    data.caller_gid = gid;
    protocol::RPCARGS_getRoot args;
    args.path = path;
    data.args = grpc::encode(args);
    return queues::event_of<queues::RPC_PROCEDURECALL>(0, inr, data);
}

TEST(GridmasterProgram, StartsServesAMountRequestAndEndsInOrder) {
    MasterDaemon d;
    ASSERT_TRUE(d.startUp()) << d.errors();
    // The idle report and the registration reach the test by two relays,
    // in either order: both are awaited.
    ASSERT_TRUE(d.runUntil([&] {
        return !d.sentTo(kRouter, queues::SUBSCRIBEEPSECCHANGE).empty() &&
               !d.sentTo(kSkio, queues::RPC_HANDLERREGISTER).empty() && d.at("2: 50") >= 0;
    })) << d.errors();
    const auto alive = d.at("log: Grid master synchronization process is alive");
    const auto config = d.at("0: REQUEST_SERVER_CONFIGURATION");
    const auto initOk = d.at("0: INIT_OK");
    const auto enabled = d.at("log: Grid master mode enabled");
    const auto subscribe = d.at("2: 89");
    const auto select = d.at("2: 79");
    const auto idle = d.at("2: 50");
    const auto registered = d.at("4: 155");
    // With the first entry known to be present, the chain of comparisons also catches missing
    // ones: an absent entry has place -1 and fails against the one before it.
    ASSERT_GE(alive, 0);
    EXPECT_LT(alive, config);
    EXPECT_LT(config, initOk);
    EXPECT_LT(initOk, enabled);
    EXPECT_LT(enabled, subscribe);
    EXPECT_LT(subscribe, select);
    EXPECT_LT(select, idle);
    // The handlers are registered once the domain tree has come; the idle
    // report and the registration leave together for two relays, which
    // pass them on in either order.
    ASSERT_GE(idle, 0);
    EXPECT_LT(select, registered);
    std::vector<int> dependsOn;
    for (const auto& q : d.initOkOf(kMaster).depend_on) dependsOn.push_back(q.value);
    EXPECT_EQ(dependsOn, (std::vector<int>{2, 4, 16}));

    d.sendAs(kSkio, call(77, 1, 5, "Top.Site"));
    // Function 8 is not among those the master registers, so this call must come back as a failure
    // of its own while call 77 is served.
    d.sendAs(kSkio, call(78, 8, 5, "Top.Site"));
    ASSERT_TRUE(d.runUntil([&] {
        return !d.sentTo(kSkio, queues::RPC_PROCEDURECALLREPLY).empty() &&
               !d.sentTo(kSkio, queues::RPC_PROCEDURECALLFAILED).empty();
    })) << d.errors();
    const queues::event* reply = d.sentTo(kSkio, queues::RPC_PROCEDURECALLREPLY)[0];
    EXPECT_EQ(reply->inresponse, 77);
    std::unique_ptr<protocol::BerValue> value =
        grpc::decodeReply(payload<queues::RPC_PROCEDURECALLREPLY>(*reply).retval);
    auto* r = dynamic_cast<protocol::RPCRET_getRoot*>(value.get());
    ASSERT_NE(r, nullptr);
    auto* success = dynamic_cast<protocol::GetRootSuccess*>(r->result.get());
    ASSERT_NE(success, nullptr);
    // The mount root is the last domain of the chain, Site, written as class and number with a dot
    // between.
    EXPECT_EQ(success->rootId, "3.11");
    EXPECT_TRUE(d.hasLog("Station 00:00:00:05 allowed to mount Top.Site"));
    const queues::event* failed = d.sentTo(kSkio, queues::RPC_PROCEDURECALLFAILED)[0];
    EXPECT_EQ(failed->inresponse, 78);
    EXPECT_EQ(payload<queues::RPC_PROCEDURECALLFAILED>(*failed).explanation,
              "Received call request for function 8 for which we never registered as handler");

    d.send(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_EQ(d.exitCode(), 0) << d.errors();
    EXPECT_TRUE(d.hasLog("Initiating shutdown"));
    // The forgets pass the database's relay, which may hand them on after
    // the program's end has been seen.
    EXPECT_TRUE(d.runUntil([&] { return d.sentTo(kDbms, queues::TQL_FORGET).size() >= 2; }));
    EXPECT_EQ(d.sentTo(kDbms, queues::TQL_FORGET).size(), 2u);
}

TEST(GridmasterProgram, ADomainTreeOfTwoRootsEndsTheStart) {
    MasterDaemon d;
    d.roots = 2;
    // INIT_OK goes out before the domain tree is asked for.
    d.startUp();
    // Exit code 1 means that the master ended by itself with an error; a master still running
    // would give -1. startUp's result is left out of account, as INIT_OK may or may not have been
    // seen by then.
    EXPECT_EQ(d.exitCode(), 1);
    EXPECT_NE(d.errors().find("Caught: Select returned 2 results"), std::string::npos)
        << d.errors();
}

}  // namespace
