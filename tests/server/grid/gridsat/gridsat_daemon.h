// The real kelvun-gridsat of the build tree as sibling 19 of a message pool
// that the test owns in the daemon's place (sibling 0). The database (2),
// kelvun-socketio (4) and kelvun-router (16) are relay stand-ins
// (kelvun-socketio-sibling), so the test answers for them: the database's
// side serves the reparentable classes, the mount-point subscription with
// what the test sets, the station configuration of the station log, the
// mount status update, TQL_FORGET and the master-id walk; the grid calls
// the satellite makes are kept for the test to answer as the master.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "queues/messages.h"
#include "tests/server/grid/gridsat/fake_environment.h"
#include "tests/support/pool_daemon.h"

namespace gridsattest {

constexpr queues::queue_t kDbmsQueue = 2;
constexpr queues::queue_t kSkioQueue = 4;
constexpr queues::queue_t kRouterQueue = 16;
constexpr queues::queue_t kGridsatQueue = 19;

class GridsatDaemon : public testsupport::PoolDaemon {
  public:
    GridsatDaemon() : PoolDaemon("kelvun-gridsat-test") { ::signal(SIGPIPE, SIG_IGN); }

    control::Server_Configuration_Fields config;
    std::set<uint32_t> reparentable{5, 6};
    std::vector<MountObject> mounts;
    std::set<uint32_t> stations;
    // Set: the database's stream ends instead of answering this request.
    queues::event_t vanishOn = 0;

    // Starts the stand-ins, then the satellite, and waits for its INIT_OK
    // and its mount-point subscription.
    bool startUp(const std::string& timerScale = "0.001") {
        for (queues::queue_t q : {kDbmsQueue, kSkioQueue, kRouterQueue})
            EXPECT_EQ(spawn(q, "kelvun-socketio-sibling", {std::to_string(q), "19"}, {}), 0);
        if (!runUntil([&] { return initOk(kDbmsQueue) && initOk(kSkioQueue) && initOk(kRouterQueue); }))
            return false;
        std::vector<std::string> environment;
        if (!timerScale.empty()) environment.push_back("KELVUN_GRID_TIMER_SCALE=" + timerScale);
        EXPECT_EQ(spawn(kGridsatQueue, "kelvun-gridsat", {}, environment), 0);
        return runUntil([&] {
                   return (initOk(kGridsatQueue) && subscriptionSerial != 0) || !running();
               }) &&
               initOk(kGridsatQueue) && subscriptionSerial != 0;
    }

    void sendAs(queues::queue_t sibling, queues::event& e) {
        e.dest = sibling;
        queue().send(e);
    }
    void sendAs(queues::queue_t sibling, queues::event&& e) { sendAs(sibling, e); }
    void send(queues::event& e) {
        e.dest = kGridsatQueue;
        queue().send(e);
    }
    void send(queues::event&& e) { send(e); }
    void publish() {
        queues::event_of<queues::RETURN_TQL_SELECT> update(0, subscriptionSerial);
        update.payload.res.emplace_back(tree());
        sendAs(kDbmsQueue, update);
    }
    void epsec(uint32_t gid, bool confirmed) {
        sendAs(kRouterQueue,
               queues::event_of<queues::EPSECCHANGENOTIFICATION>(
                   0, 0, router::EpsecChangeNotification_Data{confirmed, gid, 4, 0, 0, 5153}));
    }
    template <typename R>
    void reply(int32_t handle, const R& result) {
        sendAs(kSkioQueue, replyEvent(handle, result));
    }

    bool runUntil(const std::function<bool()>& done, int seconds = 60) {
        return PoolDaemon::runUntil(
            [&] {
                reportEnded();
                return done();
            },
            seconds);
    }
    using PoolDaemon::running;
    bool running() { return running(kGridsatQueue); }
    int exitCode() {
        if (!runUntil([&] { return !running(); })) return -1;
        return endedWith(kGridsatQueue);
    }
    std::string errors() const { return stderrText(kGridsatQueue); }

    bool initOk(queues::queue_t from) const { return initOk_.count(from) != 0; }
    const control::Init_Ok_Data& initOkOf(queues::queue_t from) const { return initOk_.at(from); }
    bool hasLog(const std::string& text) const {
        for (const std::string& l : logs)
            if (l == text) return true;
        return false;
    }
    bool hasLogPrefix(const std::string& text) const {
        for (const std::string& l : logs)
            if (l.rfind(text, 0) == 0) return true;
        return false;
    }
    bool waitLog(const std::string& text) {
        return runUntil([&] { return hasLog(text); });
    }
    std::vector<const queues::event*> sentTo(queues::queue_t q, queues::event_t type) const {
        std::vector<const queues::event*> out;
        for (const auto& [to, e] : sent)
            if (to == q && e->type == type) out.push_back(e.get());
        return out;
    }
    std::vector<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>*> calls(uint16_t proc) const {
        std::vector<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>*> out;
        for (const queues::event* e : sentTo(kSkioQueue, queues::RPC_CLIENTCALLREQUEST)) {
            auto* c = static_cast<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>*>(e);
            if (c->payload.function_number == proc) out.push_back(c);
        }
        return out;
    }
    bool waitCalls(uint16_t proc, std::size_t n) {
        return runUntil([&] { return calls(proc).size() >= n; });
    }
    std::vector<std::string> incidents() const {
        std::vector<std::string> out;
        for (const queues::event* e : sentTo(kDbmsQueue, queues::PUT_INCIDENTLOG))
            out.push_back(
                static_cast<const queues::event_of<queues::PUT_INCIDENTLOG>&>(*e).payload.text);
        return out;
    }
    bool hasIncident(const std::string& text) const {
        for (const std::string& i : incidents())
            if (i == text) return true;
        return false;
    }

    // What came from the satellite in order of arrival: log lines as
    // "log: <text>", other messages as "<queue>: <type number>".
    std::vector<std::string> journal;
    std::vector<std::string> logs;
    std::vector<std::pair<queues::queue_t, std::unique_ptr<queues::event>>> sent;
    int32_t subscriptionSerial = 0;

  protected:
    bool messageToAbsentSibling(int target) override { return spawned(target); }

  private:
    template <queues::event_t Type>
    static const typename queues::message<Type>::data& payload(const queues::event& e) {
        return static_cast<const queues::event_of<Type>&>(e).payload;
    }

    std::unique_ptr<tql::select_result_t> tree() const {
        auto root = rootDomain();
        for (const MountObject& m : mounts) root->children.emplace_back(mountNode(m));
        return root;
    }

    void answerDatabase(const queues::event& e) {
        using namespace queues;
        if (vanishOn != 0 && e.type == vanishOn) {
            child(kDbmsQueue).kill();
            return;
        }
        switch (e.type) {
            case GET_TQL_REPARENTABLE_CLASSES:
                sendAs(kDbmsQueue,
                       event_of<RETURN_TQL_REPARENTABLE_CLASSES>(0, e.inresponse, reparentable));
                return;
            case TQL_SELECT: {
                const auto& select = payload<TQL_SELECT>(e);
                event_of<RETURN_TQL_SELECT> answer(0, e.inresponse);
                const tql::select_node_t& p = *select.pattern;
                if ((select.flags & 1) != 0) {
                    subscriptionSerial = e.inresponse;
                    answer.payload.res.emplace_back(tree());
                } else if (p.class_ == 3 && !p.next.empty() && p.next[0]->class_ == 51) {
                    auto* value =
                        dynamic_cast<const tql::property_gid_t*>(p.next[0]->next[0]->where[0].prop.get());
                    if (value != nullptr && stations.count(value->value) != 0) {
                        auto root = rootDomain();
                        auto config = std::make_unique<tql::select_result_t>();
                        config->class_ = 51;
                        config->id = tql::id_t{0, 5};
                        auto station = std::make_unique<tql::select_result_t>();
                        station->class_ = 52;
                        station->id = tql::id_t{9, 1};
                        config->children.emplace_back(std::move(station));
                        root->children.emplace_back(std::move(config));
                        answer.payload.res.emplace_back(std::move(root));
                    }
                } else if (p.class_ == 74 && p.next.empty()) {
                    auto object = std::make_unique<tql::select_result_t>();
                    object->class_ = 74;
                    object->id = select.root_ids.front();
                    answer.payload.res.emplace_back(std::move(object));
                }
                sendAs(kDbmsQueue, answer);
                return;
            }
            case TQL_UPDATE:
                sendAs(kDbmsQueue, event_of<RETURN_TQL_UPDATE>(0, e.inresponse));
                return;
            case TQL_FORGET: {
                dbms::Return_Tql_Forget_Data forgotten;
                forgotten.forgotten_req_id = payload<TQL_FORGET>(e).req_id_to_forget;
                sendAs(kDbmsQueue, event_of<RETURN_TQL_FORGET>(0, e.inresponse, forgotten));
                return;
            }
            case GET_FIRST_MASTERID:
            case GET_NEXT_MASTERID:
                sendAs(kDbmsQueue, event_of<RETURN_MASTERID>(0, e.inresponse));
                return;
            default:
                return;
        }
    }

    void take(std::unique_ptr<queues::event> e) override {
        const queues::queue_t from = e->dest;
        if (e->type == queues::INIT_OK) {
            initOk_[from] = payload<queues::INIT_OK>(*e);
            if (from == kGridsatQueue) journal.push_back("0: INIT_OK");
            return;
        }
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            if (from == kGridsatQueue) {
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
        journal.push_back(std::to_string(from == kGridsatQueue ? 0 : from) + ": " +
                          std::to_string(e->type));
        if (from == kDbmsQueue) answerDatabase(*e);
        sent.emplace_back(from == kGridsatQueue ? 0 : from, std::move(e));
    }

    std::map<queues::queue_t, control::Init_Ok_Data> initOk_;
};

}  // namespace gridsattest
