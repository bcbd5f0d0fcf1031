// Whole top-level messages of the client protocol over the event loop's
// byte streams, in the current form.
//
// The reader cuts messages out of a non-blocking input stream: it parses
// only what the stream holds now, keeps its place between calls (a message
// may arrive one octet at a time) and stops as soon as one message is
// complete, so at most one waits. The writer encodes a message into its own
// buffer and moves what the output stream takes now; the event loop's
// prepareWait calls move the rest. Neither ever blocks; both are
// selectables that wake their owner when there is something to do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/stream.h"
#include "protocol/ber_parser.h"
#include "protocol/ber_protocol.h"
#include "protocol/ber_value.h"

namespace protocol {

class BerReader final : public io::Selectable {
  public:
    // Neither the factory nor the stream is owned.
    BerReader(const BerProtocol& protocol, io::IStream* stream);
    ~BerReader() override;

    // The next complete message, or null when none is complete yet; the
    // caller owns it. Raises io::EEndOfStream once the stream has ended
    // (a message completed by this call is still returned) and
    // error::ESystemError "BerReader: " + the failure once parsing or the
    // stream failed, on every call from then on.
    [[nodiscard]] std::unique_ptr<BerValue> read();
    // Whether read would raise io::EEndOfStream now (no message is left).
    bool ended() const { return endOfStream_ && result_ == nullptr; }
    // Whether a complete message waits for read.
    bool messageWaits() const { return result_ != nullptr; }
    // Parses what the stream holds now; records every error itself.
    // Returns the octets it took.
    std::size_t fetchPacket();

    std::string name() const override;
    platform::Handle handle() const override { return stream_->handle(); }
    // A message waits, or there is a failure or the end to report.
    bool isReady() override { return result_ != nullptr || failed_ || endOfStream_; }
    bool ignoreSignal() override { return stream_->ignoreSignal(); }
    void prepareWait() override;
    bool getDeadline(utime& out) const override { return stream_->getDeadline(out); }

  private:
    [[noreturn]] void raiseStored();

    BerParser parser_;
    io::IStream* stream_;
    bool endOfStream_ = false;
    bool failed_ = false;
    std::string failure_;
    std::unique_ptr<BerValue> result_;
};

class BerWriter final : public io::Selectable {
  public:
    // The stream is not owned.
    explicit BerWriter(io::OStream* stream);
    ~BerWriter() override;

    // Encodes the message and makes one attempt to move it. A value that
    // cannot be encoded raises EBer and leaves nothing behind; once the
    // stream failed every call raises error::ESystemError "BerWriter: " +
    // the failure.
    void write(const BerValue& message);
    // One attempt to hand what is buffered to the stream.
    void flush();

    std::string name() const override;
    platform::Handle handle() const override { return stream_->handle(); }
    // A failure to report, or nothing buffered and a stream that can take
    // more.
    bool isReady() override;
    bool ignoreSignal() override { return stream_->ignoreSignal(); }
    void prepareWait() override;
    bool getDeadline(utime& out) const override { return stream_->getDeadline(out); }

    // Octets encoded but not yet handed to the stream.
    std::size_t pending() const { return buffer_.size() - sent_; }

  private:
    io::OStream* stream_;
    std::vector<uint8_t> buffer_;
    std::size_t sent_ = 0;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace protocol
