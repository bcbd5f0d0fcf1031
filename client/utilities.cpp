#include "client/utilities.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace agent {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int file_seek64(std::FILE* stream, int64_t offset, int origin) {
    return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : 1;
}

int64_t file_tell64(std::FILE* stream) { return static_cast<int64_t>(::ftello(stream)); }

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

int64_t parse_int64(std::string_view text) {
    const std::string terminated(text.substr(0, text.find('\0')));
    return static_cast<int64_t>(std::strtoll(terminated.c_str(), nullptr, 0));
}

void copy_text(char* destination, std::string_view source, std::size_t size) {
    if (size == 0) return;
    std::size_t count = source.size() < size - 1 ? source.size() : size - 1;
    if (count < source.size()) {
        // Back up over continuation bytes so that the cut lands before the
        // lead byte of the sequence it would split.
        std::size_t start = count;
        while (start > 0 && (static_cast<unsigned char>(source[start]) & 0xC0) == 0x80) --start;
        count = start;
    }
    std::memcpy(destination, source.data(), count);
    destination[count] = '\0';
}

}  // namespace agent
