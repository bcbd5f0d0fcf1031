#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/errors.h"

namespace platform {

void randomBytes(void* destination, std::size_t count) {
    auto* p = static_cast<uint8_t*>(destination);
    while (count > 0) {
        // getrandom returns at most 32 MiB per call, and may be interrupted.
        ssize_t n = getrandom(p, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error::throwErrno("getrandom");
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
