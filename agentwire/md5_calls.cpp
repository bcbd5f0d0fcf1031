#include "agentwire/md5_calls.h"

namespace agent {

void md5_init(md5_context& context) { context.reset(); }

void md5_update(md5_context& context, const void* octets, std::size_t count) {
    context.update(count, octets);
}

void md5_final(uint8_t (&digest)[16], md5_context& context) {
    context.final(digest);
    context.setState(md5_context::State{});
}

}  // namespace agent
