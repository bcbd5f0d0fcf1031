// OBJECT IDENTIFIER as a BER value (wire octet 0x06, internal tag 48).
//
// Contents: sub-identifiers in base 128, most significant group first, bit 8
// set on every octet but the last of each. The first sub-identifier carries
// the first two components as c0 * 40 + c1; reading splits it again: below
// 40 (0, v), 40 to 79 (1, v - 40), from 80 on (2, v - 80). So
//   06 08 2B 06 01 02 01 01 03 00   1.3.6.1.2.1.1.3.0
//   06 03 81 34 03                  2.100.3
//   a component 4294967295          8F FF FF FF 7F
// A one-component identifier c is written as the single sub-identifier
// c * 40 (1 gives 28, which reads back as 1.0); the empty one has no
// contents and empty contents read as the empty identifier. Reading refuses
// a sub-identifier of more than 32 bits (EBer "Part of object identifier too
// large") and drops an unfinished last one (its last octet has bit 8 set).
#pragma once

#include <memory>

#include "protocol/ber_value.h"
#include "server/snmp/wire/obj_id.h"

namespace protocol {

constexpr int BE_OBJECT_IDENTIFIER = 48;

class BerObjectIdentifier final : public BerPrimitive {
  public:
    // Reads into or writes the caller's identifier.
    BerObjectIdentifier(ObjId* target, int tag);
    // Owns a new, empty identifier.
    explicit BerObjectIdentifier(int tag = BE_OBJECT_IDENTIFIER);
    // Owns a copy of the other's identifier.
    BerObjectIdentifier(const BerObjectIdentifier& other);
    BerObjectIdentifier& operator=(const BerObjectIdentifier&) = delete;
    ~BerObjectIdentifier() override;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void readBegin(std::size_t length) override;
    void readData(const uint8_t* data, std::size_t count) override;
    void readDone() override;
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    void write(BasicIo& io, bool legacy) const override;

    const ObjId& value() const { return *target_; }

    static void encode(BasicIo& io, int tag, const ObjId& id);

  private:
    ObjId own_;
    ObjId* target_;
    int tag_;
};

}  // namespace protocol
