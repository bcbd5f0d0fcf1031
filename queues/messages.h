// Every message type as a constant, its payload type and its event class:
// queues::DAEMONIZE_SYSTEM is 1, queues::message<1>::data is its payload and
// queues::event_of<1> (= devent<1, int32_t>) its event.
#pragma once

#include <vector>

#include "queues/alert_payloads.h"
#include "queues/check_payloads.h"
#include "queues/control_payloads.h"
#include "queues/dbms_payloads.h"
#include "queues/event.h"
#include "queues/grid_payloads.h"
#include "queues/placeholder.h"
#include "queues/remcheck_payloads.h"
#include "queues/server_configuration_codec.h"
#include "queues/socketio_payloads.h"
#include "queues/tql_payloads.h"
#include "queues/tsdb_payloads.h"

namespace queues {

template <event_t N>
struct message;

#define KV_PENDING(n, record) ::queues::placeholder<n>
#define KV_MESSAGE(n, NAME, Payload)     \
    constexpr event_t NAME = n;          \
    template <>                          \
    struct message<n> {                  \
        using data = Payload;            \
        using type = devent<n, Payload>; \
    };
#include "queues/message_types.def"
#undef KV_MESSAGE
#undef KV_PENDING

constexpr event_t MESSAGE_EXCEPTION = 195;
template <>
struct message<MESSAGE_EXCEPTION> {
    using type = exevent;
};

template <event_t N>
using event_of = typename message<N>::type;

// The message types whose payload record does not exist yet.
std::vector<event_t> placeholderTypes();

}  // namespace queues
