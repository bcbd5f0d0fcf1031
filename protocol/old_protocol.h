// The old-protocol BER layer: a reader and writer of whole messages over a
// plain byte source and sink, called directly (not by an event loop).
//
// Over a string (old_protocol::StringIo) it turns one message into octets
// and back; over a client socket the caller writes a request with
// writeValue and then calls processInput, which waits in the socket's read,
// until popValue gives the reply. Every completed message is queued.
//
// The form is detected from the first octets: a peer that opens with the
// legacy greeting 60 80 02 02 01 00 61 80 (a legacy ClientWants of version
// 256 choosing the second authentication alternative) is read and answered
// in the legacy form; any other input is the current form from its first
// octet on. The greeting octets are the start of the first message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/ber_protocol.h"
#include "protocol/ber_value.h"

namespace old_protocol {

// A byte source and sink.
class BasicIo : public protocol::BasicIo {
  public:
    // Copies at most maximum octets; 0 when nothing is available or the
    // source is exhausted.
    virtual std::size_t read(void* destination, std::size_t maximum) = 0;
    virtual bool readable() = 0;
};

class StringIo final : public BasicIo {
  public:
    StringIo() = default;
    explicit StringIo(std::string text) : text_(std::move(text)) {}

    void write(const void* data, std::size_t count) override;
    void flush() override {}
    std::size_t read(void* destination, std::size_t maximum) override;
    bool readable() override { return true; }

    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::size_t position_ = 0;
};

class GenericLayer {
  public:
    virtual ~GenericLayer();
    virtual BasicIo* io() = 0;
    // Replaces the source and sink; the layer owns the new one.
    virtual void setIo(std::unique_ptr<BasicIo> io) = 0;
    virtual bool processInput(bool stopAfterMessage) = 0;
    // True for a layer that speaks BER.
    virtual bool isBer() const = 0;
};

class BerReader final : public GenericLayer {
  public:
    static constexpr std::size_t kChunk = 65536;

    BerReader(const protocol::BerProtocol& protocol, std::unique_ptr<BasicIo> io);
    ~BerReader() override;

    BasicIo* io() override { return io_.get(); }
    void setIo(std::unique_ptr<BasicIo> io) override { io_ = std::move(io); }
    bool isBer() const override { return true; }

    // Reads one chunk and parses it. True when the whole chunk was parsed
    // (more may follow); false when nothing could be read, the greeting is
    // still incomplete, or parsing stopped after a completed message. Parse
    // errors raise protocol::EBer; the layer is not used after one.
    bool processInput(bool stopAfterMessage) override;
    // The oldest queued message, or null.
    [[nodiscard]] std::unique_ptr<protocol::BerValue> popValue();
    // Writes the message in the layer's form, then flushes the sink. A
    // message that cannot be encoded raises EBer and writes nothing.
    void writeValue(const protocol::BerValue& message);
    // Several messages in one flush: a peer that answers only the last sees
    // them in one segment, not held back behind the acknowledgement of the
    // first.
    void writeValues(std::initializer_list<const protocol::BerValue*> messages);

    bool legacy() const { return legacy_; }

  private:
    bool parse(const uint8_t* data, std::size_t count, bool stopAfterMessage);

    protocol::BerParser parser_;
    std::unique_ptr<BasicIo> io_;
    bool legacy_ = false;
    bool greetingPending_ = true;
    uint8_t greeting_[8] = {};
    std::size_t greetingCount_ = 0;
    // Octets after a message at which parsing stopped, parsed first by the
    // next call.
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> chunk_;
};

}  // namespace old_protocol
