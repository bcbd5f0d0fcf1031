// The station table's records: keep-alive, ping, incidents, the
// getStationInfo call that confirms endpoint security, and the
// endpoint-security negotiation itself.
#include "common/class_names.h"
#include "server/grid/router/router.h"
#include "tql/grpc_call.h"
#include "tql/random.h"

namespace router {

namespace {

// Interval between two runs of station_keepalive for one station. The 300-second limits are only
// tested on these runs, so an expiry can be noticed up to one interval late.
const utime kStationKeepAlive(30, 0);
// EPSEC time-out and stale-negotiation limit, in seconds.
constexpr uint32_t kEpsecLimit = 300;
// Unanswered echo requests remembered per station. Beyond this the oldest is dropped, and a late
// reply to it no longer matches anything.
constexpr std::size_t kMaxEchoes = 10;
constexpr std::size_t kCookieLength = 32;

// Properties written from a getStationInfo answer.
constexpr uint32_t kName = 51;
constexpr uint32_t kMajorVersion = 251;
constexpr uint32_t kMinorVersion = 252;
constexpr uint32_t kReleaseVersion = 253;
constexpr uint32_t kBuildno = 254;

std::string gidText(uint32_t gid) { return tql::gidToString(gid); }

security::BigNum randomBits(int bits) {
    security::BigNum n;
    n.randomize(bits, rand_fill);
    return n;
}

// The low 64 bits.
security::BigNum low64(const security::BigNum& n) {
    if (n.bitLength() <= 64) return n;
    // Shifting down and up again clears the low 64 bits, so the difference is exactly those bits:
    // 5 * 2^64 + 7 less 5 * 2^64 leaves 7.
    return n - ((n >> 64) << 64);
}

}  // namespace

// Picks the key class from the highest set bit of the secret, not from the length that was
// configured: 128 bits give class 0, 129 give 1 and 193 give 2. The result depends on the secret
// alone, so two ends applying this rule to the same number agree. There is no upper limit here;
// offerReceived turns away secrets above 256 bits before calling.
endpoint_key_t guessKeySize(const security::BigNum& secret) {
    const std::size_t bits = secret.bitLength();
    endpoint_key_t key;
    key.key_size = bits <= 128 ? 0 : bits <= 192 ? 1 : 2;
    key.key = secret;
    return key;
}

// ---------------------------------------------------------------------------
// The table's events.

void Router::station_added(station_t& station) {
    log("Station GID " + gidText(station.gid) + " added");
    const uint32_t gid = station.gid;
    // The timer holds the GID and not the station, because the record may be deleted before it
    // fires; station_keepalive looks it up afresh.
    add_timer(after(kStationKeepAlive), [this, gid] { station_keepalive(gid); });
}

void Router::station_updated(station_t& station, bool keysChanged) {
    log("Station GID " + gidText(station.gid) + " updated");
    // A secret negotiated under the old keys is dropped at once. The state falls back to
    // kNotSecured, from which the keep-alive of the end with the lower GID starts again.
    if (keysChanged) station.invalidateEpsec();
}

// Needs no clean-up of its own: the pending keep-alive ends when its lookup fails, and the
// destructor of station_t cancels the retransmissions.
void Router::station_deleted(station_t& station) {
    log("Station GID " + gidText(station.gid) + " deleted.");
}

// Drives the recovery of a station's security. Each run starts a missing negotiation, pings a
// secured station and tests it for silence, or drops a negotiation that has hung, then sets the
// timer for the next run. The two early returns set no timer and so end the chain for good.
void Router::station_keepalive(uint32_t gid) {
    if (shutting_down_) return;
    station_t* s = findStation(gid);
    if (s == nullptr) {
        log("Keep-alive found old station. Dropping keepalive.");
        return;
    }
    const std::string g = gidText(gid);
    auto debug = [&](const std::string& text) {
        if (debugOn(kStationDebug)) log(text, kStationDebug);
    };
    const uint32_t nowSec = static_cast<uint32_t>(now().sec);
    // Only the end with the lower GID initiates, so that both ends do not open a negotiation with
    // each other at the same time.
    const bool initiator = local_gid < gid;
    if (s->epsec_state == kNotSecured && initiator) {
        debug("Station " + g + " has no endpoint security key negotiated. Will negotiate...");
        s->startEpsecNegotiation();
    } else if (s->epsec_state == kEstablishedEpsec || s->epsec_state == kConfirmed) {
        debug("Sending echo request to " + g);
        s->sendEchoRequest();
        debug("Considering " + g + " for EPSEC invalidation...");
        // The comparison is strict: an age of 300 seconds still passes and 301 invalidates.
        if (static_cast<uint32_t>(nowSec - static_cast<uint32_t>(s->last_activity)) > kEpsecLimit) {
            debug("Station " + g + " had EPSEC timeout.");
            // Must come before the restart, since startEpsecNegotiation refuses any state but
            // kNotSecured.
            s->invalidateEpsec();
            s->logIncident("Invalidating EPSEC (timeout)", 2);
            if (initiator) {
                debug("Re-initiating EPSEC negotiation with " + g);
                s->startEpsecNegotiation();
            }
        }
    } else {
        // Besides half-finished negotiations, this branch also takes an unsecured station that has
        // the lower GID and is therefore the one to initiate.
        debug("Considering " + g + " for EPSEC negotiation invalidation...");
        // A state_time of 0 means that no state change has been recorded yet; it counts as age 0,
        // as otherwise the age would be the whole time since the epoch.
        const uint32_t age =
            s->state_time == 0
                ? 0
                : static_cast<uint32_t>(nowSec - static_cast<uint32_t>(s->state_time));
        if (age > kEpsecLimit) {
            debug("Station " + g + " had stale EPSEC negotiation. Cancelling.");
            s->invalidateEpsec();
            s->logIncident("Invalidating stale EPSEC negotiation", 2);
            if (initiator) {
                debug("Re-initiating EPSEC negotiation with " + g);
                s->startEpsecNegotiation();
            }
        }
    }
    add_timer(after(kStationKeepAlive), [this, gid] { station_keepalive(gid); });
}

// ---------------------------------------------------------------------------
// station_t

station_t::station_t(Router& router, uint32_t gid, const tql::id_t& object_id)
    : gid(gid), object_id(object_id), router_(router) {}

// A non-empty packet string means that the router may still be repeating that packet.
// Retransmissions are cancelled by GID and packet bytes, so this is the last moment at which they
// can be named.
station_t::~station_t() {
    if (!nonce_packet.empty()) router_.cancel_retransmit(gid, nonce_packet);
    if (!offer_packet.empty()) router_.cancel_retransmit(gid, offer_packet);
}

void station_t::debug(const std::string& text) const {
    if (router_.debugOn(kStationDebug)) router_.log(text, kStationDebug);
}

uint32_t station_t::nowSeconds() const { return static_cast<uint32_t>(router_.now().sec); }

// Builds an enciphered negotiation packet: encode, fill up to whole blocks with random bytes, then
// encrypt under the station's public key with independent blocks. Because of the random filling,
// encoding the same message again generally gives different bytes, so a caller that wants to
// cancel a retransmission must keep the returned string. A modulus of 8 bits or less makes
// rsaPadLength throw.
std::string station_t::packet(const protocol::BerValue& message) const {
    std::string text = protocol::encodeGridMessage(message);
    text += randomPadding(security::rsaPadLength(text.size(), crypt_key));
    std::string out;
    security::rsaEncrypt(out, text, crypt_key, 0);
    return out;
}

// Records the text as an incident on the station's object as well as in the log. Callers here use
// level 1 for progress such as a confirmed state, and 4 for refused offers or lost security.
void station_t::logIncident(const std::string& text, int32_t level) {
    debug(text);
    router_.putIncident(object_id, text, level);
    router_.log(gidText(gid) + ": " + text);
}

void station_t::sendEchoRequest() {
    echo_entry_t entry;
    entry.cookie = randomPadding(kCookieLength);
    entry.sent = router_.now();
    entry.seq = echo_seq++;
    protocol::GMEchoRequest request;
    // The cookie is copied into the request before the entry is moved into the list; after the
    // move the entry no longer holds it.
    request.token = entry.cookie;
    echoes.push_back(std::move(entry));
    if (echoes.size() > kMaxEchoes) echoes.pop_front();
    router_.env().send(queues::event_of<queues::GRIDSENDMESSAGE>(
        kFrontEnd, 0, skiogrid::GridSendMessage_Data{gid, protocol::encodeGridMessage(request)}));
}

// Matches a reply to its request by cookie alone. An unknown cookie is ignored without a trace,
// and a matched entry is erased, so a repeated reply is counted only once.
void station_t::echoReplyReceived(const std::string& cookie) {
    for (auto it = echoes.begin(); it != echoes.end(); ++it) {
        if (it->cookie != cookie) continue;
        const utime now = router_.now();
        // A clock set back since the request leaves no sensible round trip.
        if (utime_greater_equal(now, it->sent)) {
            const utime trip = utime_diff(now, it->sent);
            // Rounds microseconds to the nearest millisecond: 1 s and 2500 us give 1000 + 3000 /
            // 1000 = 1003 ms.
            const uint64_t ms = static_cast<uint64_t>(trip.sec) * 1000 +
                                (static_cast<uint64_t>(trip.usec) + 500) / 1000;
            debug("Ping roundtrip to GID " + gidText(gid) + " is " + std::to_string(ms) + " msec");
            ping_stats.count += 1;
            ping_stats.total += ms;
            // Count, sum and sum of squares are enough to derive mean and variance without storing
            // the single round trips.
            ping_stats.sum_squares += ms * ms;
            if (ms < ping_stats.minimum) ping_stats.minimum = ms;
            if (ms > ping_stats.maximum) ping_stats.maximum = ms;
        }
        echoes.erase(it);
        return;
    }
}

void station_t::callGetStationInfo() {
    Router& r = router_;
    const uint32_t g = gid;
    // The callbacks capture the router and the GID instead of this, because the station may be
    // gone when the answer arrives. In that case the lookup yields null and the answer is dropped.
    grpc::call<protocol::RPCARGS_getStationInfo, protocol::RPCRET_getStationInfo>(
        g, kGetStationInfo, protocol::RPCARGS_getStationInfo(),
        [&r, g](int32_t handle, const protocol::RPCRET_getStationInfo& reply) {
            if (station_t* s = r.findStation(g)) s->getStationInfoSuccess(handle, reply);
        },
        [&r, g](int32_t handle, int32_t code) {
            if (station_t* s = r.findStation(g)) s->getStationInfoFailure(handle, code);
        },
        r.env());
}

void station_t::getStationInfoSuccess(int32_t, const protocol::RPCRET_getStationInfo& reply) {
    debug("getStationInfoSuccess() GID " + gidText(gid) + " version " +
          std::to_string(reply.major) + "." + std::to_string(reply.minor) + "." +
          std::to_string(reply.patch) + " build " + std::to_string(reply.build));
    // The state is confirmed before the database is touched, so a vanished object or a failed
    // update below does not hold back the confirmation or its notifications.
    setEpsecState(kConfirmed, reply.major, reply.minor, reply.patch, reply.build);
    std::unique_ptr<tql::select_result_t> object;
    try {
        object =
            tqlutil::getObject(object_id, classid::GridStationConfig, router_.env().database());
    } catch (const errors::tql& e) {
        // Code 2 is let through with object still null and ends in the log line below; other
        // errors go on to the caller.
        if (e.code() != 2) throw;
    }
    if (object == nullptr) {
        router_.log("Station object disappeard under us!");
        return;
    }
    tql::property_vector properties;
    properties.push_back(tql::property_string_t::create(kName, reply.name));
    properties.push_back(tql::property_uint_t::create(kMajorVersion, reply.major));
    properties.push_back(tql::property_uint_t::create(kMinorVersion, reply.minor));
    properties.push_back(tql::property_uint_t::create(kReleaseVersion, reply.patch));
    properties.push_back(tql::property_uint_t::create(kBuildno, reply.build));
    try {
        tqlutil::update(object->id, object->version, properties, 0, router_.env().database());
    } catch (const errors::tql& e) {
        // Code 3 is passed over in silence and other TQL errors are only logged, so the properties
        // may stay as they were while the station counts as confirmed.
        if (e.code() != 3) router_.log("Got unexpected TQL error when updating station info");
    }
}

void station_t::getStationInfoFailure(int32_t, int32_t code) {
    debug("getStationInfoFailure() GID " + gidText(gid));
    // Code 1 issues the call again and records no incident. Any other code leaves epsec_state
    // untouched, so the station is not moved to kConfirmed from here.
    if (code == 1) return callGetStationInfo();
    logIncident("Unable to retrieve station information", 2);
    router_.log("Station information retrieval call failed with code " + std::to_string(code));
}

// ---------------------------------------------------------------------------
// Endpoint security.

void station_t::startEpsecNegotiation() {
    // Returning with the state still at kNotSecured lets the next keep-alive try again, by which
    // time the key may have arrived.
    if (crypt_key.n.isZero() || crypt_key.e.isZero()) {
        router_.log("No public encryption key for station " + gidText(gid) +
                    " - postponing endpoint security setup");
        return;
    }
    if (epsec_state != kNotSecured) {
        router_.log("EPSEC negotiation in state " + std::to_string(epsec_state) +
                    " refusing to restart.");
        return;
    }
    debug("Will initiate EPSEC negotiation with GID " + gidText(gid));
    logIncident("Initiating endpoint security negotiation", 2);
    // The nonce is 64 bits because the peer has to return it as the low 64 bits of its offer,
    // where offerReceived looks for it. itime names this attempt: the peer's ACK and its accept
    // message must both quote it.
    nonce = randomBits(64);
    itime = nowSeconds();
    protocol::GMRequestSecretNegotiate request;
    request.initTime = itime;
    request.nonce = nonce;
    // Kept as sent, since nonceAckReceived needs the same bytes to stop the retransmission.
    nonce_packet = packet(request);
    router_.retransmit_packet(gid, nonce_packet);
    state_time = last_activity = router_.now().sec;
    epsec_state = kNonceSent;
}

// Answers a peer that opens a negotiation. From kNotSecured it stores the peer's nonce, ACKs it
// and sends a nonce of its own; in kNonceAccepted it only ACKs again and notes a changed nonce. In
// any other state the request gets no answer.
void station_t::nonceReceived(uint32_t peerTime, const security::BigNum& peerNonce) {
    const uint32_t now = nowSeconds();
    // The peer's clock may not be ahead of ours, not even by a second: at now = 1000 a time of
    // 1000 passes and 1001 is rejected.
    if (now < peerTime) {
        debug("Received nonce with itime=" + std::to_string(peerTime) +
              " which is later than now=" + std::to_string(now));
        logIncident("Nonce from the future received - rejecting", 4);
        return;
    }
    // last_time is set when a secret is established, so a request stamped before that moment
    // belongs to an earlier negotiation and must not open a new one.
    if (peerTime < last_time) {
        debug("Received nonce with itime=" + std::to_string(peerTime) +
              " which is older than last_time=" + std::to_string(last_time));
        logIncident("Ancient nonce from past negotiation received - rejecting", 2);
        return;
    }
    protocol::GMNonceAck ack;
    ack.initTime = peerTime;
    if (epsec_state == kNonceAccepted) {
        if (!(peerNonce == peer_nonce)) {
            debug("Different init-nonce received - ACK'ing and registering");
            peer_nonce = peerNonce;
            peer_itime = peerTime;
        } else {
            debug("Identical init-nonce received again - ACK'ing");
        }
        router_.transmit_packet(gid, packet(ack));
        return;
    }
    if (epsec_state != kNotSecured) return;
    debug("Received initiate nonce in NotSecured state - will accept");
    peer_nonce = peerNonce;
    peer_itime = peerTime;
    // The ACK is sent once and not repeated by a timer. If it is lost, the peer's next copy of the
    // request finds kNonceAccepted and is ACK'ed again.
    router_.transmit_packet(gid, packet(ack));
    nonce = randomBits(64);
    itime = now;
    protocol::GMAcceptSecretNegotiate accept;
    accept.initTime = itime;
    accept.peerInitTime = peerTime;
    accept.nonce = nonce;
    // The accept message takes the same slot as an initiator's request, so nonceAckReceived can
    // stop either of them.
    nonce_packet = packet(accept);
    router_.retransmit_packet(gid, nonce_packet);
    state_time = last_activity = router_.now().sec;
    epsec_state = kNonceAccepted;
}

void station_t::nonceAckReceived(uint32_t irtime) {
    if (irtime == itime) {
        debug("Received good nonce ACK from " + gidText(gid));
        // A second ACK for the same itime finds the packet already cleared and does nothing.
        if (!nonce_packet.empty()) router_.cancel_retransmit(gid, nonce_packet);
        nonce_packet.clear();
        return;
    }
    debug("Received bad nonce ACK with irtime=" + std::to_string(irtime) +
          " != itime=" + std::to_string(itime));
    logIncident("Nonce ACK with bad timestamp - ignoring...", 2);
}

void station_t::acceptNonceReceived(uint32_t peerTime, uint32_t rtime,
                                    const security::BigNum& peerNonce) {
    if (rtime != itime) {
        debug("Received accept-nonce with rtime=" + std::to_string(rtime) +
              " != our itime=" + std::to_string(itime));
        logIncident("Accept-nonce with bad timestamp - ignoring...", 2);
        return;
    }
    if (epsec_state == kNonceSent) {
        // Must be stored before sendOffer, which builds the offer around the peer's nonce and
        // gives up if it is zero.
        peer_nonce = peerNonce;
        peer_itime = peerTime;
        debug("Received accept-nonce from " + gidText(gid));
        sendOffer();
    } else if (peerNonce == peer_nonce) {
        debug("Received identical nonce from " + gidText(gid));
    } else {
        debug("Received *differing* nonce from " + gidText(gid));
        peer_nonce = peerNonce;
        peer_itime = peerTime;
    }
    // Sent for repeated accept messages too, because a repeat may mean that our earlier ACK was
    // lost and the peer is still retransmitting.
    protocol::GMNonceAck ack;
    ack.initTime = peerTime;
    router_.transmit_packet(gid, packet(ack));
    debug("ACK'ed accept-nonce from " + gidText(gid));
}

// Creates, signs and sends our half of the secret choice. Each refusal returns with the state
// unchanged, and offerReceived relies on that: it tests for kOfferSent afterwards to learn whether
// an offer went out.
void station_t::sendOffer() {
    if (peer_nonce.isZero()) {
        debug("About to create offer without a peer nonce");
        return;
    }
    if (!offer_packet.empty()) {
        router_.log("Active retransmitter in create-offer");
        return;
    }
    if (epsec_state != kNonceSent && epsec_state != kNonceAccepted) {
        router_.log("Bad state (" + std::to_string(epsec_state) + ") in send-offer routine");
        return;
    }
    const int bits = static_cast<int>(router_.config().ssec_secret_keylength);
    // Random bits sit above the peer's 64-bit nonce: a configured length of 256 gives 192 random
    // bits shifted up by 64. The length has to exceed 64 and stay below that of the local signing
    // modulus, as rsaSign throws for a larger number.
    offer = (randomBits(bits - 64) << 64) + peer_nonce;
    protocol::GMSecretNegotiate message;
    message.offer = offer;
    message.signature = security::rsaSign(offer, router_.local_sign_key);
    offer_packet = packet(message);
    router_.retransmit_packet(gid, offer_packet);
    debug("Sent offer to GID " + gidText(gid));
    state_time = last_activity = router_.now().sec;
    epsec_state = kOfferSent;
}

// Checks the peer's offer, ACKs it and settles the shared secret. The signature is tested first,
// then the nonce, so an offer failing either one changes no negotiation state and gets no ACK.
void station_t::offerReceived(const security::BigNum& peerOffer,
                              const security::BigNum& signature) {
    if (epsec_state < kNonceAccepted || epsec_state > kConfirmed)
        debug("Received offer from " + gidText(gid) + " in state " + std::to_string(epsec_state));
    if (!security::rsaVerify(signature, peerOffer, sign_key)) {
        router_.log("Offer from " + gidText(gid) + " had signature MISMATCH!");
        logIncident("EPSEC offer has invalid signature!", 4);
        return;
    }
    // Our nonce in the low bits ties the offer to this negotiation; a correctly signed offer from
    // an earlier one carries a different nonce.
    if (!(low64(peerOffer) == nonce)) {
        logIncident("Received offer did not contain our nonce", 4);
        return;
    }
    // An initiator has already sent its offer on receiving the accept message, while the answering
    // end sends its own only now.
    if (epsec_state == kNonceAccepted) {
        debug("Received offer after sending accept-nonce - will send offer");
        sendOffer();
    }
    if (epsec_state != kOfferSent) {
        debug("Did not send offer - aborting offer processing");
        return;
    }
    protocol::GMSecretNegotAck ack;
    ack.offer = peerOffer;
    ack.signature = security::rsaSign(peerOffer, router_.local_sign_key);
    router_.transmit_packet(gid, packet(ack));
    debug("ACK'ing offer from " + gidText(gid));
    const std::size_t ours = offer.bitLength();
    const std::size_t theirs = peerOffer.bitLength();
    debug("Our offer (" + std::to_string(ours) + " bits) vs. peer (" + gidText(gid) + ") offer (" +
          std::to_string(theirs) + " bits)");
    security::BigNum secret;
    // The longer offer wins, and at equal length that of the lower GID. The peer makes the
    // mirrored comparison, so both ends pick the same number: with 255 bits here and 256 there,
    // both use the peer's. Lengths count from the highest set bit, so random offers of one
    // configured size may still differ.
    if (theirs < ours) {
        logIncident("Using our " + std::to_string(ours) + " bit shared secret", 1);
        secret = offer;
    } else if (ours < theirs) {
        logIncident("Using peer " + std::to_string(theirs) + " bit shared secret", 1);
        secret = peerOffer;
    } else if (router_.local_gid < gid) {
        logIncident("Using our " + std::to_string(ours) + " bit shared secret (lowGID)", 1);
        secret = offer;
    } else if (router_.local_gid == gid) {
        logIncident("Identical GIDs encountered during negotiation", 4);
        return;
    } else {
        logIncident("Using peer " + std::to_string(theirs) + " bit shared secret (lowGID)", 1);
        secret = peerOffer;
    }
    // The link layer has no key class beyond 256 bits: such a secret is
    // refused, and the stale-negotiation limit restarts the negotiation.
    if (secret.bitLength() > 256) {
        logIncident("Shared secret longer than 256 bits - refusing", 4);
        return;
    }
    endpoint_key = guessKeySize(secret);
    router_.env().send(queues::event_of<queues::GRIDSETENDPOINTSECRET>(
        kFrontEnd, 0,
        skiogrid::GridSetEndpointSecret_Data{{endpoint_key.key_size, endpoint_key.key}, gid}));
    router_.log("Established EPSEC with GID " + gidText(gid));
    state_time = last_activity = router_.now().sec;
    epsec_state = kEstablishedEpsec;
    // From now on nonceReceived rejects requests stamped earlier than this second.
    last_time = nowSeconds();
    // The answer to this call is what moves the station from kEstablishedEpsec to kConfirmed.
    callGetStationInfo();
}

// Only stops the retransmission of our offer; the state advances in offerReceived, whichever of
// the two messages comes first. The ACK must repeat our current offer and carry the peer's
// signature over it, otherwise the offer goes on being sent.
void station_t::offerAckReceived(const security::BigNum& ackedOffer,
                                 const security::BigNum& signature) {
    if (!(ackedOffer == offer)) {
        debug("Received offer-ACK from " + gidText(gid) + " which did not match our offer.");
        logIncident("Offer-ACK did not match our offer", 4);
        return;
    }
    if (security::rsaVerify(signature, ackedOffer, sign_key)) {
        if (!offer_packet.empty()) {
            router_.cancel_retransmit(gid, offer_packet);
            offer_packet.clear();
        }
        debug("Our EPSEC offer was ACK'ed by " + gidText(gid));
        return;
    }
    debug("Received offer-ACK from " + gidText(gid) + " with SIGNATURE MISMATCH!");
    logIncident("Offer-ACK with signature mismatch received!", 4);
}

void station_t::notifySubscribers(bool confirmed, uint32_t major, uint32_t minor, uint32_t release,
                                  uint32_t buildno) {
    for (queues::queue_t q : router_.subscribers()) {
        debug("Notifying queue " + queues::queueName(q) + " of EPSEC confirmation");
        router_.env().send(queues::event_of<queues::EPSECCHANGENOTIFICATION>(
            q, 0,
            router::EpsecChangeNotification_Data{confirmed, gid, major, minor, release, buildno}));
    }
}

void station_t::setEpsecState(int32_t state, uint32_t major, uint32_t minor, uint32_t release,
                              uint32_t buildno) {
    state_time = last_activity = router_.now().sec;
    // Compares confirmed before with confirmed after, so subscribers hear only of a crossing:
    // kOfferSent to kEstablishedEpsec is silent, and so is kConfirmed to kConfirmed. The new state
    // is assigned last because this test needs the old one.
    if ((epsec_state == kConfirmed) != (state == kConfirmed)) {
        const bool confirmed = state == kConfirmed;
        if (confirmed)
            notifySubscribers(true, major, minor, release, buildno);
        else
            notifySubscribers(false, 0, 0, 0, 0);
        if (confirmed)
            logIncident("Endpoint security confirmed", 1);
        else
            logIncident("Endpoint security lost", 4);
    }
    epsec_state = state;
}

void station_t::invalidateEpsec() {
    // Cancelling needs the packet's bytes, so it comes before clearing. The clearing matters as
    // well: sendOffer refuses to run while offer_packet is non-empty, which would block the next
    // negotiation.
    if (!nonce_packet.empty()) router_.cancel_retransmit(gid, nonce_packet);
    nonce_packet.clear();
    if (!offer_packet.empty()) router_.cancel_retransmit(gid, offer_packet);
    offer_packet.clear();
    router_.log("EPSEC for station " + gidText(gid) + " invalidated.");
    state_time = last_activity = router_.now().sec;
    // Tested before the state is overwritten, so only a station that was confirmed reports a loss;
    // an abandoned negotiation does not.
    if (epsec_state == kConfirmed) {
        notifySubscribers(false, 0, 0, 0, 0);
        logIncident("Endpoint security lost", 4);
    }
    epsec_state = kNotSecured;
    // Sent whatever the previous state was, so the front end is told to clear the secret even if
    // none had been handed to it.
    router_.env().send(queues::event_of<queues::GRIDCLEARENDPOINTSECRET>(
        kFrontEnd, 0, skiogrid::GridClearEndpointSecret_Data{gid}));
}

}  // namespace router
