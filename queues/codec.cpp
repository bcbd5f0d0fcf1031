/*
 * Turns identifiers, versions and big numbers into words and strings on an fdio stream and back,
 * prints them for debug dumps, and bounds how deep payloads nest while being read. Each read takes
 * its values in exactly the order the matching write emits them, so the two must change together.
 * The depth count belongs to the caller; a NestingLevel raises it for as long as the object lives.
 */
#include "queues/codec.h"

#include <cstdint>

namespace queues {

std::string indentation(unsigned depth) {
    return std::string(2 * static_cast<std::size_t>(depth), ' ');
}

detail::NestingLevel::NestingLevel(int& depth, const char* what) : depth_(depth) {
    // The test comes before the increment because a constructor that throws never runs its
    // destructor, so the count must still be unchanged. A count of 63 passes and becomes 64; the
    // next level throws.
    if (depth_ >= kMaxNesting)
        throw error::EParseError(std::string(what) + " nested deeper than " +
                                 std::to_string(kMaxNesting));
    ++depth_;
}

void codec<tql::id_t>::write(fdio& w, const tql::id_t& v) {
    w.writeUint32(static_cast<uint32_t>(v.size()));
    for (uint32_t c : v) w.writeUint32(c);
}

void codec<tql::id_t>::read(fdio& r, tql::id_t& v) {
    // A negative count reads as a huge one, which the resize refuses.
    uint32_t count = r.readUint32();
    v.resize(count);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = r.readUint32();
}

void codec<tql::id_t>::dump(std::ostream& os, const tql::id_t& v, unsigned depth) {
    os << indentation(depth) << "val: ";
    dumpSmallVector(os, v, depth + 1);
}

void dumpSmallVector(std::ostream& os, const small_vector<uint32_t, 3>& v, unsigned depth) {
    std::string ind = indentation(depth);
    // No indent here, since this continues the caller's "val: " line. For an identifier dumped at
    // depth 0 this runs at depth 1: components get 4 spaces, the closing brace 2.
    os << "small_vector<" << v.capacity() << "> {\n";
    for (uint32_t c : v) os << ind << "  " << c << '\n';
    os << ind << "}\n";
}

void codec<tql::version_t>::write(fdio& w, const tql::version_t& v) {
    w.writeUint64(static_cast<uint64_t>(v.first));
    w.writeUint64(static_cast<uint64_t>(v.second));
}

void codec<tql::version_t>::read(fdio& r, tql::version_t& v) {
    v.first = static_cast<int64_t>(r.readUint64());
    v.second = static_cast<int64_t>(r.readUint64());
}

void codec<tql::version_t>::dump(std::ostream& os, const tql::version_t& v, unsigned) {
    os << tql::versionToString(v) << '\n';
}

void codec<security::BigNum>::write(fdio& w, const security::BigNum& v) {
    std::string bytes;
    v.getBytes(bytes, 4);
    w.writeString(bytes);
}

void codec<security::BigNum>::read(fdio& r, security::BigNum& v) {
    // Decoding into a local leaves v as it was if the string read throws.
    security::BigNum n;
    n.fromLittleEndian(r.readString());
    v = n;
}

void codec<security::BigNum>::dump(std::ostream& os, const security::BigNum& v, unsigned) {
    os << v.toString() << '\n';
}

}  // namespace queues
