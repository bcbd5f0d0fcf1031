/*
 * Runs the grid master as a queue process: it builds a Master on an Environment over the process's
 * child queue, starts it and then waits on two sources, the queue and a refresh timer. Queue
 * events go to Master::handleEvent, timer expiries to refreshExportStates, both on the one thread.
 * The loop is left when the queue yields no event and the daemon is a dead peer, so events that
 * arrive after the Master has begun its shutdown still pass through here.
 */
#include "server/grid/gridmaster/gridmaster_main.h"

#include "common/errors.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/qdialog.h"
#include "server/grid/gridmaster/master.h"
#include "server/grid/process/process_frame.h"
#include "tql/grid_timer_scale.h"

namespace gridmaster {

namespace {

enum Key { kQueueKey, kTimerKey };

class ProcessEnvironment final : public Environment {
  public:
    explicit ProcessEnvironment(queues::childqueue& q) : q_(q), database_(tqlutil::queueLink(q)) {}
    void send(const queues::event& e) override { q_.send(e); }
    void log(const std::string& text, uint32_t logClass) override {
        log_message(text, static_cast<int32_t>(logClass));
    }
    uint32_t debugLogMask() const override { return logMask(); }
    int32_t nextSerial() override { return q_.nextSerial(); }
    std::unique_ptr<queues::event> waitForReply(int32_t serial, queues::queue_t peer) override {
        return q_.waitForReply(serial, peer);
    }
    tqlutil::dbms_link& database() override { return database_; }
    void initiateShutdown() override { q_.initiateShutdown(); }

  private:
    queues::childqueue& q_;
    tqlutil::dbms_link database_;
};

}  // namespace

int gridmaster_main() {
    return grid::runGridProcess(
        {kMasterQueue,
         "Grid master synchronization process is alive",
         {kDatabase, kSocketio, kRouter}},
        [](queues::childqueue& q, const control::Server_Configuration_Fields& config) {
            log_message("Grid master mode enabled", 0);

            // Declared before master and so destroyed after it: the Master's destructor still ends
            // its records through this environment.
            ProcessEnvironment env(q);
            Master master(env);
            const utime period = timevalScale(utime{static_cast<int32_t>(kRefreshSeconds), 0},
                                              tql::gridTimerScale());
            master.setRefreshPeriod(period);
            master.setNotifyQueueLimit(static_cast<uint32_t>(config.master_notify_queue));
            master.start();

            // The deadline is moved on only in the timer branch below, so the expiry of this zero
            // deadline sets off the first pass.
            io::Timer refresh(utime{0, 0});
            io::Selector<int> loop;
            loop.add(&q.front(), kQueueKey);
            loop.add(&refresh, kTimerKey);
            for (bool done = false; !done;) {
                const int key = loop.wait().second;
                if (key == kTimerKey) {
                    master.refreshExportStates();
                    // Counted from the end of the pass, so a slow pass puts off the next one
                    // instead of letting expiries pile up.
                    refresh.deadline = utime_add(utime_now(), period);
                } else if (key == kQueueKey) {
                    std::unique_ptr<queues::event> e = q.receive();
                    // A null event alone does not end the loop; the daemon has to be gone as well.
                    if (e)
                        master.handleEvent(*e);
                    else if (q.deadPeer(kDaemon))
                        done = true;
                }
            }
            loop.remove(&refresh);
            loop.remove(&q.front());
        });
}

}  // namespace gridmaster
