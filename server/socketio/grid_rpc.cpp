/*
 * Carries procedure calls between stations, in both roles. As client it turns a local process's
 * request into a channel entry in remote_, sends it on a timer and answers the process when a
 * reply, an error, a bad cookie or a timeout ends the call. As server it files an incoming call
 * under caller and channel, hands it to the process registered for the function, and repeats the
 * stored answer until the caller acknowledges it or its transmissions run out. Timers carry keys,
 * not pointers, so a callback for a finished call finds no entry. The free functions at the end
 * feed queue events into one shared transport.
 */
#include "server/socketio/grid_rpc.h"

#include <memory>

#include "common/identifiers.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "platform/random.h"
#include "protocol/grid_protocol.h"
#include "queues/childqueue.h"
#include "queues/queue_names.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/grid_send.h"
#include "server/socketio/timed_callbacks.h"
#include "tql/frontend_tables.h"
#include "tql/grpc_registry.h"

namespace socketio {

namespace {

using Key = local_running_request_key_t;

std::string gid(uint32_t g) { return tql::gidToString(g); }
std::string num(int64_t n) { return std::to_string(n); }

void rpcDebug(const std::string& text) {
    if (logEnabled(grpc::kDebugLogClass))
        log_message(text, static_cast<int32_t>(grpc::kDebugLogClass));
}

// The station a line is of, as the log's gates count it.
logging::LineSource station(uint32_t g) { return logging::LineSource::peer("station " + gid(g)); }

// A message of a station's for a channel this station does not use, or
// uses with another: one a message, at whatever rate the station sends.
void unusedChannel(uint32_t g, const std::string& line) {
    // Static, so the count of lines held back outlives the call. All callers of this function
    // share the one gate, with the station as the source that is counted.
    static logging::LineGate lines(
        "RPC messages for channels not in use not logged one by one since the last such line");
    if (lines.pass(station(g))) log_message(line);
}

// A forwarded message this station cannot take, one a message as above.
void dropped(uint32_t g, const std::string& line) {
    static logging::LineGate lines(
        "RPC messages dropped not logged one by one since the last such line");
    if (lines.pass(station(g))) log_message(line);
}

// Returns a reference so that callers need no null check: a process without a parent queue ends in
// assertFail here.
queues::childqueue& siblings() {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for the grid call transport");
    return *q;
}

}  // namespace

// The real clock, timers, secure channel and random source. The transport reaches them through
// these hooks alone, which is what lets resetRpcTransport run it on others. The cookie is read
// once here and stays the same for the transport's life.
RpcTransportHooks programRpcHooks() {
    RpcTransportHooks hooks;
    hooks.now = [] { return utime_now(); };
    hooks.schedule = [](const utime& due, std::function<void()> callback) {
        scheduleCallback(due, std::move(callback));
    };
    hooks.send = [](uint32_t station, const std::string& envelope) {
        // A failed send must not unwind into the transport, whose tables are already updated by
        // then. To the caller it looks like a message lost on the way: requests and stored replies
        // go out again with their timers, while acknowledgements and cookie requests are not
        // repeated by a timer.
        try {
            secureSend(station, envelope);
        } catch (const error::Exception& e) {
            // Most sends answer a station's message: they fail as often as
            // it sends while its security is not in place.
            static logging::LineGate unsent(
                "RPC messages that could not be sent securely not logged one by one since the "
                "last such line");
            if (unsent.pass(logging::LineSource::peer("station " + gid(station))))
                log_message("Secure send of RPC message to " + gid(station) +
                            " failed: " + e.text());
        }
    };
    hooks.nonce = [] {
        uint32_t nonce = 0;
        platform::randomBytes(&nonce, sizeof nonce);
        return nonce;
    };
    hooks.ownCookie = frontend::runCookie();
    return hooks;
}

GridRpcTransport::GridRpcTransport(RpcTransportHooks hooks) : hooks_(std::move(hooks)) {}

// Turns a delay into the due time that the schedule hook takes. No handle for cancelling is kept,
// so a callback has to look its entry up again when it runs and accept that it is gone.
void GridRpcTransport::after(const utime& delay, std::function<void()> callback) {
    hooks_.schedule(utime_add(hooks_.now(), delay), std::move(callback));
}

// Ends a client call with an error, sent to the requesting process under the serial it asked with.
// The codes used in this class are 0 for a timeout, 1 for a bad cookie, 2 for no handler, 3 for a
// failed procedure and 4 for anything else, including a request that cannot be encoded.
void GridRpcTransport::answer(queues::queue_t queue, int32_t serial, int32_t error,
                              const std::string& text) {
    RPC_ClientCallError_Data data;
    data.error = error;
    data.text = text;
    siblings().send(queues::event_of<queues::RPC_CLIENTCALLERROR>(queue, serial, data));
}

// ---------------------------------------------------------------------------
// Client side.

void GridRpcTransport::clientCallRequest(const queues::event_of<queues::RPC_CLIENTCALLREQUEST>& e) {
    const RPC_ClientCallRequest_Data& call = e.payload;
    // The envelope's limits are checked here, where the caller can still be
    // told: a request that cannot be encoded is never sent.
    if (call.function_number > 65535 || call.args.size() > 65535) {
        // Nothing has been entered in remote_ yet, so returning leaves no state behind. 65535
        // bytes of arguments still pass; 65536 are refused.
        answer(e.dest, e.inresponse, 4,
               "Cannot send call request for function " + num(call.function_number) + " with " +
                   num(static_cast<int64_t>(call.args.size())) + " bytes of arguments");
        return;
    }
    ClientRequest request;
    request.serial = e.inresponse;
    request.requester = e.dest;
    request.serverGid = call.server_gid;
    // A server not yet asked for its cookie gets 0. If that is not its cookie it answers with a
    // bad-cookie message; onBadCookie then fails this call with code 1 and requests the cookie,
    // and calls made after the cookie reply find it here.
    auto cookie = serverCookies_.find(call.server_gid);
    if (cookie == serverCookies_.end()) {
        rpcDebug("Using 0 cookie - expect next RPC call to fail");
        request.cookie = 0;
    } else {
        request.cookie = cookie->second;
    }
    request.function = static_cast<int32_t>(call.function_number);
    request.args = call.args;
    request.infiniteRetry = call.infinite_retry;
    uint32_t channel = channelCounter_;
    // The search starts after the channel used last and skips those in use: with the counter at 7
    // and channel 8 busy, the call gets 9. Moving on instead of taking the lowest free number
    // keeps a late message for a finished call from meeting a new one at once. The unsigned number
    // wraps to 0 after its maximum.
    do {
        ++channel;
    } while (remote_.count(channel) != 0);
    channelCounter_ = channel;
    if (!remote_.emplace(channel, std::move(request)).second)
        error::assertFail("Could not insert RPC request in remote_running_requests");
    rpcDebug("Got RPC call request on channel " + num(channel) + " for " + gid(call.server_gid) +
             " from process " + queues::queueName(e.dest) + " inresp " + num(e.inresponse));
    // The first transmission takes the same path as the repeats, so it also uses up one of
    // remainingRetrans and sets the timer.
    requestCallback(channel);
}

// Runs once for the first send and then at each timer tick of the channel. Each run either sends
// the request and sets the next tick, or gives the call up. A missing entry means that the call
// has ended, and the chain of ticks stops with it.
void GridRpcTransport::requestCallback(uint32_t channel) {
    auto it = remote_.find(channel);
    if (it == remote_.end()) return;
    ClientRequest& r = it->second;
    bool transmit = false;
    // The order of the cases matters. Once the server has reported progress, the call lives on
    // only if another notice came since the last poll, even with infiniteRetry. Before that,
    // retries are endless or counted: starting from 3, say, three runs send and leave 2, 1 and 0,
    // and the fourth times out.
    if (r.remoteInProgress) {
        transmit = r.inProgressSeen;
    } else if (r.infiniteRetry) {
        transmit = true;
    } else if (r.remainingRetrans > 0) {
        --r.remainingRetrans;
        transmit = true;
    }
    if (!transmit) {
        rpcDebug("Request timed out in rpc_request_callback.");
        // Answer before erasing: r refers into the entry and is dead after the erase.
        answer(r.requester, r.serial, 0, "Request timed out");
        remote_.erase(it);
        return;
    }
    rpcDebug("RPC send: func(" + num(r.function) + ") channel: " + num(channel) +
             " cookie: " + num(r.cookie));
    protocol::RPC_CallRequest envelope;
    envelope.function = r.function;
    // Empty once the server has reported progress, because onInProgress clears them. The request
    // is then just a poll for a call that the server already holds.
    envelope.args = r.args;
    envelope.channel = channel;
    envelope.cookie = r.cookie;
    // Opens a new round: onInProgress has to set this again before the next tick, or a polling
    // call times out there.
    r.inProgressSeen = false;
    const bool polling = r.remoteInProgress;
    rpcDebug("Rescheduling rpc_request_callback - remaining_retrans = " + num(r.remainingRetrans));
    // Sent last: a send may end in the request's own answer being handled.
    const uint32_t server = r.serverGid;
    // Polls go out at the long interval, unconfirmed requests at the short one. The callback
    // captures the channel and asks rpcTransport() anew, so it never touches a transport that
    // resetRpcTransport has replaced.
    after(frontend::interval(polling ? frontend::Interval::gridRequestLong
                                     : frontend::Interval::gridRequestShort),
          [channel] { rpcTransport().requestCallback(channel); });
    hooks_.send(server, protocol::encodeGridMessage(envelope));
}

// Every reply is acknowledged, even one that is refused, since the server repeats it until an
// acknowledgement comes. Flags 1 marks a reply not taken here, flags 0 one that goes to the
// requester. A repeated reply finds its channel gone and gets flags 1, so the requester is not
// answered twice.
void GridRpcTransport::onReply(uint32_t g, uint32_t channel, const std::string& retval) {
    protocol::RPC_Ack ack;
    ack.channel = channel;
    ack.flags = 1;
    auto it = remote_.find(channel);
    if (it == remote_.end()) {
        unusedChannel(g,
                      "Received RPC call reply from " + gid(g) + " for unknown channel - ignoring");
        hooks_.send(g, protocol::encodeGridMessage(ack));
        return;
    }
    // A copy, because the entry is erased before the requester and serial are used for the last
    // time.
    const ClientRequest r = it->second;
    // Channels are numbered by this station across all servers, so the number alone does not show
    // who may answer. Only the station the call was sent to can end it; the same test guards the
    // other messages about a channel.
    if (r.serverGid != g) {
        unusedChannel(g, "Recveived spoofed RPC call reply from " + gid(g) +
                             " for request running at " + gid(r.serverGid) + " - ignoring");
        hooks_.send(g, protocol::encodeGridMessage(ack));
        return;
    }
    rpcDebug("Sending RPC call reply on channel " + num(channel) + " from " + gid(g) +
             " to requesting process " + queues::queueName(r.requester) + " inresp " +
             num(r.serial));
    remote_.erase(it);
    ack.flags = 0;
    hooks_.send(g, protocol::encodeGridMessage(ack));
    RPC_ClientCallReply_Data data;
    data.retval = retval;
    siblings().send(queues::event_of<queues::RPC_CLIENTCALLREPLY>(r.requester, r.serial, data));
}

// Switches a call from resending its request to polling the server. The first notice makes the
// switch, and every notice keeps the call alive for one more round of requestCallback.
void GridRpcTransport::onInProgress(uint32_t g, uint32_t channel) {
    auto it = remote_.find(channel);
    if (it == remote_.end()) {
        unusedChannel(g, "Received inprogress message from " + gid(g) + " channel " + num(channel) +
                             " which we do not currently use - ignoring...");
        return;
    }
    ClientRequest& r = it->second;
    if (r.serverGid != g) {
        unusedChannel(g, "Received inprogress message for spoofed channel (" + num(channel) +
                             ") from " + gid(g) + " - ignoring");
        return;
    }
    r.inProgressSeen = true;
    if (!r.remoteInProgress) {
        rpcDebug("Marking RPC server " + gid(g) + " channel " + num(channel) +
                 " as remote-in-progress");
        r.remoteInProgress = true;
        r.remainingRetrans = 0;
        // The server holds the arguments now, so polls go without them. Its onCallRequest uses the
        // empty arguments to stay silent when the reply is already on its way.
        r.args.clear();
    }
}

// The call is not sent again with the right cookie: its requester gets code 1, and the cookie
// fetched here serves later calls. Until the cookie reply arrives, the old entry in serverCookies_
// stays in use.
void GridRpcTransport::onBadCookie(uint32_t g, uint32_t channel) {
    auto it = remote_.find(channel);
    if (it == remote_.end()) {
        unusedChannel(g, "Received bad-cookie message from " + gid(g) + " channel " + num(channel) +
                             " which we do not currently use - ignoring...");
        return;
    }
    if (it->second.serverGid != g) {
        unusedChannel(g, "Received bad-cookie message for spoofed channel (" + num(channel) +
                             ") from " + gid(g) + " - ignoring");
        return;
    }
    const ClientRequest r = it->second;
    remote_.erase(it);
    answer(r.requester, r.serial, 1,
           "Server reported invalid cookie - probably server restarted during request");
    requestCookie(g);
}

void GridRpcTransport::onError(uint32_t g, uint32_t channel, uint32_t code,
                               const std::string& text) {
    // Errors are not acknowledged, unlike replies. The server therefore sends the error of a
    // failed procedure a limited number of times, and the copies after the first end in the
    // unknown-channel case below.
    auto it = remote_.find(channel);
    if (it == remote_.end()) {
        unusedChannel(g, "Received rpc-error message from " + gid(g) + " channel " + num(channel) +
                             " which we do not currently use - ignoring...");
        return;
    }
    if (it->second.serverGid != g) {
        unusedChannel(g, "Received rpc-error message for spoofed channel (" + num(channel) +
                             ") from " + gid(g) + " - ignoring");
        return;
    }
    const ClientRequest r = it->second;
    remote_.erase(it);
    // The peer's code 1 (no handler) becomes 2 and its code 2 (procedure failed) becomes 3,
    // because 0 and 1 already stand for a timeout and a bad cookie on this side.
    answer(r.requester, r.serial, code == 1 ? 2 : code == 2 ? 3 : 4, text);
}

// Draws nonces until one is not pending for any station, so that a reply matches a single request.
// The request is sent once; a further bad cookie leads to a new request, so one station may have
// several pending.
void GridRpcTransport::requestCookie(uint32_t g) {
    uint32_t nonce = 0;
    bool taken = true;
    while (taken) {
        nonce = hooks_.nonce();
        taken = false;
        for (const auto& pending : pendingCookies_)
            if (pending.first == nonce) taken = true;
    }
    rpcDebug("In request_cookie(" + gid(g) + ")");
    pendingCookies_.emplace_back(nonce, g);
    protocol::RPC_CookieRequest request;
    request.nonce = nonce;
    hooks_.send(g, protocol::encodeGridMessage(request));
}

// A cookie is taken only from the station that was asked and with the nonce it was sent; other
// replies are ignored without a log line.
void GridRpcTransport::onCookieReply(uint32_t g, uint32_t nonce, uint32_t cookie) {
    bool pending = false;
    for (const auto& p : pendingCookies_)
        if (p.first == nonce && p.second == g) pending = true;
    if (!pending) return;
    serverCookies_[g] = cookie;
    // One answer settles all requests to that station. With (5, A), (9, A) and (7, B) pending, a
    // reply with 9 from A removes both of A's and leaves B's; a later reply with 5 is then
    // ignored.
    std::erase_if(pendingCookies_, [g](const auto& p) { return p.second == g; });
}

// ---------------------------------------------------------------------------
// Serving side.

void GridRpcTransport::onCallRequest(uint32_t g, int32_t function, const std::string& args,
                                     uint32_t channel, uint32_t cookie) {
    // Checked before any lookup, so a request made with another cookie, such as one from before a
    // restart or the 0 of a first call, starts nothing and leaves no entry.
    if (cookie != hooks_.ownCookie) {
        rpcDebug("Got call request with bad cookie (got: " + num(cookie) + " expected: " +
                 num(hooks_.ownCookie) + ") from " + gid(g) + " - notifying caller");
        protocol::RPC_BadCookie bad;
        bad.channel = channel;
        hooks_.send(g, protocol::encodeGridMessage(bad));
        return;
    }
    // Callers number their channels independently, so two stations may use the same number; only
    // the pair names a call.
    const Key key{g, channel};
    auto running = local_.find(key);
    if (running != local_.end()) {
        // A repeated request never starts the procedure again while its entry exists. If it has no
        // arguments and the reply is stored, nothing is sent, as retransmitReply is already
        // repeating that reply. In the other cases the notice turns the caller to polling or keeps
        // its poll alive.
        if (args.empty() && !running->second.reply.empty()) return;
        rpcDebug("Received call request on channel " + num(channel) + " from " + gid(g) +
                 ", already processing. Sending back InProgress message");
        protocol::RPC_InProgress notice;
        notice.channel = channel;
        hooks_.send(g, protocol::encodeGridMessage(notice));
        return;
    }
    auto handler = handlers_.find(static_cast<uint16_t>(function));
    if (handler == handlers_.end()) {
        // No entry is made, so this error is not repeated by a timer; a caller that sends the
        // request again gets it again.
        protocol::RPC_Error error;
        error.channel = channel;
        error.code = 1;
        error.text = "No handler registered for function " + num(function);
        hooks_.send(g, protocol::encodeGridMessage(error));
        return;
    }
    // Maps arrival numbers to channels for this caller. The numbers only grow, so the first
    // element is the oldest call, whether it is still running or waiting for its acknowledgement.
    std::map<uint64_t, uint32_t>& order = arrivals_[g];
    if (order.size() >= kMaxServedPerCaller) {
        const uint32_t oldest = order.begin()->second;
        // One a call past the bound, which the caller may send on and on.
        static logging::LineGate crowded(
            "RPC calls that dropped an outstanding one not logged one by one since the last such "
            "line");
        if (crowded.pass(station(g)))
            log_message("Too many outstanding RPC calls from " + gid(g) + " - dropping channel " +
                        num(oldest));
        // A dropped call's procedure is not stopped; storeReply discards its answer when it comes.
        // The removal may also delete the caller's whole arrivals_ element, with a bound of 1 for
        // instance, so the reference order must not be used after this.
        removeServed(local_.find(Key{g, oldest}));
    }
    queues::childqueue& q = siblings();
    const int32_t serial = q.nextSerial();
    ServedCall served;
    served.function = static_cast<uint16_t>(function);
    served.serial = serial;
    served.arrival = ++arrivalCount_;
    if (!local_.emplace(key, std::move(served)).second)
        error::assertFail(
            "Failed to insert local request in map with no duplicate - cannot happen!");
    // Looked up afresh, since removeServed may have deleted the element that order referred to.
    arrivals_[g].emplace(arrivalCount_, channel);
    rpcDebug("Sending RPC request for function " + num(function) + " to " +
             queues::queueName(handler->second) + " (channel " + num(channel) + ", cookie " +
             num(cookie) + ")");
    // The handler's answer carries nothing but this serial to name the call, so the way back to
    // the key is recorded before the call is sent.
    localSerials_[serial] = key;
    RPC_ProcedureCall_Data call;
    call.function = static_cast<uint16_t>(function);
    call.caller_gid = g;
    call.args = args;
    q.send(queues::event_of<queues::RPC_PROCEDURECALL>(handler->second, serial, call));
}

// Keeps local_ and arrivals_ in step; entries of local_ should leave through here. The end
// iterator is accepted. The serial of a call still running stays in localSerials_ on purpose:
// storeReply needs it to recognise the late answer as one for a dropped call.
void GridRpcTransport::removeServed(std::map<Key, ServedCall>::iterator it) {
    if (it == local_.end()) return;
    auto order = arrivals_.find(it->first.callerGid);
    if (order != arrivals_.end()) {
        order->second.erase(it->second.arrival);
        if (order->second.empty()) arrivals_.erase(order);
    }
    local_.erase(it);
}

// Takes the encoded answer, result or error, and starts sending it. The serial is used up here, so
// a second answer to the same call ends in the assertion. A transmissions value of 0 means no
// limit, any other the total number of sends.
void GridRpcTransport::storeReply(int32_t serial, std::string reply, bool error,
                                  int32_t transmissions) {
    auto s = localSerials_.find(serial);
    if (s == localSerials_.end()) error::assertFail("Received local-call reply for unknown call");
    const Key key = s->second;
    localSerials_.erase(s);
    auto it = local_.find(key);
    // A call dropped and then asked for again is another call: the answer
    // of the first one is not its answer.
    if (it == local_.end() || it->second.serial != serial) {
        // Its caller dropped it (by calls past the bound, say), as often as
        // it calls.
        static logging::LineGate acknowledged(
            "Replies of calls dropped already not logged one by one since the last such line");
        if (acknowledged.pass(station(key.callerGid)))
            log_message(
                "Odd; it seems that a locally running request that just completed, was ACKed "
                "already...");
        return;
    }
    // From here on the call counts as finished: onCallRequest takes an empty reply as the sign
    // that the procedure is still running.
    it->second.reply = std::move(reply);
    it->second.error = error;
    it->second.transmissionsLeft = transmissions;
    retransmitReply(key);
}

void GridRpcTransport::localCallReply(const queues::event_of<queues::RPC_PROCEDURECALLREPLY>& e) {
    auto s = localSerials_.find(e.inresponse);
    // Channel 0 merely fills the envelope for an unknown serial; storeReply looks the serial up
    // again and asserts before anything is sent.
    const uint32_t channel = s == localSerials_.end() ? 0 : s->second.channel;
    protocol::RPC_CallReply reply;
    reply.channel = channel;
    reply.retval = e.payload.retval;
    if (reply.retval.size() > 65535) {
        // Too long for the envelope: the caller learns that the procedure
        // failed instead of waiting for an answer that is never sent.
        protocol::RPC_Error error;
        error.channel = channel;
        error.code = 2;
        error.text = "Result of " + num(static_cast<int64_t>(reply.retval.size())) +
                     " bytes is too long to send";
        storeReply(e.inresponse, protocol::encodeGridMessage(error), true,
                   kErrorReplyTransmissions);
        return;
    }
    // No limit on transmissions: a result is repeated until the caller acknowledges it or the call
    // is dropped by the bound per caller.
    storeReply(e.inresponse, protocol::encodeGridMessage(reply), false, 0);
}

// Sends the failure as code 2, which the caller's onError passes on as 3. The number of
// transmissions is limited because no acknowledgement of an error is to be expected.
void GridRpcTransport::localCallFailed(const queues::event_of<queues::RPC_PROCEDURECALLFAILED>& e) {
    auto s = localSerials_.find(e.inresponse);
    protocol::RPC_Error error;
    error.channel = s == localSerials_.end() ? 0 : s->second.channel;
    error.code = 2;
    // The envelope holds at most 512 bytes of text.
    error.text = e.payload.explanation.substr(0, 512);
    storeReply(e.inresponse, protocol::encodeGridMessage(error), true, kErrorReplyTransmissions);
}

// Sends the stored answer and sets the next tick, until the entry is gone. That happens through
// onAck, through the bound per caller, or here when the count runs out.
void GridRpcTransport::retransmitReply(const Key& key) {
    auto it = local_.find(key);
    if (it == local_.end()) {
        rpcDebug("Retransmission of reply to " + gid(key.callerGid) + " channel " +
                 num(key.channel) + " stopped - no entry found");
        return;
    }
    rpcDebug("(re-)transmissing reply to " + gid(key.callerGid) + " channel " + num(key.channel));
    // Copied because removeServed below may destroy the entry before the send.
    const std::string reply = it->second.reply;
    bool last = false;
    // 0 is left alone and so never runs out. A count of 3 goes to 2, 1 and 0 over three runs; the
    // third removes the entry and sets no timer, but still sends, which makes three sends in all.
    if (it->second.transmissionsLeft != 0) {
        if (--it->second.transmissionsLeft == 0) {
            rpcDebug("Maximum retries on retval for channel " + num(key.channel) + " GID " +
                     gid(key.callerGid));
            removeServed(it);
            last = true;
        }
    }
    if (!last)
        after(frontend::interval(frontend::Interval::gridRequestShort),
              [key] { rpcTransport().retransmitReply(key); });
    hooks_.send(key.callerGid, reply);
}

// The key contains the sender, so a station can retire only its own calls. The flags are logged
// and change nothing. An acknowledgement for a call still running drops it too, and storeReply
// then discards the answer.
void GridRpcTransport::onAck(uint32_t g, uint32_t channel, uint32_t flags) {
    auto it = local_.find(Key{g, channel});
    if (it == local_.end()) {
        rpcDebug("Received ACK for unknown channel " + num(channel) + " (with flags " + num(flags) +
                 ") from " + gid(g));
        return;
    }
    rpcDebug("Retiring request retval for channel " + num(channel) + " GID " + gid(g));
    removeServed(it);
}

// ---------------------------------------------------------------------------
// Registry and dispatch.

void GridRpcTransport::registerHandler(const queues::event_of<queues::RPC_HANDLERREGISTER>& e) {
    // A function has one handler at a time, and even the same process may not register twice
    // without unregistering. The check comes before the change, so a refused registration leaves
    // the existing one in place.
    const uint16_t f = e.payload.function;
    auto it = handlers_.find(f);
    if (it != handlers_.end()) {
        throw error::EFatal("Process " + queues::queueName(e.dest) +
                            " registered as handler for function " + num(f) +
                            " already registered to process " + queues::queueName(it->second));
    }
    handlers_[f] = e.dest;
    rpcDebug("RPC: registered queue " + queues::queueName(e.dest) + " as handler for function " +
             num(f));
}

void GridRpcTransport::unregisterHandler(const queues::event_of<queues::RPC_HANDLERUNREGISTER>& e) {
    const uint16_t f = e.payload.function;
    auto it = handlers_.find(f);
    if (it == handlers_.end()) {
        throw error::EFatal("Process " + queues::queueName(e.dest) +
                            " unregistered as handler for function " + num(f) +
                            " which has no handler");
    }
    // Only the process that registered may unregister. Calls already handed to it stay in local_,
    // and their answers are still accepted, as storeReply does not consult handlers_.
    if (it->second != e.dest) {
        throw error::EFatal("Process " + queues::queueName(e.dest) +
                            " unregistered as handler for function " + num(f) +
                            " which was registered to process " + queues::queueName(it->second));
    }
    handlers_.erase(it);
    rpcDebug("RPC: unregistered queue " + queues::queueName(e.dest) + " as handler for function " +
             num(f));
}

// Decodes one message from station g and passes it to the matching handler by its dynamic type.
// The message object lives until the end of this function, since the handlers receive references
// to its strings. Octets that do not decode raise rpc_call_fail, which rpcMessageForward turns
// into a log line.
void GridRpcTransport::forwardedMessage(uint32_t g, const std::string& octets) {
    std::unique_ptr<protocol::BerValue> message =
        protocol::decodeGridMessage(octets, protocol::gridProtocol::instance());
    if (message == nullptr) throw errors::rpc_call_fail("Could not decode PDL message");
    protocol::BerValue* m = message.get();
    if (auto* call = dynamic_cast<protocol::RPC_CallRequest*>(m)) {
        onCallRequest(g, call->function, call->args, call->channel, call->cookie);
    } else if (auto* reply = dynamic_cast<protocol::RPC_CallReply*>(m)) {
        onReply(g, reply->channel, reply->retval);
    } else if (auto* cookie = dynamic_cast<protocol::RPC_CookieReply*>(m)) {
        onCookieReply(g, cookie->nonce, cookie->cookie);
    } else if (auto* asked = dynamic_cast<protocol::RPC_CookieRequest*>(m)) {
        // Answered at once and without keeping state. The nonce goes back unchanged, as the asking
        // station accepts a cookie only with the nonce it sent.
        protocol::RPC_CookieReply answer;
        answer.nonce = asked->nonce;
        answer.cookie = hooks_.ownCookie;
        hooks_.send(g, protocol::encodeGridMessage(answer));
    } else if (auto* progress = dynamic_cast<protocol::RPC_InProgress*>(m)) {
        onInProgress(g, progress->channel);
    } else if (auto* ack = dynamic_cast<protocol::RPC_Ack*>(m)) {
        onAck(g, ack->channel, ack->flags);
    } else if (auto* bad = dynamic_cast<protocol::RPC_BadCookie*>(m)) {
        onBadCookie(g, bad->channel);
    } else if (auto* error = dynamic_cast<protocol::RPC_Error*>(m)) {
        onError(g, error->channel, error->code, error->text);
    } else {
        dropped(g, "Got unhandled RPC message from " + gid(g));
    }
}

namespace {

// Returns the pointer itself by reference, so that one caller can fill it on first use and the
// other can replace it.
std::unique_ptr<GridRpcTransport>& transportSlot() {
    static std::unique_ptr<GridRpcTransport> transport;
    return transport;
}

}  // namespace

// Made on first use with the program's hooks, unless resetRpcTransport put a transport there
// before.
GridRpcTransport& rpcTransport() {
    std::unique_ptr<GridRpcTransport>& slot = transportSlot();
    if (!slot) slot = std::make_unique<GridRpcTransport>(programRpcHooks());
    return *slot;
}

void resetRpcTransport(RpcTransportHooks hooks) {
    // The old transport goes with all its calls, cookies and registered handlers, and references
    // obtained from rpcTransport() before this are dead. Timers still pending look their keys up
    // in the new transport.
    transportSlot() = std::make_unique<GridRpcTransport>(std::move(hooks));
}

// The frame's entries.

void rpcClientCallRequest(const queues::event& e) {
    // The cast is unchecked, here and in the entries below: each function must be called with
    // events of its own type only.
    rpcTransport().clientCallRequest(
        static_cast<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>&>(e));
}
void rpcHandlerRegister(const queues::event& e) {
    rpcTransport().registerHandler(
        static_cast<const queues::event_of<queues::RPC_HANDLERREGISTER>&>(e));
}
void rpcHandlerUnregister(const queues::event& e) {
    rpcTransport().unregisterHandler(
        static_cast<const queues::event_of<queues::RPC_HANDLERUNREGISTER>&>(e));
}
void rpcProcedureCallReply(const queues::event& e) {
    rpcTransport().localCallReply(
        static_cast<const queues::event_of<queues::RPC_PROCEDURECALLREPLY>&>(e));
}
void rpcProcedureCallFailed(const queues::event& e) {
    rpcTransport().localCallFailed(
        static_cast<const queues::event_of<queues::RPC_PROCEDURECALLFAILED>&>(e));
}
void rpcMessageForward(const queues::event& e) {
    const auto& forward =
        static_cast<const queues::event_of<queues::RPC_MESSAGEFORWARD>&>(e).payload;
    // A message that does not decode costs one gated log line and nothing else. Other exceptions
    // pass through to the caller.
    try {
        rpcTransport().forwardedMessage(forward.peer_gid, forward.request);
    } catch (const errors::rpc_call_fail& failure) {
        dropped(forward.peer_gid,
                "Dropped RPC message from " + gid(forward.peer_gid) + ": " + failure.text());
    }
}

}  // namespace socketio
