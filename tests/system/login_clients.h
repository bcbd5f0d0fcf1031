// Clients that log in to the whole server's front end as its users and its
// guessers do: a connection from a source address of the test's choosing, a
// client of the front end's protocol that sends the origin text it likes,
// another local user (nobody) running a job, and a program's lines read
// back from the log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"
#include "tests/support/connect_from.h"

namespace systemtest {

// Whether a line of the log starts with the head and holds the tail.
inline bool hasLine(const std::string& log, const std::string& head, const std::string& tail) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(head);
        if (at != std::string::npos && line.find(tail, at + head.size()) != std::string::npos)
            return true;
    }
    return false;
}

// The lines a program wrote among the log's texts (as Daemon::lines() gives
// them, without their time stamps), without its mark ("[dbms]: "), each
// line that the log folded into the "Last message repeated N times" after
// it standing as often as the program wrote it.
inline std::vector<std::string> programLines(const std::vector<std::string>& texts,
                                             const std::string& mark) {
    static const std::string repeated = "Last message repeated ";
    std::vector<std::string> out;
    bool lastOurs = false;
    for (const std::string& text : texts) {
        if (text.rfind(repeated, 0) == 0) {
            if (lastOurs)
                for (int n = std::atoi(text.c_str() + repeated.size()); n > 1; --n)
                    out.push_back(out.back());
            continue;
        }
        lastOurs = text.rfind(mark, 0) == 0;
        if (lastOurs) out.push_back(text.substr(mark.size()));
    }
    return out;
}

// The front end's lines among the log's texts, as programLines tells them.
inline std::vector<std::string> frontEndLines(const std::vector<std::string>& texts) {
    return programLines(texts, "[skio]: ");
}

using testsupport::connectFrom;
using testsupport::LocalPort;

// A client of the front end's protocol from a source address, which logs
// in with the origin text it chooses.
class RawClient {
  public:
    RawClient(uint16_t port, const std::string& source,
              const std::string& destination = "127.0.0.1")
        : RawClient(connectFrom(source, port, destination)) {}
    // On a connection made elsewhere (none: -1), which it then owns.
    explicit RawClient(int fd) : fd_(fd) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The login of the user from the origin, as login() sends it.
    static protocol::NewSession loginOf(const std::string& origin, const std::string& password,
                                        const std::string& user = "admin") {
        protocol::NewSession session;
        session.domain = "";
        session.userName = user;
        session.origin = origin;
        session.password = password;
        return session;
    }
    // Negotiates without authentication, with the octets (a message) right
    // behind the acknowledgement in the same write, so that they go out at
    // once, not held until the front end acknowledges the segment before
    // them: false when the front end closed first.
    bool negotiate(const std::vector<uint8_t>& behind = {}) {
        protocol::ClientWants wants;
        wants.version = 515;
        wants.authentication.reset(new protocol::ClientNoAuth);
        if (!write(wants)) return false;
        if (dynamic_cast<protocol::ServerOffers*>(next(30).get()) == nullptr) return false;
        std::vector<uint8_t> octets = protocol::encode(protocol::NegotiateAck(), false);
        octets.insert(octets.end(), behind.begin(), behind.end());
        return sendBytes(octets);
    }
    // Negotiates and sends the login: false when the front end closed first.
    bool login(const std::string& origin, const std::string& password,
               const std::string& user = "admin") {
        return negotiate() && write(loginOf(origin, password, user));
    }
    // Negotiates and asks to take the session up: false when the front end
    // closed first.
    bool reopen(const security::BigNum& id) {
        protocol::ReopenSession reopen;
        reopen.sessionId = id;
        return negotiate() && write(reopen);
    }
    // Sends the message: false when it could not all be sent.
    bool write(const protocol::BerValue& message) {
        return sendBytes(protocol::encode(message, false));
    }
    // Bytes as they are, which the protocol's own encoder may refuse to
    // write: false when they could not all be sent.
    bool sendBytes(const std::vector<uint8_t>& octets) {
        return fd_ >= 0 && ::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(octets.size());
    }
    // Ends the client's way of the connection (a half-close); it still
    // reads.
    bool endOutput() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }
    // The next message within the deadline; null when none came.
    std::unique_ptr<protocol::BerValue> next(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        uint8_t buffer[65536];
        while (!parser_.hasMessage()) {
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return nullptr;
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return nullptr;
            }
            parser_.parse(buffer, static_cast<std::size_t>(n), protocol::BerParser::Stop::never);
        }
        return parser_.takeMessage();
    }
    // Whether the front end closed the connection.
    bool closed() const { return closed_; }

  private:
    int fd_;
    bool closed_ = false;
    protocol::guiProtocol factory_;
    protocol::BerParser parser_{factory_};
};

// Runs the job as another local user (nobody, 65534) in a child process,
// which then keeps what it opened until this goes.
class AsNobody {
  public:
    explicit AsNobody(const std::function<void()>& job) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            job();
            // Until the test closes its end.
            char byte;
            while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        end_ = fds[1];
    }
    ~AsNobody() {
        if (end_ >= 0) ::close(end_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int end_ = -1;
};

}  // namespace systemtest
