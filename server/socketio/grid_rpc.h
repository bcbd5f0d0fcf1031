// The grid call transport: procedure calls between the processes of two
// stations, carried by the stations' kelvun-socketio processes.
//
// A calling process sends RPC_CLIENTCALLREQUEST to its own kelvun-socketio,
// which sends RPC_CallRequest envelopes (secured) to the serving station
// every 10 s until the call is answered or, after 20 transmissions, times
// out. The serving kelvun-socketio hands the call to the local process
// registered for the procedure, stores the encoded answer and retransmits
// it every 10 s until the caller acknowledges it (an error answer at most
// 10 times); a repeated request for a call it is serving is answered with
// RPC_InProgress, after which the caller only polls every 60 s. Each
// process has a cookie of its own; a request carrying another one (the
// server restarted) is refused with RPC_BadCookie and the caller learns
// the new cookie for its next call.
//
// Envelopes from a peer arrive as RPC_MESSAGEFORWARD from the router. A
// reply or notice naming a channel that this station did not send to the
// notice's station is logged and ignored. One process-wide transport, used
// by the main loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "common/errors.h"
#include "common/utime.h"
#include "queues/event.h"
#include "queues/messages.h"

namespace socketio {

// What the transport needs of the process; the tests replace it.
struct RpcTransportHooks {
    // The system time at which the timers are set.
    std::function<utime()> now;
    // Enters a timer (the timed callbacks).
    std::function<void(const utime&, std::function<void()>)> schedule;
    // Secure send of an envelope to a station; the outcome is not looked at.
    std::function<void(uint32_t, const std::string&)> send;
    // A random cookie-request nonce.
    std::function<uint32_t()> nonce;
    // The process's own cookie.
    uint32_t ownCookie = 0;
};

// The program's hooks: the system clock, the timed callbacks, secure send
// (an exception from it is logged and counts as a lost transmission),
// nonces from the system's random source, frontend::runCookie().
RpcTransportHooks programRpcHooks();

// A call this station serves, keyed by the caller's GID and channel.
struct local_running_request_key_t {
    uint32_t callerGid;
    uint32_t channel;
    friend bool operator<(const local_running_request_key_t& a,
                          const local_running_request_key_t& b) {
        return std::tie(a.callerGid, a.channel) < std::tie(b.callerGid, b.channel);
    }
};

class GridRpcTransport {
  public:
    // Served calls outstanding per caller station; a new call past it drops
    // the caller's oldest one.
    static constexpr std::size_t kMaxServedPerCaller = 4096;
    static constexpr int32_t kRequestTransmissions = 20;
    static constexpr int32_t kErrorReplyTransmissions = 10;

    explicit GridRpcTransport(RpcTransportHooks hooks);

    // The sibling messages, each with its serial and sender queue.
    void clientCallRequest(const queues::event_of<queues::RPC_CLIENTCALLREQUEST>& e);
    void registerHandler(const queues::event_of<queues::RPC_HANDLERREGISTER>& e);
    void unregisterHandler(const queues::event_of<queues::RPC_HANDLERUNREGISTER>& e);
    void localCallReply(const queues::event_of<queues::RPC_PROCEDURECALLREPLY>& e);
    void localCallFailed(const queues::event_of<queues::RPC_PROCEDURECALLFAILED>& e);
    // Raises errors::rpc_call_fail when the octets hold no envelope.
    void forwardedMessage(uint32_t peerGid, const std::string& octets);

    // What the tests look at.
    std::size_t clientRequestCount() const { return remote_.size(); }
    std::size_t servedCallCount() const { return local_.size(); }
    bool serves(uint32_t callerGid, uint32_t channel) const {
        return local_.count({callerGid, channel}) != 0;
    }
    bool knowsCookieOf(uint32_t gid) const { return serverCookies_.count(gid) != 0; }

  private:
    struct ClientRequest {
        int32_t serial = 0;
        queues::queue_t requester = 0;
        uint32_t serverGid = 0;
        uint32_t cookie = 0;
        int32_t function = 0;
        std::string args;
        bool infiniteRetry = false;
        bool remoteInProgress = false;
        bool inProgressSeen = false;
        int32_t remainingRetrans = kRequestTransmissions;
    };
    struct ServedCall {
        uint16_t function = 0;
        std::string reply;  // encoded envelope; empty until answered
        bool error = false;
        int32_t transmissionsLeft = 0;  // 0: until acknowledged
        int32_t serial = 0;             // of the RPC_PROCEDURECALL
        uint64_t arrival = 0;
    };

    void requestCallback(uint32_t channel);
    void requestCookie(uint32_t gid);
    void retransmitReply(const local_running_request_key_t& key);
    void storeReply(int32_t serial, std::string reply, bool error, int32_t transmissions);
    void removeServed(std::map<local_running_request_key_t, ServedCall>::iterator it);
    void after(const utime& delay, std::function<void()> callback);
    void answer(queues::queue_t queue, int32_t serial, int32_t error, const std::string& text);

    void onReply(uint32_t gid, uint32_t channel, const std::string& retval);
    void onInProgress(uint32_t gid, uint32_t channel);
    void onBadCookie(uint32_t gid, uint32_t channel);
    void onError(uint32_t gid, uint32_t channel, uint32_t code, const std::string& text);
    void onCookieReply(uint32_t gid, uint32_t nonce, uint32_t cookie);
    void onCallRequest(uint32_t gid, int32_t function, const std::string& args, uint32_t channel,
                       uint32_t cookie);
    void onAck(uint32_t gid, uint32_t channel, uint32_t flags);

    RpcTransportHooks hooks_;
    std::map<uint32_t, uint32_t> serverCookies_;
    std::deque<std::pair<uint32_t, uint32_t>> pendingCookies_;  // {nonce, gid}
    uint32_t channelCounter_ = 0;
    std::map<uint32_t, ClientRequest> remote_;
    std::map<uint16_t, queues::queue_t> handlers_;
    std::map<local_running_request_key_t, ServedCall> local_;
    std::map<int32_t, local_running_request_key_t> localSerials_;
    // Per caller station: arrival number -> channel of its served calls.
    std::map<uint32_t, std::map<uint64_t, uint32_t>> arrivals_;
    uint64_t arrivalCount_ = 0;
};

// The program's transport (programRpcHooks() at first use).
GridRpcTransport& rpcTransport();
// Replaces it; the tests start each case from a new one.
void resetRpcTransport(RpcTransportHooks hooks);

}  // namespace socketio
