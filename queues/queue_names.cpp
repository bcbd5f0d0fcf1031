/*
 * Turns message type and queue numbers into text, and gives some text for numbers without a name
 * too. Type names come from an array filled from message_types.def, queue names from a short table
 * searched row by row.
 */
#include "queues/queue_names.h"

#include <array>

namespace queues {

namespace {

struct QueueRow {
    queue_t number;
    const char* name;
};

constexpr QueueRow kQueues[] = {
    {-1, "none"}, {0, "main"},  {1, "schd"},  {2, "dbms"},  {3, "rmch"},   {4, "skio"},
    {5, "alrm"},  {6, "alrt"},  {7, "snmp"},  {8, "brdc"},  {9, "bnch"},   {10, "port"},
    {11, "keyg"}, {12, "rept"}, {13, "forc"}, {14, "kngt"}, {15, "nets"},  {16, "grid"},
    {17, "ncup"}, {18, "gmas"}, {19, "gsat"}, {20, "tsdb"}, {22, "extra"},
};

// Message names by type number minus one; types without a message are null.
const std::array<const char*, EVENT_TYPE_LAST>& typeNames() {
    // Filled by the first call and shared by later ones; slots that no row sets stay null.
    static const std::array<const char*, EVENT_TYPE_LAST> names = [] {
        std::array<const char*, EVENT_TYPE_LAST> t{};
#define KV_PENDING(n, record) void
// Type 1 lands in slot 0 and type 195 in slot 194.
#define KV_MESSAGE(n, NAME, Payload) t[(n)-1] = #NAME;
#include "queues/message_types.def"
#undef KV_MESSAGE
#undef KV_PENDING
        t[EVENT_TYPE_LAST - 1] = "MESSAGE_EXCEPTION";
        return t;
    }();
    return names;
}

}  // namespace

std::string eventTypeName(event_t type) {
    if (type == 0) return "INVALID_HEAD";
    if (type == EVENT_TYPE_LAST + 1) return "INVALID_TAIL";
    // As unsigned, a negative type fails the upper bound: -1 becomes 4294967295 and prints as
    // "(event_t)-1".
    uint32_t u = static_cast<uint32_t>(type);
    if (u >= 1 && u <= static_cast<uint32_t>(EVENT_TYPE_LAST) && typeNames()[u - 1] != nullptr)
        return typeNames()[u - 1];
    return "(event_t)" + std::to_string(type);
}

std::string queueName(queue_t queue) {
    for (const auto& row : kQueues)
        if (row.number == queue) return row.name;
    // Queue 21 has no row and gives "xx21"; -2 gives "4294967294", too long to be padded.
    std::string digits = std::to_string(static_cast<uint32_t>(queue));
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), 'x');
    return digits;
}

}  // namespace queues
