/*
 * Runs the routing process on one thread. A thin adapter lends the child queue, clock, log and
 * database link to the Router, which is built first and then given the grid configuration from one
 * awaited subscription reply. Only after that does the loop start, waking for a queue event or for
 * the next due timed callback and handing events to the router. The metric table lives at
 * namespace scope and reaches the router through a pointer that is set only while the router
 * exists.
 */
#include "server/grid/router/router_main.h"

#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/grid/process/process_frame.h"
#include "server/grid/router/router.h"
#include "tql/grid_timer_scale.h"

namespace router {

namespace {

enum Key { kQueueKey, kTimerKey };

// The metric table "stations": a row per station of the table, named by its
// GID, with the round trips of its pings.
class StationsTable final : public meter::Table {
  public:
    StationsTable() : meter::Table(nullptr, "stations") {}
    std::vector<std::string> rowNames() const override {
        return router == nullptr ? std::vector<std::string>() : router->stationRows();
    }
    // Borrowed, not owned. While it is null the table shows no rows and a ping time lookup throws
    // ENoSuchInstance.
    const Router* router = nullptr;
};

StationsTable stationsTable;
meter::TimingCallback pingTime(&stationsTable, "ping_time", "ms",
                               "Round-trip time to given station",
                               [](const meter::InstanceStack& instances) {
                                   if (stationsTable.router == nullptr)
                                       throw meter::ENoSuchInstance();
                                   return stationsTable.router->pingTime(instances);
                               });

class ProcessEnvironment final : public Environment {
  public:
    explicit ProcessEnvironment(queues::childqueue& q) : q_(q), database_(tqlutil::queueLink(q)) {}
    void send(const queues::event& e) override { q_.send(e); }
    void log(const std::string& text, uint32_t logClass) override {
        log_message(text, static_cast<int32_t>(logClass));
    }
    uint32_t debugLogMask() const override { return logMask(); }
    int32_t nextSerial() override { return q_.nextSerial(); }
    utime now() const override { return utime_now(); }
    tqlutil::dbms_link& database() override { return database_; }
    void initiateShutdown() override { q_.initiateShutdown(); }

  private:
    queues::childqueue& q_;
    tqlutil::dbms_link database_;
};

}  // namespace

int router_main() {
    return grid::runGridProcess(
        {kRouterQueue, "Grid routing process is alive", {kDatabase, kFrontEnd}},
        [](queues::childqueue& q, const control::Server_Configuration_Fields& config) {
            // Declared before the router, which keeps a reference to it, so it is destroyed after
            // the router.
            ProcessEnvironment env(q);
            Router router(env, config, tql::gridTimerScale());
            // The stations table reads the router only while it lives.
            struct TableGuard {
                // Declared after the router, so it is destroyed first: the pointer is null before
                // the router's destructor starts, also when an exception unwinds this scope.
                ~TableGuard() { stationsTable.router = nullptr; }
            } tableGuard;
            stationsTable.router = &router;
            router.registerProcedures();

            // One serial ties together the request, the reply awaited below and the router's
            // record of its subscription.
            const int32_t serial = q.nextSerial();
            router.setSubscriptionSerial(serial);
            q.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial,
                                                        Router::gridConfigurationSelect()));
            std::unique_ptr<queues::event> first = q.waitForReply(serial, kDatabase);
            if (first == nullptr)
                throw error::EFatal("Database ended before the grid configuration");
            // The type must be checked before the static_cast below, which does no check of its
            // own.
            if (first->type != queues::RETURN_TQL_SELECT)
                error::assertFail(queues::dialogMismatchText(
                    kDatabase, queues::TQL_SELECT, queues::RETURN_TQL_SELECT, first->type, serial));
            router.applyResults(
                static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(*first)
                    .payload.res);

            io::Timer callbacks;
            io::Selector<int> loop;
            loop.add(&q.front(), kQueueKey);
            loop.add(&callbacks, kTimerKey);
            for (bool done = false; !done;) {
                // Recomputed on each pass, because events and callbacks can add or cancel timers.
                callbacks.deadline = io::nextCallbackDue();
                const int key = loop.wait().second;
                // Runs whichever source woke the loop, so steady queue traffic cannot hold back
                // due timers.
                io::runDueCallbacks();
                if (key != kQueueKey) continue;
                std::unique_ptr<queues::event> e = q.receive();
                // An empty receive alone does not end the loop; the daemon's end must be dead as
                // well.
                if (e)
                    router.handleEvent(*e);
                else if (q.deadPeer(kDaemon))
                    done = true;
            }
            loop.remove(&callbacks);
            loop.remove(&q.front());
        });
}

}  // namespace router
