// A stand-in for kelvun-dbms whose script is the test itself: queue 2 of a
// pool that the test owns as sibling 0. Every event a sibling sends it goes
// on to queue 0 unchanged (type, serial, payload), so that the test reads
// the program's requests; every event the test sends it goes on to the
// program under test ($KV_RELAY_TO, 17 when unset), so that the program
// reads the test's answers as replies from queue 2. Never installed.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

int main() {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* to = std::getenv("KV_RELAY_TO");
    const queues::queue_t program = to == nullptr ? 17 : std::atoi(to);
    try {
        io::SiblingMessenger sm(2, "smem");
        queues::childqueue q(sm);
        for (;;) {
            io::waitReady(&q.front());
            std::unique_ptr<queues::event> e = q.receive();
            if (e) {
                e->dest = e->dest == 0 ? program : 0;
                q.send(*e);
            } else if (q.deadPeer(0)) {
                break;
            }
        }
        return 0;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "dbms relay failed: %s\n", e.text().c_str());
        return 4;
    }
}
