// The serialization cache: the one-block work area in which the entries of
// an object record are put together before the record is written. Each
// property number goes in once; the first value added wins.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "server/database/mdb/property.h"

namespace mdb {

class ObjectBuffer;

class SerializationCache {
  public:
    // Capacity B, a zeroed buffer.
    void init(uint32_t blockSize);
    void reset();
    void add(const Property& p);
    void addNull(const Property& p);
    // Copies an already encoded entry.
    void addRaw(const uint8_t* entry);
    // Writes the record at offset 0 of an update buffer: length word U + 4,
    // then the entries.
    void writeRecord(ObjectBuffer& o) const;
    bool has(uint32_t number) const { return numbers_.count(number) != 0; }

    uint32_t capacity() const { return capacity_; }
    uint32_t length() const { return used_; }
    const uint8_t* data() const { return buffer_.get(); }

  private:
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t capacity_ = 0;
    uint32_t used_ = 0;
    std::unordered_set<uint32_t> numbers_;
};

}  // namespace mdb
