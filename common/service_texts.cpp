#include "common/service_texts.h"

#include <iterator>

#include "common/errors.h"
#include "common/netcheck_types.h"

namespace {

// Indexed by result code.
constexpr const char* kResultTexts[] = {
    "Checked out fine",
    "Late answer",
    "Too late answer",
    "No connection",
    "Couldn't send request",
    "Couldn't read reply",
    "Returned bad reply",
    "Failed to close connection",
    "Unable to resolve hostname",
    "Timeout waiting for reply",
    // kResultNotAPort; the check's own text names its port.
    "Port out of range (1 to 65535)",
};

// The type that a check has before it is given one, printed like type 0.
constexpr uint32_t kUninitializedType = 16;

}  // namespace

std::string serviceName(uint32_t type) {
    if (type < std::size(netcheckTypes)) return netcheckTypes[type].label;
    if (type == kUninitializedType) return netcheckTypes[0].label;
    throw error::EFatal("Unknown protocol printed (" + std::to_string(type) + ")");
}

std::string resultText(int32_t result) {
    if (result < 0 || result >= int32_t(std::size(kResultTexts)))
        return "Undefined state in explanation";
    return kResultTexts[result];
}

std::string responseText(int32_t result, int32_t replytime) {
    switch (result) {
        case 0:
        case 1:
        case 2:
        case 6:
            return "Response in " + std::to_string(replytime) + " ms";
        default:
            return "No response.";
    }
}
