#include "common/regex_limits.h"

#include <algorithm>
#include <vector>

namespace {

// Reads a bound at text[at] ('{'); on success at is behind the '}',
// tooLarge says whether a number exceeds the limit and repeats how often
// the bound repeats its atom at most.
bool readBound(std::string_view text, size_t& at, bool& tooLarge, unsigned long& repeats) {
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
    bool open = false;
    if (i < text.size() && text[i] == ',') {
        ++i;
        open = true;
        high = number(hasHigh);
    }
    if (i >= text.size() || text[i] != '}' || (!hasLow && !hasHigh)) return false;
    tooLarge = low > kMaxRegexBound || high > kMaxRegexBound;
    // "{m}" repeats m times, "{m,}" m times and then any number: one more.
    repeats = hasHigh || !open ? std::max(low, high) : low + 1;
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

// Sizes in atoms stop growing just past the limit, so that nothing
// overflows however the bounds multiply.
unsigned long capped(unsigned long n) { return std::min(n, kMaxRegexExpansion + 1); }

struct Group {
    // The deepest nesting of bounds inside it so far.
    unsigned depth = 0;
    // Its atoms so far, each counted as often as the bounds repeat it.
    unsigned long size = 0;
};

}  // namespace

bool regexTooComplex(std::string_view text) {
    if (text.size() > kMaxRegexLength) return true;
    std::vector<Group> groups{Group{}};
    // The nesting of bounds in the last atom and its size, none when
    // nothing precedes (the start, an alternation, an anchor).
    bool haveAtom = false;
    unsigned atom = 0;
    unsigned long atomSize = 0;
    auto setAtom = [&](unsigned depth, unsigned long size = 1) {
        haveAtom = true;
        atom = depth;
        atomSize = size;
        groups.back().depth = std::max(groups.back().depth, depth);
        groups.back().size = capped(groups.back().size + size);
    };
    // A bound repeats the atom before it in place, one level deeper.
    auto repeatAtom = [&](unsigned long repeats) {
        const unsigned long before = haveAtom ? atomSize : 0;
        groups.back().size -= std::min(groups.back().size, before);
        setAtom((haveAtom ? atom : 0) + 1, capped(before * repeats));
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
                groups.push_back(Group{});
                haveAtom = false;
                ++at;
                break;
            case ')': {
                ++at;
                Group inner;
                if (groups.size() > 1) {
                    inner = groups.back();
                    groups.pop_back();
                }
                setAtom(inner.depth, inner.size);
                break;
            }
            case '|':
            case '^':
            case '$':
                haveAtom = false;
                ++at;
                break;
            case '*':
            case '?':
                ++at;
                break;
            case '+':
                // The compiler writes "x+" out as "x{1,}": a copy of x before
                // a starred x. Stacked on a repetition that can match empty
                // ("^a*+++++") those copies make regcomp run for minutes.
                ++at;
                repeatAtom(2);
                if (atom > kMaxBoundNesting) return true;
                break;
            case '{': {
                bool tooLarge = false;
                unsigned long repeats = 1;
                size_t next = at;
                if (!readBound(text, next, tooLarge, repeats)) {
                    ++at;
                    setAtom(0);
                    break;
                }
                if (tooLarge) return true;
                at = next;
                repeatAtom(repeats);
                if (atom > kMaxBoundNesting) return true;
                break;
            }
            default:
                ++at;
                setAtom(0);
                break;
        }
        if (groups.back().size > kMaxRegexExpansion) return true;
    }
    unsigned long total = 0;
    for (const Group& g : groups) total = capped(total + g.size);
    return total > kMaxRegexExpansion;
}
