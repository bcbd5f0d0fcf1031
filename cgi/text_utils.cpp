/*
 * Plain string helpers for the pages, each building its result from its arguments alone.
 */
#include "cgi/text_utils.h"

#include <cinttypes>
#include <cstdio>

std::string durationText(int64_t seconds, bool units) {
    const int64_t h = seconds / 3600;
    // 3725 s gives h = 1, m = 62 - 60 = 2 and s = 5.
    const int64_t m = seconds / 60 - h * 60;
    const int64_t s = seconds % 60;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer,
                  units ? "%02" PRId64 "h %02" PRId64 "m %02" PRId64 "s "
                        : "%02" PRId64 ":%02" PRId64 ":%02" PRId64,
                  h, m, s);
    return buffer;
}

std::string escapeJsQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Walks by index because the slash case looks back at the preceding input character; the slash
    // in "a/b" stays as it is.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '/' && i > 0 && text[i - 1] == '<') {
            // "</script>" inside a literal would end the script element.
            out += "\\/";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string joinWithAnd(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // With three names, i = 1 puts ", " before the second and i = 2 puts " and " before the
        // last.
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}
