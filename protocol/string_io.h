// A sink that appends the encoded octets to a byte vector.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/ber_value.h"

namespace protocol {

class StringIo final : public BasicIo {
  public:
    explicit StringIo(std::vector<uint8_t>* buffer) : buffer_(buffer) {}

    void write(const void* data, std::size_t count) override {
        const auto* octets = static_cast<const uint8_t*>(data);
        if (count == 1) {
            buffer_->push_back(*octets);
        } else {
            buffer_->insert(buffer_->end(), octets, octets + count);
        }
    }
    void flush() override {}

  private:
    std::vector<uint8_t>* buffer_;
};

// The encoding of one value.
std::vector<uint8_t> encode(const BerValue& value, bool legacy);

}  // namespace protocol
