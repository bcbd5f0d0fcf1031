// The real kelvun-scheduler of the build tree (or another server program),
// started as a sibling of a message pool that the test process owns in the
// daemon's place (sibling 0): the harness answers the program's
// configuration request, keeps its log lines and every other event it sends
// to queue 0, and sends it events.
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
#include "tests/server/scheduler/scheduler_pool.h"

extern char** environ;

namespace scheduler::test {

class Harness {
  public:
    // Starts the program with the given log mask in its configuration.
    explicit Harness(int32_t logMask = 0) : Harness(withLogMask(logMask), "kelvun-scheduler") {}
    // Starts another server program of the build tree, which gets this
    // configuration record.
    Harness(const control::Server_Configuration_Fields& config, const std::string& program)
        : config_(config) {
        int err = ::open((pool_.dir() + "/stderr").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(pool_.start(err, program), 0);
        ::close(err);
    }

    std::string eventDir() const { return pool_.eventDir(); }

    // Starts another program of the build tree beside it as child id (not
    // the program's own, 1); the spawn's result.
    int spawnBeside(int id, const std::string& program, const std::vector<std::string>& args) {
        return pool_.spawn(id, program, args);
    }

    void send(const queues::event& e) { pool_.queue().send(e); }

    // Runs the parent's side until done() holds or the program has ended
    // and nothing is left to read; the result of done().
    bool runUntil(const std::function<bool()>& done, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pool_.tick.deadline = utime_add(utime_now(), utime(0, 5000));
            if (pool_.wait() == SchedulerPool::kQueue) {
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
        return pool_.child().exitCode(code) == 0 && code != platform::kStillActive;
    }
    // The exit code once the program has ended, -1 when it does not.
    int exitCode() {
        runUntil([&] { return ended(); });
        int code = -1;
        if (pool_.child().exitCode(code) != 0 || code == platform::kStillActive) return -1;
        return code;
    }
    std::string errors() const {
        std::ifstream in(pool_.dir() + "/stderr", std::ios::binary);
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
        std::unique_ptr<queues::event> e = pool_.queue().receive();
        if (!e) return;
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            const auto& m = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
            logs.push_back(m.payload.msg);
            categories.push_back(m.payload.log_type);
            return;
        }
        if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
            pool_.queue().send(
                queues::event_of<queues::SERVER_CONFIGURATION>(e->dest, e->inresponse, config_));
            return;
        }
        events.push_back(std::move(e));
        times.push_back(utime_now());
    }

    static control::Server_Configuration_Fields withLogMask(int32_t logMask) {
        control::Server_Configuration_Fields config;
        config.log_mask = logMask;
        return config;
    }

    control::Server_Configuration_Fields config_;
    SchedulerPool pool_{"kelvun-sched-test", 8 << 20, 1 << 20};
};

}  // namespace scheduler::test
