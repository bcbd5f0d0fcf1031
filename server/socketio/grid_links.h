// The link table of the front end: which connection carries each station
// link (a GridLinkConfig object) at the moment, and the reports of every
// change of a link's state to the grid router (queue 16).
//
// A link enters the table when an outgoing connection starts its handshake
// or an incoming handshake succeeds, and leaves it when that connection
// ends. Both stations may connect at once: the table then holds the first
// connection, the second one gives up, and its end neither takes the other
// connection's entry away nor reports the link down.
//
// Also here: the router's link commands (initiate, shut down, keep alive,
// the grid protocol's shutdown) and the way the grid links reach the
// database synchronously.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "common/identifiers.h"
#include "queues/tqlutil.h"
#include "server/socketio/protocol_state.h"

class BerProtocolState;

namespace socketio {

// The grid router's queue.
constexpr queues::queue_t kRouterQueue = 16;
// The debug bits of grid links and of grid messages.
constexpr uint32_t kLogLinkDebug = 0x80000;
constexpr uint32_t kLogGridMessageDebug = 0x100000;
// Logs the text with the debug bit when that bit is on.
void logUnder(uint32_t bit, const std::string& text);

class LinkTable {
  public:
    // The connection that carries the link, or null.
    BerProtocolState* find(const tql::id_t& link) const;
    // An outgoing connection starts its handshake: state 2.
    void addOutbound(const tql::id_t& link, BerProtocolState* connection);
    // An incoming handshake succeeded: state 2, and the connection's link
    // state is made (or updated) for this link.
    void addIncoming(const tql::id_t& link, BerProtocolState* connection);
    // The connection ended, or (connection null) the link's initiation
    // failed. An entry of another connection stays and nothing is
    // reported; otherwise the entry goes and the router learns state 0.
    void remove(const tql::id_t& link, const ProtocolState* connection);
    // The handshake is complete: state 3; the peer takes keep-alives from
    // protocol version 515 on.
    void established(link_state& link, int32_t peerVersion);

    // The connections in the order of their links.
    const std::map<tql::id_t, BerProtocolState*>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

  private:
    // A second entry for a link is a programming error of the callers,
    // which look first.
    void insert(const tql::id_t& link, BerProtocolState* connection, int32_t state);

    std::map<tql::id_t, BerProtocolState*> entries_;
};

LinkTable& linkTable();

// GRIDLINKSTATUSCHANGE to the router, serial 0. Nothing is sent while the
// process has no queue (its messenger has ended).
void notifyLinkState(const tql::id_t& link, int32_t state, bool supportsKeepAlive);

// The synchronous requests of the grid links to the database: through the
// process's queue, unless a test put another link in (nullopt restores the
// queue).
tqlutil::dbms_link gridDatabase();
void setGridDatabase(std::optional<tqlutil::dbms_link> link);

// Parses a dotted IPv4 address into network order: "." and texts the
// system's parser refuses raise EParseError "Invalid IPv4 address: ...".
uint32_t parseLinkAddress(const std::string& text);

}  // namespace socketio
