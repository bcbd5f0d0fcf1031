// The routing graph and the cleartext transmission of negotiation packets.
#include <memory>

#include "common/syserror.h"
#include "protocol/ber_message.h"
#include "server/grid/router/router.h"

namespace router {

namespace {

// Passed through after(), which applies the timer scale: at a scale of 0.1 the wait is 9 seconds
// instead of 90.
const utime kRetransmitInterval(90, 0);

}  // namespace

// Finds the record or creates it on first use. The map holds pointers to the records, so their
// addresses stay fixed while links and route sets refer to them.
Router::route_station_t& Router::routeStation(uint32_t gid) {
    auto& slot = route_stations_[gid];
    if (!slot) {
        slot = std::make_unique<route_station_t>();
        slot->gid = gid;
    }
    return *slot;
}

// Later calls change only the GID of the existing record, so links already attached to it keep a
// valid end.
void Router::set_local_station(uint32_t gid) {
    // Kept apart from the peers' records: the local GID may change.
    if (local_route_station_ == nullptr) {
        local_station_holder_ = std::make_unique<route_station_t>();
        local_route_station_ = local_station_holder_.get();
    }
    local_route_station_->gid = gid;
}

// Needs the local station to be set, since it dereferences it unchecked; both callers assert that
// first.
Router::route_link_t* Router::localLink(const tql::id_t& id) const {
    for (route_link_t* link : local_route_station_->links)
        if (link->id == id) return link;
    return nullptr;
}

std::map<tql::id_t, std::set<uint32_t>> Router::routes() const {
    std::map<tql::id_t, std::set<uint32_t>> out;
    if (local_route_station_ == nullptr) return out;
    for (route_link_t* link : local_route_station_->links) {
        // Indexing creates the entry even when the link carries no destination, so a spare link
        // appears with an empty set.
        auto& destinations = out[link->id];
        for (route_station_t* d : link->routes) destinations.insert(d->gid);
    }
    return out;
}

void Router::link_from_down(const tql::id_t& id, const link_t& link) {
    if (local_route_station_ == nullptr) error::assertFail("No local_station in link_from_down()");
    // A repeated report for a link already in the graph changes nothing and announces nothing.
    if (localLink(id) != nullptr) return;
    route_station_t& peer = routeStation(link.peer_gid);
    auto routeLink = std::make_unique<route_link_t>();
    routeLink->id = id;
    routeLink->end_a = local_route_station_;
    routeLink->end_b = &peer;
    // Both ends store the raw pointer before ownership moves into route_links_; the move leaves
    // the object's address unchanged.
    local_route_station_->links.insert(routeLink.get());
    peer.links.insert(routeLink.get());
    route_links_.insert(std::move(routeLink));
    // Announces a route only if the peer has none yet. A second link to the same peer therefore
    // joins the graph as a spare.
    ensure_active_route_to(peer);
}

// Withdraws the link's routes, removes it from the graph, then seeks replacements. With links A
// and B to GID 7 and the route on A, losing A sends a remove for 7 over A, then an add for 7 over
// B.
void Router::link_to_down(const tql::id_t& id, const link_t& link) {
    if (local_route_station_ == nullptr) error::assertFail("No local_station in link_to_down()");
    route_link_t* routeLink = localLink(id);
    if (routeLink == nullptr) {
        log("Link \"" + link.name + "\" down, but it was never up?!?");
        return;
    }
    // A copy, because the link and its own set are gone by the time the last loop needs the
    // destinations.
    const std::set<route_station_t*> withdrawn = routeLink->routes;
    for (route_station_t* d : withdrawn)
        env_.send(queues::event_of<queues::ROUTINGTABLEREMOVE_NHL>(
            kFrontEnd, 0, socketio::RoutingTableAdd_NHL_Data{d->gid, id}));
    routeLink->routes.clear();
    // Both ends must drop their raw pointers before the erase below destroys the link.
    routeLink->end_a->links.erase(routeLink);
    routeLink->end_b->links.erase(routeLink);
    // The set is keyed by unique_ptr, so the raw pointer is found by a scan; the loop must stop
    // after the erase, which invalidates the iterator.
    for (auto it = route_links_.begin(); it != route_links_.end(); ++it)
        if (it->get() == routeLink) {
            route_links_.erase(it);
            break;
        }
    log("Sent routing table remove to socketio for GID " + tql::gidToString(link.peer_gid) +
        " over link \"" + link.name + "\"");
    // Must follow the removal, or the link that just went down could be chosen again.
    for (route_station_t* d : withdrawn) ensure_active_route_to(*d);
}

// Keeps each destination on at most one local link: it returns if some link already carries it,
// and otherwise picks a link whose far end is the destination itself. Routes through an
// intermediate station are not considered.
void Router::ensure_active_route_to(route_station_t& destination) {
    if (local_route_station_ == nullptr)
        error::assertFail("No local_station in ensure_active_route_to()");
    for (route_link_t* link : local_route_station_->links)
        if (link->routes.count(&destination) != 0) return;
    route_link_t* chosen = nullptr;
    // The set is ordered by pointer, so which of several parallel links wins does not follow from
    // their ids or names.
    for (route_link_t* link : local_route_station_->links) {
        route_station_t* other = link->end_a == local_route_station_ ? link->end_b : link->end_a;
        if (other == &destination) {
            chosen = link;
            break;
        }
    }
    // Nothing is queued for a later try; the next link_from_down for a link to this peer asks
    // again.
    if (chosen == nullptr) {
        log("No route to GID " + tql::gidToString(destination.gid));
        return;
    }
    chosen->routes.insert(&destination);
    env_.send(queues::event_of<queues::ROUTINGTABLEADD_NHL>(
        kFrontEnd, 0, socketio::RoutingTableAdd_NHL_Data{destination.gid, chosen->id}));
}

// Sends once and arms no timer, unlike retransmit_packet.
void Router::transmit_packet(uint32_t gid, const std::string& bytes) {
    if (findStation(gid) == nullptr) {
        if (debugOn(kStationDebug))
            log("Station (" + tql::gidToString(gid) +
                    ") removed from router state - skipping transmit",
                kStationDebug);
        return;
    }
    env_.send(queues::event_of<queues::GRIDCLEARTEXTSEND>(
        kFrontEnd, 0, skiogrid::GridCleartextSend_Data{gid, bytes}));
    if (debugOn(kStationDebug)) log("Transmit to " + tql::gidToString(gid), kStationDebug);
}

// Sends at once and then repeats itself through a timer, at 0, 90, 180 seconds and so on at scale
// 1. The chain ends when cancel_retransmit removes the pending entry or when the station is no
// longer found, as that path returns before arming a new timer.
void Router::retransmit_packet(uint32_t gid, const std::string& bytes) {
    if (findStation(gid) == nullptr) {
        if (debugOn(kStationDebug))
            log("Station (" + tql::gidToString(gid) +
                    ") removed from router state - skipping retransmit",
                kStationDebug);
        return;
    }
    env_.send(queues::event_of<queues::GRIDCLEARTEXTSEND>(
        kFrontEnd, 0, skiogrid::GridCleartextSend_Data{gid, bytes}));
    if (debugOn(kStationDebug)) log("Retransmit to " + tql::gidToString(gid), kStationDebug);
    // The entry's own handle is taken out of the index when it runs: the
    // callback forgets it first.
    auto holder = std::make_shared<io::TimerHandle>(io::kNoTimer);
    // The handle exists only once add_timer has returned, so the callback shares a cell that is
    // filled in just afterwards.
    const io::TimerHandle handle =
        add_timer(after(kRetransmitInterval), [this, gid, bytes, holder] {
            retransmissions_.erase(*holder);
            retransmit_packet(gid, bytes);
        });
    *holder = handle;
    retransmissions_.emplace(handle, pending_t{gid, bytes});
}

// Matches on destination and exact bytes and cancels one entry per call, the first in handle
// order. Finding none is harmless and only leaves a debug line.
void Router::cancel_retransmit(uint32_t gid, const std::string& bytes) {
    for (auto it = retransmissions_.begin(); it != retransmissions_.end(); ++it) {
        if (it->second.gid != gid || it->second.bytes != bytes) continue;
        // Comes before the erase because the handle is read from the entry itself.
        io::cancelCallback(it->first);
        retransmissions_.erase(it);
        return;
    }
    if (debugOn(kStationDebug))
        log("Failed retransmit cancel (dest=" + tql::gidToString(gid) + ")", kStationDebug);
}

void Router::handle_negotiation_packet(station_t& station, const std::string& bytes) {
    if (debugOn(kStationDebug))
        log("Will treat " + std::to_string(bytes.size()) + " byte grid message ssec negotiation",
            kStationDebug);
    // Deciphering costs one modular power per block: a packet longer than
    // any negotiation message can be is refused before that work.
    const std::size_t longest = longestNegotiationPacket(local_crypt_key);
    // A packet of exactly the longest length still passes.
    if (bytes.size() > longest) {
        log("Discarding secret negotiation packet of " + std::to_string(bytes.size()) +
            " bytes from " + tql::gidToString(station.gid) + ": longer than " +
            std::to_string(longest));
        return;
    }
    try {
        std::string cleartext;
        security::rsaDecrypt(cleartext, bytes, local_crypt_key, 0);
        // Decoding can fail in two ways, a null result or an EBer exception; both end in a log
        // line and leave the station untouched.
        std::unique_ptr<protocol::BerValue> message =
            protocol::decodeGridMessage(cleartext, protocol::gridProtocol::instance());
        if (message == nullptr) {
            log("Failed parsing secret negotiation packet - discarding.");
            return;
        }
        // The message's dynamic type selects the station's handler. These calls run inside the
        // try, so an ENumeric or EBer thrown by a handler is also logged here, while other
        // exceptions pass on to the caller.
        if (auto* m = dynamic_cast<protocol::GMRequestSecretNegotiate*>(message.get()))
            station.nonceReceived(m->initTime, m->nonce);
        else if (auto* m = dynamic_cast<protocol::GMAcceptSecretNegotiate*>(message.get()))
            station.acceptNonceReceived(m->initTime, m->peerInitTime, m->nonce);
        else if (auto* m = dynamic_cast<protocol::GMSecretNegotiate*>(message.get()))
            station.offerReceived(m->offer, m->signature);
        else if (auto* m = dynamic_cast<protocol::GMNonceAck*>(message.get()))
            station.nonceAckReceived(m->initTime);
        else if (auto* m = dynamic_cast<protocol::GMSecretNegotAck*>(message.get()))
            station.offerAckReceived(m->offer, m->signature);
        else
            log("Got unknown message type (" + std::to_string(message->tag(false)) +
                ") when handling secret negotiation packet");
    } catch (const error::ENumeric& e) {
        log("Caught: \"" + e.text() + "\"");
    } catch (const protocol::EBer& e) {
        log("Message not understood. Error: \"" + e.text() + "\"");
    }
}

}  // namespace router
