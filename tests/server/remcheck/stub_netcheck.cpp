// A stand-in for kelvun-netcheck in the pool's tests: it logs every request
// it gets (one ordinary line and one debug line) and answers only those
// whose host is "answer", with code 0 after 7 ms.
#include <string>

#include "common/logging.h"
#include "io/exceptions.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/parent_link.h"

int main() {
    platform::initProcess();
    protocol::Parent link;
    queues::childqueue q(link.stream());
    queues::setParentQueue(&q);
    for (;;) {
        std::unique_ptr<queues::event> e;
        try {
            e = q.receive();
        } catch (const io::EEndOfStream&) {
            queues::setParentQueue(nullptr);
            return 0;
        }
        if (!e || e->type != queues::CHECK_REQUEST) continue;
        const auto& c = static_cast<queues::event_of<queues::CHECK_REQUEST>&>(*e).payload;
        const std::string id = tql::id_t::toString(c.id);
        log_message("got " + id);
        log_message("debug " + id, 0x400);
        if (c.host != "answer") continue;
        services::remcheck_stat s;
        s.ctime = 1;
        s.check_id = c.id;
        s.result = 0;
        s.replytime = 7;
        q.send(queues::event_of<queues::CHECK_RESULT>(-1, 0, s));
    }
}
