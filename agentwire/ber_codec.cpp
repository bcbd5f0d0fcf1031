/*
 * Reads and writes BER elements one at a time directly on a ber_io and holds no state of its own,
 * so the position in the stream is the only context between calls. A reader goes tag, length,
 * range check, content; primitive writers build the head in a small buffer and send it with the
 * content where that fits. When a step fails, its text is returned at once and the stream stays
 * where it stopped, possibly in the middle of an element. Constructed elements are opened with a
 * head of indefinite length, and the caller then handles the members up to the end of contents.
 */
#include "agentwire/ber_codec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace agent {

namespace {

constexpr std::size_t kMaxBignumRead = 1040;
// 140 octets are 1120 bits, the same size as the largest modulus dh_modulus_acceptable lets
// through.
constexpr std::size_t kMaxBignumWrite = 140;
// Exclusive on reading: content of 59 octets is accepted, 60 is refused.
constexpr uint32_t kMaxRealLength = 60;

std::string text(const char* s) { return std::string(s); }

// The identifier and length octets of a primitive element; returns how many.
std::size_t primitive_head(uint8_t* out, uint8_t identifier, uint32_t length) {
    // The caller's buffer needs room for 6 octets: identifier, 0x80 + k and up to four length
    // octets. A length of 5 gives one length octet, 05; a length of 300 gives k = 2 and the octets
    // 82 01 2C, so 4 is returned.
    out[0] = identifier;
    if (length < 128) {
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    int k = length > 0xFFFFFF ? 4 : length > 0xFFFF ? 3 : length > 0xFF ? 2 : 1;
    out[1] = static_cast<uint8_t>(0x80 + k);
    for (int i = 0; i < k; ++i) out[2 + i] = static_cast<uint8_t>(length >> (8 * (k - 1 - i)));
    return 2 + static_cast<std::size_t>(k);
}

// Tag 0 reads it.
error_text take_tag(ber_io& io, uint32_t& tag) {
    // An end of contents also has the internal tag 0, so a caller that has just read one must not
    // pass it on: it would be taken as not read yet, and the next octet would be consumed as a
    // tag.
    if (tag != 0) return std::nullopt;
    return read_tag(io, tag);
}

// The definite length of a primitive: indefinite is out of range.
error_text primitive_length(ber_io& io, uint32_t& length, const char* range_text) {
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    // The text comes from the caller so that the message names the reader that failed.
    if (indefinite) return text(range_text);
    return std::nullopt;
}

error_text skip_nested(ber_io& io, uint32_t tag, int depth);

// Skips members until the tag 0 turns up. That tag is only the first of the two end-of-contents
// octets; the second is read as a length and has to be 0, which leaves the stream just behind the
// element.
error_text skip_to_eol_nested(ber_io& io, int depth) {
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) return e;
    while (tag != 0) {
        if (error_text e = skip_nested(io, tag, depth)) return e;
        if (error_text e = read_tag(io, tag)) return e;
    }
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (indefinite || length != 0) return text("List not terminated correctly in skip_to_eol");
    return std::nullopt;
}

// Recurses only for elements of indefinite length, since their end can be found only by walking
// the members. Content of definite length is passed over by count, whatever it contains, and so
// does not add to the depth.
error_text skip_nested(ber_io& io, uint32_t tag, int depth) {
    if (tag == 0) {
        // Reached only when the outermost caller gives no tag; the loops here stop at 0 before
        // they recurse.
        if (error_text e = read_tag(io, tag)) return e;
        if (tag == 0) return text("skip_value encountered end of list");
    }
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (!indefinite) {
        if (length > kMaxSkippedLength) return text("data out of range in skip_value");
        uint8_t piece[128];
        while (length > 0) {
            // The content is read and dropped in pieces, so a long element costs 128 octets of
            // stack and no heap. A length of 300 is read as 128, 128 and 44.
            const uint32_t n = length < sizeof piece ? length : sizeof piece;
            if (error_text e = io.read(piece, n)) return e;
            length -= n;
        }
        return std::nullopt;
    }
    // The outermost element has depth 0, so elements at depths 0 to 63 may be indefinite and one
    // at depth 64 is refused. This bounds the recursion, whose depth the sender chooses.
    if (depth >= kMaxNesting) return text("data out of range in skip_value");
    for (;;) {
        uint32_t inner = 0;
        if (error_text e = read_tag(io, inner)) return e;
        if (inner == 0) break;
        if (error_text e = skip_nested(io, inner, depth + 1)) return e;
    }
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (indefinite || length != 0)
        return text("List not terminated correctly in read_devnode_list");
    return std::nullopt;
}

}  // namespace

// The result can serve as the inner text of another call, so each level puts its own element and
// field in front and the message reads as a path from the outside in.
std::string field_error(const char* element, const char* field, const std::string& inner) {
    std::string out(element);
    out += '.';
    out += field;
    out += ": ";
    out += inner;
    return out;
}

error_text read_tag(ber_io& io, uint32_t& tag) {
    // Goes round again only for a fill octet: 0x19 has class 0 and number 25, which makes 25 × 8 =
    // 200, kTagFill.
    for (;;) {
        uint8_t octet = 0;
        if (error_text e = io.read(&octet, 1)) return e;
        if ((octet & 0x1F) == 0x1F) {
            uint32_t number = 0;
            for (int i = 0;; ++i) {
                // Four groups of 7 bits give a number below 2^28, so number * 8 plus the three low
                // bits still fits in 32 bits. A fifth continuation octet is refused before it is
                // read.
                if (i == 4) return text("data out of range in read_tag");
                uint8_t next = 0;
                if (error_text e = io.read(&next, 1)) return e;
                number = number * 128 + (next & 0x7F);
                if ((next & 0x80) == 0) break;
            }
            // The top three bits of the identifier, class and constructed bit, become the low
            // three bits of the internal tag. For 0x30 the short form below gives 1 + 16 × 8 =
            // 129, kTagSequence.
            tag = (static_cast<uint32_t>(octet) >> 5) + number * 8;
            return std::nullopt;
        }
        tag = (static_cast<uint32_t>(octet) >> 5) + (octet & 0x1Fu) * 8;
        if (tag != kTagFill) return std::nullopt;
    }
}

error_text write_tag(ber_io& io, uint32_t tag) {
    // 248 is 31 × 8: numbers up to 30 fit into the identifier octet, and 31 there announces the
    // long form. The cast keeps the low eight bits, so tag * 32 moves class and constructed bit to
    // the top: 129 gives 0x20 + 16 = 0x30.
    if (tag < 248) {
        const uint8_t octet = static_cast<uint8_t>(tag * 32 + (tag >> 3));
        return io.write(&octet, 1);
    }
    uint8_t out[6];
    std::size_t n = 0;
    out[n++] = static_cast<uint8_t>(tag * 32 + 31);
    uint32_t number = tag >> 3;
    // A 32-bit tag leaves a number of 29 bits, which needs at most five groups of 7; with the
    // identifier that fills the six octets of out.
    uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(number & 0x7F);
        number >>= 7;
    } while (number != 0);
    // The groups were collected lowest first and go out highest first, with 0x80 on each but the
    // last. Number 200 is collected as 48, 01 and sent as 81 48.
    while (count > 0) {
        --count;
        out[n++] = static_cast<uint8_t>(groups[count] | (count > 0 ? 0x80 : 0));
    }
    return io.write(out, n);
}

error_text read_length(ber_io& io, uint32_t& length, bool& indefinite) {
    uint8_t octet = 0;
    if (error_text e = io.read(&octet, 1)) return e;
    indefinite = false;
    length = 0;
    // Has to be tested before the long form, where 0x80 would pass as a length of zero octets. For
    // an indefinite element length stays 0, so callers must look at the flag first.
    if (octet == 0x80) {
        indefinite = true;
        return std::nullopt;
    }
    if (octet < 0x80) {
        length = octet;
        return std::nullopt;
    }
    const unsigned k = octet & 0x7F;
    // Four octets fill the 32-bit length exactly, so the shifts below lose nothing. Leading zero
    // octets are accepted: 82 00 05 reads as 5.
    if (k > 4) return text("data out of range in read_length");
    uint8_t octets[4];
    if (error_text e = io.read(octets, k)) return e;
    for (unsigned i = 0; i < k; ++i) length = (length << 8) | octets[i];
    return std::nullopt;
}

error_text write_length(ber_io& io, uint32_t length) {
    uint8_t out[6];
    // The identifier 0 is a placeholder to reuse the length encoding; the write starts behind it.
    const std::size_t n = primitive_head(out, 0, length);
    return io.write(out + 1, n - 1);
}

error_text write_indefinite(ber_io& io) {
    const uint8_t octet = 0x80;
    return io.write(&octet, 1);
}

error_text write_end_of_contents(ber_io& io) {
    const uint8_t octets[2] = {0, 0};
    return io.write(octets, 2);
}

error_text write_constructed_begin(ber_io& io, uint32_t tag) {
    // Tag and 0x80 go out in one write for low tags, because the socket stream sends each write at
    // once.
    if (tag < 248) {
        const uint8_t octets[2] = {static_cast<uint8_t>(tag * 32 + (tag >> 3)), 0x80};
        return io.write(octets, 2);
    }
    if (error_text e = write_tag(io, tag)) return e;
    return write_indefinite(io);
}

error_text skip_value(ber_io& io, uint32_t tag) { return skip_nested(io, tag, 0); }

error_text skip_to_eol(ber_io& io) { return skip_to_eol_nested(io, 0); }

error_text read_signed_int(ber_io& io, int32_t minimum, int32_t maximum, int32_t& value,
                           uint32_t tag) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != kTagInteger) return text("Wrong tag, expected BE_INTEGER");
    uint32_t length = 0;
    if (error_text e = primitive_length(io, length, "data out of range in read_signed_int"))
        return e;
    // The limit protects octets, which holds four; a longer encoding is refused even if its extra
    // octets only repeat the sign.
    if (length > 4) return text("data out of range in read_signed_int");
    uint8_t octets[4];
    if (error_text e = io.read(octets, length)) return e;
    uint32_t v = 0;
    // Starting from all ones extends the sign of a short negative number: FF 38 becomes
    // 0xFFFFFF38, which is -200. Empty content leaves 0, the form in which write_signed_int sends
    // zero.
    if (length > 0 && (octets[0] & 0x80) != 0) v = ~uint32_t(0);
    for (uint32_t i = 0; i < length; ++i) v = (v << 8) | octets[i];
    value = static_cast<int32_t>(v);
    // value is already overwritten here, so after an error the caller must not use it.
    if (value < minimum || value > maximum) return text("data out of range in read_signed_int");
    return std::nullopt;
}

error_text write_signed_int(ber_io& io, int32_t minimum, int32_t maximum, int32_t value) {
    if (value < minimum || value > maximum) return text("data out of range in write_signed_int");
    uint8_t out[6] = {0x02, 0};
    if (value == 0) return io.write(out, 2);
    const uint32_t v = static_cast<uint32_t>(value);
    int n = 4;
    // Drop a top octet while the next one still carries the sign.
    while (n > 1) {
        const uint8_t top = static_cast<uint8_t>(v >> (8 * (n - 1)));
        const uint8_t next = static_cast<uint8_t>(v >> (8 * (n - 2)));
        if ((top == 0 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0))
            --n;
        else
            break;
    }
    out[1] = static_cast<uint8_t>(n);
    for (int i = 0; i < n; ++i) out[2 + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    return io.write(out, 2 + static_cast<std::size_t>(n));
}

error_text read_bool(ber_io& io, bool& value, uint32_t tag) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != kTagBoolean) return text("Wrong tag, expected BE_BOOLEAN");
    uint32_t length = 0;
    if (error_text e = primitive_length(io, length, "data out of range in read_bool")) return e;
    // Unlike an integer, a boolean may not have empty content. Any octet other than 0 counts as
    // true, while write_bool sends 1.
    if (length != 1) return text("data out of range in read_bool");
    uint8_t octet = 0;
    if (error_text e = io.read(&octet, 1)) return e;
    value = octet != 0;
    return std::nullopt;
}

error_text write_bool(ber_io& io, bool value) {
    const uint8_t out[3] = {0x01, 0x01, static_cast<uint8_t>(value ? 1 : 0)};
    return io.write(out, 3);
}

error_text read_string(ber_io& io, std::size_t maximum, std::string& value, uint32_t tag) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != kTagString) return text("Wrong tag, expected BE_STRING");
    uint32_t length = 0;
    if (error_text e = primitive_length(io, length, "data out of range in read_string")) return e;
    // Checked before the resize, so the length a peer announces cannot make the agent allocate
    // more than the caller allows.
    if (length > maximum) return text("data out of range in read_string");
    try {
        value.resize(length);
    } catch (const std::bad_alloc&) {
        return text("Unable to allocate data in read_string");
    }
    return io.read(value.data(), length);
}

error_text write_string(ber_io& io, std::size_t maximum, std::string_view value) {
    if (value.size() > maximum) {
        const uint8_t octet = 0x04;
        if (error_text e = io.write(&octet, 1)) return e;
        return text("data out of range in write_string");
    }
    // A short text goes out with its head in one write.
    uint8_t head[6 + 250];
    const std::size_t n = primitive_head(head, 0x04, static_cast<uint32_t>(value.size()));
    if (value.size() <= 250) {
        // An empty view may have a null data pointer, as the one made for an absent text does, and
        // memcpy must not be given that.
        if (!value.empty()) std::memcpy(head + n, value.data(), value.size());
        return io.write(head, n + value.size());
    }
    // A longer text is sent from the caller's memory in a second write and is not copied.
    if (error_text e = io.write(head, n)) return e;
    return io.write(value.data(), value.size());
}

error_text write_string(ber_io& io, std::size_t maximum, const std::optional<std::string>& value) {
    return write_string(io, maximum, value ? std::string_view(*value) : std::string_view());
}

// The low octet is ignored: 0x0203 and 0x0210 are compatible, 0x0203 and 0x0303 are not.
bool version_compatible(uint16_t a, uint16_t b) { return (a >> 8) == (b >> 8); }

error_text read_null(ber_io& io, uint32_t tag) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != kTagNull) return text("Wrong tag, expected BE_NULL");
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (indefinite || length != 0) return text("Null object contains data of non-zero length");
    return std::nullopt;
}

error_text write_null(ber_io& io) {
    const uint8_t out[2] = {0x05, 0x00};
    return io.write(out, 2);
}

error_text read_real(ber_io& io, double& value, uint32_t tag) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != kTagReal) return text("Wrong tag, expected BE_REAL");
    uint32_t length = 0;
    if (error_text e = primitive_length(io, length, "data out of range in read_real")) return e;
    if (length >= kMaxRealLength) return text("data out of range in read_real");
    if (length == 0) {
        value = 0.0;
        return std::nullopt;
    }
    char content[kMaxRealLength + 1];
    if (error_text e = io.read(content, length)) return e;
    // strtod needs a terminated text; the buffer has room for the zero behind the longest content.
    content[length] = 0;
    switch (static_cast<uint8_t>(content[0])) {
        case 0x00:
            value = std::strtod(content + 1, nullptr);
            // Zero has its own form, the empty content, so a text that gives 0.0 is refused. This
            // also catches text strtod cannot parse, for which it returns 0.
            if (value == 0.0) return text("Zero/non-zero real mismatch");
            return std::nullopt;
        case 0x40:
            value = HUGE_VAL;
            return std::nullopt;
        case 0x41:
            value = -HUGE_VAL;
            return std::nullopt;
        case 0x60:
            // The 0x60 that write_real sends for NaN comes back as 0.0.
            value = 0.0;
            return std::nullopt;
        default:
            return text("Unsupported real number format revceived");
    }
}

error_text write_real(ber_io& io, double value) {
    // out[0] is the tag, out[1] the length and out[2] the format octet; the printed number starts
    // at out[3]. Zero, negative zero included, matches none of the branches and goes out as 09 00.
    uint8_t out[2 + kMaxRealLength + 1] = {0x09};
    std::size_t length = 0;
    if (std::isnan(value)) {
        out[2] = 0x60;
        length = 1;
    } else if (std::isinf(value)) {
        out[2] = value > 0 ? 0x40 : 0x41;
        length = 1;
    } else if (value != 0.0) {
        char printed[kMaxRealLength];
        // "%e" keeps six decimals, so digits past the seventh are lost on the way. 1.5 prints as
        // 1.500000e+00, 12 characters, which makes a content length of 13.
        const int n = std::snprintf(printed, sizeof printed, "%e", value);
        if (n < 0 || n > 58) return text("String representation of double larger than buffer");
        out[2] = 0x00;
        std::memcpy(out + 3, printed, static_cast<std::size_t>(n));
        length = 1 + static_cast<std::size_t>(n);
    }
    out[1] = static_cast<uint8_t>(length);
    return io.write(out, 2 + length);
}

error_text read_bignum(ber_io& io, security::BigNum& value, uint32_t tag) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != kTagInteger) return text("Wrong tag, expected BE_INTEGER");
    uint32_t length = 0;
    if (error_text e = primitive_length(io, length, "data out of range in read_bignum")) return e;
    // Must come before the read, because content has exactly this size.
    if (length > kMaxBignumRead) return text("data out of range in read_bignum");
    uint8_t content[kMaxBignumRead];
    if (error_text e = io.read(content, length)) return e;
    try {
        value.setBytes(content, length);
    } catch (const std::bad_alloc&) {
        std::memset(content, 0, length);
        return text("Out of memory in read_bignum");
    }
    std::memset(content, 0, length);
    return std::nullopt;
}

error_text write_bignum(ber_io& io, const security::BigNum& value) {
    const std::size_t bytes = (value.bitLength() + 7) / 8;
    if (bytes > kMaxBignumWrite) return text("Buffer given to bn_get_data is too small");
    // bn_get_data wants four bytes for every word.
    uint8_t out[4 + kMaxBignumWrite + 4] = {0x02};
    // Goes in as the room behind out + 4 and comes back as the number of octets to send.
    std::size_t length = kMaxBignumWrite + 4;
    if (std::optional<std::string> e = bn_get_data(value, out + 4, length)) return e;
    uint8_t head[6];
    // The head has its own buffer because its size varies: 2 octets for content below 128, 3 for
    // the longer content possible here.
    const std::size_t n = primitive_head(head, 0x02, static_cast<uint32_t>(length));
    // The result is kept instead of returned at once, so that the memset below is also reached
    // after a failed write.
    error_text e = io.write(head, n);
    if (!e && length > 0) e = io.write(out + 4, length);
    std::memset(out, 0, sizeof out);
    return e;
}

error_text read_enumerated(ber_io& io, uint32_t& value, uint32_t expected, uint32_t tag) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != expected) return text("Wrong tag, expected another type");
    uint32_t length = 0;
    if (error_text e = primitive_length(io, length, "data out of range in read_enumerated"))
        return e;
    // An unsigned 32-bit value needs five octets at most: four and a leading zero that keeps the
    // sign bit clear.
    if (length >= 6) return text("data out of range in read_enumerated");
    uint8_t octets[5];
    if (error_text e = io.read(octets, length)) return e;
    // A set top bit would mean a negative number. 0x80000000 must therefore come as 00 80 00 00
    // 00, and a fifth octet is accepted only if the first is 0.
    if (length > 0 && (octets[0] & 0x80) != 0) return text("data out of range in read_enumerated");
    if (length == 5 && octets[0] != 0) return text("data out of range in read_enumerated");
    uint32_t v = 0;
    for (uint32_t i = 0; i < length; ++i) v = (v << 8) | octets[i];
    value = v;
    return std::nullopt;
}

error_text write_enumerated(ber_io& io, uint32_t value, uint32_t tag) {
    if (tag >= 248)
        if (error_text e = write_tag(io, tag)) return e;
    uint8_t buffer[7];
    // The first octet is kept free for a low tag, so that tag, length and content leave in one
    // write; a high tag has already gone out through write_tag.
    uint8_t* out = buffer + 1;
    std::size_t n = 1;
    // Each limit is half of what the octets below it can hold, so the first content octet has its
    // top bit clear, as read_enumerated demands. 128 is above 0x7F and goes out as 00 80 with
    // length 2; 0 has no content.
    if (value & 0x80000000u) out[n++] = 0;
    if (value > 0x7FFFFF) out[n++] = static_cast<uint8_t>(value >> 24);
    if (value > 0x7FFF) out[n++] = static_cast<uint8_t>(value >> 16);
    if (value > 0x7F) out[n++] = static_cast<uint8_t>(value >> 8);
    if (value != 0) out[n++] = static_cast<uint8_t>(value);
    out[0] = static_cast<uint8_t>(n - 1);
    if (tag >= 248) return io.write(out, n);
    buffer[0] = static_cast<uint8_t>(tag * 32 + (tag >> 3));
    return io.write(buffer, n + 1);
}

error_text write_seq_begin(ber_io& io) {
    // The same octets as write_constructed_begin gives for kTagSequence.
    const uint8_t out[2] = {0x30, 0x80};
    return io.write(out, 2);
}

error_text read_check_value_int(ber_io& io, int32_t& value) {
    uint32_t tag = 0;
    // The tag decides between value and NULL and is gone from the stream, so it is handed on to
    // the reader chosen. A real -1 and an absent value look the same to the caller.
    if (error_text e = read_tag(io, tag)) return e;
    switch (tag) {
        case kTagInteger:
            return read_signed_int(io, INT32_MIN, INT32_MAX, value, tag);
        case kTagNull:
            value = -1;
            return read_null(io, tag);
        case kTagReal:
            return text("Got real when expected int in read_check_value_int");
        default:
            return text("Unexpected tag in read_check_value_int");
    }
}

error_text read_check_value_real(ber_io& io, double& value) {
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) return e;
    switch (tag) {
        case kTagReal:
            return read_real(io, value, tag);
        case kTagNull:
            value = -1.0;
            return read_null(io, tag);
        case kTagInteger:
            return text("Got int when expected real in read_check_value_real");
        default:
            return text("Unexpected tag in read_check_value_real");
    }
}

// The tag is 64 bits wide so that a negative one can mean not read yet. A 0 counts as a tag
// already read and is refused as unexpected, unlike in the readers that use take_tag.
error_text read_check_value_time(ber_io& io, int64_t& value, int64_t tag) {
    uint32_t t = 0;
    if (tag < 0) {
        if (error_text e = read_tag(io, t)) return e;
    } else {
        t = static_cast<uint32_t>(tag);
    }
    if (t == kTagInteger) {
        int32_t v = 0;
        if (error_text e = read_signed_int(io, INT32_MIN, INT32_MAX, v, t)) return e;
        // The wire value is a signed 32-bit integer and is only widened here.
        value = v;
        return std::nullopt;
    }
    if (t == kTagNull) {
        value = -1;
        return read_null(io, t);
    }
    return text("Unexpected tag in read_check_value_time");
}

error_text read_constructed_head(ber_io& io, uint32_t expected, uint32_t tag, const char* reader) {
    if (error_text e = take_tag(io, tag)) return e;
    if (tag != expected) {
        char buffer[160];
        // Longer text is cut to the buffer, 159 characters at most.
        std::snprintf(buffer, sizeof buffer, "Wrong tag (%u) encountered in %s", tag, reader);
        return std::string(buffer);
    }
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    // On success the stream stands before the first member, and the caller has to read on to the
    // end of contents, for example with skip_to_eol.
    if (!indefinite) return std::string("Definite length read in ") + reader;
    return std::nullopt;
}

}  // namespace agent
