// The real kelvun-scheduler of the build tree, started as sibling 1 of a
// message pool that the test process owns in the daemon's place (sibling
// 0): the harness answers the program's configuration request, keeps its
// log lines and every other event it sends to queue 0, and sends it events.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <vector>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

extern char** environ;

namespace scheduler::test {

class Harness {
  public:
    class Parent : public io::SiblingMessengerParent {
      public:
        using SiblingMessengerParent::SiblingMessengerParent;
        uint64_t sliceSize(int) override { return 1 << 20; }
        bool messageToNonexistantSibling(int, int) override { return false; }
    };

    // Starts the program with the given log mask in its configuration.
    explicit Harness(int32_t logMask = 0) : logMask_(logMask) {
        char templ[] = "/tmp/kelvun-sched-test-XXXXXX";
        dir_ = ::mkdtemp(templ);
        std::filesystem::create_directories(eventDir());
        ::setenv("KELVUN_EVENT_DIR", eventDir().c_str(), 1);
        parent_ = std::make_unique<Parent>(dir_ + "/SMem", 8 << 20);
        sm_ = std::make_unique<io::SiblingMessenger>(*parent_);
        q_ = std::make_unique<queues::childqueue>(*sm_);
        loop_.add(&q_->front(), 0);
        loop_.add(&sm_->newSiblings(), 1);
        loop_.add(&tick_, 2);

        std::map<std::string, std::string> env;
        parent_->setupChildEnvironment(env, "smem");
        platform::SpawnRequest req;
        req.file = std::string(KELVUN_BIN_DIR) + "/kelvun-scheduler";
        req.argv = {req.file};
        for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
        for (const auto& [k, v] : env) req.environment.push_back(k + "=" + v);
        req.descriptor3 = parent_->childDescriptor();
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        int err =
            ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        req.stdinFd = null;
        req.stdoutFd = null;
        req.stderrFd = err;
        int rc = platform::spawn(req, child_);
        ::close(null);
        ::close(err);
        EXPECT_EQ(rc, 0);
    }

    ~Harness() {
        child_.kill();
        int code = 0;
        child_.exitCode(code);
        loop_.remove(&tick_);
        loop_.remove(&sm_->newSiblings());
        loop_.remove(&q_->front());
        refs_.clear();
        q_.reset();
        sm_.reset();
        parent_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string eventDir() const { return dir_ + "/events"; }

    void send(const queues::event& e) { q_->send(e); }

    // Runs the parent's side until done() holds or the program has ended
    // and nothing is left to read; the result of done().
    bool runUntil(const std::function<bool()>& done, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            tick_.deadline = utime_add(utime_now(), utime(0, 5000));
            int key = loop_.wait().second;
            if (key == 1) {
                while (sm_->newSiblings().isReady()) refs_.push_back(sm_->takeNewSibling());
            } else if (key == 0) {
                take();
            } else if (ended()) {
                return done();
            }
        }
        return true;
    }

    bool hasLog(const std::string& text) const {
        for (const std::string& l : logs)
            if (l == text) return true;
        return false;
    }
    bool waitLog(const std::string& text) {
        return runUntil([&] { return hasLog(text); });
    }
    // Waits for the first n events other than log lines and configuration
    // requests.
    bool waitEvents(std::size_t n) {
        return runUntil([&] { return events.size() >= n; });
    }

    bool ended() {
        int code = platform::kStillActive;
        return child_.exitCode(code) == 0 && code != platform::kStillActive;
    }
    // The exit code once the program has ended, -1 when it does not.
    int exitCode() {
        runUntil([&] { return ended(); });
        int code = -1;
        if (child_.exitCode(code) != 0 || code == platform::kStillActive) return -1;
        return code;
    }
    std::string errors() const {
        std::ifstream in(dir_ + "/stderr", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The texts of the program's log lines and their categories, in order.
    std::vector<std::string> logs;
    std::vector<int32_t> categories;
    // Everything else it sent to queue 0, and when each came.
    std::vector<std::unique_ptr<queues::event>> events;
    std::vector<utime> times;

  private:
    void take() {
        std::unique_ptr<queues::event> e = q_->receive();
        if (!e) return;
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            const auto& m = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
            logs.push_back(m.payload.msg);
            categories.push_back(m.payload.log_type);
            return;
        }
        if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
            control::Server_Configuration_Fields config;
            config.log_mask = logMask_;
            q_->send(
                queues::event_of<queues::SERVER_CONFIGURATION>(e->dest, e->inresponse, config));
            return;
        }
        events.push_back(std::move(e));
        times.push_back(utime_now());
    }

    int32_t logMask_;
    std::string dir_;
    std::unique_ptr<Parent> parent_;
    std::unique_ptr<io::SiblingMessenger> sm_;
    std::unique_ptr<queues::childqueue> q_;
    std::vector<io::SiblingMessenger::SiblingRef> refs_;
    io::Timer tick_;
    io::Selector<int> loop_;
    platform::ChildProcess child_;
};

}  // namespace scheduler::test
