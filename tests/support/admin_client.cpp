/*
 * Drives one blocking TCP connection to a loopback server through connect, negotiation and login,
 * then exchanges requests and responses over it. write() pushes out each encoded message whole,
 * while next() feeds received bytes to the parser until a message is complete. open() must succeed
 * before the request methods are used, since it creates both the socket and the parser. A failure
 * shows as a text from open(), -1 from send() or null from receive().
 */
#include "tests/support/admin_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/string_io.h"
#include "tql/value_codec.h"

namespace testclient {

AdminClient::~AdminClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::string AdminClient::open(uint16_t port, const std::string& user, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::string("connect: ") + std::strerror(errno);
    parser_ = std::make_unique<protocol::BerParser>(factory_);

    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new protocol::ClientNoAuth);
    if (!write(wants)) return "the front end closed during the negotiation";
    std::unique_ptr<protocol::BerValue> offers = next();
    // The cast also fails on the null that next() gives for an ended connection, so one test
    // covers a missing and an unexpected message.
    if (dynamic_cast<protocol::ServerOffers*>(offers.get()) == nullptr)
        return "the front end did not offer a session";
    if (!write(protocol::NegotiateAck())) return "the front end closed during the negotiation";

    protocol::NewSession session;
    session.domain = "";
    session.userName = user;
    session.origin = "127.0.0.1";
    session.password = password;
    if (!write(session)) return "the front end closed before the login";
    std::unique_ptr<protocol::BerValue> answer = next();
    const auto* opened = dynamic_cast<protocol::NewSessionResp*>(answer.get());
    if (opened == nullptr) return "the login of " + user + " was refused";
    rootId = opened->rootId;
    return {};
}

bool AdminClient::write(const protocol::BerValue& message) {
    const std::vector<uint8_t> octets = protocol::encode(message, false);
    std::size_t done = 0;
    while (done < octets.size()) {
        // The kernel may take only part of the message, so done marks where the next call resumes.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the process.
        const ssize_t n = ::send(fd_, octets.data() + done, octets.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::unique_ptr<protocol::BerValue> AdminClient::next() {
    uint8_t buffer[65536];
    // Asking the parser before reading avoids blocking on the socket while a complete message is
    // already waiting in it.
    while (!parser_->hasMessage()) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        parser_->parse(buffer, static_cast<std::size_t>(n), protocol::BerParser::Stop::never);
    }
    return parser_->takeMessage();
}

// Needs the socket that open() creates. 1500 becomes 1 s and 500000 us; 0 removes the limit, as a
// zero timeval means no timeout.
void AdminClient::setReceiveTimeout(int milliseconds) {
    timeval t{};
    t.tv_sec = milliseconds / 1000;
    t.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

int32_t AdminClient::send(protocol::BerValue* body) {
    protocol::Request request;
    // Numbering starts at 1, so -1 cannot be mistaken for a request; a failed write still uses up
    // its number.
    request.reqId = ++serial_;
    request.req.reset(body);
    if (!write(request)) return -1;
    return serial_;
}

std::unique_ptr<protocol::Response> AdminClient::receive() {
    for (;;) {
        std::unique_ptr<protocol::BerValue> m = next();
        if (!m) return nullptr;
        // Notices of standing selections and other pushes are passed over.
        if (auto* r = dynamic_cast<protocol::Response*>(m.get())) {
            // r points at the object m owns, so m must give it up first or both pointers would
            // delete it.
            m.release();
            return std::unique_ptr<protocol::Response>(r);
        }
    }
}

std::unique_ptr<protocol::Response> AdminClient::ask(protocol::BerValue* body) {
    // No reqId is compared: the next response to arrive is returned, so earlier pipelined requests
    // must have been answered first.
    if (send(body) < 0) return nullptr;
    return receive();
}

std::unique_ptr<protocol::Property> textProperty(const std::string& name,
                                                 const std::string& value) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, 6, value);
    return p;
}

std::unique_ptr<protocol::Property> flagProperty(const std::string& name, bool value) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, 1, value);
    return p;
}

std::unique_ptr<protocol::Property> unsignedProperty(const std::string& name, uint32_t type,
                                                     uint32_t value) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, type, value);
    return p;
}

std::unique_ptr<protocol::Property> blobProperty(const std::string& name,
                                                 const std::string& value) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, 12, std::vector<uint8_t>(value.begin(), value.end()));
    return p;
}

std::string errorText(const protocol::Response& response) {
    const auto* e = dynamic_cast<const protocol::ErrorResp*>(response.resp.get());
    if (e == nullptr) return {};
    // Code 5 with the messages a and b gives "error 5: a: b".
    std::string text = "error " + std::to_string(e->code);
    for (const std::string& m : e->messages) text += ": " + m;
    return text;
}

}  // namespace testclient
