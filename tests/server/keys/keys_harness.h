// The key programs of the build tree as children of a message pool that
// the test process owns in the daemon's place (sibling 0), on the tests'
// shared pool daemon. The test's daemon answers the configuration
// request with its record, keeps the server variables (requests and
// stores), serves random bytes, starts kelvun-keygen on REQUEST_SPAWN_PROCESS
// and kelvun-keynegot when a sibling first sends to queue 14, and keeps the
// log lines and every other event it is sent. The stand-ins for the
// database server (queue 2) and the front end (queue 4) are the test
// programs fake_dbms.cpp and script_frontend.cpp. The key benchmark drives
// kelvun-keynegot through it too, so it needs no test framework.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "queues/messages.h"
#include "tests/support/pool_daemon.h"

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

class KeysDaemon : public testsupport::PoolDaemon {
  public:
    KeysDaemon() : PoolDaemon("kelvun-keys-test") {
        turnLength = utime(0, 5000);
        config.log_mask = 0;
        config.spare_keypool_size = 5;
        config.keypool_reuse = 1;
        config.ssec_keylength = 512;
    }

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
        std::vector<std::string> entries;
        for (const auto& [k, v] : environment) entries.push_back(k + "=" + v);
        if (spawn(queue, programs.at(queue), {}, entries) != 0)
            std::fprintf(stderr, "cannot start %s\n", programs.at(queue).c_str());
        started.push_back(queue);
    }

    void send(const queues::event& e) { queue().send(e); }

    // Runs the daemon's side until done() holds; false when it does not
    // within the time (generous: the machine may be loaded). A child that
    // has ended leaves the messenger, as with the real daemon: a later
    // message to its queue starts it again.
    bool runUntil(const std::function<bool()>& done, int seconds = 120) {
        return PoolDaemon::runUntil(
            [&] {
                reportEnded();
                return done();
            },
            seconds);
    }

    // The exit code once the last run of the queue's program has ended; -1
    // when it does not end in time.
    int exitCode(queues::queue_t queue) {
        if (!runUntil([&] { return spawned(queue) && !running(queue); })) return -1;
        return endedWith(queue);
    }
    // Everything the queue's programs wrote to standard error.
    std::string errors(queues::queue_t queue) const { return stderrText(queue); }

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

  protected:
    bool messageToAbsentSibling(int target) override {
        if (running(target)) return true;
        if (target != kKeynegot) return false;
        start(kKeynegot);
        return true;
    }

  private:
    void take(std::unique_ptr<queues::event> e) override {
        switch (e->type) {
            case queues::SYSTEM_LOG_REQUEST: {
                const auto& m = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
                logs.push_back({e->dest, m.payload.msg, m.payload.log_type});
                return;
            }
            case queues::REQUEST_SERVER_CONFIGURATION:
                answerConfiguration(*e, config);
                return;
            case queues::REQUEST_SERVER_VARIABLE_FIELDS: {
                ++variableReads;
                answerVariables(*e, variables);
                return;
            }
            case queues::STORE_SERVER_VARIABLE_FIELDS: {
                const auto& m =
                    static_cast<queues::event_of<queues::STORE_SERVER_VARIABLE_FIELDS>&>(*e);
                storeVariables(*e, variables);
                stores.push_back(m.payload.vars);
                return;
            }
            case queues::GET_PSEUDO_RANDOM: {
                const auto& m = static_cast<queues::event_of<queues::GET_PSEUDO_RANDOM>&>(*e);
                randomRequests.push_back(m.payload);
                answerRandomBytes(*e);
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
};

}  // namespace keys::test
