// Small helpers of the agent's plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace agent {

// Moves the stream to offset from origin (SEEK_SET, SEEK_CUR or SEEK_END),
// dropping what its buffer held: 0 on success, 1 on failure (the position
// is then unchanged).
int file_seek64(std::FILE* stream, int64_t offset, int origin);
// The stream's position, with what its buffer holds counted; -1 on failure.
int64_t file_tell64(std::FILE* stream);

// Skips leading white space, then reads decimal digits up to the first other
// character: no sign, no overflow check (the value wraps modulo 2^64). 0 when
// no digit follows. end, when asked, is the offset of the first character
// not used (after the white space when there was no digit).
uint64_t parse_uint64(std::string_view text, std::size_t* end = nullptr);

// A signed integer in C's any-base form: optional white space and sign, then
// decimal digits, 0 for octal or 0x for hexadecimal. 0 when the text does not
// begin with a number; out of range gives the nearest 64-bit limit.
int64_t parse_int64(std::string_view text);

// Copies at most size - 1 bytes of source into destination and ends them with
// a NUL; with size 0 nothing is written. A cut never falls inside a UTF-8
// sequence, so the copy may be shorter than size - 1.
void copy_text(char* destination, std::string_view source, std::size_t size);

}  // namespace agent
