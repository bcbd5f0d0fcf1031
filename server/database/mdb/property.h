// Stored property values: the typed values of an object record, each in one
// property entry (all numbers big-endian):
//
//   offset  size  field
//   0       4     property number
//   4       4     entry length, header included, a multiple of 8
//   8       4     type word: bits 0-27 type code, bit 30 null (the entry is
//                 the 12-byte header alone), bit 31 inherited
//   12      ...   value and zero padding
//
// The padded size of a value of n bytes at entry offset a is n plus the
// padding that makes a + size a multiple of 8.
//
//   code  class                                   value
//   1     PropertySomething32<unsigned int, 1>    u32
//   2     PropertySomething32<int, 2>             i32
//   3     PropertyString                          characters, NUL
//   4     PropertyNodeId                          u32 first, u32 second
//   5     PropertyEnum<E>                         u32
//   6     PropertyBool                            one byte, not 0 = true
//   6     PropertyDouble                          IEEE double, high word first
//   7     PropertySomething32<int64_t, 7>         u32, widened without sign
//   7     PropertyBigNum                          u32 n, n bytes most significant first
//   8     PropertySomething32<common::count_t, 8> u32
//   9     PropertySomething32<unsigned int, 9>    u32
//   10    PropertyVersion                         u32 1, u64 first, u64 second
//   11    PropertySomething64<uint64_t, 11>       u64
//   13    PropertyBlob                            u32 n, n bytes
//   14    PropertyMarkIndex                       flag byte, the low bytes of
//                                                 the three links' first words,
//                                                 then their three second words
//   256+c PropertyList<element of code c>         u32 n, 4 unused, one 8-byte slot
//                                                 per element (a u32 element
//                                                 in the slot's first half)
//   259   PropertyList<PropertyString>            u32 n, 4 unused, each string
//                                                 and its NUL from a multiple
//                                                 of 8
//   257   PropertySnmpOid                         as the list of code 1
//
// Codes 6 and 7 serve two classes each: the property's schema decides which
// class reads an entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "common/identifiers.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/object_ref.h"

namespace common {
// A count kept in an object (an unsigned 32-bit number).
using count_t = uint32_t;
}  // namespace common

namespace mdb {

class ObjectBuffer;
class SerializationCache;

namespace entry {
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kNumberAt = 0;
constexpr uint32_t kLengthAt = 4;
constexpr uint32_t kTypeAt = 8;
constexpr uint32_t kValueAt = 12;
constexpr uint32_t kCodeMask = 0x0FFFFFFF;
constexpr uint32_t kNullBit = 0x40000000;
constexpr uint32_t kInheritedBit = 0x80000000;
constexpr uint32_t kListBase = 256;
}  // namespace entry

// n bytes at offset a, padded so that a + size is a multiple of 8.
constexpr uint32_t paddedLength(uint32_t n, uint32_t a) { return n + ((8 - (a + n) % 8) % 8); }

class Property {
  public:
    explicit Property(uint32_t number = 0) : number(number) {}
    virtual ~Property() = default;

    virtual uint32_t typeCode() const = 0;
    // Bytes the value takes at this entry offset, padding included.
    virtual uint32_t paddedSize(uint32_t offset) const = 0;
    // Writes the entry header and the value (entrySize() bytes).
    virtual void encodeValue(uint8_t* entry) const = 0;
    // Reads the value of an entry of entryLength bytes and takes its number.
    virtual void decodeValue(const uint8_t* entry, uint32_t entryLength) = 0;

    uint32_t entrySize() const { return entry::kHeaderSize + paddedSize(entry::kValueAt); }
    void writeHeader(uint8_t* entry) const;
    void writeNullHeader(uint8_t* entry) const;
    // Finds this property's number in a loaded record and reads it.
    void load(const ObjectBuffer& record);
    // The same on the bytes of a record (length word first) stored at ref.
    void loadFrom(const uint8_t* record, ObjectRef ref);
    // load, but false, with nothing raised, where the record has no entry
    // of the number (the implicit null), for the readers to whom absence is
    // the usual case.
    bool loadIfPresent(const ObjectBuffer& record);
    // Adds it to the serialization cache (the first value of a number wins).
    void serialize(SerializationCache& cache) const;

    uint32_t number;
    bool inherited = false;

  protected:
    Property(const Property&) = default;
    Property& operator=(const Property&) = default;
    // Reads the entry of this number; false where the record has none.
    bool loadEntry(const uint8_t* record, ObjectRef ref);
    // The value bytes of an entry, refusing an entry too short for n bytes.
    const uint8_t* valueOf(const uint8_t* entry, uint32_t entryLength, uint64_t n);
};

template <class T, uint32_t Code>
class PropertySomething32 final : public Property {
  public:
    using value_type = T;
    static constexpr uint32_t kCode = Code;
    explicit PropertySomething32(uint32_t number = 0, T value = T())
        : Property(number), value(value) {}
    PropertySomething32(const PropertySomething32&) = default;
    PropertySomething32& operator=(const PropertySomething32&) = default;

    uint32_t typeCode() const override { return Code; }
    uint32_t paddedSize(uint32_t a) const override { return (4 - a % 8 + 8) % 8 + 4; }
    void encodeValue(uint8_t* e) const override {
        writeHeader(e);
        putElement(e + entry::kValueAt, value);
    }
    void decodeValue(const uint8_t* e, uint32_t length) override {
        value = getElement(valueOf(e, length, 4));
    }
    // A list element: the first four bytes of an 8-byte slot.
    static void putElement(uint8_t* p, const T& v) { format::put32(p, uint32_t(v)); }
    static T getElement(const uint8_t* p) { return T(format::get32(p)); }

    T value;
};

template <class T, uint32_t Code>
class PropertySomething64 final : public Property {
  public:
    using value_type = T;
    static constexpr uint32_t kCode = Code;
    explicit PropertySomething64(uint32_t number = 0, T value = T())
        : Property(number), value(value) {}
    PropertySomething64(const PropertySomething64&) = default;
    PropertySomething64& operator=(const PropertySomething64&) = default;

    uint32_t typeCode() const override { return Code; }
    uint32_t paddedSize(uint32_t a) const override { return 8 + (8 - a % 8) % 8; }
    void encodeValue(uint8_t* e) const override {
        writeHeader(e);
        format::put64(e + entry::kValueAt, uint64_t(value));
    }
    void decodeValue(const uint8_t* e, uint32_t length) override {
        value = T(format::get64(valueOf(e, length, 8)));
    }

    T value;
};

template <class E>
class PropertyEnum final : public Property {
  public:
    static constexpr uint32_t kCode = 5;
    explicit PropertyEnum(uint32_t number = 0, E value = E()) : Property(number), value(value) {}
    PropertyEnum(const PropertyEnum&) = default;
    PropertyEnum& operator=(const PropertyEnum&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override { return (4 - a % 8 + 8) % 8 + 4; }
    void encodeValue(uint8_t* e) const override {
        writeHeader(e);
        format::put32(e + entry::kValueAt, uint32_t(value));
    }
    void decodeValue(const uint8_t* e, uint32_t length) override {
        value = E(format::get32(valueOf(e, length, 4)));
    }

    E value;
};

class PropertyString final : public Property {
  public:
    static constexpr uint32_t kCode = 3;
    explicit PropertyString(uint32_t number = 0, std::string value = {})
        : Property(number), value(std::move(value)) {}
    PropertyString(const PropertyString&) = default;
    PropertyString& operator=(const PropertyString&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override;
    void encodeValue(uint8_t* e) const override;
    void decodeValue(const uint8_t* e, uint32_t length) override;

    std::string value;
};

class PropertyNodeId final : public Property {
  public:
    using value_type = NodeId;
    static constexpr uint32_t kCode = 4;
    explicit PropertyNodeId(uint32_t number = 0, NodeId value = {})
        : Property(number), value(value) {}
    PropertyNodeId(const PropertyNodeId&) = default;
    PropertyNodeId& operator=(const PropertyNodeId&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override { return 8 + (8 - a % 8) % 8; }
    void encodeValue(uint8_t* e) const override {
        writeHeader(e);
        putElement(e + entry::kValueAt, value);
    }
    void decodeValue(const uint8_t* e, uint32_t length) override {
        value = getElement(valueOf(e, length, 8));
    }
    static void putElement(uint8_t* p, const NodeId& v) {
        format::put32(p, v.first);
        format::put32(p + 4, v.second);
    }
    static NodeId getElement(const uint8_t* p) {
        return NodeId{format::get32(p), format::get32(p + 4)};
    }

    NodeId value;
};

class PropertyBool final : public Property {
  public:
    static constexpr uint32_t kCode = 6;
    explicit PropertyBool(uint32_t number = 0, bool value = false)
        : Property(number), value(value) {}
    PropertyBool(const PropertyBool&) = default;
    PropertyBool& operator=(const PropertyBool&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override { return paddedLength(1, a); }
    void encodeValue(uint8_t* e) const override;
    void decodeValue(const uint8_t* e, uint32_t length) override;

    bool value;
};

class PropertyDouble final : public Property {
  public:
    static constexpr uint32_t kCode = 6;
    explicit PropertyDouble(uint32_t number = 0, double value = 0)
        : Property(number), value(value) {}
    PropertyDouble(const PropertyDouble&) = default;
    PropertyDouble& operator=(const PropertyDouble&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override { return 8 + (8 - a % 8) % 8; }
    void encodeValue(uint8_t* e) const override;
    void decodeValue(const uint8_t* e, uint32_t length) override;

    double value;
};

class PropertyBigNum final : public Property {
  public:
    static constexpr uint32_t kCode = 7;
    explicit PropertyBigNum(uint32_t number = 0, security::BigNum value = security::BigNum())
        : Property(number), value(std::move(value)) {}
    PropertyBigNum(const PropertyBigNum&) = default;
    PropertyBigNum& operator=(const PropertyBigNum&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override;
    void encodeValue(uint8_t* e) const override;
    void decodeValue(const uint8_t* e, uint32_t length) override;

    security::BigNum value;

  private:
    std::string magnitude() const;  // most significant byte first
};

class PropertyVersion final : public Property {
  public:
    static constexpr uint32_t kCode = 10;
    explicit PropertyVersion(uint32_t number = 0, tql::version_t value = {})
        : Property(number), value(value) {}
    PropertyVersion(const PropertyVersion&) = default;
    PropertyVersion& operator=(const PropertyVersion&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override { return paddedLength(20, a); }
    void encodeValue(uint8_t* e) const override;
    void decodeValue(const uint8_t* e, uint32_t length) override;
    // Loads the version; a record that holds the property in the old form,
    // an unsigned 32-bit number n (code 1), gives the version (0, n). The
    // other load errors pass through.
    void loadCompat(const ObjectBuffer& record);
    void loadCompatFrom(const uint8_t* record, ObjectRef ref);

    tql::version_t value;
};

class PropertyBlob final : public Property {
  public:
    static constexpr uint32_t kCode = 13;
    explicit PropertyBlob(uint32_t number = 0, std::vector<uint8_t> value = {})
        : Property(number), value(std::move(value)) {}
    PropertyBlob(const PropertyBlob&) = default;
    PropertyBlob& operator=(const PropertyBlob&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override {
        return paddedLength(uint32_t(value.size()) + 4, a);
    }
    void encodeValue(uint8_t* e) const override;
    void decodeValue(const uint8_t* e, uint32_t length) override;
    friend bool operator==(const PropertyBlob& a, const PropertyBlob& b) {
        return a.value == b.value;
    }

    std::vector<uint8_t> value;
};

// The value of a mark property: the object's place in the chain of its
// mark index. Stored form behind the entry header:
//
//   offset  size  field
//   12      1     flag (any byte but 0 reads as set)
//   13      1     prev.first, low byte
//   14      1     next.first, low byte
//   15      1     last.first, low byte
//   16      4     prev.second
//   20      4     next.second
//   24      4     last.second
//
// A link whose first word does not fit its byte is refused (error_range)
// before anything is written: cutting it would link to another object.
class PropertyMarkIndex final : public Property {
  public:
    static constexpr uint32_t kCode = 14;
    explicit PropertyMarkIndex(uint32_t number = 0) : Property(number) {}
    PropertyMarkIndex(const PropertyMarkIndex&) = default;
    PropertyMarkIndex& operator=(const PropertyMarkIndex&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override { return 16 + (0u - a) % 8; }
    void encodeValue(uint8_t* e) const override;
    void decodeValue(const uint8_t* e, uint32_t length) override;

    bool flag = false;
    NodeId prev;
    NodeId next;
    NodeId last;
};

// A list of scalar elements of class T, one 8-byte slot each.
template <class T>
class PropertyList : public Property {
  public:
    using element_type = typename T::value_type;
    static constexpr uint32_t kCode = entry::kListBase + T::kCode;
    explicit PropertyList(uint32_t number = 0, std::vector<element_type> elements = {})
        : Property(number), elements(std::move(elements)) {}
    PropertyList(const PropertyList&) = default;
    PropertyList& operator=(const PropertyList&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override {
        return paddedLength(8 + 8 * uint32_t(elements.size()), a);
    }
    void encodeValue(uint8_t* e) const override {
        writeHeader(e);
        uint8_t* v = e + entry::kValueAt;
        format::put32(v, uint32_t(elements.size()));
        std::fill(v + 4, v + paddedSize(entry::kValueAt), uint8_t(0));
        for (size_t i = 0; i < elements.size(); ++i) T::putElement(v + 8 + 8 * i, elements[i]);
    }
    void decodeValue(const uint8_t* e, uint32_t length) override {
        uint32_t n = format::get32(valueOf(e, length, 4));
        const uint8_t* v = valueOf(e, length, 8 + 8 * uint64_t(n));
        elements.clear();
        elements.reserve(n);
        for (uint32_t i = 0; i < n; ++i) elements.push_back(T::getElement(v + 8 + 8 * i));
    }
    friend bool operator==(const PropertyList& a, const PropertyList& b) {
        return a.elements == b.elements;
    }

    std::vector<element_type> elements;
};

// A list of strings (code 259): the count, 4 bytes left zero, then each
// string's bytes and a terminating zero byte, each string starting at a
// multiple of 8 from the start of the value.
template <>
class PropertyList<PropertyString> final : public Property {
  public:
    using element_type = std::string;
    static constexpr uint32_t kCode = entry::kListBase + PropertyString::kCode;
    explicit PropertyList(uint32_t number = 0, std::vector<std::string> elements = {})
        : Property(number), elements(std::move(elements)) {}
    PropertyList(const PropertyList&) = default;
    PropertyList& operator=(const PropertyList&) = default;

    uint32_t typeCode() const override { return kCode; }
    uint32_t paddedSize(uint32_t a) const override;
    void encodeValue(uint8_t* e) const override;
    // A string without its terminating byte inside the entry is a damaged
    // entry (error_need_repair): reading never leaves the entry.
    void decodeValue(const uint8_t* e, uint32_t length) override;
    friend bool operator==(const PropertyList& a, const PropertyList& b) {
        return a.elements == b.elements;
    }

    std::vector<std::string> elements;
};

// An SNMP object identifier: a list of unsigned components.
class PropertySnmpOid final : public PropertyList<PropertySomething32<unsigned int, 1>> {
  public:
    using PropertyList::PropertyList;
};

// The unsigned decimal numbers between the "." characters of a text (the
// reverse of oidToString, common/text.h).
std::vector<uint32_t> stringToOid(const std::string& text);

}  // namespace mdb
