// What the front end's core tests share: a parent queue over memory that
// keeps every line logged and every event sent, connections over memory and
// over loopback TCP, a scripted peer, and the main loop's turn in miniature.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/select_tree.h"
#include "io/listen_socket.h"
#include "io/timer.h"
#include "protocol/string_io.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/connection.h"
#include "server/socketio/front_end.h"
#include "tests/queues/memory_streams.h"
#include "tests/support/loopback_port.h"

namespace sockettest {

struct LogLine {
    std::string text;
    int32_t category;
};

// The process's queue to its parent, over memory: log lines and events are
// decoded from what the program wrote.
class FakeParent {
  public:
    // A new process's parent: the log's gates as at its start.
    FakeParent() : parent_(&in_, &out_), q_(parent_) {
        queues::setParentQueue(&q_);
        logging::resetGates();
    }
    ~FakeParent() { queues::setParentQueue(nullptr); }
    FakeParent(const FakeParent&) = delete;
    FakeParent& operator=(const FakeParent&) = delete;

    queues::childqueue& queue() { return q_; }

    // Decodes what was written since the last call.
    void collect() {
        if (out_.bytes.empty()) return;
        testing_streams::MemoryIStream back(out_.bytes);
        const std::size_t size = out_.bytes.size();
        out_.bytes.clear();
        fdio r(&back, nullptr);
        while (back.position() < size) {
            std::unique_ptr<queues::event> e;
            r >> e;
            if (e->type == queues::SYSTEM_LOG_REQUEST) {
                const auto& p = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
                logs.push_back({p.payload.msg, p.payload.log_type});
            } else {
                events.push_back(std::move(e));
            }
        }
    }

    // Lines logged with that text (and category, unless -1).
    int count(const std::string& text, int32_t category = -1) {
        collect();
        int n = 0;
        for (const auto& l : logs)
            if (l.text == text && (category < 0 || l.category == category)) ++n;
        return n;
    }
    // Lines that start with the prefix.
    std::vector<LogLine> startingWith(const std::string& prefix) {
        collect();
        std::vector<LogLine> found;
        for (const auto& l : logs)
            if (l.text.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
        return found;
    }

    std::vector<LogLine> logs;
    std::vector<std::unique_ptr<queues::event>> events;

  private:
    testing_streams::MemoryIStream in_{""};
    testing_streams::MemoryOStream out_;
    fdio parent_;
    queues::childqueue q_;
};

// Streams that never have data or room: a connection whose state the tests
// drive by hand.
struct QuietIStream : io::IStream {
    std::string name() const override { return "QuietIStream"; }
    bool isReady() override { return false; }
    std::size_t readBegin(const char*&) override { return 0; }
    void readCommit(std::size_t) override {}
    void close() override {}
};

struct QuietOStream : io::OStream {
    std::string name() const override { return "QuietOStream"; }
    bool isReady() override { return false; }
    std::size_t writeBegin(char*& data) override {
        data = area;
        return sizeof area;
    }
    void writeCommit(std::size_t) override {}
    void close() override {}
    char area[256];
};

struct MemoryConnection : ByteIOStream {
    std::string describe() const override { return "[memory]"; }
    io::IStream& input() override { return in; }
    io::OStream& output() override { return out; }
    QuietIStream in;
    QuietOStream out;
};

// An accepted-style state over memory; the caller ends it with end().
inline BerProtocolState* memoryState() {
    return new BerProtocolState(std::make_unique<MemoryConnection>(), nullptr);
}

// Aborts and deletes what the test left alive, so that the selector and
// the registry are empty again.
inline void endAllStates() {
    while (!frontend::connectionList().empty()) {
        ProtocolState* s = frontend::connectionList().front();
        s->abort();
        delete s;
    }
}

inline std::vector<uint8_t> encoded(const protocol::BerValue& message) {
    return protocol::encode(message, false);
}

// The far end of a loopback connection: a plain blocking socket that the
// test writes to and reads from without ever blocking the loop's thread.
class Peer {
  public:
    // source: the loopback address to connect from (dotted); null: any.
    explicit Peer(uint16_t port, const char* source = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (source != nullptr) {
            // The port is chosen at the connect: one chosen at the bind
            // must be free of every connection waiting after its close,
            // and beside the floods of other cases none may be.
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send(const protocol::BerValue& message) { send(encoded(message)); }
    // Ends the peer's output; reading stays possible.
    void shutdownOutput() { ::shutdown(fd_, SHUT_WR); }
    // Closes the connection: in order, or with a reset.
    void hangUp(bool reset) {
        if (reset) {
            const linger now{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(fd_);
        fd_ = -1;
    }

    // Takes what arrived without waiting; true once the server closed.
    bool poll() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.insert(received.end(), buffer, buffer + n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            return closed;
        }
    }
    std::size_t receivedCount() {
        poll();
        return received.size();
    }
    // The peer's socket, for sends of its own (non-blocking ones).
    int fd() const { return fd_; }

    std::vector<uint8_t> received;
    bool closed = false;

  private:
    int fd_;
};

// The main loop's turn in miniature: wait, hand the ready selectable to its
// state, delete the state once it is done. A timer at the last priority
// ends a run that would hang.
class Loop {
  public:
    Loop() : deadline_(utime_add(utime_now(), utime(10, 0))) {
        socketio::selector().add(&deadline_, nullptr, 3);
    }
    ~Loop() { socketio::selector().remove(&deadline_); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // One turn; false when the deadline came first.
    bool turn() {
        auto [s, state] = socketio::selector().wait();
        if (s == &deadline_) return false;
        if (state != nullptr) {
            state->onActivity(s);
            if (state->isDone()) delete state;
        }
        return true;
    }
    // Turns until the condition holds; false at the deadline.
    bool runUntil(const std::function<bool()>& condition) {
        while (!condition())
            if (!turn()) return false;
        return true;
    }

  private:
    io::Timer deadline_;
};

// A listener on a free loopback port and the server side of one accepted
// connection as a protocol state.
class Server {
    // Held from before the listener binds it to the server's end.
    testsupport::LoopbackPort held_;

  public:
    Server() : port(held_.port()), listener(port, htonl(INADDR_LOOPBACK), 4) {}

    // Accepts the peer's connection into a new protocol state.
    BerProtocolState* accept() {
        io::waitReady(&listener, utime(10, 0));
        return new BerProtocolState(std::make_unique<SocketConnection>(listener), nullptr);
    }

    uint16_t port;
    io::ListenSocket listener;
};

// A select result node of the class, with its name unless empty.
inline std::unique_ptr<tql::select_result_t> resultNode(uint32_t class_, const tql::id_t& id,
                                                        const std::string& name) {
    auto node = std::make_unique<tql::select_result_t>();
    node->class_ = class_;
    node->id = id;
    if (!name.empty()) node->properties[51] = tql::property_string_t::create(51, name);
    return node;
}

inline std::unique_ptr<tql::select_result_t> domainNode(const tql::id_t& id,
                                                        const std::string& name) {
    return resultNode(classid::Domain, id, name);
}

// Restores the log mask and the clocks that a test changed.
class Settings {
  public:
    Settings() : mask_(logMask()) {}
    ~Settings() {
        setLogMask(mask_);
        socketio::setPreciseClock(nullptr);
    }
    void debug(bool on) { setLogMask(on ? socketio::LOG_SOCKETIO_DEBUG : 0); }

  private:
    uint32_t mask_;
};

}  // namespace sockettest
