/*
 * Maps each destination GID to a single entry, either a direct link or a cluster gateway, and
 * applies the router's queued commands to it. The free functions at the end unpack an event and
 * call the one shared table. An add requires that the destination has no entry, and a remove must
 * name the kind and the link or gateway of the existing one, so a route is changed by removing it
 * first and adding it again. Link entries keep only the link's id and look the connection up at
 * each send, so the table owns no connections.
 */
#include "server/socketio/routing_table.h"

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/grid_links.h"

namespace socketio {

rt_entry_base_t::~rt_entry_base_t() = default;

int rt_entry_link_t::send(const protocol::GridMessage& message) {
    BerProtocolState* connection = linkTable().find(link);
    if (connection == nullptr) return 1;
    // Errors of this type stop here, so the caller sees the same 1 for a failed write as for a
    // missing connection.
    try {
        connection->sendMessage(message, false);
    } catch (const error::Exception& e) {
        log_message("Link transmission error: " + e.text());
        return 1;
    }
    return 0;
}

std::string rt_entry_link_t::describe() const {
    return "(link TQL id " + tql::id_t::toString(link) + ")";
}

int rt_entry_cluster_t::send(const protocol::GridMessage&) {
    throw error::EFatal("Can't do cross-cluster send yet");
}

std::string rt_entry_cluster_t::describe() const {
    return "(cluster gw id " + std::to_string(gateway) + ")";
}

RoutingTable& routingTable() {
    static RoutingTable table;
    return table;
}

// emplace leaves an existing entry alone. If GID 7 goes via link A, adding it via B raises EFatal
// and 7 stays with A; adding it via A again raises too.
void RoutingTable::addNextHop(uint32_t dest, const tql::id_t& link) {
    if (!entries_.emplace(dest, std::make_unique<rt_entry_link_t>(link)).second)
        throw error::EFatal("RT next-hop entry to " + tql::gidToString(dest) + " via " +
                            tql::id_t::toString(link) + " doubly inserted");
    dump();
}

// Shares the map with the next hops, so a destination that already has a direct link cannot also
// get a gateway.
void RoutingTable::addClusterMember(uint32_t dest, uint32_t gateway) {
    if (!entries_.emplace(dest, std::make_unique<rt_entry_cluster_t>(gateway)).second)
        throw error::EFatal("RT cluster member entry to " + tql::gidToString(dest) + " via " +
                            std::to_string(gateway) + " doubly inserted");
    dump();
}

// All checks come before the erase, so a mismatched command leaves the entry in place.
void RoutingTable::removeNextHop(uint32_t dest, const tql::id_t& link) {
    auto it = entries_.find(dest);
    if (it == entries_.end())
        error::assertFail("Cannot delete non-existing next-hop routing entry");
    auto* entry = dynamic_cast<rt_entry_link_t*>(it->second.get());
    if (entry == nullptr) throw error::EFatal("Cannot delete non next-hop entry as next-hop entry");
    if (!(entry->link == link))
        throw error::EFatal("Cannot delete next-hop entry to unmatched link");
    entries_.erase(it);
}

void RoutingTable::removeClusterMember(uint32_t dest, uint32_t gateway) {
    auto it = entries_.find(dest);
    if (it == entries_.end()) error::assertFail("Cannot delete non-existing cluster routing entry");
    auto* entry = dynamic_cast<rt_entry_cluster_t*>(it->second.get());
    if (entry == nullptr) throw error::EFatal("Cannot delete non cluster entry as cluster entry");
    if (entry->gateway != gateway)
        throw error::EFatal("Cannot delete cluster entry to unmatched link");
    entries_.erase(it);
}

// A cast of a null pointer yields null, so an unknown destination gives false just as a cluster
// entry does.
bool RoutingTable::isTransmitterTo(uint32_t dest) const {
    return dynamic_cast<const rt_entry_link_t*>(route(dest)) != nullptr;
}

// The table keeps ownership: the pointer is valid only until the entry is removed or the table
// cleared.
rt_entry_base_t* RoutingTable::route(uint32_t dest) const {
    auto it = entries_.find(dest);
    return it == entries_.end() ? nullptr : it->second.get();
}

void RoutingTable::dump() const {
    log_message("Routing table dump --------------------------");
    for (const auto& [gid, entry] : entries_)
        log_message(tql::gidToString(gid) + " -> " + entry->describe());
    log_message("Routing table end ---------------------------");
}

// ---- the router's routing commands ----

void routingTableAddNextHop(const queues::event& e) {
    // The cast is unchecked, so this may be called only with an event of exactly this type; the
    // same holds for the three functions below.
    const auto& p = static_cast<const queues::event_of<queues::ROUTINGTABLEADD_NHL>&>(e).payload;
    routingTable().addNextHop(p.dest_gid, p.next_hop);
}

void routingTableRemoveNextHop(const queues::event& e) {
    const auto& p = static_cast<const queues::event_of<queues::ROUTINGTABLEREMOVE_NHL>&>(e).payload;
    routingTable().removeNextHop(p.dest_gid, p.next_hop);
}

void routingTableAddClusterMember(const queues::event& e) {
    const auto& p = static_cast<const queues::event_of<queues::ROUTINGTABLEADD_CM>&>(e).payload;
    // In the cluster payloads next_hop is the gateway's number, not a link id.
    routingTable().addClusterMember(p.dest_gid, p.next_hop);
}

void routingTableRemoveClusterMember(const queues::event& e) {
    const auto& p = static_cast<const queues::event_of<queues::ROUTINGTABLEREMOVE_CM>&>(e).payload;
    routingTable().removeClusterMember(p.dest_gid, p.next_hop);
}

bool routingTableReachesDirectly(uint32_t gid) { return routingTable().isTransmitterTo(gid); }

void dumpRoutingTable() { routingTable().dump(); }

}  // namespace socketio
