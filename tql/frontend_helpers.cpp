#include "tql/frontend_helpers.h"

#include <cstring>
#include <vector>

#include "common/errors.h"
#include "platform/random.h"
#include "tql/md5.h"

namespace tql {

namespace {

PseudoRandomRequest& request() {
    static PseudoRandomRequest r;
    return r;
}

}  // namespace

void setPseudoRandomRequest(PseudoRandomRequest r) { request() = std::move(r); }

void pseudoRandomBytes(void* buffer, std::size_t count) {
    if (!request()) error::assertFail("pseudoRandomBytes without a supervisor request");
    std::string answer = request()(static_cast<int32_t>(count), false);
    if (answer.size() < count)
        throw error::EFatal("Supervisor answered " + std::to_string(answer.size()) +
                            " random bytes for " + std::to_string(count));
    std::vector<uint8_t> own(count);
    if (count) platform::randomBytes(own.data(), count);
    auto* out = static_cast<uint8_t*>(buffer);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(static_cast<uint8_t>(answer[i]) ^ own[i]);
}

std::string hallmarkDigest(const security::BigNum& a, const security::BigNum& b) {
    return security::md5Hex(a.toString() + b.toString());
}

}  // namespace tql
