/*
 * Wraps a key program's life: runKeyProgram prepares the process and joins the server, and the
 * body then builds a KeyProcess, configures it, reports INIT_OK and finally calls shutDown. The
 * messenger is created before the queue that runs on it, and the logging facility borrows that
 * queue until it is detached.
 */
#include "server/keys/key_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/messages.h"
#include "queues/qdialog.h"

namespace keys {

KeyProcess::KeyProcess(queues::queue_t queue)
    : messenger_(std::make_unique<io::SiblingMessenger>(queue, "smem")),
      queue_(std::make_unique<queues::childqueue>(*messenger_)) {
    queues::setParentQueue(queue_.get());
}

KeyProcess::~KeyProcess() { queues::setParentQueue(nullptr); }

control::Server_Configuration_Fields KeyProcess::configure() {
    control::Server_Configuration_Fields config;
    queues::getServerConfiguration(config);
    setLogMask(static_cast<uint32_t>(config.log_mask));
    setStopOnLogMatch(config.stop_on_log_match);
    return config;
}

void KeyProcess::initOk(const std::set<queues::queue_t>& dependsOn) {
    queues::event_of<queues::INIT_OK> init(0, 0);
    for (queues::queue_t q : dependsOn) init.payload.depend_on.insert({q});
    queue_->send(init);
}

bool KeyProcess::shutDown(const std::function<void(const queues::event&)>& late) {
    queue_->initiateShutdown();
    for (;;) {
        io::waitReady(&queue_->front());
        std::unique_ptr<queues::event> e = queue_->receive();
        if (e != nullptr) {
            // The daemon's own SYS_EXIT is not passed on, as the shutdown is already under way.
            if (late && !(e->dest == 0 && e->type == queues::SYS_EXIT)) late(*e);
            continue;
        }
        // Looked at only once receive has nothing to give, so events that arrived before the
        // stream ended still reach late.
        if (queue_->deadPeer(0)) break;
    }
    // Detached before the handshake completes, so nothing logged from here on is sent through the
    // closing queue.
    queues::setParentQueue(nullptr);
    return messenger_->finishShutdown();
}

int runKeyProgram(const std::function<int()>& body) {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        return body();
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace keys
