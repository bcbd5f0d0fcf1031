// The entry of kelvun-netcheck: the queue to the parent over the standard
// streams, the loop, and the orderly end when the parent closes its side.
#include <cstdio>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/parent_link.h"
#include "server/netcheck/net_check.h"

namespace netcheck {

namespace {

// Lines go back to standard error however the main scope is left.
struct LogQueueScope {
    explicit LogQueueScope(queues::childqueue& q) { setLogQueue(&q); }
    ~LogQueueScope() { setLogQueue(nullptr); }
};

}  // namespace

int netcheck_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    try {
        protocol::Parent link;
        queues::childqueue queue(link.stream());
        LogQueueScope scope(queue);
        Loop loop;
        {
            ParentHandler parent(loop, queue);
            loop.add(&queue.front(), &parent);
            log_message("netcheck is alive");
            while (!parent.done) {
                auto [ready, handler] = loop.wait();
                handler->handleEvent(ready);
            }
            log_message("netcheck is going to shutdown");
        }
        return 0;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace netcheck
