// The agent's plain BER codec: primitives that read and write one element at
// a time straight from and to a connection record (ber_io.h), without the
// server's value classes.
//
// A tag travels inside the agent as one number, the internal tag: tag
// number × 8 + class × 2 + constructed bit (class 0 universal, 1
// application, 2 context, 3 private). 0 stands for the end-of-contents
// octet. Reading a tag skips any fill octets 0x19 of the encrypting stream.
//
// Lengths: one octet below 128, else 0x80 + k and k octets (k at most 4);
// 0x80 alone is indefinite. Every constructed element the agent writes has
// indefinite length and ends with 00 00, and every one it reads must have
// one.
//
// Readers that take a tag use it as the element's tag when it is not 0 (the
// caller has read it to decide what follows); 0 makes them read it.
//
// Bounds on what a server can make the agent read: elements nest at most 64
// deep, a skipped element's content is at most 16 MiB, and a high tag
// number has at most 4 continuation octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentwire/ber_io.h"
#include "agentwire/error_text.h"
#include "common/bignum.h"

namespace agent {

// Universal tags.
constexpr uint32_t kTagEnd = 0;
constexpr uint32_t kTagBoolean = 8;
constexpr uint32_t kTagInteger = 16;
constexpr uint32_t kTagString = 32;
constexpr uint32_t kTagNull = 40;
constexpr uint32_t kTagReal = 72;
constexpr uint32_t kTagEnumerated = 80;
constexpr uint32_t kTagSequence = 129;
constexpr uint32_t kTagFill = 200;

constexpr int kMaxNesting = 64;
constexpr uint32_t kMaxSkippedLength = 16u << 20;

error_text read_tag(ber_io& io, uint32_t& tag);
error_text write_tag(ber_io& io, uint32_t tag);
error_text read_length(ber_io& io, uint32_t& length, bool& indefinite);
error_text write_length(ber_io& io, uint32_t length);
error_text write_indefinite(ber_io& io);
error_text write_end_of_contents(ber_io& io);
// The tag and 0x80.
error_text write_constructed_begin(ber_io& io, uint32_t tag);

// Skips one element (reading its tag when tag is 0): "skip_value
// encountered end of list" for an end of contents there.
error_text skip_value(ber_io& io, uint32_t tag);
// Skips the rest of an indefinite-length element and its end of contents:
// "List not terminated correctly in skip_to_eol".
error_text skip_to_eol(ber_io& io);

error_text read_signed_int(ber_io& io, int32_t minimum, int32_t maximum, int32_t& value,
                           uint32_t tag);
error_text write_signed_int(ber_io& io, int32_t minimum, int32_t maximum, int32_t value);
error_text read_bool(ber_io& io, bool& value, uint32_t tag);
error_text write_bool(ber_io& io, bool value);
// OCTET STRING of at most maximum octets.
error_text read_string(ber_io& io, std::size_t maximum, std::string& text, uint32_t tag);
// An absent text is written as 04 00.
error_text write_string(ber_io& io, std::size_t maximum, const std::optional<std::string>& text);
error_text write_string(ber_io& io, std::size_t maximum, std::string_view text);
inline error_text write_string(ber_io& io, std::size_t maximum, const std::string& text) {
    return write_string(io, maximum, std::string_view(text));
}
inline error_text write_string(ber_io& io, std::size_t maximum, const char* text) {
    return write_string(io, maximum, std::string_view(text));
}

// True when the major versions (bits 8 to 15) are equal.
bool version_compatible(uint16_t a, uint16_t b);

// NULL: 05 00.
error_text read_null(ber_io& io, uint32_t tag);
error_text write_null(ber_io& io);
// REAL: zero as empty content, NaN 0x60, infinities 0x40 and 0x41, else
// 0x00 and the value printed with "%e".
error_text read_real(ber_io& io, double& value, uint32_t tag);
error_text write_real(ber_io& io, double value);
// INTEGER read as an unsigned magnitude of at most 1040 octets; written
// without a sign octet, at most 140 octets.
error_text read_bignum(ber_io& io, security::BigNum& value, uint32_t tag);
error_text write_bignum(ber_io& io, const security::BigNum& value);
// ENUMERATED with the expected tag; unsigned 32-bit values.
error_text read_enumerated(ber_io& io, uint32_t& value, uint32_t expected, uint32_t tag);
error_text write_enumerated(ber_io& io, uint32_t value, uint32_t tag);
// 30 80.
error_text write_seq_begin(ber_io& io);

// Values that may be absent (NULL): -1 then.
error_text read_check_value_int(ber_io& io, int32_t& value);
error_text read_check_value_real(ber_io& io, double& value);
// A negative tag makes it read the tag.
error_text read_check_value_time(ber_io& io, int64_t& value, int64_t tag);

// The head of a constructed element of indefinite length: "Wrong tag (%d)
// encountered in <reader>", "Definite length read in <reader>".
error_text read_constructed_head(ber_io& io, uint32_t expected, uint32_t tag, const char* reader);

// inner wrapped as "<element>.<field>: <inner>".
std::string field_error(const char* element, const char* field, const std::string& inner);

}  // namespace agent
