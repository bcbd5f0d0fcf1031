// A stand-in for kelvun-netcheck in the scanner's tests. It takes one check
// request and acts by the last byte of the host's address:
//   1  result 0 with two result strings, then ends
//   2  result 3 ("No connection"), then ends
//   3  ends without a result
//   4  sends a message the scanner does not expect, then waits
//   5  logs "netcheck is alive", answers 9 ("Timeout waiting for reply"),
//      then keeps reading like the real child, until its input ends or
//      the scanner kills it
//   6  result 6 ("Returned bad reply"), then ends
//   7  ends with exit code 3 after result 8
//   8  logs "netcheck is alive" and never answers, reading on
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
        const std::string last = c.host.substr(c.host.rfind('.') + 1);
        services::remcheck_stat s;
        s.ctime = 1;
        auto answer = [&](int32_t result) {
            s.result = result;
            if (result == 0) s.result_strings = {"HTTP/1.0 200 OK", "Server: stubhttpd"};
            q.send(queues::event_of<queues::CHECK_RESULT>(-1, 0, s));
        };
        if (last == "1") {
            answer(0);
        } else if (last == "2") {
            answer(3);
        } else if (last == "3") {
        } else if (last == "4") {
            q.send(queues::event_of<queues::SCAN_RESULT>(-1, 0, scan::Scan_Result_Data{}));
            continue;
        } else if (last == "5") {
            log_message("netcheck is alive");
            answer(9);
            continue;
        } else if (last == "8") {
            log_message("netcheck is alive");
            continue;
        } else if (last == "6") {
            answer(6);
        } else if (last == "7") {
            answer(8);
            queues::setParentQueue(nullptr);
            return 3;
        }
        queues::setParentQueue(nullptr);
        return 0;
    }
}
