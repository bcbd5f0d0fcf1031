/*
 * Turns a method code into its display name by table lookup.
 */
#include "common/notification_methods.h"

#include <iterator>

namespace {

// Indexed by method code.
constexpr const char* kMethodNames[] = {
    "HTML e-mail", "SMS via. e-mail gateway", "Num. Pager",
    "Direct SMS",  "Plaintext e-mail",        "Custom",
};
// The last code, 5, requires six names; changing one side alone stops the build.
static_assert(std::size(kMethodNames) == notificationMethodRange().second + 1);

}  // namespace

std::string notificationMethodName(uint32_t method) {
    if (method >= std::size(kMethodNames)) return "(Unknown method)";
    return kMethodNames[method];
}
