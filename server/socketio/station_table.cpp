/*
 * Keeps the process's one table of peer stations by gid, and enciphers and deciphers payloads
 * under the secret of an entry. The router's set and clear events reach the two grid handlers,
 * which unpack them for setEndpointSecret and clearEndpointSecret. secure and unsecure use the
 * entry passed in, not the table, so a copy looked up before a change still carries the old
 * secret.
 */
#include "server/socketio/station_table.h"

#include "common/logging.h"
#include "queues/messages.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/grid_links.h"
#include "tql/random.h"

namespace socketio {

StationTable& stationTable() {
    static StationTable table;
    return table;
}

std::optional<StationEntry> StationTable::lookup(uint32_t gid) const {
    auto it = entries_.find(gid);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void StationTable::store(uint32_t gid, const StationEntry& entry) { entries_[gid] = entry; }

void setEndpointSecret(uint32_t gid, const SharedSecret& secret) {
    std::optional<StationEntry> station = stationTable().lookup(gid);
    if (!station) {
        log_message("Odd - the router wants us to set the endpoint security key for station " +
                    tql::gidToString(gid) + " which we don't know");
        return;
    }
    // Only the looked-up copy changes here; the store that follows puts it into the table.
    station->secret = secret;
    stationTable().store(gid, *station);
    logUnder(kLogGridMessageDebug, "Endpoint security update for peer " + tql::gidToString(gid));
}

void clearEndpointSecret(uint32_t gid) {
    std::optional<StationEntry> station = stationTable().lookup(gid);
    if (!station) {
        log_message("Odd - the router wants us to clear the endpoint security key for station " +
                    tql::gidToString(gid) + " which we don't know");
        return;
    }
    // The entry and its RSA keys stay, so a later set still finds the station.
    station->secret = SharedSecret{};
    stationTable().store(gid, *station);
    logUnder(kLogGridMessageDebug,
             "Endpoint security invalidated for peer " + tql::gidToString(gid));
}

std::string secure(const StationEntry& station, std::string_view payload) {
    std::string padded(payload);
    // With a 192-bit secret the unit is 48: 100 bytes of payload get 44 of padding and make 144.
    padded += randomPadding(aesPadLength(payload, station.secret));
    return aesEncryptString(padded, station.secret);
}

std::optional<std::string> unsecure(const StationEntry& station, std::string_view payload) {
    if (payload.size() % aesPadUnit(station.secret) != 0) return std::nullopt;
    return aesDecryptString(payload, station.secret);
}

void gridSetEndpointSecret(const queues::event& e) {
    // The cast is unchecked: the event must be of exactly this type.
    const auto& p = static_cast<const queues::event_of<queues::GRIDSETENDPOINTSECRET>&>(e).payload;
    SharedSecret secret;
    secret.sizeCode = static_cast<uint32_t>(p.shared_secret.number);
    secret.key = p.shared_secret.key;
    setEndpointSecret(p.peer_gid, secret);
}

void gridClearEndpointSecret(const queues::event& e) {
    const auto& p =
        static_cast<const queues::event_of<queues::GRIDCLEARENDPOINTSECRET>&>(e).payload;
    clearEndpointSecret(p.peer_gid);
}

}  // namespace socketio
