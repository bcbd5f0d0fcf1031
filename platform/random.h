// Random bytes for keys, challenges, nonces and pad text, from the kernel's
// generator (getrandom(2)). Never seeded, never repeated after a restart.
#pragma once

#include <cstddef>

namespace platform {

// Fills `count` bytes at `destination`. Blocks only until the kernel's pool
// is initialised at boot. A failure of the call raises error::ESystemError.
void randomBytes(void* destination, std::size_t count);

}  // namespace platform
