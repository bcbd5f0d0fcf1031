#include "protocol/ber_list.h"

#include "common/type_name.h"

namespace protocol {

BerValue* makeSkipper(int tag) {
    if (tag & 1) return new BerConstructedSkipper(tag);
    return new BerPrimitiveSkipper(tag);
}

std::unique_ptr<BerValue> BerPrimitiveSkipper::clone() const {
    return std::make_unique<BerPrimitiveSkipper>(*this);
}

bool BerPrimitiveSkipper::isEqual(const BerValue& other) const {
    return dynamic_cast<const BerPrimitiveSkipper*>(&other) != nullptr;
}

bool BerPrimitiveSkipper::isLess(const BerValue&) const {
    error::assertFail("Cannot call operator< for BerPrimitiveSkipper");
}

bool BerPrimitiveSkipper::isGreater(const BerValue&) const {
    error::assertFail("Cannot call operator> for BerPrimitiveSkipper");
}

void BerPrimitiveSkipper::write(BasicIo&, bool) const {
    error::assertFail("BerPrimitiveSkipper::write invoked");
}

std::unique_ptr<BerValue> BerConstructedSkipper::clone() const {
    return std::make_unique<BerConstructedSkipper>(tag_);
}

bool BerConstructedSkipper::isEqual(const BerValue& other) const {
    return dynamic_cast<const BerConstructedSkipper*>(&other) != nullptr;
}

bool BerConstructedSkipper::isLess(const BerValue&) const {
    error::assertFail("Cannot call operator< for BerConstructedSkipper");
}

bool BerConstructedSkipper::isGreater(const BerValue&) const {
    error::assertFail("Cannot call operator> for BerConstructedSkipper");
}

void BerConstructedSkipper::write(BasicIo&, bool) const {
    error::assertFail("BerConstructedSkipper::write invoked");
}

BerValue* BerConstructedSkipper::newChild(unsigned, int tag, bool) { return makeSkipper(tag); }

KELVUN_TYPE_NAME(BerPrimitiveSkipper, "class protocol::BerPrimitiveSkipper");
KELVUN_TYPE_NAME(BerConstructedSkipper, "class protocol::BerConstructedSkipper");

#define BER_LIST_NAME(Name) KELVUN_TYPE_NAME(Name, "class protocol::" #Name);
#define BER_STRING_LIST(Name, SetOrSeq, Maximum) BER_LIST_NAME(Name)
#define BER_UINT_LIST(Name, SetOrSeq) BER_LIST_NAME(Name)
#define BER_REAL_LIST(Name, SetOrSeq) BER_LIST_NAME(Name)
#define BER_ENUM_LIST(Name, SetOrSeq, Enumeration) BER_LIST_NAME(Name)
#define BER_OBJECT_LIST(Name, ElementClass) BER_LIST_NAME(Name)
#include "protocol/ber_lists.def"

}  // namespace protocol
