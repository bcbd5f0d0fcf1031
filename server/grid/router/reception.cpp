// Grid messages addressed to the router, the getStationInfo procedure and
// the "stations" metric table.
#include "common/hex_parse.h"
#include "server/grid/router/router.h"

namespace router {

namespace {

std::string gidText(uint32_t gid) { return tql::gidToString(gid); }

// True for the eight RPC types that the router passes on without handling them; a type not listed
// here ends up logged as unknown in handle_grid_message.
bool isRpcEnvelope(const protocol::BerValue& m) {
    return dynamic_cast<const protocol::RPC_CookieRequest*>(&m) != nullptr ||
           dynamic_cast<const protocol::RPC_CookieReply*>(&m) != nullptr ||
           dynamic_cast<const protocol::RPC_CallRequest*>(&m) != nullptr ||
           dynamic_cast<const protocol::RPC_CallReply*>(&m) != nullptr ||
           dynamic_cast<const protocol::RPC_Error*>(&m) != nullptr ||
           dynamic_cast<const protocol::RPC_InProgress*>(&m) != nullptr ||
           dynamic_cast<const protocol::RPC_Ack*>(&m) != nullptr ||
           dynamic_cast<const protocol::RPC_BadCookie*>(&m) != nullptr;
}

}  // namespace

// A message must come from a configured station and decode under the grid protocol before it
// counts as activity; both failures are logged and the message dropped. Echo traffic is answered
// or recorded here, while RPC envelopes go to the front end.
void Router::handle_grid_message(uint32_t gid, const std::string& payload) {
    station_t* station = findStation(gid);
    if (station == nullptr) {
        log("Received message from unknown GID (" + gidText(gid) + ") - discarding");
        return;
    }
    std::unique_ptr<protocol::BerValue> message =
        protocol::decodeGridMessage(payload, protocol::gridProtocol::instance());
    if (message == nullptr) {
        log("Received bogus message from GID " + gidText(gid) + " - discarding");
        return;
    }
    station->last_activity = now().sec;
    const bool debug = debugOn(kStationDebug);
    if (auto* request = dynamic_cast<protocol::GMEchoRequest*>(message.get())) {
        if (debug)
            log("Received echo request from GID " + gidText(gid) + ", sending reply",
                kStationDebug);
        send_echo_reply(gid, request->token);
    } else if (auto* reply = dynamic_cast<protocol::GMEchoReply*>(message.get())) {
        if (debug) log("Received echo reply from GID " + gidText(gid), kStationDebug);
        station->echoReplyReceived(reply->token);
    } else if (isRpcEnvelope(*message)) {
        if (debug) log("Forwarding RPC message to socketio", kStationDebug);
        // The payload is forwarded as received; the decoded copy served only to choose the route.
        env_.send(queues::event_of<queues::RPC_MESSAGEFORWARD>(
            kFrontEnd, 0, socketio::RPC_MessageForward_Data{gid, payload}));
    } else {
        log("Received unknown message from GID " + gidText(gid));
    }
}

// The token is returned unchanged; on receipt of a reply, handle_grid_message hands it to the
// station's echoReplyReceived.
void Router::send_echo_reply(uint32_t gid, const std::string& cookie) {
    protocol::GMEchoReply reply;
    reply.token = cookie;
    env_.send(queues::event_of<queues::GRIDSENDMESSAGE>(
        kFrontEnd, 0, skiogrid::GridSendMessage_Data{gid, protocol::encodeGridMessage(reply)}));
}

// Row names are GID texts, which pingTime parses back to find the station, so the two forms have
// to agree.
std::vector<std::string> Router::stationRows() const {
    std::vector<std::string> rows;
    for (const auto& [gid, station] : stations_) rows.push_back(gidText(gid));
    return rows;
}

// A missing instance, a name that does not parse and a GID that is not configured all end as
// ENoSuchInstance, so a parse error does not escape. A row can vanish between listing and reading
// when a new configuration is applied.
meter::TimingRecord Router::pingTime(const meter::InstanceStack& instances) const {
    if (instances.empty()) throw meter::ENoSuchInstance();
    uint32_t gid = 0;
    try {
        gid = parse_gid(instances.top());
    } catch (const error::EParseError&) {
        throw meter::ENoSuchInstance();
    }
    auto it = stations_.find(gid);
    if (it == stations_.end()) throw meter::ENoSuchInstance();
    return it->second->ping_stats;
}

RPCgetStationInfo::RPCgetStationInfo(int32_t inr, uint32_t callerGid, const std::string& args,
                                     const std::string& localName)
    : RPCHandler(inr, callerGid, args), local_name_(localName) {}

// The answer needs only local values, so the call finishes in its first step and no event is
// awaited.
grpc::progress_t RPCgetStationInfo::start() {
    result->name = local_name_;
    result->major = kVersionMajor;
    result->minor = kVersionMinor;
    result->patch = kVersionRelease;
    result->build = kBuildNumber;
    return grpc::kFinished;
}

grpc::progress_t RPCgetStationInfo::next(const grpc::progress_t&, const queues::event&) {
    // start() always returns kFinished, so a further step means the handler was driven out of
    // sequence.
    throw error::EFatal("RPCgetStationInfo next() called");
}

}  // namespace router
