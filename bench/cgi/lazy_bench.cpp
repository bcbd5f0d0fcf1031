// Lazy text fields beside the bare round trip of the same selects, over
// loopback to one scripted server, in the same run.
//
//   LazyFields   200 lazy::TextField widgets made (each sends its select at
//                once) and realised together, against a server thread that
//                answers every select with its object, beside
//   RawBatch     the same 200 selects encoded into one buffer, written to a
//                connection of the same server and their 200 answers read
//                back and parsed                  target <= 1.5 x baseline
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/widgets/lazy.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"
#include "tql/value_codec.h"

namespace {

constexpr int kFields = 200;

std::string objectId(int i) { return "1." + std::to_string(100 + i); }

// Reads whole messages of one connection.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd), parser_(protocol_) {}
    std::unique_ptr<protocol::BerValue> next() {
        uint8_t buffer[16384];
        while (!parser_.hasMessage()) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;
            parser_.parse(buffer, static_cast<std::size_t>(n), protocol::BerParser::Stop::never);
        }
        return parser_.takeMessage();
    }

  private:
    int fd_;
    protocol::guiProtocol protocol_;
    protocol::BerParser parser_;
};

void sendAll(int fd, const std::vector<uint8_t>& octets) {
    std::size_t done = 0;
    while (done < octets.size()) {
        const ssize_t n = ::send(fd, octets.data() + done, octets.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Serves one connection: the login when the client starts with one, then
// every select answered with its root object carrying a name.
void serve(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Reader reader(fd);
    for (;;) {
        std::unique_ptr<protocol::BerValue> message = reader.next();
        if (!message) break;
        if (dynamic_cast<protocol::ClientWants*>(message.get())) {
            protocol::ServerOffers offers;
            offers.version = comquery::kClientVersion;
            offers.authentication.reset(new protocol::ServerNoAuth);
            sendAll(fd, protocol::encode(offers, false));
            continue;
        }
        if (dynamic_cast<protocol::NegotiateAck*>(message.get())) continue;
        if (dynamic_cast<protocol::NewSession*>(message.get())) {
            protocol::NewSessionResp answer;
            answer.sessionId = security::BigNum(77);
            answer.serverTime = 0;
            answer.domainId = "1.2";
            answer.userId = "1.3";
            answer.rootId = "1.1";
            sendAll(fd, protocol::encode(answer, false));
            continue;
        }
        auto* request = dynamic_cast<protocol::Request*>(message.get());
        if (!request) continue;
        auto* select = dynamic_cast<protocol::SelectReq*>(request->req.get());
        protocol::Response response;
        response.reqId = request->reqId;
        auto* body = new protocol::SelectResp;
        if (select && !select->rootIds.empty()) {
            auto object = std::make_unique<protocol::Object>();
            object->className = "User";
            object->id = select->rootIds.front();
            object->version = "1";
            auto name = std::make_unique<protocol::Property>();
            tql::encode(*name, "name", 6, std::string("user ") + object->id);
            object->properties.push_back(std::move(name));
            body->objects.push_back(std::move(object));
        }
        response.resp.reset(body);
        sendAll(fd, protocol::encode(response, false));
    }
    ::close(fd);
}

class Server {
  public:
    Server() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 8);
        socklen_t length = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        accepter_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread(serve, fd).detach();
            }
        });
        accepter_.detach();
    }
    uint16_t port() const { return port_; }

  private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread accepter_;
};

Server& server() {
    static Server* s = new Server;
    return *s;
}

comquery::Session& session() {
    static comquery::Session* s = [] {
        const comquery::StreamFactory factory = [](const std::string& host, uint16_t port) {
            return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, port));
        };
        return comquery::login(factory, "127.0.0.1", server().port(), "127.0.0.1", "admin", "",
                               "dom")
            .release();
    }();
    return *s;
}

void BM_LazyFields(benchmark::State& state) {
    cgi::setRequestSession(&session());
    for (auto _ : state) {
        std::vector<lazy::TextField*> fields;
        fields.reserve(kFields);
        for (int i = 0; i < kFields; ++i) {
            fields.push_back(new lazy::TextField(objectId(i), "name", "", "", "unknown"));
        }
        lazy::realizeAll();
        benchmark::DoNotOptimize(fields);
    }
}

void BM_RawBatch(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    Reader reader(fd);
    int32_t serial = 0;
    for (auto _ : state) {
        std::vector<uint8_t> batch;
        for (int i = 0; i < kFields; ++i) {
            protocol::Request request;
            request.reqId = serial++;
            auto* select = new protocol::SelectReq;
            select->rootIds.push_back(objectId(i));
            select->pattern = tqlquery::parseQuery(".[name]");
            select->flags = 0;
            request.req.reset(select);
            const std::vector<uint8_t> octets = protocol::encode(request, false);
            batch.insert(batch.end(), octets.begin(), octets.end());
        }
        sendAll(fd, batch);
        for (int i = 0; i < kFields; ++i) benchmark::DoNotOptimize(reader.next());
    }
    ::close(fd);
}

}  // namespace

BENCHMARK(BM_LazyFields)->UseRealTime();
BENCHMARK(BM_RawBatch)->UseRealTime();
BENCHMARK_MAIN();
