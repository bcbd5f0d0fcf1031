// The orderly end of a test's server program over the messenger: the
// shutdown handshake, reading what still arrives until every stream has
// ended.
#pragma once

#include <functional>

#include "common/utime.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "tests/io/messenger_testing.h"

namespace queuestest {

// afterAcknowledged runs once the daemon has acknowledged, before the end.
inline void shutDown(io::SiblingMessenger& sm, queues::childqueue& q,
                     const std::function<void()>& afterAcknowledged = {}) {
    q.initiateShutdown();
    io::Selector<int> loop;
    loop.add(&q.front(), 0);
    io::Timer tick(utime_add(utime_now(), utime(0, 5000)));
    loop.add(&tick, 1);
    while (!(sm.shutdownAcknowledged() && io::inside(sm).settled())) {
        auto [s, key] = loop.wait();
        if (key == 1) {
            tick.deadline = utime_add(utime_now(), utime(0, 5000));
            continue;
        }
        (void)q.receive();
    }
    loop.remove(&tick);
    loop.remove(&q.front());
    if (afterAcknowledged) afterAcknowledged();
    sm.completeShutdown();
}

}  // namespace queuestest
