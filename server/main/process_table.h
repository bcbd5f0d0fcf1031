// The table of the server programs that the daemon starts and supervises:
// which program serves which queue, in which order they start, which start
// only on demand, and how the message pool is shared among them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queues/queue_names.h"

namespace kelvund {

class KelvunProcess;

enum ProcessFlags : uint32_t {
    // Not started when the server is passive.
    ProcessActive = 2,
    // Not started with the others, but when a message is first addressed to
    // its queue.
    ProcessAutoStart = 4,
    // Holds a store: it checks every file it opens, then waits for the
    // daemon's word that no store's checks are outstanding before it writes
    // any, so that a start one store refuses leaves every file as it was.
    ProcessStore = 8,
};

struct ProcessRow {
    // The process object started from this row (only in a copy of a row).
    KelvunProcess* process = nullptr;
    std::string program;
    queues::queue_t queue = 0;
    std::string name;
    int priority = 1;
    uint32_t flags = 0;
    uint32_t weight = 0;

    bool autoStart() const { return (flags & ProcessAutoStart) != 0; }
    bool active() const { return (flags & ProcessActive) != 0; }
    bool holdsStore() const { return (flags & ProcessStore) != 0; }
};

// The rows in start order.
const std::vector<ProcessRow>& processTable();

// The daemon's own queue: the sender of everything it writes on a child's
// channel.
inline constexpr queues::queue_t kDaemonQueue = 0;
// The database server's queue, which gets the custom NetCheck definitions.
inline constexpr queues::queue_t kDbmsQueue = 2;
// The queue and name of the one extra program that KV_EXTRA_PROCESS names.
inline constexpr queues::queue_t kExtraQueue = 22;

// The row of the extra program. value: the variable's text, split at commas
// with empty pieces dropped; anything but exactly one piece is the
// error::EFatal "Cannot spawn more than one extra process".
ProcessRow extraProcessRow(const std::string& value);

// Whether the row of that queue starts on demand; a queue without a row is
// an assertion failure.
bool isAutoStart(queues::queue_t queue);
// A copy of the on-demand row of that queue, or nothing.
std::optional<ProcessRow> autoStartRow(queues::queue_t queue);

// What decides whether a row starts with the server.
struct StartSettings {
    bool passive = false;
    std::string gridmode;
};
bool startsWithServer(const ProcessRow& row, const StartSettings& settings);

// The pool's unit: the pool size over 44 plus the sum of the weights,
// rounded down to a multiple of 4096.
uint64_t poolUnit(uint64_t poolBytes);
// The size of a queue's area: 4 units for the daemon (0) and the extra
// program, the weight in units for a row of the table; any other queue is
// an assertion failure.
uint64_t sliceSize(queues::queue_t queue, uint64_t unit);

}  // namespace kelvund
