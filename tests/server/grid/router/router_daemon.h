// The real kelvun-router of the build tree as sibling 16 of a message pool
// that the test owns in the daemon's place (sibling 0). The database (2)
// and kelvun-socketio (4) are relay stand-ins (kelvun-socketio-sibling), so
// the test answers for them: the daemon's side answers the configuration
// request and hands out random bytes; the database's side answers the grid
// configuration's subscription with what the test sets, the fetch of a
// station object, its update and TQL_FORGET; everything the router sends
// is kept, log lines apart, for the test to read and to play
// kelvun-socketio with.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "queues/messages.h"
#include "tests/support/pool_daemon.h"

namespace routertest {

constexpr queues::queue_t kDbmsQueue = 2;
constexpr queues::queue_t kSkioQueue = 4;
constexpr queues::queue_t kRouterQueue = 16;

class RouterDaemon : public testsupport::PoolDaemon {
  public:
    RouterDaemon() : PoolDaemon("kelvun-router-test") {
        ::signal(SIGPIPE, SIG_IGN);
        config.ssec_secret_keylength = 256;
    }

    control::Server_Configuration_Fields config;
    // The root results of the grid configuration's subscription.
    std::function<tql::select_result_list()> gridConfiguration = [] {
        return tql::select_result_list();
    };
    // The station object a getStationInfo answer is written to (null: none).
    std::function<std::unique_ptr<tql::select_result_t>(const tql::id_t&)> stationObject =
        [](const tql::id_t&) { return nullptr; };

    // Starts the stand-ins, then the router with the timer scale, and waits
    // for the router's INIT_OK and its subscription.
    bool startUp(const std::string& timerScale = "0.02") {
        start(kDbmsQueue, "kelvun-socketio-sibling", {"2", "16"}, {});
        start(kSkioQueue, "kelvun-socketio-sibling", {"4", "16"}, {});
        if (!runUntil([&] { return initOk(kDbmsQueue) && initOk(kSkioQueue); })) return false;
        std::vector<std::string> environment;
        if (!timerScale.empty()) environment.push_back("KELVUN_GRID_TIMER_SCALE=" + timerScale);
        start(kRouterQueue, "kelvun-router", {}, environment);
        // A router that ends on its way up fails the start at once.
        return runUntil([&] {
                   return (initOk(kRouterQueue) && subscriptionSerial != 0) || !running();
               }) &&
               initOk(kRouterQueue) && subscriptionSerial != 0;
    }

    // To the router as if the sibling sent it.
    void sendAs(queues::queue_t sibling, queues::event& e) {
        e.dest = sibling;
        queue().send(e);
    }
    void sendAs(queues::queue_t sibling, queues::event&& e) { sendAs(sibling, e); }
    // From the daemon.
    void send(queues::event& e) {
        e.dest = kRouterQueue;
        queue().send(e);
    }
    // A new result of the subscription.
    void publish() {
        queues::event_of<queues::RETURN_TQL_SELECT> update(0, subscriptionSerial);
        update.payload.res = gridConfiguration();
        sendAs(kDbmsQueue, update);
    }

    // Runs the daemon's side (one turn at a time: turn()) until done()
    // holds; false when it does not in time.
    bool runUntil(const std::function<bool()>& done, int seconds = 60) {
        return PoolDaemon::runUntil(done, seconds);
    }
    using PoolDaemon::running;
    bool running() { return running(kRouterQueue); }
    int exitCode() {
        if (!runUntil([&] { return !running(); })) return -1;
        return endedWith(kRouterQueue);
    }
    std::string errors() const { return stderrText(kRouterQueue); }

    bool initOk(queues::queue_t from) const { return initOk_.count(from) != 0; }
    const control::Init_Ok_Data& initOkOf(queues::queue_t from) const { return initOk_.at(from); }
    bool hasLog(const std::string& text) const {
        for (const std::string& l : logs)
            if (l == text) return true;
        return false;
    }
    bool waitLog(const std::string& text) {
        return runUntil([&] { return hasLog(text); });
    }
    // The events of one type the router sent to a queue (0 the daemon).
    std::vector<const queues::event*> sentTo(queues::queue_t queue, queues::event_t type) const {
        std::vector<const queues::event*> out;
        for (const auto& [to, e] : sent)
            if (to == queue && e->type == type) out.push_back(e.get());
        return out;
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

    std::vector<std::string> logs;
    std::vector<std::pair<queues::queue_t, std::unique_ptr<queues::event>>> sent;
    int32_t subscriptionSerial = 0;
    std::unique_ptr<queues::event> subscription;

  protected:
    bool messageToAbsentSibling(int target) override { return spawned(target); }

  private:
    void start(queues::queue_t queue, const std::string& program,
               const std::vector<std::string>& args, const std::vector<std::string>& environment) {
        EXPECT_EQ(spawn(queue, program, args, environment), 0) << program;
    }

    template <queues::event_t Type>
    static const typename queues::message<Type>::data& payload(const queues::event& e) {
        return static_cast<const queues::event_of<Type>&>(e).payload;
    }

    void answerDatabase(const queues::event& e) {
        using namespace queues;
        switch (e.type) {
            case TQL_SELECT: {
                const auto& select = payload<TQL_SELECT>(e);
                event_of<RETURN_TQL_SELECT> answer(0, e.inresponse);
                if ((select.flags & 1) != 0) {
                    subscriptionSerial = e.inresponse;
                    subscription = e.clone();
                    answer.payload.res = gridConfiguration();
                } else if (!select.root_ids.empty()) {
                    if (auto o = stationObject(select.root_ids.front()))
                        answer.payload.res.emplace_back(std::move(o));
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
            default:
                return;
        }
    }

    void take(std::unique_ptr<queues::event> e) override {
        const queues::queue_t from = e->dest;
        if (e->type == queues::INIT_OK) {
            initOk_[from] = payload<queues::INIT_OK>(*e);
            return;
        }
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            if (from == kRouterQueue) logs.push_back(payload<queues::SYSTEM_LOG_REQUEST>(*e).msg);
            return;
        }
        if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
            answerConfiguration(*e, config);
            return;
        }
        if (e->type == queues::GET_PSEUDO_RANDOM) {
            answerRandomBytes(*e);
            return;
        }
        if (from == kDbmsQueue) answerDatabase(*e);
        sent.emplace_back(from == kRouterQueue ? 0 : from, std::move(e));
    }

    std::map<queues::queue_t, control::Init_Ok_Data> initOk_;
};

}  // namespace routertest
