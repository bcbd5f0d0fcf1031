// The small value types that name things throughout the suite: object
// identifiers of the object database, object references with their origin,
// object version stamps and the 32-bit GIDs of grid stations. Plain values,
// copied and compared by value, with fixed text forms for logs and errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/small_vector.h"

namespace tql {

// Up to three unsigned components; stored objects have two, the empty
// identifier names no object.
class id_t : public small_vector<uint32_t, 3> {
  public:
    using small_vector::small_vector;

    // The components in decimal joined by "." (7.42); empty for the empty
    // identifier.
    static std::string toString(const id_t& id);
    // The identifier of a text that toString could have written for one:
    // one to three components, each of decimal digits only and below 2^32,
    // joined by single full stops. Anything else names no identifier and
    // gives nothing: the empty text, an empty component (a leading, trailing
    // or doubled full stop), a fourth component, a component beyond 32 bits,
    // a sign, a blank or any other character. The text comes from outside
    // (a link, a form, a peer), so a malformed one is an answer here, never
    // an overflow of the components.
    static std::optional<id_t> fromString(std::string_view text);

    // Lexicographic over the components; a proper prefix is smaller.
    friend bool operator<(const id_t& a, const id_t& b);
};

// A hash of the components, for tables by identifier that need no order: a
// look-up costs one probe instead of a walk down a tree of tens of thousands
// of objects.
struct IdHash {
    std::size_t operator()(const id_t& id) const {
        std::size_t h = id.size();
        for (std::size_t i = 0; i < id.size(); ++i) h = h * 1000003u ^ id[i];
        return h;
    }
};

// Where an object reference or a select result comes from.
struct origin_t {
    id_t domain_id;
    id_t user_id;
    int32_t type = 0;
};

// The value of an object property and the element of an object set. Order
// and equality look at the identifier alone, so an object set holds one
// reference per object.
struct object_ref_t {
    id_t id;
    origin_t origin;

    friend bool operator==(const object_ref_t& a, const object_ref_t& b) { return a.id == b.id; }
    friend bool operator<(const object_ref_t& a, const object_ref_t& b) { return a.id < b.id; }
};

// The version stamp of a stored object; (0, 0) for a new record.
struct version_t {
    int64_t first = 0;
    int64_t second = 0;
};

// first, ".1.", second, both as unsigned decimal numbers.
std::string versionToString(const version_t& v);
// Ordered by the sign of the wrapped differences, first parts before second
// parts, so that stamps keep their order across a wrap of the counter.
bool versionLess(const version_t& a, const version_t& b);
bool versionEqual(const version_t& a, const version_t& b);
void clearVersion(version_t& v);
void copyVersion(version_t& dst, const version_t& src);

// The four bytes of a station GID, most significant first, as two-digit
// lower-case hexadecimal numbers joined by ":" (00:00:00:01).
std::string gidToString(uint32_t gid);

}  // namespace tql
