#include "cgi/period_text.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "cgi/text_utils.h"
#include "common/errors.h"
#include "common/text_parse.h"

namespace {

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int64_t unitSeconds(char letter) {
    switch (letter) {
        case 'd':
        case 'D':
            return 86400;
        case 'h':
        case 'H':
            return 3600;
        case 'm':
        case 'M':
            return 2592000;
        case 'w':
        case 'W':
            return 604800;
        case 'y':
        case 'Y':
            return 31536000;
        default:
            return 0;
    }
}

// n and the unit, with the plural "s" unless n is 1.
std::string counted(int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

int64_t str2period(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    if (i == text.size()) throw error::EParseError("Empty string");
    int64_t sum = 0;
    while (i < text.size()) {
        const size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits) throw error::EParseError("Expected number");
        // parseInt holds the run to 32 bits, so the product below cannot
        // overflow 64.
        const int64_t n = parseInt(text.substr(digits, i - digits));
        if (i == text.size()) throw error::EParseError("Expected period modifier");
        const int64_t unit = unitSeconds(text[i]);
        if (unit == 0)
            throw error::EParseError("Expected period modifier, got \"" + std::string(1, text[i]) +
                                     "\"");
        ++i;
        if (n * unit > INT32_MAX) throw error::EParseError("Period term out of range");
        sum += n * unit;
        while (i < text.size() && isCSpace(text[i])) ++i;
    }
    return sum;
}

std::string duration2words(int64_t seconds) {
    constexpr int64_t kYear = 31536000, kMonth = 2592000, kDay = 86400, kHour = 3600;
    std::vector<std::string> parts;
    int64_t rest = seconds;
    if (rest >= kYear) {
        parts.push_back(counted(rest / kYear, "year"));
        rest %= kYear;
    }
    if (rest == kYear / 2) {
        parts.push_back("6 months");
        return joinWithAnd(parts);
    }
    for (const auto& [length, unit] :
         {std::pair{kMonth, "month"}, std::pair{kDay, "day"}, std::pair{kHour, "hour"}}) {
        if (rest >= length) {
            parts.push_back(counted(rest / length, unit));
            rest %= length;
        }
    }
    if (rest / 60 > 0) parts.push_back(counted(rest / 60, "minute"));
    return joinWithAnd(parts);
}
