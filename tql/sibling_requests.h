// Synchronous requests of the front end to its siblings: pseudo-random bytes
// and the server variables from the supervisor, the names of the object
// classes and properties from the database server. Each sends one request
// event and waits for the reply (queues::qdialog): other events arriving
// meanwhile are kept for the event loop; the peer's refusal comes back as
// errors::remote_error with the peer's text, the end of the peer's stream as
// error::ESystemError naming the reply that never came, and a reply of
// another type ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "queues/childqueue.h"
#include "queues/control_payloads.h"
#include "queues/qdialog.h"
#include "queues/tql_payloads.h"

namespace queues {

#define KV_DIALOG(request, destination, reply, process_queue, eos) \
    template <>                                                    \
    struct dialog<request> {                                       \
        static constexpr queue_t to = destination;                 \
        static constexpr event_t reply_type = reply;               \
        static constexpr bool uses_process_queue = process_queue;  \
        static constexpr const char* eos_text = eos;               \
    };
#include "tql/sibling_requests.def"
#undef KV_DIALOG

}  // namespace queues

namespace tql {

// GET_PSEUDO_RANDOM to the supervisor through the process's queue: the
// text of random bytes exactly as the supervisor sent it.
std::string requestPseudoRandom(const control::Get_Pseudo_Random_Data& request);

// GET_TQL_CLASS_NAMES to the database server through the process's queue:
// the names of the object classes.
queues::string_list requestClassNames();

// GET_TQL_PROPERTY_NAMES to the database server through the process's
// queue: the names of the properties with their ids.
std::vector<dbms::Tql_Property_Name> requestPropertyNames();

// REQUEST_SERVER_VARIABLE_FIELDS to the supervisor through the given queue:
// every server variable the supervisor keeps.
control::Server_Variable_Fields requestServerVariables(queues::childqueue& q);

}  // namespace tql

// A security::RandomFill backed by the supervisor: `count` pseudo-random
// bytes asked with requestPseudoRandom (no preference for stored entropy),
// each mixed by XOR with a byte of the kernel's generator, so that the
// result is no weaker than either source (a supervisor restarted from old
// state can repeat its output; the kernel's cannot). A count beyond what a
// request can carry raises error::ERange.
void daemon_fill(uint8_t* destination, std::size_t count);
