/*
 * Carries out one request and reply over a child queue, and turns a time-out, an ended stream, an
 * exception event or a reply of the wrong type into an exception. The header's typed templates
 * call exchange and cast what it returns, so its type check is what makes their cast valid.
 */
#include "queues/qdialog.h"

#include <cstdlib>

#include "common/logging.h"
#include "io/exceptions.h"

namespace queues {

std::string dialogMismatchText(queue_t to, event_t sent, event_t expected, event_t got,
                               int32_t serial) {
    // Type 0 shows as "null event" here, where eventTypeName would give "INVALID_HEAD".
    return "Dialog to " + queueName(to) + ", sent " + eventTypeName(sent) + " expected " +
           eventTypeName(expected) + " got " + (got == 0 ? "null event" : eventTypeName(got)) +
           " uid=" + std::to_string(serial);
}

childqueue& dialogQueue() {
    childqueue* q = parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for qdialog");
    return *q;
}

std::unique_ptr<event> exchange(childqueue& q, event& request, event_t expected,
                                const std::string& eosText, const utime& timeout) {
    const int32_t serial = q.nextSerial();
    // Must be set before the send: the wait below picks the reply by this serial.
    request.inresponse = serial;
    q.send(request);
    // utime_never is passed on as it is, since adding it to the present time would make an
    // ordinary deadline of it.
    const utime deadline =
        utime_equal(timeout, utime_never) ? utime_never : utime_add(utime_now(), timeout);
    std::unique_ptr<event> reply;
    try {
        reply = q.waitForReply(serial, request.dest, deadline);
    } catch (const io::ETimeout&) {
        throw errors::remote_error("Timeout waiting for " + eventTypeName(expected));
    }
    if (!reply) throw error::ESystemError(eosText);
    // Tested before the type, or a refusal would be reported as a mismatch and the peer's text
    // lost.
    if (reply->exception) {
        std::string text = static_cast<exevent&>(*reply).text;
        throw errors::remote_error(std::move(text));
    }
    if (reply->type != expected) {
        std::string text =
            dialogMismatchText(request.dest, request.type, expected, reply->type, serial);
        log_message(text, 0);
        throw errors::remote_error(std::move(text));
    }
    return reply;
}

void getServerConfiguration(control::Server_Configuration_Fields& record) {
    record = qdialog<REQUEST_SERVER_CONFIGURATION>(0);
}

void storesChecked() {
    // Only presence counts: a variable set to an empty text still makes the program wait.
    if (std::getenv(kStoresCheckedFirst) == nullptr) return;
    qdialog<DAEMONIZE_SYSTEM>(0);
}

}  // namespace queues
