// A stand-in for a sibling of the front end in the front end's program
// tests: it takes the queue named by its argument (1 the scheduler, 2 the
// database, 16 the grid router) and relays, so that the test's daemon speaks for it. What the
// front end (queue 4) sends it goes on to the daemon's queue with its type,
// payload and serial; what the daemon's queue sends it goes on to the front
// end, which thus sees it come from this sibling. A second argument names
// another program under test in the front end's place (the grid router's
// tests relay the database and the front end to queue 16). Never installed.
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

namespace {

constexpr queues::queue_t kFrontEnd = 4;

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2 && argc != 3) return 2;
    const queues::queue_t queue = std::atoi(argv[1]);
    const queues::queue_t served = argc == 3 ? std::atoi(argv[2]) : kFrontEnd;
    try {
        io::SiblingMessenger sm(queue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        q.send(queues::event_of<queues::INIT_OK>(0, 0));
        for (;;) {
            io::waitReady(&q.front());
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) break;
                continue;
            }
            e->dest = e->dest == 0 ? served : 0;
            q.send(*e);
        }
        queues::setParentQueue(nullptr);
        return 0;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "sibling relay failed: %s\n", e.text().c_str());
        return 4;
    }
}
