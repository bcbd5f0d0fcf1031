/*
 * Decodes form data and converts between lists of strings and single escaped texts. Each function
 * makes one pass over the bytes and never looks again at a byte it has produced, so an escaped
 * character can't act as a delimiter or start another escape.
 */
#include "common/form_text.h"

#include "common/errors.h"
#include "common/hex_parse.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string urlDecode(std::string_view text) {
    std::string out;
    // Enough for any input, since no step yields more bytes than it reads.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else if (text.size() - i < 3) {
            // The count includes the "%" itself, so three bytes must remain. In "a%4" only two do,
            // and the error quotes "%4".
            throw error::EParseError("Unable to parse hexhex at \"" +
                                     std::string(text.substr(i, 3)) + "\"");
        } else {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            // Two plain digits are the whole of what forms send; anything
            // else gets hex2uint's reading, which also accepts what strtoul
            // does (" f", "-1") and words the errors.
            const uint32_t value =
                high >= 0 && low >= 0 ? uint32_t(high * 16 + low) : hex2uint(text.substr(i + 1, 2));
            out.push_back(static_cast<char>(value & 0xFF));
            // Skips the two digits; the loop's own step passes the "%". "%2B" thus gives a "+"
            // that is not turned into a blank.
            i += 2;
        }
    }
    return out;
}

std::string join_escaped_list(const std::vector<std::string>& elements, char delimiter) {
    std::string out;
    for (const std::string& element : elements) {
        out.push_back(delimiter);
        for (char c : element) {
            // The backslash needs escaping too, or the splitter would take it as protecting the
            // byte after it.
            if (c == delimiter || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

void split_escaped_list(std::string_view text, char delimiter, std::vector<std::string>& list) {
    if (text.empty()) return;
    if (text[0] != delimiter)
        throw error::EParseError("String does not contain delimiter as first character");
    std::string field;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            // Stepping past the backslash first takes the next byte unexamined, even a delimiter.
            if (++i < text.size()) field.push_back(text[i]);
        } else if (c == delimiter) {
            list.push_back(std::move(field));
            // A moved-from string has unspecified content, so it is emptied before the next
            // element.
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // No delimiter follows the last element, so it is added here: ",a," gives "a" and "", and ","
    // alone gives one empty element.
    list.push_back(std::move(field));
}
