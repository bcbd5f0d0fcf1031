// The notification methods of alert paths: how a notification reaches a
// person. The meta information publishes them as the enumeration
// "AlertMethod".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The name of a method code; "(Unknown method)" for a code outside the
// range.
std::string notificationMethodName(uint32_t method);

// The first and the last method code, both included.
constexpr std::pair<uint32_t, uint32_t> notificationMethodRange() { return {0, 5}; }
