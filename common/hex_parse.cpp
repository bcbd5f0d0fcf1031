/*
 * Reads hexadecimal text into 32-bit numbers and refuses text with anything left over. parse_gid
 * cuts its text at the colons, sends each field through hex2uint and folds the four results into
 * one number, first field highest. An error raised for a field is caught and thrown again with the
 * GID context in front.
 */
#include "common/hex_parse.h"

#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

uint32_t hex2uint(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isCSpace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // "0x" counts as a prefix only when a digit follows; otherwise the 0 is the
    // number and the x is left over.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexDigit(text[i + 2]) >= 0)
        i += 2;
    const size_t digits = i;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint64_t>(hexDigit(text[i]));
        // Clamping keeps the next multiplication by 16 far inside 64 bits however long the text
        // is, and the flag remembers the overflow.
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    // Without a digit nothing counts as read, so "-" is reported at its first byte, while the
    // empty text has end 0 equal to its size and yields 0.
    const size_t end = i == digits ? 0 : i;
    if (overflow) throw error::EParseError("Value \"" + std::string(text) + "\" out of range");
    if (end != text.size())
        throw error::EParseError("Unexpected character: " + quoteEscaped(text.substr(end, 1)) +
                                 " in hex string " + quoteEscaped(text));
    const auto result = static_cast<uint32_t>(value);
    // Unsigned subtraction wraps, so "-1" gives 0xFFFFFFFF.
    return negative ? 0u - result : result;
}

uint32_t parse_gid(std::string_view text) {
    const auto fields = splitToList(text, ":", false);
    if (fields.size() != 4)
        throw error::EParseError("Malformed GID: \"" + std::string(text) + "\"");
    uint32_t gid = 0;
    for (const auto& field : fields) {
        uint32_t component;
        try {
            component = hex2uint(field);
        } catch (const error::Exception& e) {
            throw error::EParseError("Malformed GID component: " + e.toString());
        }
        gid = gid * 256 + component;
    }
    return gid;
}
