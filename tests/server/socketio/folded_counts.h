// The front end's lines of one kind as its log shows them: those written
// one by one a few a second, and those its folded lines count; and the
// login whose user name is over the protocol's bound, which only bytes
// written by hand can carry. Read alike from the stand-in's log queue and
// from the whole server's log file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "common/line_gate.h"

namespace sockettest {

// The text of a line: a line of the log file as it is, or a line of the
// stand-in's log queue.
inline const std::string& textOf(const std::string& text) { return text; }
template <typename Line>
const std::string& textOf(const Line& line) {
    return line.text;
}

// The lines of one kind: those written one by one, and those the folded
// lines of the kind count (their first number).
struct Tally {
    int written = 0;
    int64_t counted = 0;
    int64_t all() const { return written + counted; }
};
template <typename Lines>
Tally tally(const Lines& logs, const std::regex& one, const std::regex& folded) {
    Tally t;
    std::smatch m;
    for (const auto& l : logs) {
        const std::string& text = textOf(l);
        if (std::regex_match(text, one)) ++t.written;
        if (std::regex_match(text, m, folded)) t.counted += std::stoll(m[1].str());
    }
    return t;
}

// At most a few lines of a kind a second stand one by one: over the
// seconds the front end ran them in (the run's, and one either side for
// the lines at its ends).
inline int64_t fewASecond(std::time_t start, std::time_t end) {
    return logging::LineGate::kLinesASecond * (end - start + 2);
}

// The encoded message with the string value from (of fewer than 128
// bytes) given the content to instead: what a client may send whatever the
// encoder allows. The values around it end with an end-of-contents mark,
// not a length, so none of them changes.
inline std::vector<uint8_t> withContent(const std::vector<uint8_t>& in, const std::string& from,
                                        const std::string& to) {
    std::vector<uint8_t> old{static_cast<uint8_t>(from.size())};
    old.insert(old.end(), from.begin(), from.end());
    const auto at = std::search(in.begin(), in.end(), old.begin(), old.end());
    EXPECT_NE(at, in.end()) << "no value " << from;
    std::vector<uint8_t> out(in.begin(), at);
    if (to.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(to.size()));
    } else {
        std::vector<uint8_t> digits;
        for (std::size_t n = to.size(); n != 0; n >>= 8)
            digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xff));
        out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), to.begin(), to.end());
    if (at != in.end())
        out.insert(out.end(), at + static_cast<std::ptrdiff_t>(old.size()), in.end());
    return out;
}

// The text as a regular expression that matches it alone.
inline std::string escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

}  // namespace sockettest
