#include "common/regex_limits.h"

#include <algorithm>
#include <vector>

namespace {

// Reads a bound at text[at] ('{'); on success at is behind the '}' and
// tooLarge says whether a number exceeds the limit.
bool readBound(std::string_view text, size_t& at, bool& tooLarge) {
    size_t i = at + 1;
    auto number = [&](bool& present) {
        present = false;
        unsigned long value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            present = true;
            // Only whether it exceeds the limit matters: stop growing there.
            value =
                std::min<unsigned long>(value * 10 + unsigned(text[i] - '0'), kMaxRegexBound + 1ul);
            ++i;
        }
        return value;
    };
    bool hasLow = false;
    bool hasHigh = false;
    unsigned long low = number(hasLow);
    unsigned long high = 0;
    if (i < text.size() && text[i] == ',') {
        ++i;
        high = number(hasHigh);
    }
    if (i >= text.size() || text[i] != '}' || (!hasLow && !hasHigh)) return false;
    tooLarge = low > kMaxRegexBound || high > kMaxRegexBound;
    at = i + 1;
    return true;
}

// Steps over a bracket expression that opens at text[at]; at is behind its
// closing ']' (or at the end for one that is not closed).
void skipBracket(std::string_view text, size_t& at) {
    size_t i = at + 1;
    if (i < text.size() && text[i] == '^') ++i;
    // A ']' first in the list is one of its characters.
    if (i < text.size() && text[i] == ']') ++i;
    while (i < text.size() && text[i] != ']') {
        if (text[i] == '[' && i + 1 < text.size() &&
            (text[i + 1] == ':' || text[i + 1] == '=' || text[i + 1] == '.')) {
            char kind = text[i + 1];
            size_t close = i + 2;
            while (close + 1 < text.size() && !(text[close] == kind && text[close + 1] == ']'))
                ++close;
            i = close + 2;
            continue;
        }
        ++i;
    }
    at = std::min(i + 1, text.size());
}

}  // namespace

bool regexTooComplex(std::string_view text) {
    if (text.size() > kMaxRegexLength) return true;
    // Per open group: the deepest nesting of bounds inside it so far.
    std::vector<unsigned> groups{0};
    // The nesting of bounds in the last atom, none when nothing precedes
    // (the start, an alternation, an anchor).
    bool haveAtom = false;
    unsigned atom = 0;
    auto setAtom = [&](unsigned depth) {
        haveAtom = true;
        atom = depth;
        groups.back() = std::max(groups.back(), depth);
    };
    for (size_t at = 0; at < text.size();) {
        char c = text[at];
        switch (c) {
            case '\\':
                at = std::min(at + 2, text.size());
                setAtom(0);
                break;
            case '[':
                skipBracket(text, at);
                setAtom(0);
                break;
            case '(':
                groups.push_back(0);
                haveAtom = false;
                ++at;
                break;
            case ')': {
                ++at;
                unsigned inner = 0;
                if (groups.size() > 1) {
                    inner = groups.back();
                    groups.pop_back();
                }
                setAtom(inner);
                break;
            }
            case '|':
            case '^':
            case '$':
                haveAtom = false;
                ++at;
                break;
            case '*':
            case '+':
            case '?':
                ++at;
                break;
            case '{': {
                bool tooLarge = false;
                size_t next = at;
                if (!readBound(text, next, tooLarge)) {
                    ++at;
                    setAtom(0);
                    break;
                }
                if (tooLarge) return true;
                at = next;
                setAtom((haveAtom ? atom : 0) + 1);
                if (atom > kMaxBoundNesting) return true;
                break;
            }
            default:
                ++at;
                setAtom(0);
                break;
        }
    }
    return false;
}
