// Fuzz target of the form decoder and the escaped lists: whatever the bytes,
// urlDecode and split_escaped_list either give a result or raise
// error::EParseError, never read past their text, and the escaped list
// reads back what it wrote.
//
// Input: the first byte is the delimiter (or picks one), the rest is the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/form_text.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void decode(std::string_view text) {
    try {
        const std::string decoded = urlDecode(text);
        check(decoded.size() <= text.size());
        if (text.find('%') == std::string_view::npos) check(decoded.size() == text.size());
    } catch (const error::EParseError&) {
        check(text.find('%') != std::string_view::npos);
    }
}

void escapedList(std::string_view text, char delimiter) {
    std::vector<std::string> list{"kept"};
    try {
        split_escaped_list(text, delimiter, list);
        check(!list.empty() && list[0] == "kept");
        check(text.empty() ? list.size() == 1 : list.size() >= 2);
    } catch (const error::EParseError&) {
        check(!text.empty() && text[0] != delimiter);
        check(list.size() == 1);
        return;
    }
    list.erase(list.begin());
    // Written again and read back, the list is the same.
    std::vector<std::string> again;
    split_escaped_list(join_escaped_list(list, delimiter), delimiter, again);
    check(again == list);
}

// Any list, here the text cut at line ends, survives a round trip.
void roundTrip(std::string_view text, char delimiter) {
    std::vector<std::string> list;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        list.emplace_back(text.substr(from, end - from));
        from = end + 1;
    }
    const std::string joined = join_escaped_list(list, delimiter);
    std::vector<std::string> back;
    split_escaped_list(joined, delimiter, back);
    check(back == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kDelimiters[] = {',', ' ', '^', '|', '%', '\0'};
    if (size == 0) return 0;
    // The delimiter itself, or one picked by the byte's value.
    char delimiter = kDelimiters[data[0] % sizeof kDelimiters];
    for (char d : kDelimiters)
        if (data[0] == static_cast<uint8_t>(d)) delimiter = d;
    // A copy of exactly the given bytes, so that a read past them is caught
    // by the sanitizers.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    decode(text);
    escapedList(text, delimiter);
    roundTrip(text, delimiter);
    return 0;
}
