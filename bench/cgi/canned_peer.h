// A loopback stand-in for the client front end, for the benches of the web
// runtime: it accepts one connection, negotiates, opens a session and then
// answers every request at once with what the bench gives for it, all the
// answers to what one read brought in one send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "cgi/comquery.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"

namespace benchpeer {

// Listens on a loopback port once constructed and serves a single connection on its own thread.
// The constructor sets up the socket on the caller's thread, then serve() reads, parses, answers
// and sends until the client closes. Requests go to the bench's callable, while the login messages
// get fixed replies. The thread captures this, so the object must stay at its address, and
// whatever the callable refers to must stay alive, while a client is connected.
class CannedPeer {
  public:
    // The answer to one request, its serial already set.
    using Answer = std::function<protocol::Response&(const protocol::Request&)>;

    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns, even if accept4 has not been reached.
    CannedPeer(uint32_t session, Answer answer) : session_(session), answer_(std::move(answer)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 from the zeroed address lets the system pick a free port. A failed socket() ends
        // here too, since bind refuses descriptor -1.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 1) != 0)
            std::abort();
        socklen_t length = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    uint16_t port() const { return port_; }

  private:
    void serve() {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        protocol::guiProtocol factory;
        protocol::BerParser parser(factory);
        std::vector<uint8_t> buffer(65536), out;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            parser.parse(buffer.data(), static_cast<std::size_t>(n),
                         protocol::BerParser::Stop::never);
            out.clear();
            while (parser.hasMessage()) {
                const std::unique_ptr<protocol::BerValue> m = parser.takeMessage();
                // Stays empty for a message of another kind, which then adds nothing to out.
                std::vector<uint8_t> reply;
                if (const auto* request = dynamic_cast<const protocol::Request*>(m.get())) {
                    // The serial goes into the bench's own object, which is encoded before the
                    // next call, so the callable can return the same Response again and again.
                    protocol::Response& response = answer_(*request);
                    response.reqId = request->reqId;
                    reply = protocol::encode(response, false);
                } else if (dynamic_cast<const protocol::ClientWants*>(m.get()) != nullptr) {
                    protocol::ServerOffers offers;
                    offers.version = comquery::kClientVersion;
                    offers.authentication.reset(new protocol::ServerNoAuth);
                    reply = protocol::encode(offers, false);
                } else if (dynamic_cast<const protocol::NewSession*>(m.get()) != nullptr) {
                    protocol::NewSessionResp opened;
                    opened.sessionId = security::BigNum(session_);
                    opened.serverTime = 0;
                    opened.domainId = "1.2";
                    opened.userId = "1.3";
                    opened.rootId = "1.1";
                    reply = protocol::encode(opened, false);
                }
                out.insert(out.end(), reply.begin(), reply.end());
            }
            // send may take less than asked: of 70000 octets with 65536 taken, the next call
            // offers the other 4464. MSG_NOSIGNAL makes a closed connection an error return
            // instead of a signal.
            for (std::size_t sent = 0; sent < out.size();) {
                const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            }
        }
        ::close(fd);
    }

    uint32_t session_;
    Answer answer_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace benchpeer
