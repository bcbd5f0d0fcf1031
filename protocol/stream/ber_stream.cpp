#include "protocol/stream/ber_stream.h"

#include <algorithm>
#include <cstring>

#include "io/exceptions.h"
#include "protocol/string_io.h"

namespace protocol {

BerReader::BerReader(const BerProtocol& protocol, io::IStream* stream)
    : parser_(protocol), stream_(stream) {}

BerReader::~BerReader() { unregisterAll(); }

std::string BerReader::name() const { return "BerReader(" + stream_->name() + ")"; }

void BerReader::raiseStored() {
    if (endOfStream_) throw io::EEndOfStream(this, "");
    throw error::ESystemError("BerReader: " + failure_);
}

std::unique_ptr<BerValue> BerReader::read() {
    if (endOfStream_ || failed_) raiseStored();
    if (result_ == nullptr) fetchPacket();
    if (result_ != nullptr) return std::move(result_);
    if (endOfStream_ || failed_) raiseStored();
    return nullptr;
}

std::size_t BerReader::fetchPacket() {
    if (result_ != nullptr || failed_ || endOfStream_) return 0;
    // The end of a conversation is the ordinary way out: no exception.
    if (stream_->ended()) {
        endOfStream_ = true;
        return 0;
    }
    try {
        const char* data = nullptr;
        const std::size_t count = stream_->readBegin(data);
        const std::size_t used = parser_.parse(reinterpret_cast<const uint8_t*>(data), count,
                                               BerParser::Stop::whileMessageWaits);
        stream_->readCommit(used);
        result_ = parser_.takeMessage();
        return used;
    } catch (const io::EEndOfStream&) {
        endOfStream_ = true;
    } catch (const error::Exception& e) {
        failed_ = true;
        failure_ = e.toString();
    }
    return 0;
}

void BerReader::prepareWait() {
    stream_->prepareWait();
    // A layered stream (the cipher's) lends what it holds and brings up more
    // only in its own prepareWait: a message that straddles the two is
    // parsed on, or the reader would sleep with a whole message in memory
    // and no byte left for the socket to report.
    while (result_ == nullptr && !failed_ && !endOfStream_ && stream_->isReady()) {
        const std::size_t used = fetchPacket();
        stream_->prepareWait();
        if (used == 0) break;
    }
}

BerWriter::BerWriter(io::OStream* stream) : stream_(stream) {}

BerWriter::~BerWriter() { unregisterAll(); }

std::string BerWriter::name() const { return "BerWriter(" + stream_->name() + ")"; }

void BerWriter::write(const BerValue& message) {
    if (failed_) throw error::ESystemError("BerWriter: " + failure_);
    const std::size_t before = buffer_.size();
    try {
        StringIo sink(&buffer_);
        message.write(sink, false);
    } catch (...) {
        // A message that failed half-way leaves none of its octets.
        buffer_.resize(before);
        throw;
    }
    flush();
}

void BerWriter::flush() {
    if (failed_ || sent_ == buffer_.size()) return;
    try {
        char* area = nullptr;
        const std::size_t room = stream_->writeBegin(area);
        const std::size_t count = std::min(room, buffer_.size() - sent_);
        if (count > 0) {
            std::memcpy(area, buffer_.data() + sent_, count);
            stream_->writeCommit(count);
            sent_ += count;
        }
        if (sent_ == buffer_.size()) {
            buffer_.clear();
            sent_ = 0;
        }
    } catch (const error::Exception& e) {
        failed_ = true;
        failure_ = e.toString();
    }
}

bool BerWriter::isReady() {
    if (failed_) return true;
    if (!buffer_.empty()) return false;
    return stream_->isReady();
}

void BerWriter::prepareWait() {
    flush();
    stream_->prepareWait();
}

}  // namespace protocol
