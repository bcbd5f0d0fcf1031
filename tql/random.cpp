/*
 * Fills buffers from the platform's generator and builds pad text from fresh 64-bit numbers, one
 * per character.
 */
#include "tql/random.h"

#include "common/bignum.h"
#include "platform/random.h"

void rand_fill(uint8_t* destination, std::size_t count) {
    platform::randomBytes(destination, count);
}

std::string randomPadding(std::size_t count) {
    std::string text(count, '\0');
    for (char& c : text) {
        security::BigNum r;
        r.randomize(64, rand_fill);
        double fraction = static_cast<double>(r.toUint64()) / 18446744073709551616.0;
        // The cast drops the fraction: r = 2^63 gives 0.5 x 127 = 63.5, so 63.
        c = static_cast<char>(static_cast<int>(fraction * 127));
    }
    return text;
}
