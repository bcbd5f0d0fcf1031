/*
 * Moves primitives between the caller and buffers lent by the two byte streams, keeping one open
 * area per direction and a cursor into it. Writes copy into the open area and commit it when a new
 * one is needed or on flush. Reads drain the bytes set aside first, then the open read area, then
 * newly lent ones, which preserves stream order. Both cursors must stay at or below their area
 * sizes, since the room left is found by unsigned subtraction.
 */
#include "queues/ioprim.h"

#include <cstring>

#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/stream.h"

namespace protocol {

ioprim::ioprim(io::IStream* input, io::OStream* output) : input_(input), output_(output) {}

ioprim::~ioprim() = default;

void ioprim::waitForOutput() {
    if (output_->isReady()) return;
    if (roomWait_ != nullptr)
        roomWait_->waitForRoom(output_);
    else
        io::waitReady(output_);
}

void ioprim::openWriteArea() {
    // Only the bytes actually written are committed, and this must come before asking for the next
    // area.
    if (written_ != 0) {
        output_->writeCommit(written_);
        written_ = 0;
    }
    waitForOutput();
    writeSize_ = output_->writeBegin(writeArea_);
}

void ioprim::writePrimitive(std::size_t n, const void* bytes) {
    // A number is never split. With 8 of 10 bytes used, a 4-byte write commits the 8, leaves the
    // last 2 unused and starts in a new area.
    if (writeSize_ - written_ < n) {
        openWriteArea();
        if (writeSize_ < n) {
            error::assertFail("New write area of size " + std::to_string(writeSize_) +
                              " too small for primitive write");
        }
    }
    std::memcpy(writeArea_ + written_, bytes, n);
    written_ += n;
}

void ioprim::writeBytes(std::size_t n, const void* bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        // Unlike a primitive, a byte run fills the area to its last byte before another is opened.
        if (written_ == writeSize_) openWriteArea();
        std::size_t take = std::min(n, writeSize_ - written_);
        std::memcpy(writeArea_ + written_, p, take);
        written_ += take;
        p += take;
        n -= take;
    }
}

void ioprim::flush() {
    if (written_ == 0) return;
    output_->writeCommit(written_);
    written_ = 0;
    // A size of zero makes the next write open a new area, as the committed one no longer belongs
    // to the writer.
    writeSize_ = 0;
    writeArea_ = nullptr;
    waitForOutput();
}

void ioprim::fill() {
    // The previous area has to be given back before another is requested; its pointer is cleared
    // before the wait, so an exception there leaves no stale area behind.
    if (consumed_ != 0) {
        input_->readCommit(consumed_);
        consumed_ = 0;
    }
    readCount_ = 0;
    readArea_ = nullptr;
    io::waitReady(input_);
    readCount_ = input_->readBegin(readArea_);
}

std::size_t ioprim::setAsideInput() {
    std::size_t moved = 0;
    if (consumed_ < readCount_) {
        aside_.append(readArea_ + consumed_, readCount_ - consumed_);
        moved = readCount_ - consumed_;
    }
    // The commit covers the whole area, including bytes already read. Of 100 bytes with 40
    // consumed, 60 are moved and returned as the count, but 100 are committed.
    if (readCount_ != 0) input_->readCommit(readCount_);
    readCount_ = consumed_ = 0;
    readArea_ = nullptr;
    if (moved != 0 || !input_->isReady()) return moved;
    const char* data = nullptr;
    std::size_t n = 0;
    try {
        n = input_->readBegin(data);
    } catch (const io::EEndOfStream&) {
        return 0;
    }
    aside_.append(data, n);
    input_->readCommit(n);
    return n;
}

void ioprim::readBytes(std::size_t n, void* out) {
    uint8_t* p = static_cast<uint8_t*>(out);
    if (asideAt_ < aside_.size()) {
        const std::size_t take = std::min(n, aside_.size() - asideAt_);
        std::memcpy(p, aside_.data() + asideAt_, take);
        asideAt_ += take;
        p += take;
        n -= take;
        if (asideAt_ == aside_.size()) {
            aside_.clear();
            // Erasing the read prefix shifts the remainder down, so it waits until the prefix is
            // at least 1 MiB and half of the buffer. With 3 MiB held, that happens at 1.5 MiB
            // read, which keeps the copying in proportion to the bytes read.
            asideAt_ = 0;
        } else if (asideAt_ >= (1u << 20) && asideAt_ * 2 >= aside_.size()) {
            aside_.erase(0, asideAt_);
            asideAt_ = 0;
        }
    }
    while (n > 0) {
        if (consumed_ == readCount_) fill();
        std::size_t take = std::min(n, readCount_ - consumed_);
        std::memcpy(p, readArea_ + consumed_, take);
        consumed_ += take;
        p += take;
        n -= take;
    }
    // A used-up area is released at once, so that its sender learns that
    // the bytes were taken.
    if (consumed_ == readCount_ && consumed_ != 0) {
        input_->readCommit(consumed_);
        consumed_ = 0;
        readCount_ = 0;
        readArea_ = nullptr;
    }
}

void ioprim::discardReadable() {
    aside_.clear();
    asideAt_ = 0;
    // An area partly read is committed in full, so its unread bytes are discarded along with the
    // consumed ones.
    if (readCount_ != 0) input_->readCommit(readCount_);
    consumed_ = 0;
    readCount_ = 0;
    readArea_ = nullptr;
    while (input_->isReady()) {
        const char* data = nullptr;
        std::size_t n = input_->readBegin(data);
        // An empty area ends the loop, which might otherwise spin on a stream that stays ready.
        if (n == 0) break;
        input_->readCommit(n);
    }
}

void ioprim::resumeInput() {
    aside_.clear();
    asideAt_ = 0;
    consumed_ = 0;
    readCount_ = 0;
    readArea_ = nullptr;
    inputDropped_ = false;
}

uint32_t ioprim::readUint32() {
    uint8_t b[4];
    readBytes(4, b);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t ioprim::readUint64() {
    uint8_t b[8];
    readBytes(8, b);
    uint64_t v = 0;
    // Starts at the most significant byte, which comes last in the stream: bytes 1, 2 and six
    // zeros give 2 * 256 + 1 = 513.
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

// The numbers of an event are most of its bytes: where the area has room,
// they are stored with a copy of known size rather than through
// writePrimitive's copy of any size.
void ioprim::writeUint32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    if (writeSize_ - written_ < sizeof b) {
        writePrimitive(sizeof b, b);
        return;
    }
    std::memcpy(writeArea_ + written_, b, sizeof b);
    written_ += sizeof b;
}

void ioprim::writeUint64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    if (writeSize_ - written_ < sizeof b) {
        writePrimitive(sizeof b, b);
        return;
    }
    std::memcpy(writeArea_ + written_, b, sizeof b);
    written_ += sizeof b;
}

void ioprim::checkCount(uint64_t count, std::size_t elementBytes, const char* what) const {
    uint64_t each = elementBytes == 0 ? 1 : elementBytes;
    // Dividing the limit avoids the overflow that multiplying a hostile count could cause. At the
    // default 16777216 bytes, 8-byte elements pass up to 2097152 and fail from 2097153.
    if (count > readLimit_ / each) {
        throw error::EParseError(std::string("fdio >> ") + what + ": " + std::to_string(count) +
                                 " elements exceed the limit of " + std::to_string(readLimit_) +
                                 " bytes");
    }
}

std::string ioprim::readString() {
    uint64_t n = readUint64();
    // Tested before the string is allocated, so a corrupt length cannot demand a huge buffer.
    if (n > readLimit_) {
        throw error::EParseError("fdio >> string: length " + std::to_string(n) +
                                 " exceeds the limit of " + std::to_string(readLimit_) + " bytes");
    }
    std::string s(static_cast<std::size_t>(n), '\0');
    if (n != 0) readBytes(static_cast<std::size_t>(n), s.data());
    return s;
}

void ioprim::writeString(const std::string& s) {
    writeUint64(s.size());
    writeBytes(s.size(), s.data());
}

}  // namespace protocol
