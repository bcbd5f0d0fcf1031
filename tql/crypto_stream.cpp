/*
 * Both adapters test cipher_ in their data calls and forward to the underlying stream while it is
 * null. On output, writeBegin remembers the lent area and its usable size, and writeCommit pads,
 * enciphers and passes on that same area, so the two calls must come in pairs. On input,
 * prepareWait calls fill, which moves deciphered blocks into buffer_ and records an end or error
 * as a flag; readBegin and readCommit then consume the buffer, and raisePending turns the flags
 * into exceptions.
 */
#include "tql/crypto_stream.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "io/exceptions.h"

namespace io {

// ---- CryptoOStream ----

CryptoOStream::CryptoOStream(OStream* underlying, char padByte, crypto::BlockCipher* cipher)
    : cipher_(cipher), underlying_(underlying), padByte_(padByte) {}

CryptoOStream::~CryptoOStream() = default;

// Must not fall between writeBegin and writeCommit: an area lent without a cipher leaves offered_
// at 0, so a non-empty commit would then end as an overcommit.
void CryptoOStream::setCipher(crypto::BlockCipher* cipher) {
    if (cipher_ != nullptr) error::assertFail("Second cipher installed in CryptoOStream");
    cipher_.reset(cipher);
}

std::size_t CryptoOStream::writeBegin(char*& data) {
    if (cipher_ == nullptr) return underlying_->writeBegin(data);
    std::size_t size = underlying_->writeBegin(area_);
    data = area_;
    std::size_t block = cipher_->blockSize();
    // Rounding down leaves room for padding: with 16-byte blocks, 1000 lent bytes are offered as
    // 992, and fewer than 16 as 0.
    offered_ = size - size % block;
    return offered_;
}

void CryptoOStream::writeCommit(std::size_t n) {
    if (cipher_ == nullptr) {
        underlying_->writeCommit(n);
        return;
    }
    const std::size_t block = cipher_->blockSize();
    // Rounds up: n = 20 with 16-byte blocks gives 32, so 12 pad bytes follow the data. A multiple
    // of the block gets no padding, and n = 0 stays 0.
    const std::size_t padded = (n + block - 1) / block * block;
    // Pad bytes go behind the data inside the area: never past what was lent.
    if (padded > offered_) error::assertFail("Overcommit in CryptoOStream");
    std::memset(area_ + n, padByte_, padded - n);
    auto* p = reinterpret_cast<uint8_t*>(area_);
    cipher_->encryptBlocks(p, p, padded / block);
    // Each area can be committed once; another non-empty commit needs a new writeBegin.
    offered_ = 0;
    underlying_->writeCommit(padded);
}

void CryptoOStream::close() { underlying_->close(); }

std::string CryptoOStream::name() const { return "CryptoOStream(" + underlying_->name() + ")"; }
platform::Handle CryptoOStream::handle() const { return underlying_->handle(); }
bool CryptoOStream::isReady() { return underlying_->isReady(); }
bool CryptoOStream::ignoreSignal() { return underlying_->ignoreSignal(); }
void CryptoOStream::prepareWait() { underlying_->prepareWait(); }
bool CryptoOStream::getDeadline(utime& out) const { return underlying_->getDeadline(out); }

// ---- CryptoIStream ----

CryptoIStream::CryptoIStream(IStream* underlying, crypto::BlockCipher* cipher)
    : cipher_(cipher), underlying_(underlying) {}

CryptoIStream::~CryptoIStream() = default;

// Bytes the underlying stream still holds uncommitted at this moment are taken as enciphered by
// the next fill.
void CryptoIStream::setCipher(crypto::BlockCipher* cipher) {
    if (cipher_ != nullptr) error::assertFail("Second cipher installed in CryptoIStream");
    cipher_.reset(cipher);
}

void CryptoIStream::raisePending() {
    if (endPending_) throw EEndOfStream(this, "");
    if (errorPending_) throw error::ESystemError("Input error on " + name() + ": " + errorText_);
}

std::size_t CryptoIStream::readBegin(const char*& data) {
    if (cipher_ == nullptr) return underlying_->readBegin(data);
    // With nothing pending, raisePending returns and the caller gets length 0.
    if (readPos_ == dataEnd_) raisePending();
    data = buffer_ + readPos_;
    return dataEnd_ - readPos_;
}

bool CryptoIStream::ended() const {
    if (cipher_ == nullptr) return underlying_->ended();
    // A pending error does not count as an end, so the reader goes on to readBegin and meets the
    // exception there.
    return readPos_ == dataEnd_ && endPending_;
}

void CryptoIStream::readCommit(std::size_t n) {
    if (cipher_ == nullptr) {
        underlying_->readCommit(n);
        return;
    }
    if (n > dataEnd_ - readPos_) error::assertFail("Overcommit in CryptoIStream");
    readPos_ += n;
    // Going back to the start gives fill the whole buffer again, since it only appends at
    // dataEnd_.
    if (readPos_ == dataEnd_) readPos_ = dataEnd_ = 0;
}

void CryptoIStream::close() {
    underlying_->close();
    // Raised after the underlying close, so that stream is closed even when this throws; unread
    // bytes do not hold the exception back here.
    if (cipher_ != nullptr) raisePending();
}

std::string CryptoIStream::name() const { return "CryptoIStream(" + underlying_->name() + ")"; }

platform::Handle CryptoIStream::handle() const {
    return cipher_ == nullptr ? underlying_->handle() : platform::kNullHandle;
}

bool CryptoIStream::isReady() {
    if (cipher_ == nullptr) return underlying_->isReady();
    // A recorded end or error counts as ready, so that the caller comes to readBegin and receives
    // it.
    return readPos_ != dataEnd_ || endPending_ || errorPending_;
}

bool CryptoIStream::ignoreSignal() {
    return cipher_ == nullptr ? underlying_->ignoreSignal() : false;
}

void CryptoIStream::prepareWait() {
    if (cipher_ != nullptr) {
        // Undelivered bytes suspend reading from below, so fill always starts with an empty
        // buffer.
        if (readPos_ != dataEnd_) return;
        fill();
    }
    underlying_->prepareWait();
}

bool CryptoIStream::getDeadline(utime& out) const { return underlying_->getDeadline(out); }

// Runs until the buffer has no room for a block, the input runs dry, or it ends or fails. For
// example, 40 available bytes with 16-byte blocks give two deciphered blocks; the next pass puts
// the last 8 into partialBlock_, and a later call completes them with 8 more.
void CryptoIStream::fill() {
    const std::size_t block = cipher_->blockSize();
    try {
        while (dataEnd_ + block <= kBufferSize) {
            const char* data = nullptr;
            // The end is met without the underlying stream's exception.
            if (underlying_->ended()) {
                endPending_ = true;
                return;
            }
            if (partialBlock_ != nullptr) {
                // Complete the split block first.
                std::size_t avail = underlying_->readBegin(data);
                if (avail == 0) return;
                // Takes no more than the block lacks; anything beyond stays in the underlying
                // stream for the next pass.
                std::size_t take = std::min(avail, block - partialCount_);
                std::memcpy(partialBlock_.get() + partialCount_, data, take);
                underlying_->readCommit(take);
                partialCount_ += take;
                if (partialCount_ < block) continue;
                cipher_->decryptBlock(reinterpret_cast<uint8_t*>(buffer_ + dataEnd_),
                                      partialBlock_.get());
                dataEnd_ += block;
                partialBlock_.reset();
                partialCount_ = 0;
                continue;
            }
            std::size_t avail = underlying_->readBegin(data);
            if (avail == 0) return;
            if (avail < block) {
                partialBlock_.reset(new uint8_t[block]);
                std::memcpy(partialBlock_.get(), data, avail);
                partialCount_ = avail;
                underlying_->readCommit(avail);
                return;
            }
            // Whole blocks straight from the underlying area, as many as fit.
            std::size_t blocks = std::min(avail / block, (kBufferSize - dataEnd_) / block);
            cipher_->decryptBlocks(reinterpret_cast<uint8_t*>(buffer_ + dataEnd_),
                                   reinterpret_cast<const uint8_t*>(data), blocks);
            dataEnd_ += blocks * block;
            // Committed only after deciphering, because data points into the underlying area until
            // then.
            underlying_->readCommit(blocks * block);
        }
    } catch (const EEndOfStream&) {
        // Exceptions become flags here, so blocks deciphered earlier in the loop stay readable
        // before readBegin raises anything.
        endPending_ = true;
    } catch (const error::Exception& e) {
        errorPending_ = true;
        errorText_ = e.text();
    }
}

}  // namespace io
