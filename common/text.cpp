/*
 * Puts byte strings into forms fit for messages and logs, and reads unsigned numbers strictly.
 * Both escaping functions hand control bytes to one helper, and the number parser quotes a text it
 * refuses through the same escaping. The functions keep no state between calls and return new
 * strings, so a result does not depend on the life of its argument.
 */
#include "common/text.h"

#include "common/errors.h"

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Appends the C escape of a byte below 32, or of DEL.
void appendControlEscape(std::string& out, unsigned char c) {
    // Indexed by the byte minus 7, so byte 10 picks 'n'.
    static const char kControlEscapes[] = "abtnvfr";  // bytes 7 to 13
    out.push_back('\\');
    if (c >= 7 && c <= 13) {
        out.push_back(kControlEscapes[c - 7]);
        return;
    }
    // Three digits even for small values, so that a digit following in the text cannot be read as
    // part of the escape: byte 27 gives \033.
    out.push_back(static_cast<char>('0' + (c >> 6)));
    out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (c & 7)));
}

}  // namespace

std::string quoteEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // A plain char may be signed; bytes from 128 up would then compare as below 32 and be
        // escaped.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32) {
            appendControlEscape(out, c);
        } else if (c == '"' || c == '\'' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::string controlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127)
            appendControlEscape(out, c);
        else
            out.push_back(ch);
    }
    return out;
}

uint32_t parseUnsigned(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t firstDigit = i;
    uint64_t value = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Clamping at each digit keeps the next product within 64 bits however long the text is.
        // The flag is needed besides: without it "-4294967296" would be clamped and then negated
        // to 1.
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX;
        }
        ++i;
    }
    // Without a digit nothing is converted and the reader stops at the
    // start, which is the end only for the empty text.
    bool whole = i > firstDigit ? i == text.size() : text.empty();
    // Tested before the overflow, so a number too large with letters after it is refused, not
    // clamped.
    if (!whole) throw error::EParseError("Error parsing: " + quoteEscaped(text));
    if (overflow) return UINT32_MAX;
    uint32_t result = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string trim(std::string_view text, char c) { return trimAny(text, std::string_view(&c, 1)); }

std::string trimAny(std::string_view text, std::string_view set) {
    const size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return std::string();
    // A first byte outside the set exists here, so the search for the last one succeeds too:
    // "xxabx" without 'x' has first 2 and last 3, length 2.
    return std::string(text.substr(first, text.find_last_not_of(set) - first + 1));
}

std::string oidToString(const std::vector<uint32_t>& oid) {
    std::string out;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (i != 0) out += '.';
        out += std::to_string(oid[i]);
    }
    return out;
}
