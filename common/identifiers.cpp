/*
 * Gives identifiers, version stamps and station GIDs their text forms, and the first two their
 * comparisons. id_t::fromString accepts what id_t::toString writes for one to three components, so
 * the two must change together. Version order goes through wrappedDifference, while equality
 * compares the fields directly.
 */
#include "common/identifiers.h"

#include <algorithm>

#include "common/numbers.h"

namespace tql {

std::string id_t::toString(const id_t& id) {
    std::string text;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i > 0) text.push_back('.');
        text += uint2str(id[i]);
    }
    return text;
}

std::optional<id_t> id_t::fromString(std::string_view text) {
    id_t id;
    std::size_t start = 0;
    for (;;) {
        const std::size_t stop = std::min(text.find('.', start), text.size());
        // After a trailing full stop start equals text.size(), so stop == start catches that case
        // as well as the empty text and doubled full stops. The capacity test stands before
        // push_back, so a full identifier is never appended to.
        if (stop == start || id.size() == id.capacity()) return std::nullopt;
        uint64_t value = 0;
        for (std::size_t i = start; i < stop; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            // Testing after each digit keeps value below 2^32 before the next multiplication, so
            // 64 bits cannot wrap.
            if (value > UINT32_MAX) return std::nullopt;
        }
        id.push_back(static_cast<uint32_t>(value));
        if (stop == text.size()) return id;
        start = stop + 1;
    }
}

bool operator<(const id_t& a, const id_t& b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
}

std::string versionToString(const version_t& v) {
    return uint64_2str(static_cast<uint64_t>(v.first)) + ".1." +
           uint64_2str(static_cast<uint64_t>(v.second));
}

namespace {

// a - b with wrapping, read as a signed number.
int64_t wrappedDifference(int64_t a, int64_t b) {
    // Subtracting as unsigned avoids signed overflow, which is undefined: INT64_MAX minus
    // INT64_MIN wraps to -1, so versionLess puts INT64_MAX just before INT64_MIN.
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

bool versionLess(const version_t& a, const version_t& b) {
    int64_t d = wrappedDifference(a.first, b.first);
    if (d != 0) return d < 0;
    return wrappedDifference(a.second, b.second) < 0;
}

bool versionEqual(const version_t& a, const version_t& b) {
    return a.first == b.first && a.second == b.second;
}

void clearVersion(version_t& v) {
    v.first = 0;
    v.second = 0;
}

void copyVersion(version_t& dst, const version_t& src) {
    dst.first = src.first;
    dst.second = src.second;
}

std::string gidToString(uint32_t gid) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) text.push_back(':');
        text += uintToHex((gid >> shift) & 0xFF, 2);
    }
    return text;
}

}  // namespace tql
