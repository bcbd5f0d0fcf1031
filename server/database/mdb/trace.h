// The engine's trace log. Every call site tests one bit of the engine's trace
// mask first and builds its text only when the bit is set:
//
//   if (mdb::tracing(mdb::kTraceFlips)) mdb::trace("Journal flipped ...");
//
// The lines go, prefixed by "MDB: ", to the sink that the database server
// installs at start-up (it passes them to the parent log with category 2
// when bit 2 of its debug-log mask is set). Without a sink they are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mdb {

// Journal, transaction and index-structure detail.
constexpr uint32_t kTraceDetail = 1;
// Notes on journal, checkpoint, allocation and index set-up.
constexpr uint32_t kTraceNotes = 2;
// Journal flips at transaction boundaries, allocation failures, releases.
constexpr uint32_t kTraceFlips = 4;
// Warnings about damaged data and the block-size note.
constexpr uint32_t kTraceWarnings = 8;

// The mask the database server sets at start-up: bits 8 and 4, and bit 2
// when bit 2 of its log_mask setting is set.
constexpr uint32_t serverTraceMask(uint32_t logMask) {
    return kTraceWarnings | kTraceFlips | ((logMask & 2) ? kTraceNotes : 0);
}

namespace detail {
extern uint32_t traceMask;
}

inline bool tracing(uint32_t bit) { return (detail::traceMask & bit) != 0; }
inline uint32_t traceMask() { return detail::traceMask; }
void setTraceMask(uint32_t mask);

using TraceSink = std::function<void(const std::string& line)>;
void setTraceSink(TraceSink sink);

// Passes "MDB: " + text to the sink.
void trace(const std::string& text);

}  // namespace mdb
