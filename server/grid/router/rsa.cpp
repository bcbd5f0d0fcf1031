/*
 * Enciphers and deciphers byte strings block by block, and signs and checks single numbers, all
 * through one modular exponentiation under the key's modulus. A sender first asks rsaPadLength how
 * many bytes to append, then passes the padded text to rsaEncrypt. rsaDecrypt returns the text
 * with that padding still on it, so the message format has to show where the content ends. Nothing
 * is kept between calls, and a failed check throws through fail.
 */
#include "server/grid/router/rsa.h"

#include <algorithm>

#include "common/syserror.h"

namespace security {

namespace {

void fail(const char* text) { throw error::ENumeric(text); }

// Stops at the shorter string, so an empty previous leaves the first block as it is, and the
// surplus high byte of a longer ciphertext block is ignored.
void xorInto(std::string& block, const std::string& previous) {
    const std::size_t n = std::min(block.size(), previous.size());
    for (std::size_t j = 0; j < n; ++j) block[j] = static_cast<char>(block[j] ^ previous[j]);
}

}  // namespace

BigNum powerModulo(const BigNum& base, const BigNum& exponent, const RsaKey& key) {
    return base_power_modulo(base, exponent, key.n);
}

BigNum rsaSign(const BigNum& message, const RsaKey& key) {
    if (message > key.n) fail("RSA Cannot sign message larger than modulus");
    if (key.d.isZero()) fail("RSA signature given zero private exponent");
    return powerModulo(message, key.d, key);
}

bool rsaVerify(const BigNum& signature, const BigNum& message, const RsaKey& key) {
    if (signature > key.n) fail("RSA cannot verify signatures larger than modulus");
    if (key.e.isZero()) fail("RSA verify given zero public exponent");
    return powerModulo(signature, key.e, key) == message;
}

std::size_t rsaPadLength(std::size_t cleartextLength, const RsaKey& key) {
    const std::size_t bits = key.n.bitLength();
    if (bits <= 8) fail("RSA key must be longer than 8 bits for cleartext padding");
    // Rounding down from bits - 1 keeps a block below the modulus: 1024 bits give 127 bytes, so a
    // cleartext of 300 bytes leaves a rest of 46 and needs 81 more.
    const std::size_t block = (bits - 1) / 8;
    const std::size_t rest = cleartextLength % block;
    return rest == 0 ? 0 : block - rest;
}

void rsaEncrypt(std::string& out, const std::string& cleartext, const RsaKey& key, int chaining) {
    const std::size_t bits = key.n.bitLength();
    if (bits == 0) fail("Cannot RSA encrypt with a zero-length modulo");
    const std::size_t plainBlock = (bits - 1) / 8;
    if (plainBlock == 0) fail("RSA encryption requires modulo longer than 8 bits");
    if (cleartext.size() % plainBlock != 0)
        fail("Cleartext not properly padded for RSA encryption");
    const std::size_t cipherBlock = (bits + 7) / 8;
    // The output is emptied before the input is read, so the two must not be the same string.
    out.clear();
    std::string previous;
    for (std::size_t at = 0; at < cleartext.size(); at += plainBlock) {
        std::string block = cleartext.substr(at, plainBlock);
        if (chaining == 1) xorInto(block, previous);
        BigNum m;
        m.fromLittleEndian(block);
        std::string c;
        powerModulo(m, key.e, key).getBytes(c, cipherBlock);
        out += c;
        previous = std::move(c);
    }
}

std::size_t longestNegotiationPacket(const RsaKey& key) {
    // Tags, lengths, the times and the nonce of the largest message.
    constexpr std::size_t kMessageOctets = 256;
    const std::size_t bits = key.n.bitLength();
    if (bits <= 8) return 0;
    const std::size_t plainBlock = (bits - 1) / 8;
    const std::size_t cipherBlock = (bits + 7) / 8;
    const std::size_t cleartext = 2 * (kLongestStationKeyBits / 8) + kMessageOctets;
    // Rounds up to whole blocks: with a 1024-bit key, 2304 cleartext bytes take 19 blocks of 127,
    // which become 19 * 128 = 2432 bytes.
    return (cleartext + plainBlock - 1) / plainBlock * cipherBlock;
}

void rsaDecrypt(std::string& out, const std::string& ciphertext, const RsaKey& key, int chaining) {
    const std::size_t bits = key.n.bitLength();
    if (bits == 0) fail("Cannot RSA decrypt with a zero-length modulo");
    if (bits <= 8) fail("RSA decryption requires modulo longer than 8 bits");
    const std::size_t cipherBlock = (bits + 7) / 8;
    if (ciphertext.size() % cipherBlock != 0)
        fail("Ciphertext not properly sized for RSA decryption");
    const std::size_t plainBlock = (bits - 1) / 8;
    out.clear();
    std::string previous;
    for (std::size_t at = 0; at < ciphertext.size(); at += cipherBlock) {
        std::string block = ciphertext.substr(at, cipherBlock);
        BigNum c;
        c.fromLittleEndian(block);
        std::string p;
        powerModulo(c, key.d, key).getBytes(p, plainBlock);
        // Undoes the XOR of rsaEncrypt, which used the preceding ciphertext block; that is why
        // previous takes the block as received and not the deciphered one.
        if (chaining == 1) xorInto(p, previous);
        out += p;
        previous = std::move(block);
    }
}

}  // namespace security
