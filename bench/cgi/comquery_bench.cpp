// The web runtime's client session beside a plain baseline over the same
// loopback connection, against one scripted peer that answers every request
// at once with the same canned select answer (five objects of two
// properties), in the same run.
//
//   PipelinedSelects  100 Selects of a page: each query text parsed, every
//                     request sent (one flushed write each), then all
//                     awaited in reverse order and their results looked up
//   RawSameBytes      the same 100 request messages written with one send
//                     each on the session's socket, and the answers read
//                     until all their octets have come
//                                                target <= 1.5 x baseline
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/cgi/canned_peer.h"
#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"
#include "tql/value_codec.h"

namespace {

constexpr int kRequests = 100;
const char* const kQuery = "Domain > Node[name, state]{state >= ES_WARN & name != \"x\"} > Check";

std::unique_ptr<protocol::SelectResp> cannedAnswer() {
    auto answer = std::make_unique<protocol::SelectResp>();
    for (int i = 0; i < 5; ++i) {
        auto object = std::make_unique<protocol::Object>();
        object->className = "Node";
        object->id = "1." + std::to_string(100 + i);
        object->version = "17";
        auto name = std::make_unique<protocol::Property>();
        tql::encode(*name, "name", 6, "node" + std::to_string(i));
        object->properties.emplace_back(std::move(name));
        auto state = std::make_unique<protocol::Property>();
        tql::encode(*state, "state", 65541, uint32_t{12});
        object->properties.emplace_back(std::move(state));
        answer->objects.emplace_back(std::move(object));
    }
    return answer;
}

// The whole answer to a request of that serial.
std::vector<uint8_t> answerFor(int32_t serial, protocol::Response& response) {
    response.reqId = serial;
    return protocol::encode(response, false);
}

// Session 77 of a canned peer that answers every request with the canned
// select answer under its serial.
class CannedPeer {
  public:
    CannedPeer() { response_.resp.reset(cannedAnswer().release()); }
    uint16_t port() const { return peer_.port(); }
    protocol::Response& response() { return response_; }

  private:
    protocol::Response response_;
    benchpeer::CannedPeer peer_{77, [this](const protocol::Request&) -> protocol::Response& {
        return response_;
    }};
};

struct Bench {
    Bench() {
        const comquery::StreamFactory factory = [this](const std::string& host, uint16_t port) {
            std::unique_ptr<old_protocol::BufferIo> stream = old_protocol::openBufferIo(host, port);
            socket = stream->socket().handle();
            return std::unique_ptr<old_protocol::BasicIo>(std::move(stream));
        };
        session =
            comquery::login(factory, "127.0.0.1", peer.port(), "127.0.0.1", "admin", "pw", "");
        // The raw round: the same request messages under serials 0 to 99,
        // and the octets of their answers.
        for (int32_t serial = 0; serial < kRequests; ++serial) {
            protocol::Request request;
            request.reqId = serial;
            auto* body = new protocol::SelectReq;
            body->rootIds = {"1.1"};
            body->pattern.reset(tqlquery::parseQuery(kQuery).release());
            body->flags = 0;
            request.req.reset(body);
            requests.push_back(protocol::encode(request, false));
            answerOctets += answerFor(serial, answerTemplate).size();
        }
    }

    CannedPeer peer;
    protocol::Response answerTemplate{[] {
        protocol::Response r;
        r.resp.reset(cannedAnswer().release());
        return r;
    }()};
    int socket = -1;
    std::unique_ptr<comquery::Session> session;
    std::vector<std::vector<uint8_t>> requests;
    std::size_t answerOctets = 0;
};

Bench& bench() {
    static Bench* b = new Bench;  // the peer's thread outlives main's return
    return *b;
}

void BM_PipelinedSelects(benchmark::State& state) {
    Bench& b = bench();
    std::vector<tqlquery::Select*> selects(kRequests);
    for (auto _ : state) {
        for (auto*& select : selects) {
            select = new tqlquery::Select("1.1", kQuery, 0);
            b.session->send(*select);
        }
        for (auto it = selects.rbegin(); it != selects.rend(); ++it) {
            if (b.session->await(**it) != 0) state.SkipWithError("error answer");
            benchmark::DoNotOptimize((*it)->find_result("1.102").get_text("name"));
        }
        for (auto* select : selects) select->release();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRequests);
}

void BM_RawSameBytes(benchmark::State& state) {
    Bench& b = bench();
    std::vector<uint8_t> in(65536);
    for (auto _ : state) {
        for (const auto& request : b.requests)
            if (::send(b.socket, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()))
                state.SkipWithError("send");
        std::size_t got = 0;
        while (got < b.answerOctets) {
            const ssize_t n = ::recv(b.socket, in.data(), in.size(), 0);
            if (n <= 0) {
                state.SkipWithError("recv");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRequests);
}

BENCHMARK(BM_PipelinedSelects);
BENCHMARK(BM_RawSameBytes);

}  // namespace

BENCHMARK_MAIN();
