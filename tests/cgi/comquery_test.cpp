/*
 * Runs the client side of the session protocol against peers that follow a script. ScriptedServer
 * accepts one loopback connection on its own thread and hands the script a Connection, which reads
 * and writes whole messages, while the test's thread logs in, sends and awaits. Many scripts end
 * by waiting for the client to close, so the session has to go before the server is joined, and
 * results written by a script are read after that join. The requests defined here record how the
 * session treats them, and one test puts a gated stream in place of the socket to stop a write
 * halfway.
 */
#include "cgi/comquery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cgi/osal_socket.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"

namespace {

// One accepted connection of the scripted server: whole messages in and out.
class Connection {
  public:
    // Takes over the descriptor and closes it in the destructor.
    explicit Connection(int fd) : fd_(fd), parser_(protocol_) {}
    ~Connection() { close(); }

    // The next message; null once the client closed.
    std::unique_ptr<protocol::BerValue> next() {
        uint8_t buffer[4096];
        // One read can bring several messages or only part of one. The parser is therefore asked
        // first, and the socket is read only when no complete message is waiting.
        while (!parser_.hasMessage()) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            // Null stands for a read error as well as for an orderly close.
            if (n <= 0) return nullptr;
            // The whole buffer is handed over, so messages after the first stay in the parser for
            // the next call.
            parser_.parse(buffer, static_cast<std::size_t>(n), protocol::BerParser::Stop::never);
        }
        return parser_.takeMessage();
    }
    template <class T>
    std::unique_ptr<T> expect() {
        std::unique_ptr<protocol::BerValue> m = next();
        auto* typed = dynamic_cast<T*>(m.get());
        // A wrong type or a closed connection is recorded as a failure without ending the script.
        // Callers have to check the result for null before they use it.
        EXPECT_NE(typed, nullptr);
        if (typed == nullptr) return nullptr;
        // Ownership moves to the typed pointer only after the cast has succeeded. A message of
        // another type is still deleted by the first pointer.
        m.release();
        return std::unique_ptr<T>(typed);
    }
    void send(const protocol::BerValue& message) { sendRaw(protocol::encode(message, false)); }
    void sendRaw(const std::vector<uint8_t>& octets) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error. Without it, SIGPIPE
        // would end the whole test program.
        ASSERT_EQ(::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(octets.size()));
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Clearing the descriptor lets a script close early: the destructor closes again and must
        // not hit a number that has been reused.
        fd_ = -1;
    }

    // The negotiation as the front end answers it.
    void offer(int32_t version = 0x0203) {
        auto wants = expect<protocol::ClientWants>();
        ASSERT_TRUE(wants);
        // The version the client wishes for is 0x0203 whatever the script is going to offer. Only
        // the answer varies.
        EXPECT_EQ(wants->version, 0x0203);
        EXPECT_NE(dynamic_cast<protocol::ClientNoAuth*>(wants->authentication.get()), nullptr);
        protocol::ServerOffers offers;
        offers.version = version;
        offers.authentication.reset(new protocol::ServerNoAuth);
        send(offers);
    }
    // Acknowledgement and login, answered with session 77.
    void acceptLogin(int32_t serverTime) {
        // The client acknowledges the offer before it logs in. A failed assertion leaves this
        // function only, and the calling script carries on.
        ASSERT_TRUE(expect<protocol::NegotiateAck>());
        auto login = expect<protocol::NewSession>();
        ASSERT_TRUE(login);
        EXPECT_EQ(login->domain, "dom");
        EXPECT_EQ(login->userName, "admin");
        EXPECT_EQ(login->origin, "10.1.2.3");
        EXPECT_EQ(login->password, "secret");
        opened(serverTime);
    }
    // A login and a reopened session are answered with the same message, so both kinds of script
    // use this.
    void opened(int32_t serverTime) {
        protocol::NewSessionResp answer;
        answer.sessionId = security::BigNum(77);
        answer.serverTime = serverTime;
        answer.domainId = "1.2";
        answer.userId = "1.3";
        answer.rootId = "1.1";
        send(answer);
    }

  private:
    int fd_;
    // Stands before the parser because members are initialized in the order of their declaration,
    // and the parser is built from it.
    protocol::guiProtocol protocol_;
    protocol::BerParser parser_;
};

// A server on a free loopback port whose script runs on its own thread for
// the one connection it accepts.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::function<void(Connection&)> script) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which lets the system choose a free one. The
        // number is read back after the bind.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns, even if accept has not been reached.
        EXPECT_EQ(::listen(listen_, 4), 0);
        socklen_t length = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Lives as long as the script runs. When the script returns, the connection closes and
            // the client sees the end of the stream.
            Connection connection(fd);
            script(connection);
        });
    }
    ~ScriptedServer() { join(); }
    // Waits for the script, so a client must have connected, and must have closed if the script
    // waits for that. The listening socket is closed only after the thread no longer uses it, and
    // a second call does nothing.
    void join() {
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }
    uint16_t port() const { return port_; }

  private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

const comquery::StreamFactory kFactory = [](const std::string& host, uint16_t port) {
    return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, port));
};

// The fixed names and the password are the ones acceptLogin compares, so they have to be changed
// together.
std::unique_ptr<comquery::Session> logIn(uint16_t port) {
    return comquery::login(kFactory, "127.0.0.1", port, "10.1.2.3", "admin", "secret", "dom");
}

// Catches connect_error only. Any other exception passes through and fails the test under its own
// type.
std::string connectFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const errors::connect_error& e) {
        return e.message();
    }
    return "(no connect_error)";
}

// A request that erases an object: an error answer gives its code. Like the
// query requests it leaves the session once answered, unless kept.
class Erase final : public comquery::Request {
  public:
    explicit Erase(std::string id, bool keep = false) : id_(std::move(id)), keep_(keep) {}
    std::unique_ptr<protocol::BerValue> encode() override {
        auto body = std::make_unique<protocol::EraseReq>();
        body->id = id_;
        body->version = "v";
        return body;
    }
    // Any body other than an error counts as success, with status 0. The status is what await and
    // execute return for the request.
    void decode(const protocol::BerValue& body) override {
        const auto* error = dynamic_cast<const protocol::ErrorResp*>(&body);
        status_ = error != nullptr ? error->code : 0;
        ++decodes;
    }
    void answered(comquery::Session& session) override {
        // Forgetting drops the session's reference. A kept request stays in the table, can take
        // further answers and has to be forgotten by the test.
        if (!keep_) session.forget(*this);
    }
    // Shows whether a second await decoded again or only returned the stored status.
    int decodes = 0;

  private:
    std::string id_;
    bool keep_;
};

// A request that says when it is deleted, and whose body may fail to build.
class Watched final : public comquery::Request {
  public:
    Watched(bool* deleted, bool failEncode) : deleted_(deleted), failEncode_(failEncode) {}
    // Writes through the pointer, so the flag has to outlive the request.
    ~Watched() override { *deleted_ = true; }
    std::unique_ptr<protocol::BerValue> encode() override {
        // Fails while the session is building the message, before anything is on the wire.
        if (failEncode_) throw error::EParseError("no body");
        auto body = std::make_unique<protocol::EraseReq>();
        body->id = "1.10";
        body->version = "v";
        return body;
    }
    void decode(const protocol::BerValue&) override {}
    void answered(comquery::Session& session) override { session.forget(*this); }

  private:
    bool* deleted_;
    bool failEncode_;
};

// Code 0 produces the normal answer of an erase, any other code an error answer that carries it.
void answer(Connection& c, int32_t serial, int32_t errorCode = 0) {
    protocol::Response response;
    response.reqId = serial;
    if (errorCode == 0) {
        response.resp.reset(new protocol::EraseResp);
    } else {
        auto* error = new protocol::ErrorResp;
        error->code = errorCode;
        response.resp.reset(error);
    }
    c.send(response);
}

struct Offer {
    int32_t version;
    bool accepted;
};

class Versions : public testing::TestWithParam<Offer> {};

// 0x0200 and 0x02FF are accepted although the client speaks 0x0203; 0x0103 and 0x0303 are refused.
// The probe says yes or no, while the login turns the refusal into a text.
TEST_P(Versions, AreComparedByTheirHighByte) {
    const Offer offer = GetParam();
    // Set on the server's thread and declared outside the block. The server's destructor joins
    // that thread at the end of the block, so the value is final when it is read.
    bool closedAfterOffer = false;
    {
        ScriptedServer server([&](Connection& c) {
            c.offer(offer.version);
            // The probe acknowledges nothing and closes.
            closedAfterOffer = c.next() == nullptr;
        });
        EXPECT_EQ(comquery::probeServer(kFactory, "127.0.0.1", server.port()), offer.accepted);
    }
    EXPECT_TRUE(closedAfterOffer);
    // An accepted version would need a complete login, which this script does not play.
    if (offer.accepted) return;
    // A server takes one connection only, so the login needs a second one.
    ScriptedServer server([&](Connection& c) { c.offer(offer.version); });
    EXPECT_EQ(connectFailure([&] { logIn(server.port()); }),
              "Server does not support our version of the protocol");
}

// The values cover both ends of the low byte under the accepted high byte, and the high bytes just
// above and below it.
INSTANTIATE_TEST_SUITE_P(Session, Versions,
                         testing::Values(Offer{0x0203, true}, Offer{0x02FF, true},
                                         Offer{0x0200, true}, Offer{0x0303, false},
                                         Offer{0x0103, false}));

struct FirstAnswer {
    const char* name;
    std::function<void(Connection&)> send;
    const char* failure;
};

// Each first answer is tried twice: the probe turns all of them into a plain false, the login into
// its own text. The reason in a refusal is passed on to the user, as in "Server rejected us: too
// many clients".
TEST(Session, NegotiationRefusalsHaveTheirTexts) {
    const FirstAnswer cases[] = {
        {"other authentication",
         [](Connection& c) {
             protocol::ServerOffers offers;
             offers.version = 0x0203;
             offers.authentication.reset(new protocol::ServerPassword);
             c.send(offers);
         },
         "Server does not support our version of the protocol"},
        {"nack",
         [](Connection& c) {
             protocol::NegotiateNack nack;
             nack.reason = "too many clients";
             c.send(nack);
         },
         "Server rejected us: too many clients"},
        {"other type", [](Connection& c) { c.send(protocol::NegotiateAck()); },
         "Protocol error: Wrong type"},
    };
    for (const FirstAnswer& item : cases) {
        SCOPED_TRACE(item.name);
        auto script = [&](Connection& c) {
            // The client's wish is read before anything is sent, so the reply really is an answer
            // to it.
            ASSERT_TRUE(c.expect<protocol::ClientWants>());
            item.send(c);
        };
        {
            ScriptedServer server(script);
            EXPECT_FALSE(comquery::probeServer(kFactory, "127.0.0.1", server.port()));
        }
        ScriptedServer server(script);
        EXPECT_EQ(connectFailure([&] { logIn(server.port()); }), item.failure);
    }
}

TEST(Session, LoginTakesTheIdentifiersAndTheClockOffset) {
    // The server's clock is set one hour ahead, so an offset near 3600 can only come from the
    // server's time.
    const int32_t serverTime = static_cast<int32_t>(std::time(nullptr)) + 3600;
    ScriptedServer server([&](Connection& c) {
        c.offer();
        c.acceptLogin(serverTime);
        EXPECT_EQ(c.next(), nullptr);
    });
    // Declared after the server and therefore destroyed first. That closes the connection, which
    // the script is waiting for, and lets the server's destructor join.
    auto session = logIn(server.port());
    EXPECT_EQ(session->sessionId(), security::BigNum(77));
    EXPECT_EQ(session->domainId(), "1.2");
    EXPECT_EQ(session->userId(), "1.3");
    EXPECT_EQ(session->rootId(), "1.1");
    // Whole seconds: the local clock may pass a second between the two.
    EXPECT_GE(session->clockOffset(), 3599);
    EXPECT_LE(session->clockOffset(), 3600);
}

// Whatever goes wrong once the negotiation is through, the user sees one of two texts, one for a
// login and one for a reopened session. Even the reason of a refusal, "no such session", is not
// shown.
TEST(Session, EveryFailureOfTheLoginOrReopenIsTheUsersText) {
    const struct {
        const char* name;
        bool reopen;
        std::function<void(Connection&)> after;
        const char* failure;
    } cases[] = {
        {"closed after the login", false, [](Connection& c) { c.close(); },
         "Wrong username / password"},
        {"login answered by another type", false,
         [](Connection& c) { c.send(protocol::NegotiateAck()); }, "Wrong username / password"},
        {"malformed answer", false,
         [](Connection& c) {
             // Written past the encoder, since the encoder builds whole messages only. The script
             // ends here, so the connection closes with nothing after these octets.
             c.sendRaw({0x71, 0x05, 0x01});
         },
         "Wrong username / password"},
        {"reopen refused", true,
         [](Connection& c) {
             protocol::NegotiateNack nack;
             nack.reason = "no such session";
             c.send(nack);
         },
         "Session expired"},
        {"closed after the reopen", true, [](Connection& c) { c.close(); }, "Session expired"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ScriptedServer server([&](Connection& c) {
            c.offer();
            // Acknowledgement and request are both read first, so that the failure falls after the
            // negotiation.
            ASSERT_TRUE(c.expect<protocol::NegotiateAck>());
            if (item.reopen)
                ASSERT_TRUE(c.expect<protocol::ReopenSession>());
            else
                ASSERT_TRUE(c.expect<protocol::NewSession>());
            item.after(c);
        });
        EXPECT_EQ(connectFailure([&] {
                      if (item.reopen)
                          (void)comquery::reopenSession(kFactory, "127.0.0.1", server.port(),
                                                        security::BigNum(5));
                      else
                          logIn(server.port());
                  }),
                  item.failure);
    }
}

// A stream that counts the messages written on it (each is one write).
class CountedIo final : public old_protocol::BasicIo {
  public:
    CountedIo(std::unique_ptr<old_protocol::BasicIo> inner, std::atomic<int>& writes)
        : inner_(std::move(inner)), writes_(writes) {}
    void write(const void* data, std::size_t count) override {
        inner_->write(data, count);
        // Counted after the inner write has returned, so a write that throws is not included.
        ++writes_;
    }
    void flush() override { inner_->flush(); }
    std::size_t read(void* destination, std::size_t maximum) override {
        return inner_->read(destination, maximum);
    }
    bool readable() override { return inner_->readable(); }

  private:
    std::unique_ptr<old_protocol::BasicIo> inner_;
    std::atomic<int>& writes_;
};

// The login says when its request is about to go out: once the offer was
// accepted and only the client's wish was written; never when the
// negotiation failed, since no request then goes out.
TEST(Session, TheLoginSaysJustBeforeItsRequestGoesOut) {
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        ScriptedServer server([&](Connection& c) {
            // In this round the script refuses at once. The client closes without a login, so the
            // script has nothing more to read.
            if (!accepted) {
                ASSERT_TRUE(c.expect<protocol::ClientWants>());
                protocol::NegotiateNack nack;
                nack.reason = "too many clients";
                c.send(nack);
                return;
            }
            c.offer();
            c.acceptLogin(0);
            EXPECT_EQ(c.next(), nullptr);
        });
        std::atomic<int> writes{0};
        // Wraps the usual socket stream, so the login talks to the real server while its writes
        // are counted.
        const comquery::StreamFactory counted = [&](const std::string& host, uint16_t port) {
            return std::unique_ptr<old_protocol::BasicIo>(
                std::make_unique<CountedIo>(kFactory(host, port), writes));
        };
        int calls = 0;
        // -1 cannot be a count of writes, so it would show that the callback did not run.
        int writtenBefore = -1;
        // The session returned is dropped at once. That closes the connection and ends the
        // script's last wait.
        auto call = [&] {
            (void)comquery::login(counted, "127.0.0.1", server.port(), "10.1.2.3", "admin",
                                  "secret", "dom", [&] {
                                      ++calls;
                                      writtenBefore = writes;
                                  });
        };
        if (accepted) {
            call();
            EXPECT_EQ(calls, 1);
            // One write is the client's wish. Neither the acknowledgement nor the login request
            // had gone out when the callback ran.
            EXPECT_EQ(writtenBefore, 1);
        } else {
            EXPECT_EQ(connectFailure(call), "Server rejected us: too many clients");
            EXPECT_EQ(calls, 0);
        }
    }
}

// A sink whose writes wait at a gate the test opens, keeping every octet.
class GatedIo final : public old_protocol::BasicIo {
  public:
    void write(const void* data, std::size_t count) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the wait, so the test learns that a write has begun although no octet is
        // stored yet.
        ++writers_;
        changed_.notify_all();
        // Waiting gives up the mutex, which lets the test open the gate or read the octets
        // meanwhile. Once open, the gate lets later writes straight through.
        changed_.wait(lock, [&] { return open_; });
        octets_.append(static_cast<const char*>(data), count);
    }
    void flush() override {}
    std::size_t read(void*, std::size_t) override { return 0; }
    bool readable() override { return false; }

    void waitForWriter() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is checked before waiting, so a writer that came earlier is not missed.
        changed_.wait(lock, [&] { return writers_ > 0; });
    }
    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::string octets() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return octets_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int writers_ = 0;
    bool open_ = false;
    std::string octets_;
};

// Another thread than the session's user ends the session only between two
// requests: while a request is being written the hold is not given, and
// once it is, the end goes out after the request, each message whole.
TEST(Session, AnotherThreadEndsTheSessionOnlyBetweenTwoRequests) {
    static const protocol::guiProtocol protocol;
    // The session owns the stream through its reader. This plain pointer is for working the gate
    // and is valid as long as the session lives.
    auto* io = new GatedIo;
    comquery::Session session(std::make_unique<old_protocol::BerReader>(
                                  protocol, std::unique_ptr<old_protocol::BasicIo>(io)),
                              security::BigNum(0x5E55), "1.3", "1.2", "1.1", 0);
    // Nothing ever answers this request. It is declared after the session, so it is destroyed
    // first and leaves the session's table in time.
    Erase request("1.10", true);
    std::thread user([&] { session.send(request); });
    // Without this wait the hold might be asked for before the write has begun, and would rightly
    // be given.
    io->waitForWriter();
    // The write stands at the gate for the full 100 milliseconds, so the deadline passes and the
    // lock comes back empty.
    EXPECT_FALSE(
        session.holdWrites(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))
            .owns_lock());
    io->open();
    user.join();
    {
        // The hold is free by now, so the long limit matters only on a very slow machine. The lock
        // is given back at the end of the block.
        const auto hold =
            session.holdWrites(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(hold.owns_lock());
        // The holder sends on the session itself.
        session.endSession();
    }
    protocol::BerParser parser(protocol);
    const std::string octets = io->octets();
    // The parser has to consume all that was written. Octets of the two messages mixed together
    // would not parse as two whole ones.
    EXPECT_EQ(parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                           protocol::BerParser::Stop::never),
              octets.size());
    const auto first = parser.takeMessage();
    const auto second = parser.takeMessage();
    EXPECT_NE(dynamic_cast<protocol::Request*>(first.get()), nullptr);
    const auto* end = dynamic_cast<protocol::EndSession*>(second.get());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->sessionId, security::BigNum(0x5E55));
    EXPECT_FALSE(parser.hasMessage());
    // Neither a third message nor the beginning of one is left over.
    EXPECT_FALSE(parser.inMessage());
}

TEST(Session, ReopenSendsTheIdentifierAndHasNoClockOffset) {
    ScriptedServer server([&](Connection& c) {
        c.offer();
        ASSERT_TRUE(c.expect<protocol::NegotiateAck>());
        auto reopen = c.expect<protocol::ReopenSession>();
        ASSERT_TRUE(reopen);
        EXPECT_EQ(reopen->sessionId, security::BigNum(77));
        // The server's time is far from the local clock, yet the offset has to be 0: a reopened
        // session does not work it out.
        c.opened(12345);
    });
    auto session =
        comquery::reopenSession(kFactory, "127.0.0.1", server.port(), security::BigNum(77));
    EXPECT_EQ(session->clockOffset(), 0);
    EXPECT_EQ(session->rootId(), "1.1");
}

// The counter belongs to the identifier and not to a session object, so the first one goes on with
// 2 after the second has started at 0. Both identifiers are used in this test alone, because the
// counts outlast a test.
TEST(Session, SerialsCountPerSessionIdentifierFromZero) {
    const security::BigNum first(0x51E55);
    const security::BigNum second(0x51E56);
    EXPECT_EQ(comquery::nextRequestId(first), 0u);
    EXPECT_EQ(comquery::nextRequestId(first), 1u);
    EXPECT_EQ(comquery::nextRequestId(second), 0u);
    EXPECT_EQ(comquery::nextRequestId(first), 2u);
}

// A logged-in session on a scripted server; the script runs after the login.
class Open : public testing::Test {
  protected:
    void start(std::function<void(Connection&)> script) {
        // The handshake is put before the test's own script. It runs on the server's thread while
        // logIn waits for the answers on this one.
        server_ = std::make_unique<ScriptedServer>([script = std::move(script)](Connection& c) {
            c.offer();
            c.acceptLogin(0);
            script(c);
        });
        session_ = logIn(server_->port());
    }
    // Waits for the end of the script.
    void finish() {
        // The session goes first, because scripts wait for the client to close. The other way
        // round, the join would wait for a script that cannot end.
        session_.reset();
        server_.reset();
    }
    // Declared before the session, so the session is also destroyed first when a test stops before
    // finish.
    std::unique_ptr<ScriptedServer> server_;
    std::unique_ptr<comquery::Session> session_;
};

TEST_F(Open, AnswersArriveForWhicheverRequestIsAwaited) {
    int32_t serialA = -1;
    int32_t serialB = -1;
    start([&](Connection& c) {
        // Both requests are read before anything is answered, so the order of the answers is the
        // script's choice.
        auto a = c.expect<protocol::Request>();
        auto b = c.expect<protocol::Request>();
        ASSERT_TRUE(a && b);
        serialA = a->reqId;
        serialB = b->reqId;
        EXPECT_NE(dynamic_cast<protocol::EraseReq*>(a->req.get()), nullptr);
        // An answer to nobody first, then both in order.
        answer(c, 999);
        answer(c, a->reqId);
        answer(c, b->reqId, 7);
        EXPECT_EQ(c.next(), nullptr);
    });
    auto* a = new Erase("1.10");
    auto* b = new Erase("1.11");
    session_->send(*a);
    session_->send(*b);
    EXPECT_EQ(a->state(), comquery::Request::kSent);
    // One reference belongs to the creator and one to the session, which holds the request until
    // it is answered.
    EXPECT_EQ(a->references(), 2);
    // Waiting for the second request reads past the answer with the unknown serial 999 and
    // delivers the first request's answer on the way.
    EXPECT_EQ(session_->await(*b), 7);
    EXPECT_EQ(a->state(), comquery::Request::kAnswered);
    EXPECT_EQ(a->decodes, 1);
    // Answered and forgotten on the way: its status without a read (the
    // server has nothing more to say).
    EXPECT_FALSE(session_->holds(*a));
    // Only the creator's reference is left, since the request forgot itself when it was answered.
    EXPECT_EQ(a->references(), 1);
    EXPECT_EQ(session_->await(*a), 0);
    EXPECT_EQ(session_->await(*b), 7);
    EXPECT_EQ(b->decodes, 1);
    a->release();
    b->release();
    finish();
    // Only the difference is compared: other tests log in under the same session identifier 77 and
    // have moved its counter on. The values are read after finish has joined the script's thread.
    EXPECT_EQ(serialB, serialA + 1);
}

TEST_F(Open, ExecuteAwaitsOnlyWithoutTheNoWaitFlag) {
    start([&](Connection& c) {
        auto a = c.expect<protocol::Request>();
        auto b = c.expect<protocol::Request>();
        ASSERT_TRUE(a && b);
        // Nothing is answered before both were sent.
        answer(c, b->reqId, 3);
        answer(c, a->reqId);
        EXPECT_EQ(c.next(), nullptr);
    });
    auto* a = new Erase("1.10");
    auto* b = new Erase("1.11");
    // If this call waited, the test would hang, since the server answers nothing until the second
    // request has arrived. The 0 is not yet the server's status.
    EXPECT_EQ(session_->execute(*a, true), 0);
    EXPECT_EQ(a->state(), comquery::Request::kSent);
    EXPECT_EQ(session_->execute(*b, false), 3);
    // The answer comes after that of the second request, so this call still has to read it.
    EXPECT_EQ(session_->await(*a), 0);
    EXPECT_EQ(a->decodes, 1);
    a->release();
    b->release();
    finish();
}

TEST_F(Open, AKeptRequestTakesEveryLaterAnswer) {
    start([&](Connection& c) {
        auto sent = c.expect<protocol::Request>();
        ASSERT_TRUE(sent);
        answer(c, sent->reqId, 5);
        answer(c, sent->reqId);
        EXPECT_EQ(c.next(), nullptr);
    });
    // Kept, so the first answer does not take it out of the table, and the second answer with the
    // same serial still finds it.
    Erase request("1.10", true);
    session_->send(request);
    EXPECT_EQ(session_->await(request), 5);
    EXPECT_TRUE(session_->holds(request));
    // An await on a request that is still held reads the next answer instead of returning the 5
    // already stored.
    EXPECT_EQ(session_->await(request), 0);
    EXPECT_EQ(request.decodes, 2);
    session_->forget(request);
    finish();
}

TEST_F(Open, AMessageOtherThanAResponseIsABerError) {
    start([&](Connection& c) {
        ASSERT_TRUE(c.expect<protocol::Request>());
        c.send(protocol::NegotiateAck());
        EXPECT_EQ(c.next(), nullptr);
    });
    Erase request("1.10", true);
    session_->send(request);
    try {
        session_->await(request);
        // Unlike FAIL, this does not return, so the request is still forgotten and the server
        // joined.
        ADD_FAILURE() << "no error";
    } catch (const protocol::EBer& e) {
        EXPECT_EQ(e.message(), "Wrong type. Expected Response");
    }
    // No answer reached the request, so the session still holds it.
    session_->forget(request);
    finish();
}

TEST_F(Open, APeerThatClosesEndsTheWaitWithTheStreamsText) {
    start([&](Connection& c) {
        ASSERT_TRUE(c.expect<protocol::Request>());
        c.close();
    });
    Erase request("1.10");
    session_->send(request);
    try {
        session_->await(request);
        ADD_FAILURE() << "no error";
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(), "Error reading: OsalSocket::read end of stream");
    }
    // A lost connection does not count as an answer.
    EXPECT_EQ(request.state(), comquery::Request::kSent);
    // Needed although the request is not a kept one: it forgets itself only when answered.
    session_->forget(request);
    finish();
}

// Nothing stays behind in the session's table: a request whose answer never
// came and that its creator gave up goes with the session, one whose body
// could not be built was never held, and one deleted while held (left on the
// stack by an error) leaves the table before the session ends.
TEST_F(Open, NoRequestOutlivesTheSessionOrStaysHeldUnsent) {
    std::vector<int32_t> serials;
    start([&](Connection& c) {
        // Reads until the client closes, noting the serial of each request that really arrived.
        while (auto m = c.next())
            if (auto* r = dynamic_cast<protocol::Request*>(m.get())) serials.push_back(r->reqId);
    });
    bool abandonedGone = false;
    auto* abandoned = new Watched(&abandonedGone, false);
    session_->send(*abandoned);
    // Gives up the creator's reference. The session's own one keeps the request alive until the
    // session is deleted.
    abandoned->release();
    EXPECT_FALSE(abandonedGone);
    EXPECT_TRUE(session_->holds(*abandoned));

    bool unsentGone = false;
    auto* unsent = new Watched(&unsentGone, true);
    // A body that fails to build must leave no trace: not in the table, one reference, still in
    // its first state.
    EXPECT_THROW(session_->send(*unsent), error::EParseError);
    EXPECT_FALSE(session_->holds(*unsent));
    EXPECT_EQ(unsent->references(), 1);
    EXPECT_EQ(unsent->state(), comquery::Request::kCreated);
    // Not awaited for ever: it is not held, so its status comes at once.
    EXPECT_EQ(session_->await(*unsent), 0);
    unsent->release();
    EXPECT_TRUE(unsentGone);

    bool onStackGone = false;
    {
        // Deleted at the end of the block while the session still waits for its answer. The
        // session must not keep a pointer to it.
        Watched onStack(&onStackGone, false);
        session_->send(onStack);
    }
    EXPECT_TRUE(onStackGone);

    // Deletes the session, and with it the last reference to the abandoned request. It also joins
    // the script, so the serials can be read.
    finish();
    EXPECT_TRUE(abandonedGone);
    // The failed body used up no request on the wire.
    EXPECT_EQ(serials.size(), 2u);
}

TEST_F(Open, DeletingEndsTheServerSessionOnlyWhenAsked) {
    for (const bool endOnClose : {false, true}) {
        SCOPED_TRACE(endOnClose);
        // Counted afresh in each round, and declared outside the script because it is read after
        // the script's thread has ended.
        int ends = 0;
        start([&](Connection& c) {
            while (auto m = c.next()) {
                if (auto* end = dynamic_cast<protocol::EndSession*>(m.get())) {
                    EXPECT_EQ(end->sessionId, security::BigNum(77));
                    ++ends;
                }
            }
        });
        // Set after the login and read when the session is deleted, which finish does.
        session_->endOnClose = endOnClose;
        finish();
        EXPECT_EQ(ends, endOnClose ? 1 : 0);
    }
}

TEST_F(Open, EndSessionClearsTheIdentifier) {
    int ends = 0;
    start([&](Connection& c) {
        while (auto m = c.next()) ends += dynamic_cast<protocol::EndSession*>(m.get()) != nullptr;
    });
    session_->endSession();
    // The identifier is zero from here on. Deleting the session afterwards sends no second end, as
    // the count below shows.
    EXPECT_TRUE(session_->sessionId().isZero());
    finish();
    EXPECT_EQ(ends, 1);
}

TEST(SessionDeath, ForgettingAnUnknownRequestIsAnAssertion) {
    // In this style the child process runs the test anew instead of going on from a fork, which
    // matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Server and login stand inside the statement, so that they exist in the child that dies. The
    // request was not sent, so the session has no entry to forget.
    EXPECT_DEATH(
        {
            ScriptedServer server([](Connection& c) {
                c.offer();
                c.acceptLogin(0);
                // Keeps the connection open while the client runs into the assertion.
                c.next();
            });
            auto session = logIn(server.port());
            Erase request("1.1");
            session->forget(request);
        },
        "Assertion failed: forget called with unknown request\n");
}

}  // namespace
