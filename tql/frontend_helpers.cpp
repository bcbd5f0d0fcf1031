/*
 * Random fills pass straight to daemon_fill; the digest of 12 and 34 is the MD5 of the text 1234.
 */
#include "tql/frontend_helpers.h"

#include "tql/md5.h"
#include "tql/sibling_requests.h"

namespace tql {

void pseudoRandomBytes(void* buffer, std::size_t count) {
    daemon_fill(static_cast<uint8_t*>(buffer), count);
}

std::string hallmarkDigest(const security::BigNum& a, const security::BigNum& b) {
    return security::md5Hex(a.toString() + b.toString());
}

}  // namespace tql
