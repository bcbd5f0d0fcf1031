// Counting and cutting UTF-8 text by code points. Texts are bytes as given;
// functions that fit a text to a width count code points with these and
// never cut inside one. A byte that is not a continuation byte (10xxxxxx)
// starts a code point, so malformed input still counts every byte once at
// most and is never split further.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of code points of the text.
inline std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 0 || !isContinuation(static_cast<unsigned char>(text[i]))) ++n;
    }
    return n;
}

// The byte length of the first count code points (the whole text when it
// has fewer).
inline std::size_t prefixBytes(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 0 || !isContinuation(static_cast<unsigned char>(text[i]))) {
            if (seen == count) return i;
            ++seen;
        }
    }
    return text.size();
}

// The byte length of the longest prefix of at most maxBytes bytes that ends
// before a code point, never inside one (the whole text when it fits).
inline std::size_t fitBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    std::size_t end = maxBytes;
    while (end > 0 && isContinuation(static_cast<unsigned char>(text[end]))) --end;
    return end;
}

}  // namespace utf8
