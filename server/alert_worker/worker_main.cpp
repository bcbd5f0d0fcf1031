#include <cstring>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "platform/process_init.h"
#include "queues/parent_link.h"
#include "server/alert_worker/worker.h"

namespace alertworker {

namespace {

struct ParentQueueScope {
    explicit ParentQueueScope(queues::childqueue& q) { queues::setParentQueue(&q); }
    ~ParentQueueScope() { queues::setParentQueue(nullptr); }
};

}  // namespace

std::unique_ptr<queues::event> receiveJob(queues::childqueue& queue, queues::event_t expected) {
    std::unique_ptr<queues::event> e = queue.receive();
    if (!e || e->type != expected) throw error::EFatal("Got unknown message type");
    return e;
}

int workerMain(int argc, char** argv) {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    try {
        protocol::Parent link;
        queues::childqueue queue(link.stream());
        ParentQueueScope scope(queue);
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--mailer") == 0) {
                runMailer(queue);
                return 0;
            }
            if (std::strcmp(argv[i], "--pager") == 0) {
                runPager(queue);
                return 0;
            }
        }
        return 1;
    } catch (const error::Exception& e) {
        log_to_eventlog("Alert worker module caught Kelvun exception: " + e.text());
        return 1;
    }
}

}  // namespace alertworker
