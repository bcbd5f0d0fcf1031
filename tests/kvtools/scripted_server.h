// A server in the process for kelvun-tool's tests: the tool's session
// writes into a byte stream whose peer answers each request as it is
// written, with what the test's function makes of it.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "cgi/comquery.h"
#include "kvtools/tool/tool_frame.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/string_io.h"

namespace scriptedtool {

// A byte stream whose peer answers each request as it is written.
class ScriptedStream final : public old_protocol::BasicIo {
  public:
    using Answer = std::function<protocol::BerValue*(const protocol::BerValue& request)>;

    explicit ScriptedStream(Answer answer) : parser_(protocol_), answer_(std::move(answer)) {}

    void write(const void* data, std::size_t count) override {
        parser_.parse(static_cast<const uint8_t*>(data), count, protocol::BerParser::Stop::never);
        while (parser_.hasMessage()) {
            const std::unique_ptr<protocol::BerValue> message = parser_.takeMessage();
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr || !request->req) continue;
            protocol::Response response;
            response.reqId = request->reqId;
            response.resp.reset(answer_(*request->req));
            const std::vector<uint8_t> octets = protocol::encode(response, false);
            input_.insert(input_.end(), octets.begin(), octets.end());
        }
    }
    void flush() override {}
    std::size_t read(void* destination, std::size_t maximum) override {
        if (input_.empty()) throw error::ESystemError("Error reading: nothing answered");
        std::size_t n = 0;
        auto* out = static_cast<uint8_t*>(destination);
        while (n < maximum && !input_.empty()) {
            out[n++] = input_.front();
            input_.pop_front();
        }
        return n;
    }
    bool readable() override { return !input_.empty(); }

    static inline protocol::guiProtocol protocol_;

  private:
    protocol::BerParser parser_;
    Answer answer_;
    std::deque<uint8_t> input_;
};

// A connector whose login opens a session (domain 1.2) on a scripted stream.
inline kvtool::Connector connector(ScriptedStream::Answer answer) {
    kvtool::Connector c;
    c.login = [answer](const kvtool::Settings&) {
        auto stream = std::make_unique<ScriptedStream>(answer);
        return std::make_unique<comquery::Session>(
            std::make_unique<old_protocol::BerReader>(ScriptedStream::protocol_, std::move(stream)),
            security::BigNum(4711), "1.3", "1.2", "1.1", 0);
    };
    return c;
}

}  // namespace scriptedtool
