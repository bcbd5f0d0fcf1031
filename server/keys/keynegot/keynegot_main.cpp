#include "server/keys/keynegot/keynegot_main.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "common/logging.h"
#include "io/exceptions.h"
#include "io/selector.h"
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
        for (;;) {
            // Every event, known or not, starts a new idle period.
            try {
                io::waitReady(&q.front(), idle);
            } catch (const io::ETimeout&) {
                log_message("Key negotiation process shutting down - idle.", 0);
                break;
            }
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) break;
                continue;
            }
            // An orderly stop of the server must not wait for the idle
            // time-out.
            if (e->dest == 0 && e->type == queues::SYS_EXIT) break;
            negotiator.handle(*e);
        }
        log_message("Process exiting", 0);
        // Requests that reach us while the daemon lets us go are refused,
        // not dropped: the front end waits for an answer to each.
        return process.shutDown([&negotiator](const queues::event& e) { negotiator.refuse(e); })
                   ? 0
                   : 1;
    });
}

}  // namespace keynegot
