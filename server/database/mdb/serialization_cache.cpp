/*
 * Gathers encoded property entries back to back in a block-sized buffer, then copies them behind a
 * length word into an object's record. Reset between records, since used numbers and bytes
 * otherwise carry over.
 */
#include "server/database/mdb/serialization_cache.h"

#include <cstring>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"

namespace mdb {

void SerializationCache::init(uint32_t blockSize) {
    capacity_ = blockSize;
    buffer_ = std::make_unique<uint8_t[]>(blockSize);
    reset();
}

// Old bytes stay in the buffer; only the first used_ bytes count.
void SerializationCache::reset() {
    used_ = 0;
    numbers_.clear();
}

void SerializationCache::add(const Property& p) {
    if (has(p.number)) return;
    uint32_t e = p.entrySize();
    if (uint64_t(used_) + e > capacity_)
        throw error_bigobj("No space in serialization cache for property " +
                           std::to_string(p.number));
    // used_ and numbers_ change only after encoding, so a value that throws here leaves the cache
    // as it was.
    p.encodeValue(buffer_.get() + used_);
    used_ += e;
    numbers_.insert(p.number);
}

// A null claims its number too: a later add of a real value is ignored.
void SerializationCache::addNull(const Property& p) {
    if (has(p.number)) return;
    if (uint64_t(used_) + entry::kHeaderSize > capacity_)
        throw error_bigobj("No space in serialization cache for property " +
                           std::to_string(p.number));
    p.writeNullHeader(buffer_.get() + used_);
    used_ += entry::kHeaderSize;
    numbers_.insert(p.number);
}

void SerializationCache::addRaw(const uint8_t* e) {
    uint32_t number = format::get32(e + entry::kNumberAt);
    if (has(number)) return;
    uint32_t n = format::get32(e + entry::kLengthAt);
    if (uint64_t(used_) + n > capacity_)
        throw error_bigobj("No space in serialization cache for raw add");
    std::memcpy(buffer_.get() + used_, e, n);
    used_ += n;
    numbers_.insert(number);
}

void SerializationCache::writeRecord(ObjectBuffer& o) const {
    // The adds don't reserve the length word: with 4096-byte blocks they accept 4096 bytes of
    // entries, but only 4092 fit here.
    if (uint64_t(used_) + 4 > capacity_)
        throw error_bigobj("Object of " + std::to_string(used_ + 4) +
                           " bytes does not fit in a block");
    uint8_t* r = o.recordForUpdate();
    format::put32(r, used_ + 4);
    std::memcpy(r + 4, buffer_.get(), used_);
    std::memset(r + 4 + used_, 0, capacity_ - used_ - 4);
}

}  // namespace mdb
