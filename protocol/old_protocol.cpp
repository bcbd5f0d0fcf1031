/*
 * Moves whole messages between BerValue trees and a byte source and sink. processInput first
 * settles the form from the opening octets; after that each call parses either what an earlier
 * stop left over or one fresh chunk. Completed messages stay in the parser until popValue takes
 * them. Writing uses the form that reading detected, so anything written before the greeting is
 * settled goes out in the current form.
 */
#include "protocol/old_protocol.h"

#include <cstring>

#include "protocol/string_io.h"

namespace old_protocol {

namespace {

constexpr uint8_t kLegacyGreeting[8] = {0x60, 0x80, 0x02, 0x02, 0x01, 0x00, 0x61, 0x80};

}  // namespace

void StringIo::write(const void* data, std::size_t count) {
    text_.append(static_cast<const char*>(data), count);
}

std::size_t StringIo::read(void* destination, std::size_t maximum) {
    // Without this check the unsigned subtraction below could wrap to a huge count.
    if (position_ > text_.size()) error::assertFail("StringIo buffer management error");
    const std::size_t count = std::min(maximum, text_.size() - position_);
    std::memcpy(destination, text_.data() + position_, count);
    position_ += count;
    return count;
}

GenericLayer::~GenericLayer() = default;

BerReader::BerReader(const protocol::BerProtocol& protocol, std::unique_ptr<BasicIo> io)
    : parser_(protocol), io_(std::move(io)) {}

BerReader::~BerReader() = default;

bool BerReader::processInput(bool stopAfterMessage) {
    if (greetingPending_) {
        // One read per call: the greeting is recognised as it arrives.
        greetingCount_ += io_->read(greeting_ + greetingCount_, 8 - greetingCount_);
        // Compares only the octets received so far: 60 80 02 agrees and waits for five more, while
        // 60 80 30 differs at the third and settles on the current form at once.
        const bool agree = std::memcmp(greeting_, kLegacyGreeting, greetingCount_) == 0;
        if (agree && greetingCount_ < 8) return false;
        legacy_ = agree;
        // Must come before the parse below, which feeds the greeting octets themselves to the
        // parser.
        parser_.setLegacy(legacy_);
        greetingPending_ = false;
        return parse(greeting_, greetingCount_, stopAfterMessage);
    }
    if (!pending_.empty()) {
        // Moved out first, because parse may refill pending_ while it still reads from these
        // octets.
        std::vector<uint8_t> rest = std::move(pending_);
        pending_.clear();
        return parse(rest.data(), rest.size(), stopAfterMessage);
    }
    chunk_.resize(kChunk);
    std::size_t count;
    try {
        count = io_->read(chunk_.data(), kChunk);
    } catch (const error::Exception&) {
        // The caller first takes the messages that arrived before.
        if (parser_.hasMessage()) return false;
        throw;
    }
    if (count == 0) return false;
    return parse(chunk_.data(), count, stopAfterMessage);
}

bool BerReader::parse(const uint8_t* data, std::size_t count, bool stopAfterMessage) {
    const std::size_t used =
        parser_.parse(data, count,
                      stopAfterMessage ? protocol::BerParser::Stop::afterEndOfContents
                                       : protocol::BerParser::Stop::never);
    // If a chunk holds 100 octets and parsing stops after 60, the other 40 wait here for the next
    // call.
    if (used < count) pending_.assign(data + used, data + count);
    return !parser_.stopped();
}

std::unique_ptr<protocol::BerValue> BerReader::popValue() { return parser_.takeMessage(); }

void BerReader::writeValue(const protocol::BerValue& message) { writeValues({&message}); }

void BerReader::writeValues(std::initializer_list<const protocol::BerValue*> messages) {
    // All messages are encoded before the first write, so one that throws keeps the whole batch
    // from the sink.
    std::vector<uint8_t> octets;
    protocol::StringIo sink(&octets);
    for (const protocol::BerValue* message : messages) message->write(sink, legacy_);
    io_->write(octets.data(), octets.size());
    io_->flush();
}

}  // namespace old_protocol
