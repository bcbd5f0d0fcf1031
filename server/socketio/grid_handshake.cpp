/*
 * Runs the handshake that brings up a grid link, in both directions, and then handles the messages
 * of the established link. Each step is a state function that either sends a select and names the
 * function for its reply, or names the one for the peer's next message, and ends with GO_ON or
 * ABORT. The outbound path makes two selects, sends its wants and checks the offer that comes
 * back; the inbound path makes one select and answers with an offer. Both keep gids, keys and
 * configuration in the connection's LinkHandshakeData, pass the peer's keys through checkPeerKeys
 * before the station table gets them, and end in gridMainMachine.
 */
#include "server/socketio/grid_handshake.h"

#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/tql_codec.h"
#include "queues/tqlutil.h"
#include "server/socketio/admission.h"
#include "server/socketio/front_end.h"
#include "server/socketio/grid_links.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/station_table.h"
#include "tql/property_helpers.h"

namespace socketio {

namespace {

// The version both sides of a link speak.
constexpr int32_t kLinkProtocolVersion = 515;
constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kKeygen = 11;

// Properties of the grid classes.
constexpr uint32_t kId = 0;
constexpr uint32_t kGid = 3400;
// Each key has a modulus, a public exponent and a private one. The private ones are read from this
// station's own GridConfig alone; of a peer's GridStationConfig only n and e are read.
constexpr uint32_t kSignN = 3410;
constexpr uint32_t kSignE = 3411;
constexpr uint32_t kSignD = 3412;
constexpr uint32_t kCryptN = 3415;
constexpr uint32_t kCryptE = 3416;
constexpr uint32_t kCryptD = 3417;
constexpr uint32_t kMayAccept = 3430;
constexpr uint32_t kActive = 502;
// The mark "!": every property of the object.
constexpr int32_t kAllProperties = 2;
// The public exponent a key needs at least.
constexpr uint32_t kMinimumExponent = 3;
// The longest modulus and public exponent a station's key may have.
constexpr std::size_t kLongestKeyBits = 8192;
constexpr std::size_t kLongestExponentBits = 64;

// The selects built in this file start here, which is why their results are read from the root's
// children downwards.
const tql::id_t kRootDomain{0, 1};

std::string gidText(uint32_t gid) { return tql::gidToString(gid); }

// Log lines describe a key by the length of its modulus through this, so the numbers themselves
// stay out of the log.
std::string bits(const security::BigNum& n) { return std::to_string(n.bitLength()); }

// A missing parent queue is an assertion failure and not an ABORT, since without it neither the
// database nor the router can be reached for any link.
queues::childqueue& queue() {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for a grid link");
    return *q;
}

// The root domain, then this station's GridConfig, then what follows it.
dbms::Tql_Select_Data fromRoot(std::unique_ptr<tql::select_node_t> gridConfig) {
    auto root = tql::select_node_t::create(classid::Domain, 0);
    root->addNext(std::move(gridConfig));
    dbms::Tql_Select_Data select;
    select.root_ids = {kRootDomain};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(root));
    select.flags = 0;
    return select;
}

// The private exponents are secret properties that an "all properties"
// select leaves out: they are named, with the gid and the public keys.
std::unique_ptr<tql::select_node_t> gridConfigWithKeys() {
    return tql::select_node_t::createWithProperties(
        classid::GridConfig, {kGid, kSignN, kSignE, kSignD, kCryptN, kCryptE, kCryptD},
        kAllProperties);
}

// Station and link objects both carry the peer's gid in the same property, so one condition serves
// for either class.
std::unique_ptr<tql::select_node_t> byGid(uint32_t class_id, uint32_t gid) {
    tql::condition_list where;
    where.push_back(tql::condition_t{tql::property_gid_t::create(kGid, gid), tql::REL_EQ});
    return tql::select_node_t::createWithWhere(class_id, where, kAllProperties);
}

int awaitSelect(BerProtocolState& state, dbms::Tql_Select_Data select,
                BerProtocolState::ParentHandler next) {
    // The serial ties the reply to this connection, so it has to be registered before the select
    // can be sent with it. The reply then goes to next. Returning GO_ON lets a state function
    // finish with this call as its last statement.
    const int32_t serial = registerParentBlock(&state);
    queue().send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, std::move(select)));
    state.setParent(next);
    return BerProtocolState::GO_ON;
}

// The results of a select reply; a refusal raises errors::tql.
const tql::select_result_list& selectResults(const queues::event& reply) {
    // The type is tested before the cast, because static_cast checks nothing at run time. The list
    // returned is part of the reply and lives no longer than it, so a step that needs results
    // later has to copy them, as pickGridConfiguration does.
    if (reply.type != queues::RETURN_TQL_SELECT)
        throw error::EFatal("Unexpected reply to a link select: " +
                            queues::eventTypeName(reply.type));
    const auto& payload =
        static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(reply).payload;
    if (payload.status != 0)
        throw errors::tql(payload.status, joinMessages(tql::messageTexts(payload.details)));
    return payload.res;
}

// The lines of link handshakes that end before the database found the
// link: anyone may begin an inbound one, with a gid of its own each time.
logging::LineGate handshakeLines(
    "Grid link handshakes ended before their link was found not logged one by one since the "
    "last such line");

// The lines of link handshakes refused after their link was found: for
// the link's settings or the keys the peer presented. A stranger needs a
// configured station's gid for them, which no secret guards (a station
// sends its own in every handshake), and may present it as often as it
// connects.
void refusedLine(const logging::LineSource& source, const std::string& text) {
    // The gate is static, so there is one for all callers: refusals for a link's settings and for
    // a peer's keys are thinned out together.
    static logging::LineGate lines(
        "Grid link handshakes refused for their link or keys not logged one by one since the "
        "last such line");
    if (lines.pass(source)) log_message(text);
}

// The common selection rule: the root's single child, copied.
std::unique_ptr<tql::select_result_t> pickGridConfiguration(
    BerProtocolState& state, const tql::select_result_list& results) {
    // Null tells the caller to abort, with the reason already logged here. The good case is one
    // result, the root domain, with one child below it; two roots, or a root with no child or with
    // two, are refused.
    if (results.empty()) {
        handshakeLines.log("Stale/unknown link establishment in progress - aborting",
                           state.lineSource());
        return nullptr;
    }
    if (results.size() > 1) {
        handshakeLines.log("Multiple objects returned for single link id match",
                           state.lineSource());
        return nullptr;
    }
    const tql::select_result_t& root = *results.front();
    if (root.children.size() != 1) {
        handshakeLines.log("Got " + std::to_string(root.children.size()) +
                               " station configuration objects - expected 1",
                           state.lineSource());
        return nullptr;
    }
    // The results go away with the reply, while later steps still read the configuration from the
    // handshake data, hence a copy. Its class is not tested here: gridOIGotLinkConfig and
    // checkPeerKeys do that themselves.
    return std::make_unique<tql::select_result_t>(*root.children.front());
}

// A property can be missing from the object or be there as null. Both count as absent, and readKey
// and flagSet ask here before they read a value.
bool present(const tql::select_result_t& object, uint32_t property) {
    const tql::property_t* value = object.findProperty(property);
    return value != nullptr && !value->is_null;
}

// A key whose numbers are all there; else false and the key stays zero.
// Without a private exponent property only the public key is read.
bool readKey(const tql::select_result_t& object, uint32_t n, uint32_t e, uint32_t d,
             security::RsaKeyPair& key) {
    // Every number is tested for presence before the first is read, so a failed call never leaves
    // half a key behind. A d of 0 means that no private exponent is wanted, and key.d then stays
    // zero.
    key = security::RsaKeyPair{};
    if (!present(object, n) || !present(object, e) || (d != 0 && !present(object, d))) return false;
    key.n = tql::getBignum(object.getProperty(n));
    key.e = tql::getBignum(object.getProperty(e));
    if (d != 0) key.d = tql::getBignum(object.getProperty(d));
    return true;
}

// An absent or null flag counts as off, so a link whose object lacks the property is neither
// accepting nor active.
bool flagSet(const tql::select_result_t& object, uint32_t property) {
    if (!present(object, property)) return false;
    bool value = false;
    object.getProperty(property).getBoolean(value);
    return value;
}

// The private exponents are compared too. For a peer's key both are zero, because takeKeys never
// sets one and readKey is called without one for the stored keys; a key read with its d would not
// match.
bool sameKey(const security::RsaKeyPair& a, const security::RsaKeyPair& b) {
    return a.n == b.n && a.e == b.e && a.d == b.d;
}

// Serves both handshake elements, as they share these field names: WantsLinkHandshake when this
// station connects, LinkHandshakeInit when it answers. Only the public halves are copied; the
// private exponents held in the handshake data must not go into a message.
template <typename Element>
void fillKeys(Element& element, const LinkHandshakeData& hs) {
    element.gid = hs.localGid;
    element.signKeyN = hs.signature.n;
    element.signKeyE = hs.signature.e;
    element.cryptKeyN = hs.encryption.n;
    element.cryptKeyE = hs.encryption.e;
}

// The counterpart of fillKeys for the element the peer sent. Resetting both pairs first clears
// whatever they held and leaves the private exponents at zero, which the comparison in sameKey
// relies on.
template <typename Element>
void takeKeys(const Element& element, security::RsaKeyPair& signature,
              security::RsaKeyPair& encryption) {
    signature = security::RsaKeyPair{};
    encryption = security::RsaKeyPair{};
    signature.n = element.signKeyN;
    signature.e = element.signKeyE;
    encryption.n = element.cryptKeyN;
    encryption.e = element.cryptKeyE;
}

// The peer's entry as it stands, with the keys it presented.
StationEntry peerEntry(uint32_t peerGid, const security::RsaKeyPair& signature,
                       const security::RsaKeyPair& encryption) {
    // Starting from the stored entry keeps its other fields through a new handshake; a gid the
    // table does not know starts from an empty entry. The result is a copy, so the table changes
    // only when the caller stores it.
    StationEntry entry = stationTable().lookup(peerGid).value_or(StationEntry{});
    entry.signature = signature;
    entry.encryption = encryption;
    return entry;
}

void logPeerKeys(const StationEntry& entry) {
    logUnder(kLogLinkDebug, "Peer keys (sign: " + bits(entry.signature.n) +
                                " bits, crypt: " + bits(entry.encryption.n) + " bits)");
}

// Entering the main state: the pending configuration goes, the router
// learns that the link is up.
int enterMainState(BerProtocolState& state, LinkHandshakeData& hs) {
    // The connection must have its link by now, as state.link() is dereferenced without a test:
    // the outbound path asserted it at its start, and the inbound path calls addIncoming just
    // before. The rest of the handshake data stays, because gridMainMachine reads the peer's gid
    // from it for each grid message addressed to this station.
    hs.pending.reset();
    linkTable().established(*state.link(), state.peerVersion);
    state.setInput(&gridMainMachine, true);
    return BerProtocolState::GO_ON;
}

// Asks the daemon to start the key generator, whose keys a link needs.
void requestKeys() {
    // Used by the outbound path alone, when this station's own keys are missing. That attempt is
    // aborted all the same, and a later one reads the keys from the database afresh. An inbound
    // handshake that finds them missing is dropped without a request.
    queues::childqueue& q = queue();
    q.send(queues::event_of<queues::REQUEST_SPAWN_PROCESS>(kDaemon, q.nextSerial(),
                                                           queues::queue_value{kKeygen}));
}

// Sent with serial 0 and without a registered parent block: the state function goes on at once and
// waits for no answer from the router.
template <queues::event_t Type>
void toRouter(const typename queues::message<Type>::data& payload) {
    queue().send(queues::event_of<Type>(kRouterQueue, 0, payload));
}

}  // namespace

LinkHandshakeData& handshakeOf(BerProtocolState& state) {
    // Created on first use, so every step of one connection works on the same object, which the
    // connection owns. The cast below holds only as long as linkHandshake is never given an object
    // of another type.
    if (state.linkHandshake == nullptr) state.linkHandshake = std::make_unique<LinkHandshakeData>();
    return static_cast<LinkHandshakeData&>(*state.linkHandshake);
}

// The first outbound select. The peer's gid is not known yet, so the link is found by its object
// id; the reply brings this station's GridConfig with its keys and, below it, the link's
// configuration with the peer's gid.
dbms::Tql_Select_Data linkConfigSelect(const tql::id_t& link) {
    tql::condition_list where;
    where.push_back(tql::condition_t{
        tql::property_object_t::create(kId, tql::object_ref_t{link, {}}), tql::REL_EQ});
    auto gridConfig = gridConfigWithKeys();
    gridConfig->addNext(
        tql::select_node_t::createWithWhere(classid::GridLinkConfig, where, kAllProperties));
    return fromRoot(std::move(gridConfig));
}

// The second outbound select, made once the link's configuration has given the peer's gid. The
// GridConfig is only the way down to the station here, since its keys came with the first select.
dbms::Tql_Select_Data stationConfigSelect(uint32_t peerGid) {
    auto gridConfig = tql::select_node_t::create(classid::GridConfig, 0);
    gridConfig->addNext(byGid(classid::GridStationConfig, peerGid));
    return fromRoot(std::move(gridConfig));
}

// The peer names its gid in its first message, so one select can ask for station and link
// together, where the outbound path needs two. The reply is read with both as children of the
// GridConfig, told apart by class and not by position; either may be missing.
dbms::Tql_Select_Data incomingLinkSelect(uint32_t peerGid) {
    auto gridConfig = gridConfigWithKeys();
    gridConfig->addNext(byGid(classid::GridStationConfig, peerGid))
        ->addNext(byGid(classid::GridLinkConfig, peerGid));
    return fromRoot(std::move(gridConfig));
}

// Decides whether the presented keys may stand for the station with this gid. If all four public
// numbers are stored already, the presented ones must equal them, and nothing is written.
// Otherwise the presented ones must keep the limits on length and exponent and are then written to
// the station's object. A refusal logs its reason and returns false, on which both callers abort.
bool checkPeerKeys(const tql::select_result_t* pending, uint32_t peerGid,
                   const security::RsaKeyPair& signature, const security::RsaKeyPair& encryption,
                   const logging::LineSource& source) {
    const std::string gid = gidText(peerGid);
    const auto refused = [&source](const std::string& text) { refusedLine(source, text); };
    if (pending == nullptr || pending->class_ != classid::GridConfig) {
        refused("When processing keys, got unexpected grid configuration");
        return false;
    }
    const tql::select_result_t* station = nullptr;
    // The children may also hold the link's GridLinkConfig, which is passed over; the first
    // station object counts.
    for (const auto& child : pending->children) {
        if (child->class_ != classid::GridStationConfig) continue;
        station = child.get();
        break;
    }
    if (station == nullptr) {
        refused("Station " + gid + " not configured in database.");
        return false;
    }
    // The keys below are compared with this object or written to it. An object of another gid
    // would bind the peer's keys to the wrong station.
    if (!present(*station, kGid) || tql::asGid(station->getProperty(kGid)) != peerGid) {
        refused("Database returned bad station configuration! Aborting...");
        return false;
    }
    security::RsaKeyPair storedSignature, storedEncryption;
    const bool signatureStored = readKey(*station, kSignN, kSignE, 0, storedSignature);
    const bool encryptionStored = readKey(*station, kCryptN, kCryptE, 0, storedEncryption);
    if (signatureStored && encryptionStored) {
        if (!sameKey(signature, storedSignature)) {
            refused("Station " + gid + " sent new signature keys - rejecting.");
            return false;
        }
        if (!sameKey(encryption, storedEncryption)) {
            refused("Station " + gid + " sent new encryption keys - rejecting.");
            return false;
        }
        logUnder(kLogLinkDebug, "Station " + gid + " sent matching encryption and signature keys.");
        return true;
    }
    // The minimum applies to first contact only, as stored keys that match have returned above;
    // raising the setting does not shut out a station already known. With a minimum of 2048, a
    // modulus of 2047 bits is refused and one of 2048 passes.
    const uint32_t minimum = configuration().ssec_min_keylength;
    const std::string minimumText = std::to_string(minimum);
    if (signature.n.bitLength() < minimum) {
        refused("Station " + gid + " sent small signature key (" + bits(signature.n) +
                " is less than " + minimumText + " bits) - dropping link.");
        return false;
    }
    if (encryption.n.bitLength() < minimum) {
        refused("Station " + gid + " sent small encryption key (" + bits(encryption.n) +
                " is less than " + minimumText + " bits) - dropping link.");
        return false;
    }
    // Every later verify pays for what is stored here on first contact: the
    // modulus is bounded by the top of ssec_min_keylength's range, the
    // exponent to what a key generator picks.
    for (const auto& [key, what] :
         {std::pair{&signature, "signature"}, std::pair{&encryption, "encryption"}}) {
        // Both limits are inclusive: a modulus of 8192 bits passes and one of 8193 is refused. The
        // exponent 65537 has 17 bits and is far below its limit of 64.
        if (key->n.bitLength() > kLongestKeyBits) {
            refused("Station " + gid + " sent large " + what + " key (" + bits(key->n) +
                    " is more than " + std::to_string(kLongestKeyBits) + " bits) - dropping link.");
            return false;
        }
        if (key->e.bitLength() > kLongestExponentBits) {
            refused("Station " + gid + " sent large " + what + " exponent (more than " +
                    std::to_string(kLongestExponentBits) + " bits) - dropping link");
            return false;
        }
    }
    // An exponent of 3 passes; 2, 1 and 0 are refused, the last being what an exponent left at
    // zero looks like.
    const security::BigNum smallest(kMinimumExponent);
    if (signature.e < smallest) {
        refused("Station " + gid + " sent small signature exponent (less than 3) - dropping link");
        return false;
    }
    if (encryption.e < smallest) {
        refused("Station " + gid + " sent small encryption exponent (less than 3) - dropping link");
        return false;
    }
    log_message("Station " + gid +
                " sent new public signature and encryption keys, updating database.");
    // Every check has passed by now, so a refused peer changes nothing in the database. The four
    // numbers go into one update, which leaves no mix of an old signature key with a new
    // encryption key.
    tql::property_vector keys;
    keys.emplace_back(tql::property_bignum_t::create(kSignN, signature.n));
    keys.emplace_back(tql::property_bignum_t::create(kSignE, signature.e));
    keys.emplace_back(tql::property_bignum_t::create(kCryptN, encryption.n));
    keys.emplace_back(tql::property_bignum_t::create(kCryptE, encryption.e));
    tqlutil::dbms_link db = gridDatabase();
    // Id and version are those the select returned, so the update names the very state of the
    // object that was checked. Both callers put the keys into the station table only after this
    // has returned.
    tqlutil::update(station->id, station->version, keys, 0, db);
    log_message("Station " + gid + " public keys successfully updated in database.");
    return true;
}

}  // namespace socketio

using socketio::handshakeOf;
using socketio::LinkHandshakeData;
using socketio::linkTable;

// ---- outbound ----

int gridOutboundInitHandshake(BerProtocolState& state) {
    state.enterState("gridOutboundInitHandshake", false);
    link_state* link = state.link();
    if (link == nullptr) error::assertFail("Grid outbound connection initiate with no link_state");
    link->state = 2;
    // The peer may have connected from its side in the meantime. Both directions look here before
    // they enter a connection of their own, and the one found in the table stays.
    if (linkTable().find(link->link) != nullptr) {
        log_message("Link established by peer while we connected - will ditch outbound connection");
        return BerProtocolState::ABORT;
    }
    linkTable().addOutbound(link->link, &state);
    socketio::logUnder(socketio::kLogLinkDebug, "Starting link handshake with peer");
    // An empty result until the reply arrives; gridOIGotLinkConfig then replaces it with the
    // configuration found.
    handshakeOf(state).pending = std::make_unique<tql::select_result_t>();
    return socketio::awaitSelect(state, socketio::linkConfigSelect(link->link),
                                 &gridOIGotLinkConfig);
}

int gridOIGotLinkConfig(BerProtocolState& state, const queues::event& reply,
                        BerProtocolState::arg_base_t*) {
    using namespace socketio;
    state.enterState("gridOIGotLinkConfig", false);
    const tql::select_result_list& results = selectResults(reply);
    log_message("Got " + std::to_string(results.size()) + " results in link config query");
    LinkHandshakeData& hs = handshakeOf(state);
    hs.pending = pickGridConfiguration(state, results);
    if (hs.pending == nullptr) return BerProtocolState::ABORT;
    const tql::select_result_t& config = *hs.pending;
    if (config.class_ != classid::GridConfig) {
        log_message("Got unexpected grid config class (" + std::to_string(config.class_) + ")");
        return BerProtocolState::ABORT;
    }
    // The select asked for a single link by its id below the GridConfig. No child means that the
    // link's object was not found, more than one that the result does not fit the question;
    // neither can be used.
    if (config.children.size() != 1) {
        log_message("Link configuration result inconsistent");
        return BerProtocolState::ABORT;
    }
    const tql::select_result_t& linkConfig = *config.children.front();
    if (linkConfig.class_ != classid::GridLinkConfig) {
        log_message("Got unexpected link config class");
        return BerProtocolState::ABORT;
    }
    hs.localGid = tql::asGid(config.getProperty(kGid));
    // The peer's gid is taken from this station's own configuration of the link. The second select
    // and the check of the offered keys both go by it.
    hs.peerGid = tql::asGid(linkConfig.getProperty(kGid));
    // Both pairs are needed, but the first one found missing already asks for the generator and
    // returns, so an attempt sends at most one request.
    if (!readKey(config, kSignN, kSignE, kSignD, hs.signature)) {
        log_message("Station signature keys not yet computed - delaying link");
        requestKeys();
        return BerProtocolState::ABORT;
    }
    if (!readKey(config, kCryptN, kCryptE, kCryptD, hs.encryption)) {
        log_message("Station encryption keys not yet computed - delaying link");
        requestKeys();
        return BerProtocolState::ABORT;
    }
    return awaitSelect(state, stationConfigSelect(hs.peerGid), &gridOIGotConfigSendInitial);
}

int gridOIGotConfigSendInitial(BerProtocolState& state, const queues::event& reply,
                               BerProtocolState::arg_base_t*) {
    using namespace socketio;
    state.enterState("gridOIGotConfigSendInitial", false);
    const tql::select_result_list& results = selectResults(reply);
    if (results.size() != 1) {
        log_message("Query for station data returned bad data");
        return BerProtocolState::ABORT;
    }
    // Three levels have to be right before anything is sent to the peer: one root, one GridConfig
    // below it and one station below that. A peer without a station object in the database
    // therefore gets no message at all.
    if (results.front()->children.size() != 1) {
        log_message("Did not receive exactly one grid configuration");
        return BerProtocolState::ABORT;
    }
    const tql::select_result_t& config = *results.front()->children.front();
    if (config.children.size() != 1) {
        log_message("Did not receive exactly one station configuration matching our link partner");
        return BerProtocolState::ABORT;
    }
    const tql::select_result_t& station = *config.children.front();
    if (station.class_ != classid::GridStationConfig) {
        log_message("Did not find the peer station configuration in the database (got class: " +
                    std::to_string(station.class_) + ")");
        return BerProtocolState::ABORT;
    }
    LinkHandshakeData& hs = handshakeOf(state);
    // The station is copied in beside the link's configuration, because the reply does not last
    // until the offer comes. It gives pending the shape that the inbound select delivers in one
    // go, a GridConfig with a link and a station below it, so that checkPeerKeys can serve both
    // directions.
    hs.pending->children.emplace_back(std::make_unique<tql::select_result_t>(station));
    protocol::ClientWants wants;
    wants.version = kLinkProtocolVersion;
    auto element = std::make_unique<protocol::WantsLinkHandshake>();
    fillKeys(*element, hs);
    // The message takes over the element, and the local pointer is null afterwards; the keys
    // therefore have to be filled in first.
    wants.authentication.reset(element.release());
    state.sendMessage(wants, false);
    logUnder(kLogLinkDebug, "Sent link initiation message to peer (skey: " + bits(hs.signature.n) +
                                " bits, ckey: " + bits(hs.encryption.n) + " bits)");
    // From here on the connection waits for the peer and no longer for the database; its next
    // message goes to gridExpectOffer.
    state.setInput(&gridExpectOffer, true);
    return BerProtocolState::GO_ON;
}

int gridExpectOffer(BerProtocolState& state, protocol::BerValue& message) {
    using namespace socketio;
    state.enterState("gridExpectOffer", false);
    auto* offers = dynamic_cast<protocol::ServerOffers*>(&message);
    if (offers == nullptr) {
        log_message("Sent wants to link peer, but did not get offer");
        return BerProtocolState::ABORT;
    }
    logUnder(kLogLinkDebug, "Got offer from link peer");
    // The cast gives null both for an offer without an authentication element and for one with an
    // element of another kind, so one test covers the two.
    auto* init = dynamic_cast<protocol::LinkHandshakeInit*>(offers->authentication.get());
    if (init == nullptr) {
        log_message("Offer did not contain a link handshake init");
        return BerProtocolState::ABORT;
    }
    // Kept on the connection for enterMainState, which hands it to the link table.
    state.peerVersion = offers->version;
    LinkHandshakeData& hs = handshakeOf(state);
    security::RsaKeyPair signature, encryption;
    takeKeys(*init, signature, encryption);
    // The entry is only composed here. It is stored after checkPeerKeys has agreed, so a refused
    // peer leaves the station table as it was.
    const StationEntry entry = peerEntry(hs.peerGid, signature, encryption);
    if (!checkPeerKeys(hs.pending.get(), hs.peerGid, signature, encryption, state.lineSource()))
        return BerProtocolState::ABORT;
    logPeerKeys(entry);
    stationTable().store(hs.peerGid, entry);
    return enterMainState(state, hs);
}

// ---- inbound ----

int gridLinkHandshakeResponse(BerProtocolState& state, const protocol::WantsLinkHandshake& wants) {
    using namespace socketio;
    state.enterState("gridLinkHandshakeResponse", false);
    // Tested before the handshake data is created and the database is asked, so a router that is
    // shutting down spends no select on newcomers.
    if (isGridProtocolShutDown()) {
        handshakeLines.log("Dropping incoming link due to router shutdown in progress",
                           state.lineSource());
        return BerProtocolState::ABORT;
    }
    LinkHandshakeData& hs = handshakeOf(state);
    hs.pending = std::make_unique<tql::select_result_t>();
    // The gid is so far only what the peer says of itself. Its keys are set aside as the presented
    // ones, apart from hs.signature and hs.encryption, which gridLHRdbreply fills with this
    // station's own pairs; mixing them up would send the peer its own keys back.
    hs.peerGid = wants.gid;
    takeKeys(wants, hs.presentedSignature, hs.presentedEncryption);
    return awaitSelect(state, incomingLinkSelect(hs.peerGid), &gridLHRdbreply);
}

int gridLHRdbreply(BerProtocolState& state, const queues::event& reply,
                   BerProtocolState::arg_base_t*) {
    using namespace socketio;
    state.enterState("gridLHRdbreply", false);
    LinkHandshakeData& hs = handshakeOf(state);
    // The connection is not read while the database answers: a peer that
    // has gone meanwhile must not have its keys stored nor its station
    // entered on the strength of a link that no longer exists.
    if (state.stream().peerHasEnded()) {
        handshakeLines.log("Station " + gidText(hs.peerGid) +
                               " ended the connection during its link handshake - dropping link",
                           state.lineSource());
        return BerProtocolState::ABORT;
    }
    const tql::select_result_list& results = selectResults(reply);
    hs.pending = pickGridConfiguration(state, results);
    if (hs.pending == nullptr) return BerProtocolState::ABORT;
    const tql::select_result_t& config = *hs.pending;
    const std::string gid = gidText(hs.peerGid);
    hs.localGid = tql::asGid(config.getProperty(kGid));
    // A stranger reaches these with a gid of its own (this station's keys
    // not computed yet, neither station nor link of that gid), and the
    // link's lookup below with a configured station's gid.
    if (!readKey(config, kSignN, kSignE, kSignD, hs.signature)) {
        handshakeLines.log("Station signature keys not yet computed - dropping incoming link",
                           state.lineSource());
        return BerProtocolState::ABORT;
    }
    if (!readKey(config, kCryptN, kCryptE, kCryptD, hs.encryption)) {
        handshakeLines.log("Station encryption keys not yet computed - dropping incoming link",
                           state.lineSource());
        return BerProtocolState::ABORT;
    }
    // The select may have found a station, a link, both or neither. Neither ends here, and a
    // station without a link ends after the loop below. A link without a station passes this
    // function's own tests and is refused by checkPeerKeys.
    if (config.children.empty()) {
        handshakeLines.log("No links to station " + gid + " configured - dropping link",
                           state.lineSource());
        return BerProtocolState::ABORT;
    }
    const tql::select_result_t* linkConfig = nullptr;
    for (const auto& child : config.children) {
        if (child->class_ != classid::GridLinkConfig) continue;
        linkConfig = child.get();
        break;
    }
    if (linkConfig == nullptr) {
        handshakeLines.log("Station " + gid +
                               " attempted link initiation, but we have no link configured for "
                               "that. Dropping connection.",
                           state.lineSource());
        return BerProtocolState::ABORT;
    }
    // The link's id is taken from this object further down, so it has to be the one for the gid
    // the peer named.
    if (!present(*linkConfig, kGid) || tql::asGid(linkConfig->getProperty(kGid)) != hs.peerGid) {
        handshakeLines.log("Database returned bad link configuration! Aborting...",
                           state.lineSource());
        return BerProtocolState::ABORT;
    }
    // Two separate settings must both be on: the link may take inbound connections, and it is
    // active. An active link that this station may only open itself is refused here.
    if (!flagSet(*linkConfig, kMayAccept)) {
        refusedLine(state.lineSource(),
                    "Station " + gid + " initiated link, but we are not allowed to accept it.");
        return BerProtocolState::ABORT;
    }
    if (!flagSet(*linkConfig, kActive)) {
        refusedLine(state.lineSource(),
                    "Station " + gid + " initiated link, but link is deactivated.");
        return BerProtocolState::ABORT;
    }
    const tql::id_t link = linkConfig->id;
    // An inbound connection gives way to the one the table already has. The test comes before the
    // key check, so a superfluous connection neither writes keys to the database nor touches the
    // station table.
    if (linkTable().find(link) != nullptr) {
        logUnder(kLogLinkDebug, "Station " + gid + " already linked. Ditching new connection.");
        return BerProtocolState::ABORT;
    }
    if (!checkPeerKeys(hs.pending.get(), hs.peerGid, hs.presentedSignature, hs.presentedEncryption,
                       state.lineSource()))
        return BerProtocolState::ABORT;
    // Reached only with keys that checkPeerKeys accepted. The offer with this station's public
    // keys goes out after that, so a refused peer is dropped without an answer.
    const StationEntry entry = peerEntry(hs.peerGid, hs.presentedSignature, hs.presentedEncryption);
    stationTable().store(hs.peerGid, entry);
    logPeerKeys(entry);
    protocol::ServerOffers offers;
    offers.version = kLinkProtocolVersion;
    auto element = std::make_unique<protocol::LinkHandshakeInit>();
    fillKeys(*element, hs);
    offers.authentication.reset(element.release());
    state.sendMessage(offers, false);
    logUnder(kLogLinkDebug, "Sent link authentcation offer to peer");
    // Has to come before enterMainState, which dereferences the connection's link.
    linkTable().addIncoming(link, &state);
    return enterMainState(state, hs);
}

// ---- the established link ----

int gridMainMachine(BerProtocolState& state, protocol::BerValue& message) {
    using namespace socketio;
    state.enterState("gridMainMachine", false);
    logUnder(kLogGridMessageDebug, "Grid link main machine entered");
    link_state* link = state.link();
    if (link == nullptr) {
        log_message("Grid connection missing state");
        return BerProtocolState::ABORT;
    }
    // A message the link's station sent that is not for it to send: one a
    // message, at whatever rate the station sends them.
    static logging::LineGate discarded(
        "Grid messages discarded not logged one by one since the last such line");
    // Set again before the message is looked at, so that each return with GO_ON below, including
    // those that discard the message, leaves the link ready for the next one.
    state.setInput(&gridMainMachine, true);
    // A keep-alive is passed on with its value and ends here. It is not reported as activity, so
    // the router can tell a link that is merely alive from one that carries traffic.
    if (auto* keepAlive = dynamic_cast<protocol::GSLKeepAlive*>(&message)) {
        toRouter<queues::GRIDLINKKEEPALIVE>(GridLinkKeepAlive_Data{link->link, keepAlive->value});
        return BerProtocolState::GO_ON;
    }
    // Reported before the message is examined, so one that is discarded further down still counts
    // as activity on the link.
    toRouter<queues::GRIDLINKACTIVITY>(GridLinkInitiate_Data{link->link});
    auto* grid = dynamic_cast<protocol::GridMessage*>(&message);
    if (grid == nullptr) {
        if (discarded.pass(state.lineSource()))
            log_message("Got non-grid message on grid link - discarding!");
        return BerProtocolState::GO_ON;
    }
    const std::string source = gidText(grid->src);
    if (grid->dst != localStationGid()) {
        if (discarded.pass(state.lineSource()))
            log_message("Received message for routing to GID " + gidText(grid->dst) + " from GID " +
                        source + " - but we do not yet do routing.");
        return BerProtocolState::GO_ON;
    }
    // No routing exists: only the station at the other end may speak on
    // its link.
    const uint32_t peer = handshakeOf(state).peerGid;
    // The handshake fixed the peer's gid. Without this test, a station could send messages under
    // another station's gid, and the router would get them with that gid as their source.
    if (grid->src != peer) {
        if (discarded.pass(state.lineSource()))
            log_message("Received message from GID " + source + " on link to GID " + gidText(peer) +
                        " - discarding.");
        return BerProtocolState::GO_ON;
    }
    const std::string length = std::to_string(grid->payload.size());
    logUnder(kLogGridMessageDebug, "GM received: ttl=" + std::to_string(grid->ttl) +
                                       ", dst=" + gidText(grid->dst) + ", src=" + source +
                                       ", payload is " + length + " bytes");
    // Looked up for each message and not remembered with the link, so a change to the entry, such
    // as a newly negotiated secret, takes effect with the next message.
    std::optional<StationEntry> station = stationTable().lookup(grid->src);
    if (!station) {
        if (discarded.pass(state.lineSource()))
            log_message("Received message from unknown peer GID " + source + " - discarding.");
        return BerProtocolState::GO_ON;
    }
    if (grid->epsec) {
        logUnder(kLogGridMessageDebug,
                 "Received " + length + " byte message from " + source + " via epsec");
        // A missing secret costs only this message and the link stays up, whereas a payload that
        // unsecure cannot open ends the link below.
        if (!station->hasSecret()) {
            logUnder(kLogGridMessageDebug,
                     "Received epsec secured message, but we have no epsec negotiated with GID " +
                         source + ". Discarding");
            return BerProtocolState::GO_ON;
        }
        std::optional<std::string> plain = unsecure(*station, grid->payload);
        if (!plain) {
            // Ends the link; the station may link again and send another.
            static logging::LineGate corrupted(
                "Grid links ended for a corrupted payload not logged one by one since the last "
                "such line");
            if (corrupted.pass(state.lineSource())) log_message("Received corrupted data payload");
            return BerProtocolState::ABORT;
        }
        // The plain text is a local value and can be moved into the event. The payload without
        // epsec further down is copied, as it belongs to the message.
        toRouter<queues::GRIDRECEIVEDMESSAGE>(
            skiogrid::GridReceivedMessage_Data{grid->src, std::move(*plain)});
        return BerProtocolState::GO_ON;
    }
    logUnder(kLogGridMessageDebug,
             "Received " + length + " byte message from " + source + " without epsec");
    // A payload that came without epsec goes out under an event type of its own, so the router can
    // tell it from one that was opened with the station's secret.
    toRouter<queues::GRIDNSINCOMING>(skiogrid::GridNSIncoming_Data{grid->payload, grid->src});
    return BerProtocolState::GO_ON;
}
