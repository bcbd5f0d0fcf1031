// The plain MD5 calls of the agent's key and check-in code, over the
// shared digest: a context is started, fed any number of times and
// finished, and finishing wipes it so that nothing of the hashed secret
// stays behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tql/md5.h"

namespace agent {

using md5_context = security::Md5;

void md5_init(md5_context& context);
void md5_update(md5_context& context, const void* octets, std::size_t count);
// Writes the 16 digest octets and sets the whole context to 0.
void md5_final(uint8_t (&digest)[16], md5_context& context);

}  // namespace agent
