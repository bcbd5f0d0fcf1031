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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/class_names.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/random.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

extern char** environ;

namespace routertest {

constexpr queues::queue_t kDbmsQueue = 2;
constexpr queues::queue_t kSkioQueue = 4;
constexpr queues::queue_t kRouterQueue = 16;

class RouterDaemon {
  public:
    RouterDaemon() {
        ::signal(SIGPIPE, SIG_IGN);
        std::string templ = "/tmp/kelvun-router-test-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
        parent_ = std::make_unique<Parent>(*this, dir_ + "/SMem");
        sm_ = std::make_unique<io::SiblingMessenger>(*parent_);
        q_ = std::make_unique<queues::childqueue>(*sm_);
        loop_.add(&q_->front(), kQueueKey);
        loop_.add(&sm_->newSiblings(), kNewSiblingsKey);
        loop_.add(&tick_, kTickKey);
        config.ssec_secret_keylength = 256;
    }
    ~RouterDaemon() {
        for (auto& [queue, child] : children_) {
            child.kill();
            int code = 0;
            child.exitCode(code);
        }
        loop_.remove(&tick_);
        loop_.remove(&sm_->newSiblings());
        loop_.remove(&q_->front());
        refs_.clear();
        q_.reset();
        sm_.reset();
        parent_.reset();
        children_.clear();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    RouterDaemon(const RouterDaemon&) = delete;
    RouterDaemon& operator=(const RouterDaemon&) = delete;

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
        spawn(kDbmsQueue, "kelvun-socketio-sibling", {"2", "16"}, "");
        spawn(kSkioQueue, "kelvun-socketio-sibling", {"4", "16"}, "");
        if (!runUntil([&] { return initOk(kDbmsQueue) && initOk(kSkioQueue); })) return false;
        spawn(kRouterQueue, "kelvun-router", {}, timerScale);
        return runUntil([&] { return initOk(kRouterQueue) && subscriptionSerial != 0; });
    }

    // To the router as if the sibling sent it.
    void sendAs(queues::queue_t sibling, queues::event& e) {
        e.dest = sibling;
        q_->send(e);
    }
    void sendAs(queues::queue_t sibling, queues::event&& e) { sendAs(sibling, e); }
    // From the daemon.
    void send(queues::event& e) {
        e.dest = kRouterQueue;
        q_->send(e);
    }
    // A new result of the subscription.
    void publish() {
        queues::event_of<queues::RETURN_TQL_SELECT> update(0, subscriptionSerial);
        update.payload.res = gridConfiguration();
        sendAs(kDbmsQueue, update);
    }

    // One turn of the daemon's side; false when nothing arrived in time.
    void turn() {
        tick_.deadline = utime_add(utime_now(), utime(0, 2000));
        if (wait() == kQueueKey) take();
    }
    bool runUntil(const std::function<bool()>& done, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            turn();
        }
        return true;
    }
    bool running() {
        auto it = children_.find(kRouterQueue);
        if (it == children_.end()) return false;
        int code = platform::kStillActive;
        return it->second.exitCode(code) == 0 && code == platform::kStillActive;
    }
    int exitCode() {
        if (!runUntil([&] { return !running(); })) return -1;
        int code = -1;
        children_.at(kRouterQueue).exitCode(code);
        return code;
    }
    std::string errors() const {
        std::ifstream in(dir_ + "/stderr.16", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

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

  private:
    enum Key { kQueueKey, kNewSiblingsKey, kTickKey };

    class Parent : public io::SiblingMessengerParent {
      public:
        Parent(RouterDaemon& daemon, const std::string& path)
            : SiblingMessengerParent(path, 8 << 20), daemon_(daemon) {}
        uint64_t sliceSize(int) override { return 1 << 20; }
        bool messageToNonexistantSibling(int target, int) override {
            return daemon_.children_.count(target) != 0;
        }

      private:
        RouterDaemon& daemon_;
    };

    void spawn(queues::queue_t queue, const std::string& program,
               const std::vector<std::string>& args, const std::string& timerScale) {
        std::map<std::string, std::string> env;
        parent_->setupChildEnvironment(env, "smem");
        platform::SpawnRequest req;
        req.file = std::string(KELVUN_BIN_DIR) + "/" + program;
        req.argv = {req.file};
        req.argv.insert(req.argv.end(), args.begin(), args.end());
        for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
        for (const auto& [k, v] : env) req.environment.push_back(k + "=" + v);
        if (!timerScale.empty()) req.environment.push_back("KELVUN_GRID_TIMER_SCALE=" + timerScale);
        req.descriptor3 = parent_->childDescriptor();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const std::string errPath = dir_ + "/stderr." + std::to_string(queue);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        req.stdinFd = null;
        req.stdoutFd = null;
        req.stderrFd = err;
        EXPECT_EQ(platform::spawn(req, children_[queue]), 0) << program;
        ::close(null);
        ::close(err);
    }

    int wait() {
        for (;;) {
            const int key = loop_.wait().second;
            if (key != kNewSiblingsKey) return key;
            while (sm_->newSiblings().isReady()) refs_.push_back(sm_->takeNewSibling());
        }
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

    void take() {
        std::unique_ptr<queues::event> e = q_->receive();
        if (!e) return;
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
            q_->send(queues::event_of<queues::SERVER_CONFIGURATION>(from, e->inresponse, config));
            return;
        }
        if (e->type == queues::GET_PSEUDO_RANDOM) {
            std::string bytes(
                static_cast<std::size_t>(payload<queues::GET_PSEUDO_RANDOM>(*e).bytes), '\0');
            platform::randomBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
            q_->send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(from, e->inresponse, bytes));
            return;
        }
        if (from == kDbmsQueue) answerDatabase(*e);
        sent.emplace_back(from == kRouterQueue ? 0 : from, std::move(e));
    }

    std::string dir_;
    std::unique_ptr<Parent> parent_;
    std::unique_ptr<io::SiblingMessenger> sm_;
    std::unique_ptr<queues::childqueue> q_;
    std::vector<io::SiblingMessenger::SiblingRef> refs_;
    io::Selector<int> loop_;
    io::Timer tick_;
    std::map<queues::queue_t, platform::ChildProcess> children_;
    std::map<queues::queue_t, control::Init_Ok_Data> initOk_;
};

}  // namespace routertest
