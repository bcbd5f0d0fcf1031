// The numbers that the enumeration fields of the agent messages carry, with
// the words and labels the system prints for them. The message classes
// carry any 32-bit number; these are the ones the system uses.
#pragma once

#include <cstdint>

namespace protocol {

// CheckStatus: the state an agent evaluated for a check, and the status a
// matching log-check rule gives.
namespace check_status {
inline constexpr int32_t ok = 0;
inline constexpr int32_t warn = 1;
inline constexpr int32_t alert = 2;
// No valid value; the result's comment carries the error text.
inline constexpr int32_t unknown = 3;
}  // namespace check_status
inline constexpr const char* kCheckStatusWords[] = {"ok", "warn", "alert", "unknown"};

// Decision: what happens to a record that a log-check rule matched.
namespace decision {
inline constexpr int32_t log = 0;
inline constexpr int32_t quiet = 1;
inline constexpr int32_t moveto = 2;
inline constexpr int32_t copyto = 3;
inline constexpr int32_t call = 4;
}  // namespace decision
inline constexpr const char* kDecisionWords[] = {"log", "quiet", "moveto", "copyto", "call"};

// SeparatorInclusion: to which record the text a separator matched belongs,
// by value.
inline constexpr const char* kSeparatorInclusionLabels[] = {
    "Append to previous entry", "Prepend to next entry", "Discard the separator"};

// CheckType: the kind of a check, by value; it decides the kind of its
// result values and the alternative of its configuration.
inline constexpr const char* kCheckTypeLabels[] = {
    "Integer Continuous Check",
    "Process Presence Check",
    "Raid Check",
    "Boolean Check",
    "Uptime Check",
    "SMART Status Check",
    "Log Check",
    "Floating Point Continuous Check",
    "Agent Action",
    "Advanced Log Check",
    "SAF-TE Slot",
    "SAF-TE Fan Check",
    "SAF-TE Power Supply Check",
};

// A label or word of one of the tables above, or null for a number outside
// it.
template <typename T, unsigned N>
constexpr const char* valueText(const T (&table)[N], int32_t value) {
    return value >= 0 && static_cast<uint32_t>(value) < N ? table[value] : nullptr;
}

}  // namespace protocol
