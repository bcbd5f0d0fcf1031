/*
 * Reads and writes the typed values in a record's property entries. Reading goes through
 * loadEntry, which finds the entry by number, checks its type code and null bit and hands it to
 * decodeValue. Writing starts at serialize, which gives the property to the serialization cache;
 * the encodeValue methods fill in the header and a value area of paddedSize bytes. For each type,
 * paddedSize, encodeValue and decodeValue must agree on the layout. Counts found in an entry are
 * checked against its length before the bytes they cover are read.
 */
#include "server/database/mdb/property.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/serialization_cache.h"

namespace mdb {

using format::get32;
using format::get64;
using format::put32;
using format::put64;

namespace {

std::string quotedNumber(uint32_t n) { return "\"" + std::to_string(n) + "\""; }

}  // namespace

void Property::writeHeader(uint8_t* e) const {
    put32(e + entry::kNumberAt, number);
    put32(e + entry::kLengthAt, entrySize());
    put32(e + entry::kTypeAt, typeCode() | (inherited ? entry::kInheritedBit : 0));
}

void Property::writeNullHeader(uint8_t* e) const {
    put32(e + entry::kNumberAt, number);
    put32(e + entry::kLengthAt, entry::kHeaderSize);
    put32(e + entry::kTypeAt,
          typeCode() | entry::kNullBit | (inherited ? entry::kInheritedBit : 0));
}

// Checks that n value bytes fit the entry. The number is taken from the entry first, so that the
// error names it.
const uint8_t* Property::valueOf(const uint8_t* e, uint32_t entryLength, uint64_t n) {
    number = get32(e + entry::kNumberAt);
    if (entry::kHeaderSize + n > entryLength)
        throw error_need_repair("Value of property " + quotedNumber(number) +
                                " does not fit its entry");
    return e + entry::kValueAt;
}

void Property::load(const ObjectBuffer& o) { loadFrom(o.record(), o.ref); }

void Property::loadFrom(const uint8_t* record, ObjectRef ref) {
    if (!loadEntry(record, ref))
        throw error_implicit_nullprop("Attempt to read (I)null property " + quotedNumber(number));
}

// False means only that the entry is missing; a wrong type or an explicit null still throws.
bool Property::loadIfPresent(const ObjectBuffer& o) { return loadEntry(o.record(), o.ref); }

// The first entry with the number decides, and the walk stops there. The type is checked before
// the null bit, so a null entry of another type counts as a wrong type. For a null entry,
// inherited is already set when the error is thrown, while the value stays as it was.
bool Property::loadEntry(const uint8_t* record, ObjectRef ref) {
    const uint8_t* found = nullptr;
    uint32_t foundLength = 0;
    forEachEntry(record, ref, [&](const uint8_t* e, uint32_t n) {
        if (get32(e + entry::kNumberAt) != number) return true;
        found = e;
        foundLength = n;
        return false;
    });
    if (found == nullptr) {
        inherited = false;
        return false;
    }
    uint32_t type = get32(found + entry::kTypeAt);
    uint32_t code = type & entry::kCodeMask;
    if (code != typeCode())
        throw error_wrongtype("Attempt to read badly typed property id " + std::to_string(number) +
                              " in object " + std::to_string(ref.block) + ":" +
                              std::to_string(ref.offset) + " had type ID " + std::to_string(code) +
                              ", wanted " + std::to_string(typeCode()));
    inherited = (type & entry::kInheritedBit) != 0;
    if (type & entry::kNullBit)
        throw error_explicit_nullprop("Attempt to read (E)null property " + quotedNumber(number));
    decodeValue(found, foundLength);
    return true;
}

void Property::serialize(SerializationCache& cache) const { cache.add(*this); }

uint32_t PropertyString::paddedSize(uint32_t a) const {
    return paddedLength(uint32_t(value.size()) + 1, a);
}

void PropertyString::encodeValue(uint8_t* e) const {
    writeHeader(e);
    uint8_t* v = e + entry::kValueAt;
    std::memcpy(v, value.data(), value.size());
    // paddedSize counts the terminating byte, so at least one zero is written here: the NUL.
    std::memset(v + value.size(), 0, paddedSize(entry::kValueAt) - value.size());
}

void PropertyString::decodeValue(const uint8_t* e, uint32_t length) {
    // Asking for 0 bytes still proves that the header fits, so the subtraction below cannot wrap.
    const uint8_t* v = valueOf(e, length, 0);
    // Up to the NUL, never past the entry.
    size_t n = strnlen(reinterpret_cast<const char*>(v), length - entry::kHeaderSize);
    value.assign(reinterpret_cast<const char*>(v), n);
}

void PropertyBool::encodeValue(uint8_t* e) const {
    writeHeader(e);
    uint8_t* v = e + entry::kValueAt;
    std::memset(v, 0, paddedSize(entry::kValueAt));
    v[0] = value ? 1 : 0;
}

void PropertyBool::decodeValue(const uint8_t* e, uint32_t length) {
    value = valueOf(e, length, 1)[0] != 0;
}

void PropertyDouble::encodeValue(uint8_t* e) const {
    writeHeader(e);
    put64(e + entry::kValueAt, std::bit_cast<uint64_t>(value));
    std::memset(e + entry::kValueAt + 8, 0, paddedSize(entry::kValueAt) - 8);
}

void PropertyDouble::decodeValue(const uint8_t* e, uint32_t length) {
    value = std::bit_cast<double>(get64(valueOf(e, length, 8)));
}

std::string PropertyBigNum::magnitude() const {
    std::string le;
    value.getBytes(le, 0);
    return std::string(le.rbegin(), le.rend());
}

// The count, then an area of whole 32-bit words: the significant bytes
// first, zero bytes to the area's end.
uint32_t PropertyBigNum::paddedSize(uint32_t a) const {
    // Sized by the number's capacity, not by its significant bytes; the stored count tells
    // decodeValue where those end.
    return paddedLength(4 + uint32_t(value.capacityBits() / 8), a);
}

void PropertyBigNum::encodeValue(uint8_t* e) const {
    std::string m = magnitude();
    writeHeader(e);
    uint8_t* v = e + entry::kValueAt;
    std::memset(v, 0, paddedSize(entry::kValueAt));
    put32(v, uint32_t(m.size()));
    std::memcpy(v + 4, m.data(), m.size());
}

void PropertyBigNum::decodeValue(const uint8_t* e, uint32_t length) {
    uint32_t n = get32(valueOf(e, length, 4));
    // The sum is 64 bits wide: a damaged count of 0xFFFFFFFF asks for 4294967299 bytes and fails,
    // where 32 bits would wrap to 3.
    const uint8_t* v = valueOf(e, length, 4 + uint64_t(n));
    value.setBytes(v + 4, n);
}

void PropertyVersion::encodeValue(uint8_t* e) const {
    writeHeader(e);
    uint8_t* v = e + entry::kValueAt;
    std::memset(v, 0, paddedSize(entry::kValueAt));
    // The value takes 20 bytes: this word, then the two 64-bit halves at 4 and 12. decodeValue
    // steps over the word.
    put32(v, 1);
    put64(v + 4, uint64_t(value.first));
    put64(v + 12, uint64_t(value.second));
}

void PropertyVersion::decodeValue(const uint8_t* e, uint32_t length) {
    const uint8_t* v = valueOf(e, length, 20);
    value.first = int64_t(get64(v + 4));
    value.second = int64_t(get64(v + 12));
}

void PropertyVersion::loadCompat(const ObjectBuffer& o) { loadCompatFrom(o.record(), o.ref); }

// Also accepts an entry of the same number that holds a 32-bit integer: 7 becomes {0, 7}.
// inherited is copied over because the failed load threw before setting it. Missing and null
// entries are not caught here.
void PropertyVersion::loadCompatFrom(const uint8_t* record, ObjectRef ref) {
    try {
        loadFrom(record, ref);
    } catch (const error_wrongtype&) {
        PropertySomething32<unsigned int, 1> old(number);
        old.loadFrom(record, ref);
        inherited = old.inherited;
        value = tql::version_t{0, int64_t{old.value}};
    }
}

void PropertyMarkIndex::encodeValue(uint8_t* e) const {
    const NodeId* links[] = {&prev, &next, &last};
    // Each first component gets a single byte, so 255 is the largest that fits. The test runs
    // before the first write, so a refusal leaves the buffer untouched.
    for (const NodeId* link : links)
        if (link->first > 0xFF)
            throw error_range("Mark index link " + toString(*link) + " of property " +
                              quotedNumber(number) + " does not fit its stored form");
    writeHeader(e);
    uint8_t* v = e + entry::kValueAt;
    std::memset(v, 0, paddedSize(entry::kValueAt));
    v[0] = flag ? 1 : 0;
    // The first components go to bytes 1 to 3, the second ones to the words at 4, 8 and 12.
    for (int i = 0; i < 3; ++i) {
        v[1 + i] = uint8_t(links[i]->first);
        put32(v + 4 + 4 * i, links[i]->second);
    }
}

void PropertyMarkIndex::decodeValue(const uint8_t* e, uint32_t length) {
    const uint8_t* v = valueOf(e, length, 16);
    flag = v[0] != 0;
    NodeId* links[] = {&prev, &next, &last};
    for (int i = 0; i < 3; ++i) *links[i] = NodeId{v[1 + i], get32(v + 4 + 4 * i)};
}

void PropertyBlob::encodeValue(uint8_t* e) const {
    writeHeader(e);
    uint8_t* v = e + entry::kValueAt;
    std::memset(v, 0, paddedSize(entry::kValueAt));
    put32(v, uint32_t(value.size()));
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!value.empty()) std::memcpy(v + 4, value.data(), value.size());
}

void PropertyBlob::decodeValue(const uint8_t* e, uint32_t length) {
    uint32_t n = get32(valueOf(e, length, 4));
    const uint8_t* v = valueOf(e, length, 4 + uint64_t(n));
    value.assign(v + 4, v + 4 + n);
}

namespace {

// The bytes a string takes in a string list: itself, its terminating byte
// and the fill to the next multiple of 8.
uint32_t listSlot(const std::string& s) { return paddedLength(uint32_t(s.size()) + 1, 0); }

}  // namespace

uint32_t PropertyList<PropertyString>::paddedSize(uint32_t a) const {
    // The first 8 bytes hold the count and a zero word. "abc" takes a slot of 8 and "abcdefgh", 9
    // with its NUL, one of 16, so the pair needs 32 before the final fill.
    uint32_t n = 8;
    for (const std::string& s : elements) n += listSlot(s);
    return paddedLength(n, a);
}

void PropertyList<PropertyString>::encodeValue(uint8_t* e) const {
    writeHeader(e);
    uint8_t* v = e + entry::kValueAt;
    std::memset(v, 0, paddedSize(entry::kValueAt));
    put32(v, uint32_t(elements.size()));
    uint8_t* at = v + 8;
    for (const std::string& s : elements) {
        std::memcpy(at, s.data(), s.size());
        at += listSlot(s);
    }
}

void PropertyList<PropertyString>::decodeValue(const uint8_t* e, uint32_t length) {
    uint32_t n = get32(valueOf(e, length, 8));
    const uint8_t* v = e + entry::kValueAt;
    const uint32_t size = length - entry::kHeaderSize;
    elements.clear();
    uint32_t at = 8;
    for (uint32_t i = 0; i < n; ++i) {
        // A count that is too high ends here, since each string needs its NUL inside the entry. at
        // may already lie past the end, where size - at would wrap.
        const void* end = at < size ? std::memchr(v + at, 0, size - at) : nullptr;
        if (end == nullptr)
            throw error_need_repair("Value of property " + quotedNumber(number) +
                                    " does not fit its entry");
        uint32_t len = uint32_t(static_cast<const uint8_t*>(end) - (v + at));
        elements.emplace_back(reinterpret_cast<const char*>(v + at), len);
        at += paddedLength(len + 1, 0);
    }
}

std::vector<uint32_t> stringToOid(const std::string& text) {
    std::vector<uint32_t> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t dot = text.find('.', at);
        if (dot == std::string::npos) dot = text.size();
        // Empty pieces are skipped, so "1..3" gives 1 and 3, and an empty text gives nothing. A
        // piece without a leading number gives 0.
        if (dot > at)
            out.push_back(uint32_t(std::strtoul(text.substr(at, dot - at).c_str(), nullptr, 10)));
        at = dot + 1;
    }
    return out;
}

}  // namespace mdb
