/*
 * Runs one process from start-up to exit code: it joins the shared message pool, opens the queue
 * named in the start record, applies the server configuration, sends INIT_OK to the daemon and
 * only then hands control to the caller's work.
 */
#include "server/grid/process/process_frame.h"

#include <cstdio>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/meter.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"

namespace grid {

namespace {

constexpr queues::queue_t kDaemon = 0;

}  // namespace

int runGridProcess(
    const ProcessStart& start,
    const std::function<void(queues::childqueue& q,
                             const control::Server_Configuration_Fields& config)>& work) {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(start.queue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        // Declared after q, so it is destroyed first: when the work throws, the parent pointer is
        // cleared before the queue it points to is gone.
        struct ParentQueueGuard {
            ~ParentQueueGuard() { queues::setParentQueue(nullptr); }
        } guard;
        log_message(start.aliveText, 0);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        meter::publishMetrics();
        control::Init_Ok_Data dependsOn;
        for (const queues::queue_t peer : start.dependsOn)
            dependsOn.depend_on.insert(queues::queue_value{peer});
        q.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
        work(q, config);
        // The normal path clears the pointer here, before the pool shuts down; the guard later
        // sets null again.
        queues::setParentQueue(nullptr);
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace grid
