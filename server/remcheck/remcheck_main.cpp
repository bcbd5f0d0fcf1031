// The entry of kelvun-remcheck: the skeleton of every server program around
// the check subscriber.
#include <cstdio>
#include <memory>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "io/sibling_messenger.h"
#include "io/socket.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/remcheck/check_subscriber.h"

namespace remcheck {

namespace {

constexpr int kRemcheckQueue = 3;
constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kDatabase = 2;

}  // namespace

int remcheck_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kRemcheckQueue, "smem");
        queues::childqueue q(sm);
        // The queue is a local of this try block, so both ways out of the block set the pointer
        // back to null.
        queues::setParentQueue(&q);
        try {
            io::winsock_init();
        } catch (const error::Exception& e) {
            throw error::EFatal("Error initializing socket subsystem: " + e.text());
        }
        log_message("Remcheck running");
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        meter::publishMetrics();
        control::Init_Ok_Data dependsOn;
        dependsOn.depend_on = {queues::queue_value{kDatabase}};
        // Sent after the configuration has been read and the log mask set, and before the
        // subscriber exists.
        q.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
        {
            Loop loop;
            // The loop is declared first and so outlives the subscriber that is given a reference
            // to it.
            auto subscriber = std::make_unique<CheckSubscriber>(q, loop, config, nullptr);
            // The end is tested between events, so a handler that has started runs to its end
            // first.
            while (!subscriber->isFinished()) {
                auto [ready, handler] = loop.wait();
                handler->handleEvent(ready);
            }
            // The shutdown is finished while the subscriber still exists; its outcome is kept,
            // because it decides the exit code after the clean-up.
            const bool orderly = sm.finishShutdown();
            subscriber.reset();
            queues::setParentQueue(nullptr);
            return orderly ? 0 : 1;
        }
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        // Printed to standard error because the queue has already been destroyed when this handler
        // runs.
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace remcheck
