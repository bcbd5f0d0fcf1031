// The string and blob kinds whose values must satisfy more than their type:
// each is the string (or blob) kind of property_kinds.h whose afterUpdate
// runs the kind's own afterUpdate first and then, when the slot holds a
// value, checks that value. Every refusal is errors::tql code 10 (N is the
// property's name) and leaves the object as it was: nothing is written
// before every property of a request passed.
//
//   PropertyBoundedStringSchema     minimum <= length <= maximum, in bytes;
//                                   "Value of property N too long" is
//                                   tested before "... too short"
//   PropertyNonEmptyStringSchema    a bounded string of at least one byte
//   PropertyKvmlSchema              a bounded string that holds
//                                   well-formed rich text: "[N]: " + the
//                                   KVML parser's message
//   PropertyICaseStringSchema       ordered ignoring case (see below)
//   PropertyIdentifierSchema        not empty; only A-Z, a-z, 0-9, space,
//                                   _ and -: "Property N must not be empty",
//                                   "Property N may only contain letters
//                                   (a-z), digits, space, _ and -"
//   PropertyDomainIdentifierSchema  not empty, no ".": "Property N may not
//                                   contain the character . (period)"
//   PropertyRegexSchema             empty, or an extended regular
//                                   expression that compiles: "Property N: "
//                                   + the compiler's message
//   PropertyPatternSchema           a pattern condition
//                                   (pattern_condition.h), of a bounded
//                                   length when given one
//   PropertyPasswordSchema          a secret: a null request keeps the
//                                   stored text (a digest, which the front
//                                   end makes of what a client types)
//   PropertyPNGDataSchema           a blob of at least the 8 bytes of the
//                                   PNG signature: "Property N: Not a valid
//                                   png image"
//   PropertyUnitSchema              a measurement unit's blob, unchecked
//
// The case-insensitive kinds compare texts byte by byte after turning
// every byte to upper case (the C locale's toupper): that is the order of
// const and primary keys ("Sales" and "SALES" collide), while the unique
// flag still compares exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/database/dbcache/property_kinds.h"

namespace dbcache {

// The longest text a client's message carries (a string of the client
// protocol). A text made of stored texts (a label and a name, a prefix and
// a label) can run past it although each part fits; the client protocol
// would refuse the whole answer, so such a text is cut to the bound, at a
// UTF-8 character boundary.
constexpr std::size_t kMaxProtocolText = 1024;
std::string clipToProtocolText(std::string text);

// Whether bytes begin with the 8-byte PNG signature.
bool isPngImage(const std::vector<uint8_t>& bytes);
// Code 10 "Property <name>: Not a valid png image" unless isPngImage.
void checkPngImage(const PropertySchema& schema, const std::vector<uint8_t>& bytes);

class PropertyBoundedStringSchema : public StringKind {
  public:
    static constexpr uint32_t kNoLimit = 0xFFFFFFFF;

    PropertyBoundedStringSchema(uint32_t id, uint32_t flags, uint32_t minimum,
                                uint32_t maximum = kNoLimit)
        : StringKind(id, flags), minimum_(minimum), maximum_(maximum) {}
    PropertyBoundedStringSchema(const PropertyBoundedStringSchema&) = default;

    uint32_t minimumLength() const { return minimum_; }
    uint32_t maximumLength() const { return maximum_; }

    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;

  private:
    uint32_t minimum_;
    uint32_t maximum_;
};

class PropertyNonEmptyStringSchema : public PropertyBoundedStringSchema {
  public:
    PropertyNonEmptyStringSchema(uint32_t id, uint32_t flags)
        : PropertyBoundedStringSchema(id, flags, 1) {}
};

// Rich text of a bounded length (`comment`, 524, takes at most 1000
// bytes), refused unless the markup parses: every program that shows the
// text converts it and would otherwise show a parse error instead.
class PropertyKvmlSchema : public PropertyBoundedStringSchema {
  public:
    using PropertyBoundedStringSchema::PropertyBoundedStringSchema;
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyICaseStringSchema : public StringKind {
  public:
    using StringKind::StringKind;
    PropertyICaseStringSchema(const PropertyICaseStringSchema&) = default;
    int compare(const mdb::Property& a, const mdb::Property& b) const override;
};

// A user's login name: no longer than the login message carries it
// (kMaxLoginName octets), so that no user is made who can never log in.
class PropertyLoginNameSchema : public PropertyICaseStringSchema {
  public:
    static constexpr std::size_t kMaxLoginName = 128;
    using PropertyICaseStringSchema::PropertyICaseStringSchema;
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyIdentifierSchema : public PropertyICaseStringSchema {
  public:
    using PropertyICaseStringSchema::PropertyICaseStringSchema;
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyDomainIdentifierSchema : public PropertyICaseStringSchema {
  public:
    using PropertyICaseStringSchema::PropertyICaseStringSchema;
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyRegexSchema : public StringKind {
  public:
    using StringKind::StringKind;
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyPatternSchema : public StringKind {
  public:
    // A condition of at most maximum bytes ("Value of property N too long"
    // before its syntax is read).
    PropertyPatternSchema(uint32_t id, uint32_t flags,
                          uint32_t maximum = PropertyBoundedStringSchema::kNoLimit)
        : StringKind(id, flags), maximum_(maximum) {}
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;

  private:
    uint32_t maximum_;
};

class PropertyPasswordSchema : public StringKind {
  public:
    PropertyPasswordSchema(uint32_t id, uint32_t flags) : StringKind(id, flags) { setSecret(true); }
};

class PropertyPNGDataSchema : public BlobKind {
  public:
    using BlobKind::BlobKind;
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyUnitSchema : public BlobKind {
  public:
    using BlobKind::BlobKind;
};

}  // namespace dbcache
