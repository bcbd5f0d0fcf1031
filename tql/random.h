// Random fill for big numbers and the random pad text of enciphered grid
// payloads. The local source draws from the kernel's generator
// (platform::randomBytes): pad bytes and challenges must not be guessable,
// so no seeded C-library generator is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A security::RandomFill: `count` random bytes at `destination`.
void rand_fill(uint8_t* destination, std::size_t count);

// `count` characters, each floor(r / 2^64 x 127) for a fresh random 64-bit
// r, so every character lies between 0 and 127.
std::string randomPadding(std::size_t count);
