// Textbook RSA on the project's big numbers, as the grid's endpoint-security
// negotiation speaks it with its peers: packets enciphered block by block
// under the receiver's public key, offers signed by raising them to the
// sender's private exponent. There is no hashing and no randomised padding
// scheme; the caller fills the last cleartext block (rsaPadLength).
//
// Blocks, for a modulus of b bits:
//
//   cleartext block   L = (b - 1) / 8 bytes   (so every block is below n)
//   ciphertext block  K = (b + 7) / 8 bytes   (the modulus' byte length)
//
// A block is read as an unsigned number with its first byte least
// significant; a number is written least significant byte first, filled up
// with zero bytes to the block length. With chaining, each cleartext block
// is XORed with the first L bytes of the previous ciphertext block (the
// first block is left as it is).
//
// Every failure raises error::ENumeric; no input is changed.
#pragma once

#include <cstddef>
#include <string>

#include "common/key_generation.h"

namespace security {

// Modulus n, public exponent e, private exponent d (0 in a public key).
using RsaKey = RsaKeyPair;

// base^exponent mod the key's modulus.
BigNum powerModulo(const BigNum& base, const BigNum& exponent, const RsaKey& key);

// m^d mod n.
BigNum rsaSign(const BigNum& message, const RsaKey& key);
// Whether s^e mod n is the message.
bool rsaVerify(const BigNum& signature, const BigNum& message, const RsaKey& key);
// The number of bytes to append to a cleartext of that length so that it
// fills whole blocks.
std::size_t rsaPadLength(std::size_t cleartextLength, const RsaKey& key);
// The longest ciphertext under the key that a negotiation message can fill:
// its two numbers, each below the largest modulus a station may have
// (kLongestStationKeyBits), and the message's own octets, in whole blocks.
constexpr std::size_t kLongestStationKeyBits = 8192;
std::size_t longestNegotiationPacket(const RsaKey& key);
// Chaining when the flag is 1; any other value means independent blocks.
void rsaEncrypt(std::string& out, const std::string& cleartext, const RsaKey& key, int chaining);
void rsaDecrypt(std::string& out, const std::string& ciphertext, const RsaKey& key, int chaining);

}  // namespace security
