#include "client/crypt_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "tql/aes.h"

namespace agent {

namespace {

constexpr std::size_t kBlock = 16;
// The enciphered blocks of a message leave together, so that one message is
// one send and reaches the server in as few segments as its size allows,
// instead of a send (and, without Nagle, a segment) for every block.
constexpr std::size_t kGather = 16 * 1024;

class crypt_stream final : public ber_io {
  public:
    explicit crypt_stream(std::string_view key)
        : cipher_(key.substr(0, 32), crypto::AESCipher::MODE_ECB) {}
    ~crypt_stream() override { close(); }

    void attach(ber_io_ptr wrapped) { wrapped_ = std::move(wrapped); }

    error_text write(const void* data, std::size_t n) override {
        const uint8_t* in = static_cast<const uint8_t*>(data);
        if (fill_ + n < kBlock) {
            std::memcpy(out_ + fill_, in, n);
            fill_ += n;
            return std::nullopt;
        }
        while (fill_ + n >= kBlock) {
            const std::size_t take = kBlock - fill_;
            std::memcpy(out_ + fill_, in, take);
            in += take;
            n -= take;
            fill_ = 0;
            if (error_text e = gather()) return e;
        }
        std::memcpy(out_, in, n);
        fill_ = n;
        return std::nullopt;
    }

    error_text read(void* buffer, std::size_t n) override {
        // What was written is the request this read awaits the answer to.
        if (error_text e = push()) return e;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        while (n > 0) {
            if (position_ == kBlock) {
                if (error_text e = wrapped_->read(in_, kBlock)) return e;
                cipher_.decryptBlock(in_, in_);
                position_ = 0;
            }
            const std::size_t take = std::min(kBlock - position_, n);
            std::memcpy(out, in_ + position_, take);
            position_ += take;
            out += take;
            n -= take;
        }
        return std::nullopt;
    }

    error_text flush() override {
        if (fill_ != 0) {
            std::memset(out_ + fill_, kBlockFill, kBlock - fill_);
            fill_ = 0;
            if (error_text e = gather()) return e;
        }
        if (error_text e = push()) return e;
        return wrapped_->flush();
    }

    // Deciphered octets still held are not counted. The gathered blocks go
    // out first: an answer to them may be what is awaited.
    bool wait_readable(int seconds) override {
        if (push()) return false;
        return wrapped_->wait_readable(seconds);
    }

    // The whole blocks written go out first, as they would have had they
    // left one by one; a partial block without its flush does not.
    void close() override {
        if (wrapped_) {
            push();
            wrapped_->close();
        }
        wrapped_.reset();
    }

  private:
    // Enciphers the filled block into the gathered ones; a full gathering
    // goes out.
    error_text gather() {
        cipher_.encryptBlock(gathered_ + gatheredSize_, out_);
        gatheredSize_ += kBlock;
        return gatheredSize_ == kGather ? push() : std::nullopt;
    }
    // The gathered blocks go out in one write.
    error_text push() {
        if (gatheredSize_ == 0) return std::nullopt;
        const std::size_t n = gatheredSize_;
        gatheredSize_ = 0;
        return wrapped_->write(gathered_, n);
    }

    ber_io_ptr wrapped_;
    crypto::AESCipher cipher_;
    uint8_t out_[kBlock] = {};
    std::size_t fill_ = 0;
    uint8_t gathered_[kGather] = {};
    std::size_t gatheredSize_ = 0;
    uint8_t in_[kBlock] = {};
    std::size_t position_ = kBlock;
};

}  // namespace

ber_io_ptr crypt_stream_create(ber_io_ptr& wrapped, std::string_view key) {
    // The wrapped stream moves only once the new one exists.
    std::unique_ptr<crypt_stream> stream(new (std::nothrow) crypt_stream(key));
    if (!stream) return nullptr;
    stream->attach(std::move(wrapped));
    return stream;
}

}  // namespace agent
