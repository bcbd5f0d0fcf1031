#include "common/port_number.h"

namespace ports {

std::optional<uint16_t> portOf(int64_t number) {
    if (number < kFirstPort || number > kLastPort) return std::nullopt;
    return static_cast<uint16_t>(number);
}

std::optional<uint16_t> portOfScalar(double number) {
    // Compared before it is converted: a double past int64_t's range has no
    // defined conversion.
    if (!(number >= kFirstPort && number <= kLastPort)) return std::nullopt;
    if (number != static_cast<double>(static_cast<int64_t>(number))) return std::nullopt;
    return static_cast<uint16_t>(number);
}

std::string notAPortText(int64_t number) {
    return "Port " + std::to_string(number) + " is not a port (" + std::to_string(kFirstPort) +
           " to " + std::to_string(kLastPort) + ")";
}

}  // namespace ports
