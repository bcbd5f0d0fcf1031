#include "server/alert/status_text.h"

#include <array>

namespace alert {

std::string statusText(int32_t status) {
    static const std::array<const char*, 14> texts = {
        "Not available",
        "OK",
        "Scheduled Downtime (OK)",
        "Dependent (OK)",
        "Scheduled Downtime (Unknown)",
        "Dependent (Unknown)",
        "Scheduled Downtime (Warning)",
        "Dependent (Warning)",
        "Scheduled Downtime (Alert)",
        "Dependent (Alert)",
        "Yet unknown",
        "Unknown",
        "Warning",
        "Alert",
    };
    if (status < 0 || status >= static_cast<int32_t>(texts.size())) return "";
    return texts[static_cast<std::size_t>(status)];
}

}  // namespace alert
