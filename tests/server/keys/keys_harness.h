// The key programs of the build tree as children of a message pool that
// the test process owns in the daemon's place (sibling 0), in the pattern of
// the scheduler's harness. The test's daemon answers the configuration
// request with its record, keeps the server variables (requests and
// stores), serves random bytes, starts kelvun-keygen on REQUEST_SPAWN_PROCESS
// and kelvun-keynegot when a sibling first sends to queue 14, and keeps the
// log lines and every other event it is sent. The stand-ins for the
// database server (queue 2) and the front end (queue 4) are the test
// programs fake_dbms.cpp and script_frontend.cpp. The key benchmark drives
// kelvun-keynegot through it too, so it needs no test framework.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/random.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

extern char** environ;

namespace keys::test {

constexpr queues::queue_t kDbms = 2;
constexpr queues::queue_t kFrontEnd = 4;
constexpr queues::queue_t kKeygen = 11;
constexpr queues::queue_t kKeynegot = 14;

// One log line of a child.
struct LogLine {
    queues::queue_t from;
    std::string text;
    int32_t category;
};

class KeysDaemon {
  public:
    KeysDaemon() {
        std::string templ = "/tmp/kelvun-keys-test-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
        parent_ = std::make_unique<Parent>(*this, dir_ + "/SMem");
        sm_ = std::make_unique<io::SiblingMessenger>(*parent_);
        q_ = std::make_unique<queues::childqueue>(*sm_);
        loop_.add(&q_->front(), kQueueKey);
        loop_.add(&sm_->newSiblings(), kNewSiblingsKey);
        loop_.add(&tick_, kTickKey);
        config.log_mask = 0;
        config.spare_keypool_size = 5;
        config.keypool_reuse = 1;
        config.ssec_keylength = 512;
    }

    ~KeysDaemon() {
        for (auto& [queue, child] : children_) {
            child.process.kill();
            int code = 0;
            child.process.exitCode(code);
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

    KeysDaemon(const KeysDaemon&) = delete;
    KeysDaemon& operator=(const KeysDaemon&) = delete;

    // What the children get: the configuration record, the server
    // variables, and environment entries of their own.
    control::Server_Configuration_Fields config;
    queues::string_map variables;
    std::map<std::string, std::string> environment;

    // Starts the program of a queue (2 and 4 the stand-ins, 11 and 14 the
    // key programs); its standard error goes to a file of its own.
    void start(queues::queue_t queue) {
        static const std::map<queues::queue_t, std::string> programs = {
            {kDbms, "kelvun-keys-dbms"},
            {kFrontEnd, "kelvun-keys-frontend"},
            {kKeygen, "kelvun-keygen"},
            {kKeynegot, "kelvun-keynegot"}};
        std::map<std::string, std::string> env = environment;
        parent_->setupChildEnvironment(env, "smem");
        platform::SpawnRequest req;
        req.file = std::string(KELVUN_BIN_DIR) + "/" + programs.at(queue);
        req.argv = {req.file};
        for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
        for (const auto& [k, v] : env) req.environment.push_back(k + "=" + v);
        req.descriptor3 = parent_->childDescriptor();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err =
            ::open(stderrPath(queue).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        req.stdinFd = null;
        req.stdoutFd = null;
        req.stderrFd = err;
        Child& child = children_[queue];
        child = Child{};
        if (platform::spawn(req, child.process) != 0)
            std::fprintf(stderr, "cannot start %s\n", req.file.c_str());
        ::close(null);
        ::close(err);
        started.push_back(queue);
    }

    void send(const queues::event& e) { q_->send(e); }

    // Runs the daemon's side until done() holds; false when it does not
    // within the time (generous: the machine may be loaded).
    bool runUntil(const std::function<bool()>& done, int seconds = 120) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            tick_.deadline = utime_add(utime_now(), utime(0, 5000));
            const int key = wait();
            if (key == kQueueKey) take();
            reap();
        }
        return true;
    }

    // Whether the program of the queue has been started and has not ended.
    bool running(queues::queue_t queue) {
        auto it = children_.find(queue);
        if (it == children_.end()) return false;
        int code = platform::kStillActive;
        return it->second.process.exitCode(code) == 0 && code == platform::kStillActive;
    }
    // The exit code once the last run of the queue's program has ended; -1
    // when it does not end in time.
    int exitCode(queues::queue_t queue) {
        if (!runUntil([&] { return children_.count(queue) != 0 && !running(queue); })) return -1;
        int code = -1;
        children_.at(queue).process.exitCode(code);
        return code;
    }
    // Everything the queue's programs wrote to standard error.
    std::string errors(queues::queue_t queue) const {
        std::ifstream in(stderrPath(queue), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool hasLog(queues::queue_t from, const std::string& text) const {
        for (const LogLine& l : logs)
            if (l.from == from && l.text == text) return true;
        return false;
    }
    // The texts of one queue's lines, in order.
    std::vector<std::string> texts(queues::queue_t from) const {
        std::vector<std::string> out;
        for (const LogLine& l : logs)
            if (l.from == from) out.push_back(l.text);
        return out;
    }
    // The queues named by the INIT_OK of a queue's program; none before it
    // came.
    std::optional<std::set<queues::queue_t>> dependencies(queues::queue_t from) const {
        for (const queues::event* e : eventsOf(queues::INIT_OK)) {
            if (e->dest != from) continue;
            std::set<queues::queue_t> out;
            for (const auto& q :
                 static_cast<const queues::event_of<queues::INIT_OK>&>(*e).payload.depend_on)
                out.insert(q.value);
            return out;
        }
        return std::nullopt;
    }
    // The events of one type, in arrival order.
    std::vector<const queues::event*> eventsOf(queues::event_t type) const {
        std::vector<const queues::event*> out;
        for (const auto& e : events)
            if (e->type == type) out.push_back(e.get());
        return out;
    }

    // What the children sent: log lines, the reads and stores of server
    // variables, the random-byte requests, and every other event (its dest names the
    // sender); the queues started, in order.
    std::vector<LogLine> logs;
    int variableReads = 0;
    std::vector<queues::string_map> stores;
    std::vector<control::Get_Pseudo_Random_Data> randomRequests;
    std::vector<std::unique_ptr<queues::event>> events;
    std::vector<queues::queue_t> started;

  private:
    enum Key { kQueueKey, kNewSiblingsKey, kTickKey };

    class Parent : public io::SiblingMessengerParent {
      public:
        Parent(KeysDaemon& daemon, const std::string& path)
            : SiblingMessengerParent(path, 8 << 20), daemon_(daemon) {}
        uint64_t sliceSize(int) override { return 1 << 20; }
        bool messageToNonexistantSibling(int target, int) override {
            if (daemon_.running(target)) return true;
            if (target != kKeynegot) return false;
            daemon_.start(kKeynegot);
            return true;
        }

      private:
        KeysDaemon& daemon_;
    };

    struct Child {
        platform::ChildProcess process;
        bool ended = false;
    };

    std::string stderrPath(queues::queue_t queue) const {
        return dir_ + "/stderr." + std::to_string(queue);
    }

    int wait() {
        for (;;) {
            const int key = loop_.wait().second;
            if (key != kNewSiblingsKey) return key;
            while (sm_->newSiblings().isReady()) refs_.push_back(sm_->takeNewSibling());
        }
    }

    // A child that has ended leaves the messenger, as with the real daemon:
    // a later message to its queue starts it again.
    void reap() {
        for (auto& [queue, child] : children_) {
            if (child.ended || running(queue)) continue;
            child.ended = true;
            sm_->siblingDied(queue);
        }
    }

    void take() {
        std::unique_ptr<queues::event> e = q_->receive();
        if (!e) return;
        switch (e->type) {
            case queues::SYSTEM_LOG_REQUEST: {
                const auto& m = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
                logs.push_back({e->dest, m.payload.msg, m.payload.log_type});
                return;
            }
            case queues::REQUEST_SERVER_CONFIGURATION:
                q_->send(
                    queues::event_of<queues::SERVER_CONFIGURATION>(e->dest, e->inresponse, config));
                return;
            case queues::REQUEST_SERVER_VARIABLE_FIELDS: {
                ++variableReads;
                control::Server_Variable_Fields vars;
                vars.vars = variables;
                q_->send(queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>(
                    e->dest, e->inresponse, vars));
                return;
            }
            case queues::STORE_SERVER_VARIABLE_FIELDS: {
                const auto& m =
                    static_cast<queues::event_of<queues::STORE_SERVER_VARIABLE_FIELDS>&>(*e);
                for (const auto& [name, value] : m.payload.vars) {
                    if (value.empty())
                        variables.erase(name);
                    else
                        variables[name] = value;
                }
                stores.push_back(m.payload.vars);
                return;
            }
            case queues::GET_PSEUDO_RANDOM: {
                const auto& m = static_cast<queues::event_of<queues::GET_PSEUDO_RANDOM>&>(*e);
                randomRequests.push_back(m.payload);
                std::string bytes(static_cast<std::size_t>(m.payload.bytes), '\0');
                platform::randomBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
                q_->send(
                    queues::event_of<queues::RETURN_PSEUDO_RANDOM>(e->dest, e->inresponse, bytes));
                return;
            }
            case queues::REQUEST_SPAWN_PROCESS: {
                const auto& m = static_cast<queues::event_of<queues::REQUEST_SPAWN_PROCESS>&>(*e);
                if (m.payload.value == kKeygen && !running(kKeygen)) start(kKeygen);
                return;
            }
            default:
                events.push_back(std::move(e));
        }
    }

    std::string dir_;
    std::unique_ptr<Parent> parent_;
    std::unique_ptr<io::SiblingMessenger> sm_;
    std::unique_ptr<queues::childqueue> q_;
    std::vector<io::SiblingMessenger::SiblingRef> refs_;
    io::Selector<int> loop_;
    io::Timer tick_;
    std::map<queues::queue_t, Child> children_;
};

}  // namespace keys::test
