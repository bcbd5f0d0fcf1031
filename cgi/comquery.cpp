/*
 * Runs the client side of the server protocol. negotiate connects and judges the server's offer;
 * establish then sends the login or reopen request and builds a Session from the answer. A Session
 * records a request in two tables, by serial and by address, before writing it, and readResponse
 * uses the serial to hand an answer to its request. Session and request point at each other, so
 * whichever is destroyed first must undo the link. The write grant and the serial counters belong
 * to the process, not to a session.
 */
#include "cgi/comquery.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"

namespace comquery {

namespace {

const protocol::guiProtocol& clientProtocol() {
    static const protocol::guiProtocol dispatcher;
    return dispatcher;
}

// The next complete value of the layer, reading as long as none is there.
std::unique_ptr<protocol::BerValue> nextValue(old_protocol::BerReader& layer) {
    // Values already buffered are taken before more input is read; reading first could block
    // although a complete value is waiting. The loop ends with a value or with an exception from
    // the layer.
    for (;;) {
        if (auto value = layer.popValue()) return value;
        layer.processInput(false);
    }
}

// Gives null for a null value as well as for one of another type, so callers need a single test.
// The pointer is borrowed and lives only as long as the unique_ptr.
template <class T>
T* as(const std::unique_ptr<protocol::BerValue>& value) {
    return dynamic_cast<T*>(value.get());
}

// Connects, sends the client's wish and reads the first answer. Whether
// the server offered what this client speaks; the reasons it did not are
// the texts of the negotiation failures.
struct Negotiation {
    std::unique_ptr<old_protocol::BerReader> layer;
    bool accepted = false;
    std::string refusal;
};

// A refusal comes back as text and is not thrown, so that probeServer can reduce it to false while
// establish raises it. Failures to connect, write or read do propagate.
Negotiation negotiate(const StreamFactory& factory, const std::string& host, uint16_t port) {
    Negotiation result;
    result.layer = std::make_unique<old_protocol::BerReader>(clientProtocol(), factory(host, port));
    protocol::ClientWants wants;
    wants.version = kClientVersion;
    wants.authentication.reset(new protocol::ClientNoAuth);
    result.layer->writeValue(wants);
    const std::unique_ptr<protocol::BerValue> first = nextValue(*result.layer);
    if (const auto* offers = as<protocol::ServerOffers>(first)) {
        const bool noAuth =
            dynamic_cast<const protocol::ServerNoAuth*>(offers->authentication.get()) != nullptr;
        // Both must hold. Against the client's 0x0203, an offer of 0x02FF differs only in the low
        // byte and is accepted, while 0x0303 differs in bit 8 and is refused.
        if (noAuth && versionCompatible(offers->version))
            result.accepted = true;
        else
            result.refusal = "Server does not support our version of the protocol";
    } else if (const auto* nack = as<protocol::NegotiateNack>(first)) {
        result.refusal = "Server rejected us: " + nack->reason;
    } else {
        result.refusal = "Protocol error: Wrong type";
    }
    return result;
}

// The session from the login's or reopen's answer; any failure on the way
// raises connect_error with the handshake's text, a refusal that says why
// session_ended when toldWhy is set.
template <class Ask>
std::unique_ptr<Session> establish(Negotiation negotiation, const std::string& failure,
                                   bool withClockOffset, bool toldWhy, Ask ask,
                                   const std::function<void()>& requestGoesOut = {}) {
    if (!negotiation.accepted) throw errors::connect_error(negotiation.refusal);
    // Called outside the try block, so an exception from the callback reaches the caller unchanged
    // and is not reported as a failed login.
    if (requestGoesOut) requestGoesOut();
    try {
        // The acknowledgement and the request travel together: the server
        // answers only the request, and a lone acknowledgement would hold
        // the request back until the server's delayed ACK.
        const protocol::NegotiateAck acknowledgement;
        const auto request = ask();
        negotiation.layer->writeValues({&acknowledgement, &request});
        const std::unique_ptr<protocol::BerValue> answer = nextValue(*negotiation.layer);
        const auto* refused = as<protocol::NegotiateNack>(answer);
        // A refusal without a reason, or one where toldWhy is false, falls through to the next
        // test: it is no NewSessionResp, so it becomes a connect_error with the general text.
        if (toldWhy && refused != nullptr && !refused->reason.empty())
            throw errors::session_ended(failure, refused->reason);
        const auto* opened = as<protocol::NewSessionResp>(answer);
        if (opened == nullptr) throw errors::connect_error(failure);
        // Wide, so that no server time can overflow the difference.
        const int64_t difference =
            static_cast<int64_t>(opened->serverTime) - static_cast<int64_t>(std::time(nullptr));
        // Server minus local time: a server at 1000 with the local clock at 940 gives 60, and a
        // server that is behind gives a negative offset.
        const int32_t offset = withClockOffset ? static_cast<int32_t>(difference) : 0;
        return std::make_unique<Session>(std::move(negotiation.layer), opened->sessionId,
                                         opened->userId, opened->domainId, opened->rootId, offset);
    } catch (const errors::session_ended&) {
        // Passed on before the next clause can see it; that one would replace it with a plain
        // connect_error and lose the server's reason.
        throw;
    } catch (const error::Exception&) {
        throw errors::connect_error(failure);
    }
}

bool& writeGrant() {
    static bool granted = false;
    return granted;
}

// Keyed by session id, so two Session objects with the same id in one process continue one count
// and do not reuse each other's serials.
std::map<security::BigNum, uint32_t>& serials() {
    static std::map<security::BigNum, uint32_t> table;
    return table;
}

}  // namespace

Request::~Request() {
    // Only unlinks. The object is already being destroyed, so giving back the session's reference
    // here would delete it a second time.
    if (heldBy_ != nullptr) heldBy_->drop(*this);
}

void Request::release() {
    // May delete the object, so a caller without another reference must not touch the request
    // afterwards.
    if (--references_ == 0) delete this;
}

void grantWrites(bool granted) { writeGrant() = granted; }
bool writesGranted() { return writeGrant(); }

// A new id starts with a zero entry, so its calls return 0, 1, 2 and so on.
uint32_t nextRequestId(const security::BigNum& sessionId) { return serials()[sessionId]++; }

// stream_ is read from layer_ because the parameter has been moved from by then. This relies on
// layer_ being declared before stream_, and the layer passed in must not be null.
Session::Session(std::unique_ptr<old_protocol::BerReader> layer, const security::BigNum& sessionId,
                 std::string userId, std::string domainId, std::string rootId, int32_t clockOffset)
    : layer_(std::move(layer)),
      stream_(layer_->io()),
      sessionId_(sessionId),
      userId_(std::move(userId)),
      domainId_(std::move(domainId)),
      rootId_(std::move(rootId)),
      clockOffset_(clockOffset) {}

Session::~Session() {
    // Copied first: releasing a request deletes it at its last reference.
    std::vector<Request*> held;
    for (const auto& [serial, request] : pendingBySerial_) held.push_back(request);
    pendingBySerial_.clear();
    serialByRequest_.clear();
    for (Request* request : held) {
        // Cleared before the release, so that a destructor it triggers does not call back into the
        // session being destroyed.
        request->heldBy_ = nullptr;
        request->release();
    }
    if (!layer_) return;
    if (endOnClose) {
        try {
            endSession();
        } catch (const error::Exception&) {
            // The connection is closing anyway; the server lets the session
            // expire.
        }
    }
}

void Session::send(Request& request) {
    const std::lock_guard<std::recursive_timed_mutex> writing(writes_);
    // This test and checkSend come before the request is recorded, so a refusal leaves no table
    // entry or reference to undo.
    if (request.isWrite() && !writesGranted()) throw EWriteRefused();
    request.checkSend();
    // The session's own reference. If the write fails, forget gives it back, and the creator's
    // reference keeps the request alive for the caller.
    request.addReference();
    const uint32_t serial = nextRequestId(sessionId_);
    pendingBySerial_[serial] = &request;
    serialByRequest_[&request] = serial;
    request.heldBy_ = this;
    try {
        protocol::Request message;
        message.reqId = static_cast<int32_t>(serial);
        // The message takes over the encoded body from the unique_ptr and frees it.
        message.req.reset(request.encode().release());
        layer_->writeValue(message);
    } catch (...) {
        // Never sent, so never answered: nothing may wait for it here.
        forget(request);
        throw;
    }
    // Counted only once the write succeeded; a failed one has already left through the catch
    // block.
    if (request.isWrite()) ++writesSent_;
    request.state_ = Request::kSent;
}

Request* Session::readResponse(bool wait) {
    std::unique_ptr<protocol::BerValue> value;
    for (;;) {
        value = layer_->popValue();
        if (value) break;
        // Without wait, null is returned as soon as no complete value is buffered and the stream
        // has nothing to read, even if part of a message has arrived.
        if (!wait && !stream_->readable()) return nullptr;
        layer_->processInput(false);
    }
    const auto* response = as<protocol::Response>(value);
    if (response == nullptr) throw protocol::EBer("Wrong type. Expected Response");
    // Undoes the signed cast made in send: serial 0x80000000 travels as a negative number and is
    // found again under its unsigned value.
    const auto found = pendingBySerial_.find(static_cast<uint32_t>(response->reqId));
    // An answer to a request dropped meanwhile is consumed and discarded. Null can therefore come
    // back even with wait set, and await simply reads on.
    if (found == pendingBySerial_.end()) return nullptr;
    Request* request = found->second;
    request->state_ = Request::kAnswered;
    if (response->resp.get() == nullptr) throw protocol::EBer("Response without a body");
    request->decode(*response->resp);
    // Runs after decode, so the hook can rely on the status and data taken from the answer.
    request->answered(*this);
    return request;
}

int32_t Session::execute(Request& request, bool noWait) {
    send(request);
    return noWait ? 0 : await(request);
}

int32_t Session::await(Request& request) {
    for (;;) {
        // Tested anew in each round: a request that was never sent, or was forgotten while another
        // answer was handled, returns the status it has instead of waiting for an answer that
        // could not be matched to it.
        if (!holds(request)) return request.status();
        if (readResponse(true) == &request) return request.status();
    }
}

void Session::forget(Request& request) {
    const auto bySerial = serialByRequest_.find(&request);
    if (bySerial == serialByRequest_.end()) error::assertFail("forget called with unknown request");
    const auto pending = pendingBySerial_.find(bySerial->second);
    if (pending == pendingBySerial_.end()) error::assertFail("forget called with unknown request.");
    serialByRequest_.erase(bySerial);
    pendingBySerial_.erase(pending);
    request.heldBy_ = nullptr;
    // Must stay last, as it may delete the request; both tables and the back pointer are already
    // clear by then.
    request.release();
}

void Session::drop(Request& request) {
    const auto bySerial = serialByRequest_.find(&request);
    // Unlike forget, an unknown request is no error here, since this runs from a destructor.
    if (bySerial == serialByRequest_.end()) return;
    // The serial is read through the iterator, so this erase has to precede the one that
    // invalidates it.
    pendingBySerial_.erase(bySerial->second);
    serialByRequest_.erase(bySerial);
    request.heldBy_ = nullptr;
}

void Session::endSession() {
    const std::lock_guard<std::recursive_timed_mutex> writing(writes_);
    protocol::EndSession message;
    message.sessionId = sessionId_;
    layer_->writeValue(message);
    // Cleared only after the message was written; if the write throws, the session keeps its id.
    sessionId_ = security::BigNum();
}

std::unique_lock<std::recursive_timed_mutex> Session::holdWrites(
    std::chrono::steady_clock::time_point deadline) {
    // Tries until the deadline and returns either way, so the caller must ask owns_lock() before
    // writing. A thread that already holds the lock gets it again at once.
    return std::unique_lock<std::recursive_timed_mutex>(writes_, deadline);
}

bool probeServer(const StreamFactory& factory, const std::string& host, uint16_t port) {
    // The layer, and with it the connection, goes when the probe returns.
    return negotiate(factory, host, port).accepted;
}

std::unique_ptr<Session> login(const StreamFactory& factory, const std::string& host, uint16_t port,
                               const std::string& clientAddress, const std::string& userName,
                               const std::string& password, const std::string& loginDomain,
                               const std::function<void()>& requestGoesOut) {
    // negotiate runs before establish is entered, so a failed connection keeps its own error and
    // is not reported as a wrong password. The flags ask for the clock offset and suppress the
    // server's reason for a refusal.
    return establish(
        negotiate(factory, host, port), "Wrong username / password", true, false,
        [&] {
            protocol::NewSession message;
            message.domain = loginDomain;
            message.userName = userName;
            message.origin = clientAddress;
            message.password = password;
            return message;
        },
        requestGoesOut);
}

std::unique_ptr<Session> reopenSession(const StreamFactory& factory, const std::string& host,
                                       uint16_t port, const security::BigNum& sessionId) {
    // The flags are the reverse of login's: the clock offset stays 0, and a reason given by the
    // server reaches the user.
    return establish(negotiate(factory, host, port), "Session expired", false, true, [&] {
        protocol::ReopenSession message;
        message.sessionId = sessionId;
        return message;
    });
}

std::string clientAddress() {
    for (const char* name : {"REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as found and ends the search with an empty text.
        if (value != nullptr) return value;
    }
    return "++UNKNOWN++";
}

}  // namespace comquery
