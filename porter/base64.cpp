/*
 * Turns bytes into Base64 text and back, three bytes to four digits at a time, through a 24-bit
 * group held in a uint32_t. The encoder indexes kAlphabet while the decoder asks digitOf, so the
 * two must agree digit for digit. Neither function keeps state between calls.
 */
#include "porter/base64.h"

#include "common/errors.h"

namespace porter {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

[[noreturn]] void malformed() { throw error::EParseError("Malformed Base64 text"); }

}  // namespace

std::string base64Encode(const std::vector<uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Missing bytes count as zero bits: the single byte 0x4D gives group 0x4D0000, digits 19
        // and 16, and the text TQ== once the two absent digits become padding.
        const uint32_t group = (uint32_t{bytes[i]} << 16) |
                               (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{bytes[i + 2]} : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

std::vector<uint8_t> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) malformed();
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding shifts in six zero bits, so the first byte stands in bits 16 to 23 whether
            // the group is full or not.
            int digit = 0;
            if (c == '=') {
                // Only the last group pads, and only its last one or two.
                if (!last || k < 2) malformed();
                ++padding;
            } else {
                // A digit after padding within the group is refused, as in TQ=A.
                if (padding != 0) malformed();
                digit = digitOf(c);
                if (digit < 0) malformed();
            }
            group = (group << 6) | static_cast<uint32_t>(digit);
        }
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
    }
    return bytes;
}

}  // namespace porter
