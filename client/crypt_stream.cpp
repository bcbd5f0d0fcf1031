#include "client/crypt_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "tql/aes.h"

namespace agent {

namespace {

constexpr std::size_t kBlock = 16;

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
            cipher_.encryptBlock(out_, out_);
            if (error_text e = wrapped_->write(out_, kBlock)) return e;
            fill_ = 0;
        }
        std::memcpy(out_, in, n);
        fill_ = n;
        return std::nullopt;
    }

    error_text read(void* buffer, std::size_t n) override {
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
            cipher_.encryptBlock(out_, out_);
            if (error_text e = wrapped_->write(out_, kBlock)) return e;
            fill_ = 0;
        }
        return wrapped_->flush();
    }

    // Deciphered octets still held are not counted.
    bool wait_readable(int seconds) override { return wrapped_->wait_readable(seconds); }

    void close() override {
        if (wrapped_) wrapped_->close();
        wrapped_.reset();
    }

  private:
    ber_io_ptr wrapped_;
    crypto::AESCipher cipher_;
    uint8_t out_[kBlock] = {};
    std::size_t fill_ = 0;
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
