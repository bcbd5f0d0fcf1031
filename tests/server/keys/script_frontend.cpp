// A stand-in for the front end in the key negotiation tests: queue 4,
// which passes every event the daemon's queue sends it on to kelvun-keynegot
// (queue 14) with its type, payload and serial, and every event from
// kelvun-keynegot back to the daemon's queue. The test thus speaks to
// kelvun-keynegot as the front end would, and the first event to queue 14
// makes the daemon start it. Never installed.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <memory>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace {

constexpr queues::queue_t kFrontEnd = 4;
constexpr queues::queue_t kKeynegot = 14;

}  // namespace

int main() {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
        io::SiblingMessenger sm(kFrontEnd, "smem");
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
            e->dest = e->dest == 0 ? kKeynegot : 0;
            q.send(*e);
        }
        queues::setParentQueue(nullptr);
        return 0;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "front end failed: %s\n", e.text().c_str());
        return 4;
    }
}
