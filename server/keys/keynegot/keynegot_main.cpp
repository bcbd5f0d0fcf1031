#include "server/keys/keynegot/keynegot_main.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "common/logging.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/timed_callbacks.h"
#include "queues/messages.h"
#include "server/keys/key_process.h"
#include "server/keys/keynegot/key_negotiation.h"
#include "tql/sibling_requests.h"

namespace keynegot {

namespace {

constexpr queues::queue_t kKeynegotQueue = 14;
constexpr queues::queue_t kFrontEndQueue = 4;

}  // namespace

utime idleTimeout() { return millisecondsFromEnvironment("KELVUN_KEYNEGOT_IDLE_MS", utime(30, 0)); }

int keynegot_main() {
    return keys::runKeyProgram([] {
        keys::KeyProcess process(kKeynegotQueue);
        queues::childqueue& q = process.queue();
        log_message("keynegot process is alive", 0);
        process.configure();
        process.initOk({kFrontEndQueue});

        const utime idle = idleTimeout();
        tql::DaemonRandomSource random;
        KeyNegotiator negotiator([&q](const queues::event& e) { q.send(e); }, random);
        // The count lines of the gated lines fall due while the queue is
        // quiet too.
        constexpr int kQueueKey = 0, kIdleKey = 1, kCallbacksKey = 2;
        io::Timer idleEnd, callbacks;
        io::Selector<int> loop;
        loop.add(&q.front(), kQueueKey);
        loop.add(&idleEnd, kIdleKey);
        loop.add(&callbacks, kCallbacksKey);
        // Every event, known or not, starts a new idle period.
        idleEnd.deadline = utime_add(utime_now(), idle);
        for (;;) {
            callbacks.deadline = io::nextCallbackDue();
            const int key = loop.wait().second;
            io::runDueCallbacks();
            if (key == kIdleKey) {
                log_message("Key negotiation process shutting down - idle.", 0);
                break;
            }
            if (key != kQueueKey) continue;
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) break;
                continue;
            }
            idleEnd.deadline = utime_add(utime_now(), idle);
            // An orderly stop of the server must not wait for the idle
            // time-out.
            if (e->dest == 0 && e->type == queues::SYS_EXIT) break;
            negotiator.handle(*e);
        }
        loop.remove(&callbacks);
        loop.remove(&idleEnd);
        loop.remove(&q.front());
        log_message("Process exiting", 0);
        // Requests that reach us while the daemon lets us go are refused,
        // not dropped: the front end waits for an answer to each.
        return process.shutDown([&negotiator](const queues::event& e) { negotiator.refuse(e); })
                   ? 0
                   : 1;
    });
}

}  // namespace keynegot
