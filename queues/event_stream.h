// Reading and writing whole events on an event stream.
//
// One event is a 16-byte header and its payload, with nothing between
// events and no length anywhere:
//
//   offset 0   4  message type, 1 to 195
//          4   4  dest (queue number)
//          8   4  inresponse (request serial)
//         12   4  exception word: nonzero means a string (the exception
//                 text) follows and nothing else, whatever the type
//         16   .. payload
//
// Since nothing after a malformed event can be found again, a read that
// fails part-way leaves the stream unusable: its peer is to be dropped.
#pragma once

#include <array>
#include <memory>

#include "queues/event.h"
#include "queues/ioprim.h"

namespace queues {

// Reads the rest of one event after its type word; null for types without
// a message.
using spawn_fn = std::unique_ptr<event> (*)(fdio&);
const std::array<spawn_fn, EVENT_TYPE_LAST>& spawnTable();

}  // namespace queues

// Writes one event, header and payload; does not flush. A type without a
// message is an assertion failure.
fdio& operator<<(fdio& out, const queues::event& e);

// Reads one event. A type word without a message, a type-195 header
// without the exception word or a length beyond the read limit is an
// error::EParseError, an identifier of more than 3 components an
// error::ERange; after either the input is dropped and every later read is
// an error::EParseError. Failures of the stream propagate as they are.
fdio& operator>>(fdio& in, std::unique_ptr<queues::event>& e);
