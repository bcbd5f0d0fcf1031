/*
 * Keeps the table from link configuration ids to the connections that carry them, and tells the
 * router queue when a link's state changes. Initiation reads address and port from the database
 * and passes them to initiateGridLink; failures there come back as state 0. A connection enters
 * the table with state 2, moves to 3 once established, and leaves with 0. Shutdown and keep-alive
 * events find their connection through the same table, which holds plain pointers, so an entry has
 * to be removed before its connection is destroyed.
 */
#include "server/socketio/grid_links.h"

#include <arpa/inet.h>

#include <cerrno>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "protocol/messages_grid.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/socketio/admission.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/connection.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/handlers.h"

namespace socketio {

namespace {

// peerAddress and port of a GridLinkConfig.
constexpr uint32_t kPeerAddress = 3432;
constexpr uint32_t kPort = 508;

// Being local to the function, the static is built on first use, so callers don't depend on the
// initialization order of other files.
std::optional<tqlutil::dbms_link>& databaseOverride() {
    static std::optional<tqlutil::dbms_link> link;
    return link;
}

// An inbound link up, and any link's end: a peer that presents a
// configured station's gid and public keys (neither is secret) brings a
// link up and ends it as often as it connects.
void linkTableLine(const tql::id_t& link, const std::string& line) {
    static logging::LineGate lines(
        "Grid link table changes not logged one by one since the last such line");
    if (lines.pass(logging::LineSource::peer("link " + tql::id_t::toString(link))))
        log_message(line);
}

}  // namespace

void logUnder(uint32_t bit, const std::string& text) {
    if (logEnabled(bit)) log_message(text, static_cast<int32_t>(bit));
}

LinkTable& linkTable() {
    static LinkTable table;
    return table;
}

// Gives nullptr for a link that isn't in the table; the event handlers below treat that as nothing
// to do.
BerProtocolState* LinkTable::find(const tql::id_t& link) const {
    auto it = entries_.find(link);
    return it == entries_.end() ? nullptr : it->second;
}

void LinkTable::insert(const tql::id_t& link, BerProtocolState* connection, int32_t state) {
    // emplace leaves an existing entry untouched, so a duplicate link never replaces the
    // connection already registered; it is reported as an assertion failure.
    if (!entries_.emplace(link, connection).second)
        error::assertFail("Double insertion of active link!");
    notifyLinkState(link, state, false);
}

void LinkTable::addOutbound(const tql::id_t& link, BerProtocolState* connection) {
    log_message("Added link to linktable");
    insert(link, connection, 2);
}

void LinkTable::addIncoming(const tql::id_t& link, BerProtocolState* connection) {
    linkTableLine(link, "Added incoming link to linktable");
    insert(link, connection, 2);
    link_state* own = connection->link();
    // A connection without a link state gets one here. An existing one is kept, and its state and
    // link id are overwritten below.
    if (own == nullptr) {
        auto made = std::make_unique<link_state>();
        made->connection = connection;
        connection->adoptLink(std::move(made));
        own = connection->link();
    }
    own->state = 2;
    own->link = link;
}

// The connection argument guards the entry: when another connection now holds the link, nothing is
// erased or reported, so a late release can't take down its successor. With no entry at all, state
// 0 is still reported, which is how a failed initiation reaches the router.
void LinkTable::remove(const tql::id_t& link, const ProtocolState* connection) {
    auto it = entries_.find(link);
    if (it != entries_.end()) {
        if (static_cast<const ProtocolState*>(it->second) != connection) return;
        entries_.erase(it);
    }
    notifyLinkState(link, 0, false);
    linkTableLine(link, "Removed link from linktable");
}

// Keep-alive support is reported for peer versions above 514: 514 gives false, 515 gives true. The
// local state changes after the report, so it stays as it was if sending throws.
void LinkTable::established(link_state& link, int32_t peerVersion) {
    notifyLinkState(link.link, 3, peerVersion > 514);
    link.state = 3;
}

void notifyLinkState(const tql::id_t& link, int32_t state, bool supportsKeepAlive) {
    queues::childqueue* q = queues::parentQueue();
    // Without a parent queue there is nobody to tell, and the change is dropped silently.
    if (q == nullptr) return;
    GridLinkStatusChange_Data change;
    change.linkconfig = link;
    change.state = state;
    change.supports_keep_alive = supportsKeepAlive;
    q->send(queues::event_of<queues::GRIDLINKSTATUSCHANGE>(kRouterQueue, 0, change));
}

// The override, when set, wins over the parent queue; with neither, the request is an assertion
// failure.
tqlutil::dbms_link gridDatabase() {
    if (databaseOverride().has_value()) return *databaseOverride();
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for a database request");
    return tqlutil::queueLink(*q);
}

// Passing an empty optional restores access through the parent queue.
void setGridDatabase(std::optional<tqlutil::dbms_link> link) {
    databaseOverride() = std::move(link);
}

uint32_t parseLinkAddress(const std::string& text) {
    if (text == ".") throw error::EParseError("Invalid IPv4 address: .");
    in_addr address{};
    // inet_pton sets no errno for a text it refuses: the text is an
    // invalid argument.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw error::EParseError("Invalid IPv4 address: " + text + ": " +
                                 error::systemErrorText(EINVAL));
    // The result is in network byte order, as inet_pton stores it.
    return address.s_addr;
}

void releaseLinkState(link_state& link) {
    try {
        linkTable().remove(link.link, link.connection);
    } catch (const error::Exception&) {
        // The connection ends whatever the report's fate.
    }
}

void initiateLinkByConfig(queues::queue_t, const tql::id_t& linkConfig) {
    try {
        tqlutil::dbms_link db = gridDatabase();
        std::unique_ptr<tql::select_result_t> object =
            tqlutil::getObject(linkConfig, classid::GridLinkConfig, db);
        // errno is read right after the lookup; a call placed in between could change the reason
        // given.
        if (object == nullptr)
            throw error::ESystemError("Unable to initiate unknown link: " +
                                      error::systemErrorText(errno));
        std::string address;
        object->getProperty(kPeerAddress).getString(address);
        double port = 0;
        object->getProperty(kPort).getScalar(port);
        // A link configuration holds its port in 32 bits: one past 16 is not
        // linked to the port its low 16 bits name.
        const std::optional<uint16_t> peerPort = ports::portOfScalar(port);
        // For example, 65616 is refused here, where cutting it to 16 bits would give port 80.
        if (!peerPort) throw error::EFatal(ports::notAPortText(static_cast<int64_t>(port)));
        initiateGridLink(parseLinkAddress(address), *peerPort, linkConfig);
    } catch (const error::ESystemError& e) {
        log_message("Link initiation sys failed: \"" + e.text() + "\"");
        // The null connection matches no live entry, so an established link of the same
        // configuration survives a failed second initiation; otherwise the router gets state 0.
        linkTable().remove(linkConfig, nullptr);
    } catch (const error::Exception& e) {
        log_message("Link initiation IO failed: \"" + e.text() + "\"");
        linkTable().remove(linkConfig, nullptr);
    }
}

void shutdownGridLink(const queues::event& e) {
    const auto& payload = static_cast<const queues::event_of<queues::GRIDLINKSHUTDOWN>&>(e).payload;
    if (BerProtocolState* connection = linkTable().find(payload.linkconfig))
        killConnection(connection);
}

void keepAliveGridLink(const queues::event& e) {
    const auto& payload =
        static_cast<const queues::event_of<queues::GRIDLINKKEEPALIVE>&>(e).payload;
    BerProtocolState* connection = linkTable().find(payload.linkconfig);
    if (connection == nullptr) return;
    // A failed send ends the connection, but the exception stays inside this handler.
    try {
        protocol::GSLKeepAlive keepAlive;
        keepAlive.value = static_cast<int32_t>(payload.interval);
        connection->sendMessage(keepAlive, false);
    } catch (const error::Exception& ex) {
        log_message("Grid link send keepalive error: " + ex.text());
        killConnection(connection);
    }
}

void abortAllGridLinks() {
    // Killing a connection changes the registry and the table: collect
    // first.
    std::vector<ProtocolState*> links;
    for (ProtocolState* state : frontend::connectionList())
        if (state->connectionKind() == ConnectionKind::gridLink) links.push_back(state);
    for (ProtocolState* state : links) killConnection(state);
}

}  // namespace socketio
