// A session of the client layer over an in-memory stream, for the tests of
// the requests: what the session writes is parsed back into messages, and
// the answers a test queues are what it reads. A read with nothing queued
// raises instead of blocking, so a test that awaits an answer it never
// queued fails at once.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "cgi/comquery.h"
#include "common/errors.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/string_io.h"

namespace test {

class MemoryStream final : public old_protocol::BasicIo {
  public:
    void write(const void* data, std::size_t count) override {
        const auto* octets = static_cast<const uint8_t*>(data);
        written.insert(written.end(), octets, octets + count);
    }
    void flush() override {}
    std::size_t read(void* destination, std::size_t maximum) override {
        if (!readYet) {
            readYet = true;
            writtenBeforeFirstRead = written.size();
        }
        if (input.empty()) throw error::ESystemError("Error reading: nothing queued");
        std::size_t n = 0;
        auto* out = static_cast<uint8_t*>(destination);
        while (n < maximum && !input.empty()) {
            out[n++] = input.front();
            input.pop_front();
        }
        return n;
    }
    bool readable() override { return !input.empty(); }

    std::deque<uint8_t> input;
    std::vector<uint8_t> written;
    // What had been written when the session first read an answer: the
    // order of sends and awaits.
    bool readYet = false;
    std::size_t writtenBeforeFirstRead = 0;
};

class MemoryPeer {
  public:
    MemoryPeer() : MemoryPeer("1.3", "1.2", "1.1") {}
    // A session of that user, domain and root id.
    MemoryPeer(const char* userId, const char* domainId, const char* rootId) : parser_(protocol_) {
        auto stream = std::make_unique<MemoryStream>();
        stream_ = stream.get();
        session = std::make_unique<comquery::Session>(
            std::make_unique<old_protocol::BerReader>(protocol_, std::move(stream)),
            security::BigNum(nextSessionId_++), userId, domainId, rootId, 0);
    }

    // The messages the session wrote since the last call.
    std::vector<std::unique_ptr<protocol::BerValue>> sent() {
        parser_.parse(stream_->written.data(), stream_->written.size(),
                      protocol::BerParser::Stop::never);
        stream_->written.clear();
        std::vector<std::unique_ptr<protocol::BerValue>> out;
        while (parser_.hasMessage()) out.push_back(parser_.takeMessage());
        return out;
    }
    // The body of the one request sent since the last call, with its serial.
    template <class T>
    const T* sentBody(int32_t* serial = nullptr) {
        last_ = sent();
        if (last_.size() != 1) return nullptr;
        const auto* request = dynamic_cast<const protocol::Request*>(last_.front().get());
        if (request == nullptr) return nullptr;
        if (serial != nullptr) *serial = request->reqId;
        return dynamic_cast<const T*>(request->req.get());
    }
    // Queues a Response with the body (owned by the response).
    void answer(int32_t serial, protocol::BerValue* body) {
        protocol::Response response;
        response.reqId = serial;
        response.resp.reset(body);
        queue(response);
    }
    void queue(const protocol::BerValue& message) {
        const std::vector<uint8_t> octets = protocol::encode(message, false);
        stream_->input.insert(stream_->input.end(), octets.begin(), octets.end());
    }
    MemoryStream& stream() { return *stream_; }

    std::unique_ptr<comquery::Session> session;

  private:
    // Each peer its own session id, so that serials start at 0.
    static inline uint32_t nextSessionId_ = 1000;
    protocol::guiProtocol protocol_;
    protocol::BerParser parser_;
    MemoryStream* stream_;
    std::vector<std::unique_ptr<protocol::BerValue>> last_;
};

}  // namespace test
