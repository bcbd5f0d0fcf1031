/*
 * Wraps a payload in a grid message and gives it to whatever route leads to the destination. The
 * secured path first needs a station table entry with a secret, because the payload is enciphered
 * with it; the cleartext path goes straight to the routing table. The two void functions at the
 * end forward to these paths and drop the result code, so their callers cannot learn that a
 * message was not sent.
 */
#include "server/socketio/grid_send.h"

#include "common/identifiers.h"
#include "protocol/messages_grid.h"
#include "server/socketio/front_end.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/grid_links.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/routing_table.h"
#include "server/socketio/station_table.h"

namespace socketio {

namespace {

protocol::GridMessage outgoing(uint32_t gid, bool secured, std::string payload) {
    protocol::GridMessage message;
    message.ttl = static_cast<int32_t>(configuration().grid_default_ttl);
    message.dst = gid;
    // This is 0 while no grid configuration is held, and the message then carries 0 as its source.
    message.src = localStationGid();
    message.epsec = secured;
    message.payload = std::move(payload);
    return message;
}

}  // namespace

int secureSend(uint32_t gid, const std::string& payload) {
    const std::string station = tql::gidToString(gid);
    std::optional<StationEntry> entry = stationTable().lookup(gid);
    if (!entry) {
        logUnder(kLogGridMessageDebug, "Send to unknown station (" + station + ") attempted");
        return 1;
    }
    if (!entry->hasSecret()) {
        logUnder(kLogGridMessageDebug,
                 "No endpoint security set up to station " + station + ", so we cannot send");
        return 2;
    }
    // The wrapping comes before the route lookup. message.payload holds the ciphertext while
    // payload keeps the plain bytes, so the two lengths logged below can differ.
    const protocol::GridMessage message = outgoing(gid, true, secure(*entry, payload));
    const std::string length = std::to_string(payload.size());
    logUnder(kLogLinkDebug, "Secure send got " + length + " byte payload for GID " + station);
    rt_entry_base_t* route = routingTable().route(gid);
    // Same code as for an unknown station, so a caller cannot tell the two apart.
    if (route == nullptr) return 1;
    logUnder(kLogLinkDebug, "Secure send got " + length + " byte payload (" +
                                std::to_string(message.payload.size()) +
                                " byte ciphertext) for GID " + station);
    return route->send(message);
}

int cleartextSend(uint32_t gid, const std::string& payload) {
    const std::string station = tql::gidToString(gid);
    const protocol::GridMessage message = outgoing(gid, false, payload);
    const std::string length = std::to_string(payload.size());
    logUnder(kLogLinkDebug, "Cleartext send got " + length + " byte payload for GID " + station);
    rt_entry_base_t* route = routingTable().route(gid);
    if (route == nullptr) {
        logUnder(kLogLinkDebug, "No route to station " + station);
        return 1;
    }
    logUnder(kLogLinkDebug, "Sent " + length + " byte payload, as cleartext, to GID " + station);
    return route->send(message);
}

void gridCleartextSend(uint32_t gid, const std::string& payload) { cleartextSend(gid, payload); }

void gridSendMessage(uint32_t gid, const std::string& payload) { secureSend(gid, payload); }

}  // namespace socketio
