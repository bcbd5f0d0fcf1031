// The web interface's client session with a monitoring server: the
// handshakes that open it (a probe, a login, or taking up a session that the
// browser keeps), the road of one request (send, await, forget) and the end
// of the session.
//
// Requests are pipelined: a page sends every request it needs, then awaits
// them in any order; answers to others that arrive first are decoded and
// delivered to them on the way. Every message is flushed as it is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/bignum.h"
#include "common/errors.h"
#include "protocol/old_protocol.h"

namespace errors {

// A handshake with the server that failed; the text says what the user sees.
class connect_error : public error::MessageException {
  public:
    explicit connect_error(std::string message) : MessageException(std::move(message)) {}
};

// A session the server no longer takes up and says why (a newer login of
// its user ended it): the handshake's text, and the server's reason for
// the user.
class session_ended : public connect_error {
  public:
    session_ended(std::string message, std::string reason)
        : connect_error(std::move(message)), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

  private:
    std::string reason_;
};

}  // namespace errors

namespace comquery {

class Session;

// A request of a session: its body, and what it does with the answer. The
// creator holds one reference and the session another while it holds the
// request; whoever drops the last one deletes it. A request deleted while a
// session still holds it (one on the stack, say, left by an exception)
// leaves that session's table first.
class Request {
  public:
    enum State : int32_t { kCreated = 0, kSent = 1, kAnswered = 2 };

    Request() = default;
    virtual ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    virtual std::string describe() const { return "Unknown request"; }
    // The request body, owned by the caller.
    [[nodiscard]] virtual std::unique_ptr<protocol::BerValue> encode() = 0;
    // Reads the response body, sets the status and calls the request's own
    // success or error hook.
    virtual void decode(const protocol::BerValue& body) = 0;
    // Once the answer was decoded.
    virtual void answered(Session& session) { (void)session; }
    // Whether the session may send it now; it raises when it may not.
    virtual void checkSend() const {}
    // Whether it changes the server's data (counted by the session).
    virtual bool isWrite() const { return false; }

    int32_t state() const { return state_; }
    // 0 after success, else the server's error code.
    int32_t status() const { return status_; }
    int32_t references() const { return references_; }

    void addReference() { ++references_; }
    // Gives back one reference; the request is deleted at the last.
    void release();

  protected:
    int32_t state_ = kCreated;
    int32_t status_ = 0;

  private:
    friend class Session;
    int32_t references_ = 1;
    // The session that holds the request, or null.
    Session* heldBy_ = nullptr;
};

// A connected byte stream to host:port.
using StreamFactory =
    std::function<std::unique_ptr<old_protocol::BasicIo>(const std::string& host, uint16_t port)>;

// The protocol version of this client. An offer is compatible when bits 8
// to 15 agree; the low byte is not compared.
constexpr int32_t kClientVersion = 0x0203;
constexpr bool versionCompatible(int32_t offered) {
    return ((kClientVersion ^ offered) & 0xFF00) == 0;
}

class Session {
  public:
    Session(std::unique_ptr<old_protocol::BerReader> layer, const security::BigNum& sessionId,
            std::string userId, std::string domainId, std::string rootId, int32_t clockOffset);
    // Ends the server session first when endOnClose is set, and gives back
    // its reference to every request it still holds (one whose answer never
    // came, or was abandoned), so that none outlives the session unowned.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the request; several may be in flight. A failed encode or write
    // propagates and leaves the request as it was before: not held, state 0,
    // so that nobody awaits an answer to what never went out.
    void send(Request& request);
    // Reads answers until this request is answered; its status.
    int32_t await(Request& request);
    // Sends the request, then, unless noWait, awaits it: its status, or 0
    // at once with noWait.
    int32_t execute(Request& request, bool noWait);
    // The request whose answer was read, or null (none ready without wait,
    // or an answer to a request no longer held). A message other than a
    // Response raises protocol::EBer "Wrong type. Expected Response".
    Request* readResponse(bool wait);
    // Drops the request from the session and gives back its reference; a
    // request the session does not hold is an assertion failure.
    void forget(Request& request);
    // Tells the server the session is over; no answer is awaited.
    void endSession();
    // The lock that every message of the session goes out under, whole:
    // held, no other thread's request or end of session starts on the
    // connection. A thread other than the session's user (one that ends
    // the session of a program being stopped) takes it to write between
    // two requests, never into one; not owned when a write still held it
    // at the deadline. The holder may send on the session itself.
    [[nodiscard]] std::unique_lock<std::recursive_timed_mutex> holdWrites(
        std::chrono::steady_clock::time_point deadline);

    bool holds(const Request& request) const { return serialByRequest_.count(&request) != 0; }

    const security::BigNum& sessionId() const { return sessionId_; }
    const std::string& userId() const { return userId_; }
    const std::string& domainId() const { return domainId_; }
    const std::string& rootId() const { return rootId_; }
    // The server's clock minus the local clock at login, in seconds.
    int32_t clockOffset() const { return clockOffset_; }
    // Requests that change data sent on this session.
    uint32_t writesSent() const { return writesSent_; }

    bool endOnClose = false;

  private:
    std::unique_ptr<old_protocol::BerReader> layer_;
    old_protocol::BasicIo* stream_;
    security::BigNum sessionId_;
    std::string userId_;
    std::string domainId_;
    std::string rootId_;
    int32_t clockOffset_;
    uint32_t writesSent_ = 0;
    friend class Request;
    // Removes the request from both tables without touching its references.
    void drop(Request& request);

    std::map<uint32_t, Request*> pendingBySerial_;
    std::map<const Request*, uint32_t> serialByRequest_;
    // Held by send and endSession, which also read or change the session
    // id, for the whole of their work.
    std::recursive_timed_mutex writes_;
};

// Whether this run may send requests that change the server's data: the
// request road grants it once it accepted the run's form token, and the
// writing requests refuse to be sent without it. Not granted at start.
void grantWrites(bool granted);
bool writesGranted();

// A write the session refused to send because writes were not granted (a
// bookmarked link, one of an older page or of another session): raised
// before the request goes out, and every later write of the run is refused
// alike, so the run changed nothing.
class EWriteRefused : public error::EFatal {
  public:
    EWriteRefused() : EFatal("Request refused: form token missing or wrong") {}
};

// The stored serial of the session identifier, then one more; 0 the first
// time the identifier is seen in this process.
uint32_t nextRequestId(const security::BigNum& sessionId);

// Whether the server at host:port accepts this client without
// authentication. Sends nothing after its wish and closes before it
// returns; a failure of the connection or of reading propagates.
bool probeServer(const StreamFactory& factory, const std::string& host, uint16_t port);

// Negotiates and logs in. Negotiation failures raise errors::connect_error
// "Server does not support our version of the protocol", "Server rejected
// us: " + reason, or "Protocol error: Wrong type"; every failure after that
// "Wrong username / password". requestGoesOut, when given, is called once
// the negotiation succeeded, just before the login request is written:
// from then on the server may make a session whose answer is not yet read.
[[nodiscard]] std::unique_ptr<Session> login(const StreamFactory& factory, const std::string& host,
                                             uint16_t port, const std::string& clientAddress,
                                             const std::string& userName,
                                             const std::string& password,
                                             const std::string& loginDomain,
                                             const std::function<void()>& requestGoesOut = {});

// Negotiates and takes up an existing session; failures after the
// negotiation raise errors::connect_error "Session expired", and
// errors::session_ended with the server's reason when the server refuses
// the session and says why.
[[nodiscard]] std::unique_ptr<Session> reopenSession(const StreamFactory& factory,
                                                     const std::string& host, uint16_t port,
                                                     const security::BigNum& sessionId);

// The address the web interface logs in from: the first set of
// REMOTE_ADDR, REMOTE_HOST and REMOTE_USER, else "++UNKNOWN++".
std::string clientAddress();

}  // namespace comquery
