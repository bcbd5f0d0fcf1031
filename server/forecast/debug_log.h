// The forecaster's debug lines: category 8192, built and sent only while
// that bit of the log mask is set (all bits until the configuration came).
#pragma once

#include <cstdint>
#include <string>

#include "common/logging.h"

namespace forecast {

inline constexpr uint32_t kDebugCategory = 8192;

inline bool debugOn() { return logEnabled(kDebugCategory); }

// Callers that compose a costly text test debugOn() first.
inline void debug(const std::string& text) {
    if (debugOn()) log_message(text, static_cast<int32_t>(kDebugCategory));
}

}  // namespace forecast
