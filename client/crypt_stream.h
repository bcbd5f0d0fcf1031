// The encrypting stream of an agent connection: once the agent and the
// server share a key, the plain stream is wrapped in one that offers the
// same operations, so the codec runs unchanged on top of it.
//
// Every octet in both directions travels inside 16-octet blocks enciphered
// with AES-128 in ECB mode under one key for both directions. Writes are
// enciphered in whole blocks as they fill and gathered; they go out in one
// write at a flush, before a read, or when 16 KiB are gathered (the octets
// on the wire are those of block by block, in fewer segments). A flush first
// fills a partial block with octets 0x19, which the receiving tag reader
// skips. Reads take exactly 16 octets from the wrapped stream per block and
// hand out what the caller asked for, keeping the rest for the next read.
// Errors of the wrapped stream are returned unchanged (a write's, at the
// flush or read that sends it); the stream adds none of its own.
#pragma once

#include <string_view>

#include "agentwire/ber_io.h"

namespace agent {

constexpr char kBlockFill = 0x19;

// key: its first 32 characters read as 32 hexadecimal digits, the 128-bit
// key (the agent's keys are digests it made itself; a character that is no
// hexadecimal digit raises error::EFatal from the cipher). On success the
// new stream owns the wrapped one (closing it closes the wrapped one); empty
// when memory cannot be had, and the wrapped stream then stays with the
// caller.
ber_io_ptr crypt_stream_create(ber_io_ptr& wrapped, std::string_view key);

}  // namespace agent
