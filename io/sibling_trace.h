// What the sibling messenger's source files share: its trace lines, whose
// texts are built only when tracing is on (SiblingMessenger::traceStream),
// and the text joiner that its assertion texts use too.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "io/sibling_messenger.h"

namespace io::sibling_trace {

template <typename T>
std::string part(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "1" : "0";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
    } else {
        return std::string(v);
    }
}

template <typename... A>
std::string cat(const A&... a) {
    std::string out;
    ((out += part(a)), ...);
    return out;
}

inline std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

// One line to the trace stream, after the time when timed.
void line(bool timed, const std::string& text);

}  // namespace io::sibling_trace

#define SM_TRACE(...)                                                               \
    do {                                                                            \
        if (::io::SiblingMessenger::traceStream != nullptr)                         \
            ::io::sibling_trace::line(true, ::io::sibling_trace::cat(__VA_ARGS__)); \
    } while (0)
#define SM_TRACE_PLAIN(...)                                                          \
    do {                                                                             \
        if (::io::SiblingMessenger::traceStream != nullptr)                          \
            ::io::sibling_trace::line(false, ::io::sibling_trace::cat(__VA_ARGS__)); \
    } while (0)
