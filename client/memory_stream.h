// A connection record over memory: writes append to a buffer, reads take
// from another, so that messages can be coded without a socket.
#pragma once

#include <cstring>
#include <string>

#include "agentwire/ber_io.h"

namespace agent {

class memory_stream final : public ber_io {
  public:
    memory_stream() = default;
    explicit memory_stream(std::string input) : input_(std::move(input)) {}

    error_text read(void* buffer, std::size_t count) override {
        if (input_.size() - position_ < count)
            return std::string("Peer closed connection unexpectedly");
        std::memcpy(buffer, input_.data() + position_, count);
        position_ += count;
        return std::nullopt;
    }
    error_text write(const void* data, std::size_t count) override {
        output_.append(static_cast<const char*>(data), count);
        return std::nullopt;
    }
    error_text flush() override { return std::nullopt; }
    bool wait_readable(int) override { return position_ < input_.size(); }
    void close() override {}

    // Starts reading the octets anew.
    void reset_input(std::string input) {
        input_ = std::move(input);
        position_ = 0;
    }
    const std::string& output() const { return output_; }
    std::string& output() { return output_; }
    // Octets not read yet.
    std::size_t remaining() const { return input_.size() - position_; }

  private:
    std::string input_;
    std::size_t position_ = 0;
    std::string output_;
};

}  // namespace agent
