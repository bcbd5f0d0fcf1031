// The program kelvun-scheduler: the skeleton of every server program around
// the event scheduler's table.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/signal.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/scheduler/event_scheduler.h"

namespace scheduler {

namespace {

constexpr int kSchedulerQueue = 1;

enum Key { kQueue, kTimer, kDumpSignal };

}  // namespace

int scheduler_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kSchedulerQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        bool shuttingDown = false;
        EventScheduler schedule(
            [&](const queues::event& ev) {
                try {
                    q.send(ev);
                } catch (const io::EEndOfStream&) {
                    // Once our own shutdown has begun the messenger writes to
                    // the daemon only: an event that comes due then is dropped
                    // like the rest of the table rather than ending us with
                    // an error, which would turn the orderly stop of the
                    // whole server into an emergency one (ruling R18: the
                    // program then exits 0).
                    if (!shuttingDown) throw;
                }
            },
            [&] {
                shuttingDown = true;
                q.initiateShutdown();
            });

        io::Timer timer;
        // The event only asks for a dump of the table: where another user's
        // server made it first (its FIFO is that user's, 0600), or another
        // user owns the event directory, the scheduler runs without it
        // rather than ending the whole server.
        std::string unavailable;
        std::unique_ptr<io::Signal> dump =
            io::Signal::namedUnlessAnotherUsers("SchedulerQueue", unavailable);
        io::Selector<int> loop;
        loop.add(&q.front(), kQueue);
        loop.add(&timer, kTimer);
        if (dump) loop.add(dump.get(), kDumpSignal);

        if (!dump)
            log_message(
                "Running without the event SchedulerQueue, so no schedule dump on request: " +
                    unavailable,
                0);
        log_message("Scheduler running", 0);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        meter::publishMetrics();
        q.send(queues::event_of<queues::INIT_OK>(0, 0));

        for (;;) {
            timer.deadline = schedule.nextDue();
            const int key = loop.wait().second;
            if (key == kTimer) {
                schedule.deliverDueEvents();
            } else if (key == kDumpSignal) {
                schedule.dumpSchedule();
            } else if (!readcommand(q, schedule)) {
                break;
            }
        }
        queues::setParentQueue(nullptr);
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace scheduler
