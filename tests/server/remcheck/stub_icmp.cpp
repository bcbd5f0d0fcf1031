// A stand-in for kelvun-icmp in the link's tests. It asks for the server
// configuration under serial 77 and logs what it got, once as an ordinary
// line and once as an ICMP trace line; then it logs and answers at once, with
// code 0 and 3 ms, the pings of the first three serials and of 65535 and 0;
// a ping to 127.0.0.9 makes it end without an answer.
#include <arpa/inet.h>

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
    q.send(queues::event_of<queues::REQUEST_SERVER_CONFIGURATION>(0, 77, 0));
    for (;;) {
        std::unique_ptr<queues::event> e;
        try {
            e = q.receive();
        } catch (const io::EEndOfStream&) {
            queues::setParentQueue(nullptr);
            return 0;
        }
        if (!e) continue;
        if (e->type == queues::SERVER_CONFIGURATION) {
            const auto& c = static_cast<queues::event_of<queues::SERVER_CONFIGURATION>&>(*e);
            const std::string line = "config serial " + std::to_string(c.inresponse) +
                                     " spacing " +
                                     std::to_string(c.payload.remcheck_ping_spacing);
            log_message(line);
            log_message("trace " + line, 0x400000);
            continue;
        }
        if (e->type != queues::ICMP_REQUEST) continue;
        const auto& r = static_cast<queues::event_of<queues::ICMP_REQUEST>&>(*e).payload;
        if (r.addr.addr == htonl(0x7f000009)) {
            queues::setParentQueue(nullptr);
            return 0;
        }
        // Only these are answered, so that the parent's writes never wait
        // behind replies it has not read yet.
        if (r.serial > 3 && r.serial < 65535) continue;
        log_message("ping " + tql::id_t::toString(r.id) + " serial " +
                        std::to_string(r.serial) + " attempts " +
                        std::to_string(r.max_attempts) + " good " + std::to_string(r.good_time) +
                        " acceptable " + std::to_string(r.acceptable_time));
        remcheck::Icmp_Echo_Reply_Data reply;
        reply.id = r.id;
        reply.serial = r.serial;
        reply.stats.ctime = 1;
        reply.stats.check_id = r.id;
        reply.stats.result = 0;
        reply.stats.replytime = 3;
        reply.stats.attempts = 1;
        q.send(queues::event_of<queues::ICMP_ECHO_REPLY>(3, 0, reply));
    }
}
