// The real kelvun-nodeclass of the build tree as sibling 17 of a message
// pool that the test owns in the daemon's place (sibling 0), with the relay
// stand-in as kelvun-dbms (sibling 2): the harness answers the program's
// configuration request, keeps its log lines, and keeps apart what the
// program sent to the daemon and what it sent to the database; the test
// answers the database's part itself through the relay.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "queues/messages.h"
#include "tests/support/pool_daemon.h"

namespace nodeclass::test {

class ProgramHarness : public testsupport::PoolDaemon {
  public:
    static constexpr int kProgram = 17;
    static constexpr int kDbms = 2;

    explicit ProgramHarness(int32_t logMask = 0) : PoolDaemon("kelvun-nodeclass-test") {
        config_.log_mask = logMask;
        EXPECT_EQ(spawn(kDbms, "kelvun-dbms-relay"), 0);
        EXPECT_EQ(spawn(kProgram, "kelvun-nodeclass"), 0);
    }
    ~ProgramHarness() override = default;

    // An answer of the database: it reaches the program from queue 2.
    void answer(const queues::event& e) {
        std::unique_ptr<queues::event> copy = e.clone();
        copy->dest = kDbms;
        queue().send(*copy);
    }
    // An event of the daemon to the program.
    void tell(const queues::event& e) {
        std::unique_ptr<queues::event> copy = e.clone();
        copy->dest = kProgram;
        queue().send(*copy);
    }

    // Turns until done() holds, or the program has ended and nothing is
    // left to read; the result of done().
    bool until(const std::function<bool()>& done, int seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            tick.deadline = utime_add(utime_now(), utime(0, 5000));
            if (wait() == kQueue) {
                take();
            } else if (!running(kProgram)) {
                reportEnded();
                return done();
            }
        }
        return true;
    }
    // Waits for the nth request to the database (from 0) and returns it.
    const queues::event* request(std::size_t n) {
        if (!until([&] { return toDbms.size() > n; })) return nullptr;
        return toDbms[n].get();
    }
    bool hasLog(const std::string& text) const {
        for (const std::string& l : logs) {
            if (l == text) return true;
        }
        return false;
    }
    int exitCode() {
        until([&] { return !running(kProgram); });
        return endedWith(kProgram);
    }
    std::string errors() const { return stderrText(kProgram); }

    std::vector<std::string> logs;
    std::vector<int32_t> categories;
    std::vector<std::unique_ptr<queues::event>> toDaemon;
    std::vector<std::unique_ptr<queues::event>> toDbms;

  protected:
    void take(std::unique_ptr<queues::event> e) override { keep(std::move(e)); }
    // The program may write to the relay before the relay has come up.
    bool messageToAbsentSibling(int target) override { return running(target); }

  private:
    void take() {
        std::unique_ptr<queues::event> e = queue().receive();
        if (e) keep(std::move(e));
    }
    void keep(std::unique_ptr<queues::event> e) {
        if (e->dest == kDbms) {
            toDbms.push_back(std::move(e));
        } else if (e->type == queues::SYSTEM_LOG_REQUEST) {
            const auto& m = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
            logs.push_back(m.payload.msg);
            categories.push_back(m.payload.log_type);
        } else if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
            answerConfiguration(*e, config_);
        } else {
            toDaemon.push_back(std::move(e));
        }
    }

    control::Server_Configuration_Fields config_;
};

}  // namespace nodeclass::test
