#include "client/utilities.h"

namespace agent {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

uint64_t parse_uint64(std::string_view text, std::size_t* end) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (end != nullptr) *end = i;
    return value;
}

}  // namespace agent
