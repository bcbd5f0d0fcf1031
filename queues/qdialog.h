// Synchronous requests: the caller sends a request, waits inside the call
// until the reply with the request's serial has come from the destination,
// and gets the reply's payload as the result. Other events that arrive
// meanwhile are kept for the event loop (childqueue::waitForReply), and no
// handler runs, so requests never nest.
//
//   auto config = queues::qdialog<queues::REQUEST_SERVER_CONFIGURATION>(0);
//   auto rows = queues::qdialog<queues::TQL_SELECT>(select, queue);
//
// The peer's refusal (an exception event) comes back as errors::remote_error
// with the peer's text; the end of the peer's stream as error::ESystemError.
// A reply with the request's serial but of another type is the peer's fault,
// not ours: it is logged and raised as errors::remote_error, and the process
// goes on. A wait with a time-out (qdialog_within) raises
// errors::remote_error "Timeout waiting for <reply type>" when it passes.
#pragma once

#include <memory>
#include <string>

#include "common/errors.h"
#include "common/utime.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/server_configuration.h"

namespace errors {

// The peer answered a request with an exception event; the text is the
// event's, unchanged.
class remote_error : public error::MessageException {
  public:
    explicit remote_error(std::string text) : MessageException(std::move(text)) {}
};

}  // namespace errors

namespace queues {

template <event_t Request>
struct dialog;

// The dialog<> of one row of a dialog table. A table of requests (this
// library's qdialog.def, or a higher library's own) is included in
// namespace queues with KV_DIALOG defined as this.
#define KV_DIALOG_TRAITS(request, destination, reply, process_queue, eos) \
    template <>                                                           \
    struct dialog<request> {                                              \
        static constexpr queue_t to = destination;                        \
        static constexpr event_t reply_type = reply;                      \
        static constexpr bool uses_process_queue = process_queue;         \
        static constexpr const char* eos_text = eos;                      \
    };
#define KV_DIALOG KV_DIALOG_TRAITS
#include "queues/qdialog.def"
#undef KV_DIALOG

// The text of a reply of the wrong type.
std::string dialogMismatchText(queue_t to, event_t sent, event_t expected, event_t got,
                               int32_t serial);

// Sends request (type and dest set) under the queue's next serial and waits
// for the reply from request.dest: returns it when it has the expected type,
// raises errors::remote_error for an exception event and error::ESystemError
// with eosText when the destination's stream ended; any other type is logged
// with dialogMismatchText and raised as errors::remote_error with that text.
// A timeout (a duration; utime_never: none) that passes first raises
// errors::remote_error "Timeout waiting for " + the expected type's name.
std::unique_ptr<event> exchange(childqueue& q, event& request, event_t expected,
                                const std::string& eosText, const utime& timeout = utime_never);

// The process's queue; none registered is an assertion failure.
childqueue& dialogQueue();

template <event_t Request>
using dialog_reply = typename message<dialog<Request>::reply_type>::data;

template <event_t Request>
requires(!dialog<Request>::uses_process_queue)
    dialog_reply<Request> qdialog(const typename message<Request>::data& payload, childqueue& q) {
    event_of<Request> request(dialog<Request>::to, 0, payload);
    std::unique_ptr<event> reply =
        exchange(q, request, dialog<Request>::reply_type, dialog<Request>::eos_text);
    return static_cast<event_of<dialog<Request>::reply_type>&>(*reply).payload;
}

template <event_t Request>
requires(dialog<Request>::uses_process_queue)
    dialog_reply<Request> qdialog(const typename message<Request>::data& payload) {
    childqueue& q = dialogQueue();
    event_of<Request> request(dialog<Request>::to, 0, payload);
    std::unique_ptr<event> reply =
        exchange(q, request, dialog<Request>::reply_type, dialog<Request>::eos_text);
    return static_cast<event_of<dialog<Request>::reply_type>&>(*reply).payload;
}

// qdialog with a time-out (a duration) on the wait for the reply.
template <event_t Request>
requires(dialog<Request>::uses_process_queue) dialog_reply<Request> qdialog_within(
    const typename message<Request>::data& payload, const utime& timeout) {
    childqueue& q = dialogQueue();
    event_of<Request> request(dialog<Request>::to, 0, payload);
    std::unique_ptr<event> reply =
        exchange(q, request, dialog<Request>::reply_type, dialog<Request>::eos_text, timeout);
    return static_cast<event_of<dialog<Request>::reply_type>&>(*reply).payload;
}

template <event_t Request>
requires(!dialog<Request>::uses_process_queue) dialog_reply<Request> qdialog_within(
    const typename message<Request>::data& payload, childqueue& q, const utime& timeout) {
    event_of<Request> request(dialog<Request>::to, 0, payload);
    std::unique_ptr<event> reply =
        exchange(q, request, dialog<Request>::reply_type, dialog<Request>::eos_text, timeout);
    return static_cast<event_of<dialog<Request>::reply_type>&>(*reply).payload;
}

// Asks the daemon for the server configuration record and copies it into
// the caller's record.
void getServerConfiguration(control::Server_Configuration_Fields& record);

// Set in the environment of the programs that hold a store when the daemon
// starts them: it lets them write their files only once every store's
// checks have passed (storesChecked).
inline constexpr const char* kStoresCheckedFirst = "KELVUN_STORES_CHECKED_FIRST";
// Called by a program that holds a store once it has checked every file it
// opens and before it writes any of them. Started with kStoresCheckedFirst,
// it tells the daemon (DAEMONIZE_SYSTEM) and waits for its answer, which
// comes once no store's checks are outstanding: a start that another store
// refuses ends (the daemon kills the waiting ones) before anything under
// the data directory was written. Otherwise (a test's or a tool's daemon)
// it returns at once.
void storesChecked();

}  // namespace queues
