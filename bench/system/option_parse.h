// How kelvun-sysload reads the numbers of its command line: a whole number
// is digits only, within its option's range, and a list is numbers apart by
// spaces or commas with no item left empty. A text that merely begins with
// a number, or one past the range, is refused instead of being cut down to
// what fits.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sysload {

// The whole number the text is, when it is one from min to max.
inline std::optional<int64_t> wholeNumber(const std::string& text, int64_t min, int64_t max) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < min || n > max) return std::nullopt;
    return n;
}

// The real number the text is, when it is a finite one above `above` and
// at most max.
inline std::optional<double> realNumber(const std::string& text, double above, double max) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v <= above ||
        v > max)
        return std::nullopt;
    return v;
}

// The numbers of a list, each from 1 to max, apart by spaces or commas
// (commas need no quoting where the list passes through a word-split
// variable); none when the list is empty, an item between two commas (or
// before the first, or after the last) is empty, an item is no such
// number, or, when a least rise is asked (above 0), a number is less than
// the one before it plus that rise.
inline std::optional<std::vector<std::size_t>> numberList(const std::string& text, int64_t max,
                                                          std::size_t leastRise) {
    std::vector<std::size_t> numbers;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::istringstream words(item);
        std::string word;
        std::size_t inItem = 0;
        while (words >> word) {
            const auto n = wholeNumber(word, 1, max);
            if (!n) return std::nullopt;
            if (leastRise > 0 && !numbers.empty() &&
                static_cast<std::size_t>(*n) < numbers.back() + leastRise)
                return std::nullopt;
            numbers.push_back(static_cast<std::size_t>(*n));
            ++inItem;
        }
        if (inItem == 0) return std::nullopt;
    }
    // A list ending with a comma has an empty last item.
    if (numbers.empty() || text.back() == ',') return std::nullopt;
    return numbers;
}

}  // namespace sysload
