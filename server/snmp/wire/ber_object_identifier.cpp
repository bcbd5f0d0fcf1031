/*
 * Converts object identifiers between component vectors and BER base 128 contents. Reading runs
 * readBegin, readData for each piece of the contents, then readDone; in between, the last element
 * of the target is the sub-identifier still being assembled, so the target is a finished
 * identifier only after readDone. An instance works through target_, which points at the caller's
 * identifier or at own_; the static encode needs no instance.
 */
#include "server/snmp/wire/ber_object_identifier.h"

#include "common/type_name.h"

namespace protocol {

namespace {

// A sub-identifier that seven more bits would push past 32.
constexpr uint32_t kLastShiftable = 0x1FFFFFF;

// Five groups of seven bits hold 35 bits, enough for any 32-bit value. They are collected lowest
// first and written in reverse: 180 gives 0x34, then 0x01, and goes out as 81 34. The do loop
// makes 0 yield one octet.
void appendSubIdentifier(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    std::size_t n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n-- > 1) out.push_back(static_cast<uint8_t>(0x80 | groups[n]));
    out.push_back(groups[0]);
}

}  // namespace

BerObjectIdentifier::BerObjectIdentifier(ObjId* target, int tag)
    : BerPrimitive(false), target_(target), tag_(tag) {}

BerObjectIdentifier::BerObjectIdentifier(int tag) : BerPrimitive(true), target_(&own_), tag_(tag) {}

// Copies the identifier even when other points at a caller's, so a clone does not depend on that
// identifier's lifetime.
BerObjectIdentifier::BerObjectIdentifier(const BerObjectIdentifier& other)
    : BerPrimitive(other), own_(*other.target_), target_(&own_), tag_(other.tag_) {}

BerObjectIdentifier::~BerObjectIdentifier() = default;

std::unique_ptr<BerValue> BerObjectIdentifier::clone() const {
    return std::make_unique<BerObjectIdentifier>(*this);
}

void BerObjectIdentifier::readBegin(std::size_t length) {
    // At most one component per content octet, and the split first one.
    chargeBuilt((length + 2) * sizeof(uint32_t));
    target_->clear();
    target_->push_back(0);
}

void BerObjectIdentifier::readData(const uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t octet = data[i];
        uint32_t& accumulator = target_->back();
        if (accumulator > kLastShiftable) throw EBer("Part of object identifier too large");
        accumulator = (accumulator << 7) | (octet & 0x7F);
        if (octet & 0x80) continue;
        if (target_->size() == 1) {
            // Taken by value because the assignments below replace the elements accumulator refers
            // to. Octets 81 34 give 180, stored as 2 and 100; the size is then past 1, so the
            // split happens once.
            const uint32_t first = accumulator;
            if (first < 40) {
                *target_ = {0, first};
            } else if (first < 80) {
                *target_ = {1, first - 40};
            } else {
                *target_ = {2, first - 80};
            }
        }
        target_->push_back(0);
    }
}

void BerObjectIdentifier::readDone() {
    // The open accumulator, finished or not.
    if (!target_->empty()) target_->pop_back();
}

bool BerObjectIdentifier::isEqual(const BerValue& other) const {
    const auto* o = dynamic_cast<const BerObjectIdentifier*>(&other);
    return o != nullptr && *target_ == *o->target_;
}

// Components compare in order, a prefix before its extensions. A value of another type is neither
// equal, less nor greater.
bool BerObjectIdentifier::isLess(const BerValue& other) const {
    const auto* o = dynamic_cast<const BerObjectIdentifier*>(&other);
    return o != nullptr && *target_ < *o->target_;
}

bool BerObjectIdentifier::isGreater(const BerValue& other) const {
    const auto* o = dynamic_cast<const BerObjectIdentifier*>(&other);
    return o != nullptr && *o->target_ < *target_;
}

void BerObjectIdentifier::encode(BasicIo& io, int tag, const ObjId& id) {
    // Gathered first because the length goes out ahead of the contents.
    std::vector<uint8_t> contents;
    if (id.size() == 1) {
        appendSubIdentifier(contents, id[0] * 40);
    } else if (id.size() >= 2) {
        appendSubIdentifier(contents, id[0] * 40 + id[1]);
        for (std::size_t i = 2; i < id.size(); ++i) appendSubIdentifier(contents, id[i]);
    }
    io.writeTag(tag);
    io.writeLength(contents.size());
    if (!contents.empty()) io.write(contents.data(), contents.size());
}

void BerObjectIdentifier::write(BasicIo& io, bool) const { encode(io, tag_, *target_); }

KELVUN_TYPE_NAME(BerObjectIdentifier, "class protocol::BerObjectIdentifier");

}  // namespace protocol
