// Numbers of message types and queues, and their names for messages and
// dumps.
#pragma once

#include <cstdint>
#include <string>

namespace queues {

// A message type number: 1 to 195 are sent; 0 and 196 bound the table.
using event_t = int32_t;
// A queue number: the server process reached through it (-1 none, 0 the
// daemon, 1 to 22 its children).
using queue_t = int32_t;

constexpr event_t EVENT_TYPE_FIRST = 1;
constexpr event_t EVENT_TYPE_LAST = 195;
// Per-peer tables of the child queue hold the queues 0 to 22.
constexpr int QUEUE_TABLE_SIZE = 23;

// "INVALID_HEAD" for 0, "INVALID_TAIL" for 196, the table's name for a
// message type, "(event_t)" and the number in signed decimal otherwise.
std::string eventTypeName(event_t type);

// The table's name of a queue, otherwise the number (taken as unsigned)
// padded on the left with "x" to four characters.
std::string queueName(queue_t queue);

}  // namespace queues
