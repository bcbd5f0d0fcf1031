/*
 * Writes and reads lists of texts, with a backslash escaping the full stop that ends each element.
 */
#include "cgi/reports/value_list.h"

#include "common/errors.h"

std::string encode_list(const std::list<std::string>& values) {
    std::string out;
    for (const std::string& value : values) {
        for (const char c : value) {
            if (c == '\\' || c == '.') out += '\\';
            out += c;
        }
        // Ending instead of separating keeps two cases apart: an empty list gives "", one empty
        // text gives ".".
        out += '.';
    }
    return out;
}

void decode_list(std::string_view text, std::list<std::string>& out) {
    // text must not point into out, which is emptied before text is read.
    out.clear();
    std::list<std::string> values;
    std::string field;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            values.push_back(std::move(field));
            field.clear();
        } else if (c == '\\') {
            if (++i == text.size())
                throw error::EParseError("Backslash in end of string in decode_list()");
            field += text[i];
        } else {
            field += c;
        }
    }
    out = std::move(values);
}
