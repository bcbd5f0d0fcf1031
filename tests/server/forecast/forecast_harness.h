// kelvun-forecast of the build tree as a child of a message pool that the
// test owns in the daemon's place, beside the stand-ins for the database
// server (queue 2) and the alert server (queue 6), both the test program
// kelvun-forecast-dbms. The test's daemon answers the configuration
// request and keeps the log lines and every other event: the stand-ins
// hand it a copy of every request they get, marked with their queue.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "queues/messages.h"
#include "tests/support/pool_daemon.h"

namespace forecast::test {

constexpr queues::queue_t kDbms = 2;
constexpr queues::queue_t kAlert = 6;
constexpr queues::queue_t kForecast = 13;

struct LogLine {
    queues::queue_t from;
    std::string text;
    int32_t category;
};

class ForecastDaemon : public testsupport::PoolDaemon {
  public:
    explicit ForecastDaemon(const std::string& script = "", int32_t logMask = 8192)
        : PoolDaemon("kelvun-forecast-test") {
        turnLength = utime(0, 5000);
        config.log_mask = logMask;
        environment["KV_TEST_DBMS"] = script;
    }

    control::Server_Configuration_Fields config;
    std::map<std::string, std::string> environment;

    // The two stand-ins, once both are up.
    bool startStandIns() {
        std::vector<std::string> entries;
        for (const auto& [k, v] : environment) entries.push_back(k + "=" + v);
        if (spawn(kDbms, "kelvun-forecast-dbms", {}, entries) != 0) return false;
        if (spawn(kAlert, "kelvun-forecast-dbms", {"alert"}) != 0) return false;
        return runUntil([&] { return initOk(kDbms) && initOk(kAlert); });
    }
    // The stand-ins, then the forecaster.
    bool startAll() { return startStandIns() && spawn(kForecast, "kelvun-forecast") == 0; }

    void send(const queues::event& e) { queue().send(e); }

    bool runUntil(const std::function<bool()>& done, int seconds = 120) {
        return PoolDaemon::runUntil(
            [&] {
                reportEnded();
                return done();
            },
            seconds);
    }
    bool waitLog(const std::string& text) {
        return runUntil([&] { return hasLog(kForecast, text); });
    }
    // The forecaster's exit code; -1 when it does not end in time.
    int exitCode() {
        if (!runUntil([&] { return spawned(kForecast) && !running(kForecast); })) return -1;
        return endedWith(kForecast);
    }

    bool initOk(queues::queue_t from) const {
        for (const queues::event* e : eventsOf(queues::INIT_OK))
            if (e->dest == from) return true;
        return false;
    }
    bool hasLog(queues::queue_t from, const std::string& text) const {
        for (const LogLine& l : logs)
            if (l.from == from && l.text == text) return true;
        return false;
    }
    // The forecaster's lines, one a line, for failure messages.
    std::string logText() const {
        std::string out;
        for (const LogLine& l : logs)
            if (l.from == kForecast) out += l.text + "\n";
        return out;
    }
    bool hasLogStarting(const std::string& prefix) const {
        for (const LogLine& l : logs)
            if (l.from == kForecast && l.text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The events of one type from one queue, in arrival order.
    std::vector<const queues::event*> eventsOf(queues::event_t type,
                                               queues::queue_t from = -1) const {
        std::vector<const queues::event*> out;
        for (const auto& e : events)
            if (e->type == type && (from == -1 || e->dest == from)) out.push_back(e.get());
        return out;
    }
    template <queues::event_t T>
    std::vector<const typename queues::event_of<T>::payload_type*> payloads(
        queues::queue_t from) const {
        std::vector<const typename queues::event_of<T>::payload_type*> out;
        for (const queues::event* e : eventsOf(T, from))
            out.push_back(&static_cast<const queues::event_of<T>&>(*e).payload);
        return out;
    }
    // The creates of one class that reached the database stand-in.
    std::vector<const dbms::Tql_Create_Data*> creates(uint32_t class_id) const {
        std::vector<const dbms::Tql_Create_Data*> out;
        for (const auto* c : payloads<queues::TQL_CREATE>(kDbms))
            if (c->class_ == class_id) out.push_back(c);
        return out;
    }
    // The names of the requests that reached the database stand-in, in
    // order.
    std::vector<std::string> requestTypes() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e->dest == kDbms && e->type != queues::INIT_OK)
                out.push_back(queues::eventTypeName(e->type));
        return out;
    }

    std::vector<LogLine> logs;
    std::vector<std::unique_ptr<queues::event>> events;

  protected:
    bool messageToAbsentSibling(int target) override { return running(target); }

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
            default:
                events.push_back(std::move(e));
        }
    }
};

}  // namespace forecast::test
