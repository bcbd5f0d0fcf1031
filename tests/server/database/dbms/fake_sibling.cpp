#include "tests/server/database/dbms/fake_sibling.h"

#include <cstdio>

#include "common/crash.h"
#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"

namespace dbmstest {

void FakeSibling::reply(const queues::event& e) {
    try {
        q_->send(e);
    } catch (const io::EEndOfStream&) {
    }
}

int runFakeSibling(queues::queue_t id, FakeSibling& fake) {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(id, "smem");
        queues::childqueue q(sm);
        fake.q_ = &q;
        // Up and reachable: what a real server says once it serves.
        q.send(queues::event_of<queues::INIT_OK>(0, 0));
        io::Selector<int> loop;
        loop.add(&q.front(), 0);
        for (;;) {
            loop.wait();
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) break;
                continue;
            }
            if (e->dest == 0 && e->type == queues::SYS_EXIT) {
                // Only begins the shutdown; the loop goes on receiving until queue 0's peer is
                // dead.
                q.initiateShutdown();
                continue;
            }
            if (e->dest == 0 && e->type == queues::RETURN_PURE_ENTROPY) {
                if (!fake.command(
                        static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*e).payload)) {
                    loop.remove(&q.front());
                    return 0;
                }
                continue;
            }
            // Requests of queue 0 itself (a benchmark asking directly) are
            // served without a copy.
            if (e->dest != 0 && fake.forwardCopies) {
                // A received event's dest names its sender, so only the copy is redirected and e
                // keeps the address for the answer.
                std::unique_ptr<queues::event> copy = e->clone();
                copy->dest = 0;
                fake.reply(*copy);
            }
            fake.request(std::move(e));
        }
        loop.remove(&q.front());
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace dbmstest
