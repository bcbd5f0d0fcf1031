// The station table, the endpoint-security negotiation against a scripted
// peer station, the grid messages addressed to the router, getStationInfo
// served and called, and the "stations" metric rows.
#include <gtest/gtest.h>

#include "tests/server/grid/router/router_fixture.h"
#include "tql/grpc_call.h"

namespace routertest {
namespace {

using security::BigNum;

// Plays the peer's half of the negotiation. toOfferSent leaves the router's nonce and offer in
// members, and peerOffer builds on that nonce, so the helpers that make offers give useful packets
// only after toOfferSent has run.
class Epsec : public RouterFixture {
  protected:
    // The router initiates (its GID is the lower one) at its first
    // station keep-alive; the peer answers with an accept-nonce.
    void toOfferSent(uint32_t local = kLocal) {
        // The keep-alive starts a negotiation only from the lower GID. For a local GID equal to
        // the peer's or above it the test starts one by hand, so that the tables can reach the
        // same state with any of them.
        start(local, {peerSpec()}, {});
        if (local < kPeer)
            advance(30);
        else
            station().startEpsecNegotiation();
        auto sent = toPeer();
        // toPeer gives the packets sent since it was last called, so this is the opening nonce and
        // nothing older. The ASSERT macros need a function returning void, which is why the
        // results go into members instead of being returned.
        const auto* request = last<protocol::GMRequestSecretNegotiate>(sent);
        ASSERT_NE(request, nullptr);
        routerNonce = request->nonce;
        protocol::GMAcceptSecretNegotiate accept;
        // The accept-nonce carries two times: its own, and the initTime of the request it answers.
        // The router compares the second with what it sent, and a wrong one is refused, as the
        // case AcceptNonceWithOtherTime shows.
        accept.initTime = env.clock.sec;
        accept.peerInitTime = request->initTime;
        accept.nonce = peerNonce;
        deliver(accept);
        sent = toPeer();
        const auto* offer = last<protocol::GMSecretNegotiate>(sent);
        ASSERT_NE(offer, nullptr);
        routerOffer = offer->offer;
        ASSERT_EQ(station().epsec_state, router::kOfferSent);
    }
    // An offer of the peer with the given bit length holding the router's
    // nonce, signed with the peer's key (or the given one).
    protocol::GMSecretNegotiate peerOffer(std::size_t bits,
                                          const security::RsaKey& key = peerSign()) const {
        protocol::GMSecretNegotiate offer;
        // The single high bit fixes the length and the nonce fills the low end: for 200 bits the
        // offer is 2^199 plus the nonce. The length is exact as long as the nonce is below
        // 2^(bits-1). The same arguments give the same number each time, which the choice test
        // relies on.
        offer.offer = (BigNum(1) << static_cast<unsigned>(bits - 1)) + routerNonce;
        offer.signature = security::rsaSign(offer.offer, key);
        return offer;
    }
    int32_t state() { return station().epsec_state; }

  public:
    // For the table of refused packets.
    void refusalDeliver(const protocol::BerValue& m) { deliver(m); }
    // Sets a packet's time relative to the router's clock; a delta of 1 is one second in its
    // future. These helpers are public because the table's functions stand outside the class and
    // cannot reach protected members.
    void refusalTime(uint32_t& field, int32_t delta) const {
        field = static_cast<uint32_t>(env.clock.sec + delta);
    }
    // An offer of 200 bits, signed with the peer's key or with a signature
    // one off (still below the modulus), holding the router's nonce or
    // another number.
    protocol::GMSecretNegotiate refusalOffer(bool goodSignature, bool ourNonce) const {
        protocol::GMSecretNegotiate offer = peerOffer(200);
        // Adding one spoils the nonce in the low bits. The signature is made again below over the
        // changed number, so it is valid and only the nonce check can refuse the offer.
        if (!ourNonce) offer.offer = offer.offer + BigNum(1);
        offer.signature = security::rsaSign(offer.offer, peerSign());
        if (!goodSignature) offer.signature = (offer.signature + BigNum(1)) % peerSign().n;
        return offer;
    }

  protected:
    BigNum peerNonce = BigNum(0x12345678);
    BigNum routerNonce;
    BigNum routerOffer;
};

TEST_F(Epsec, OnlyTheLowerGidStartsAndANonceFromThePeerIsAccepted) {
    // With local GID 3 against peer 2 the router has to wait for the other side, so a keep-alive
    // round of 30 s sends nothing.
    start(3, {peerSpec()}, {});
    advance(30);
    EXPECT_EQ(state(), router::kNotSecured);
    EXPECT_TRUE(toPeer().empty());
    protocol::GMRequestSecretNegotiate nonce;
    nonce.initTime = env.clock.sec;
    nonce.nonce = peerNonce;
    deliver(nonce);
    EXPECT_EQ(state(), router::kNonceAccepted);
    auto sent = toPeer();
    // Two packets answer the nonce: an ack that repeats its initTime, and the router's own
    // accept-nonce naming the same time in peerInitTime.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(last<protocol::GMNonceAck>(sent)->initTime, static_cast<uint32_t>(env.clock.sec));
    const auto* accept = last<protocol::GMAcceptSecretNegotiate>(sent);
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->peerInitTime, static_cast<uint32_t>(env.clock.sec));
    // Kept because the ack further down must name the accept-nonce by this time.
    const uint32_t acceptTime = accept->initTime;
    // A repeated nonce is acknowledged again, with no second accept-nonce.
    deliver(nonce);
    sent = toPeer();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(last<protocol::GMNonceAck>(sent), nullptr);
    // The accept-nonce goes out again every 90 s until acknowledged.
    advance(90);
    EXPECT_NE(last<protocol::GMAcceptSecretNegotiate>(toPeer()), nullptr);
    protocol::GMNonceAck ack;
    ack.initTime = acceptTime;
    // The matching ack ends the repetition, so the next 90 s pass without a packet.
    deliver(ack);
    advance(90);
    EXPECT_TRUE(toPeer().empty());
}

// The action is a plain function pointer, so the lambdas in the table cannot capture anything and
// reach the test only through their Epsec argument.
struct RefusalCase {
    const char* label;
    // Runs on a router in state 3 (offer sent); returns nothing.
    void (*act)(Epsec&);
    const char* incident;
    int32_t level;
};

// WithParamInterface adds just the parameter, since Epsec already brings the test base class.
class Refusals : public Epsec, public ::testing::WithParamInterface<RefusalCase> {};

// A refused packet must not disturb a running negotiation: the router stays at its sent offer and
// no endpoint secret is set, whichever check fails.
TEST_P(Refusals, LeaveTheStateAndWriteTheIncident) {
    toOfferSent();
    GetParam().act(*this);
    EXPECT_TRUE(hasIncident(GetParam().incident, GetParam().level)) << GetParam().incident;
    EXPECT_EQ(state(), router::kOfferSent);
    EXPECT_TRUE(sentOf(queues::GRIDSETENDPOINTSECRET).empty());
}

// The levels follow the kind of fault. Times that match nothing the router sent are written at
// level 2; a nonce from the future, a bad signature, a missing nonce and a foreign offer at level
// 4.
const RefusalCase kRefusals[] = {
    {"FutureNonce",
     [](Epsec& t) {
         protocol::GMRequestSecretNegotiate m;
         t.refusalTime(m.initTime, 1);
         m.nonce = BigNum(1);
         t.refusalDeliver(m);
     },
     "Nonce from the future received - rejecting", 4},
    {"BadNonceAck",
     [](Epsec& t) {
         // An ack names the packet it confirms by time, and 17 is the time of none the router has
         // sent.
         protocol::GMNonceAck m;
         m.initTime = 17;
         t.refusalDeliver(m);
     },
     "Nonce ACK with bad timestamp - ignoring...", 2},
    {"AcceptNonceWithOtherTime",
     [](Epsec& t) {
         // The peerInitTime is what gets refused here; the nonce itself may be any number.
         protocol::GMAcceptSecretNegotiate m;
         m.peerInitTime = 17;
         m.nonce = BigNum(3);
         t.refusalDeliver(m);
     },
     "Accept-nonce with bad timestamp - ignoring...", 2},
    {"OfferWithBadSignature", [](Epsec& t) { t.refusalDeliver(t.refusalOffer(false, true)); },
     "EPSEC offer has invalid signature!", 4},
    {"SignedOfferWithoutOurNonce", [](Epsec& t) { t.refusalDeliver(t.refusalOffer(true, false)); },
     "Received offer did not contain our nonce", 4},
    {"OfferAckOfAnotherOffer",
     [](Epsec& t) {
         // The ack has to repeat the router's own offer. The 5 is no valid signature either, yet
         // the incident expected is the one about the offer.
         protocol::GMSecretNegotAck m;
         m.offer = BigNum(5);
         m.signature = BigNum(5);
         t.refusalDeliver(m);
     },
     "Offer-ACK did not match our offer", 4},
};

// The label becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Packets, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Epsec, AnAncientNonceIsRefusedAlsoAfterAnInvalidation) {
    start(3, {peerSpec()}, {});
    // Sets the time of the last negotiation directly, ten seconds back. A nonce made eleven
    // seconds ago is older than that and is refused, which keeps a packet of a past negotiation
    // from opening a new one.
    station().last_time = env.clock.sec - 10;
    protocol::GMRequestSecretNegotiate nonce;
    nonce.initTime = env.clock.sec - 11;
    nonce.nonce = peerNonce;
    deliver(nonce);
    EXPECT_TRUE(hasIncident("Ancient nonce from past negotiation received - rejecting", 2));
    EXPECT_EQ(state(), router::kNotSecured);
    // The same nonce with the current time is accepted, so the refusal was about the time and left
    // the station ready to negotiate.
    nonce.initTime = env.clock.sec;
    deliver(nonce);
    EXPECT_EQ(state(), router::kNonceAccepted);
}

struct ChoiceCase {
    const char* label;
    uint32_t localGid;
    int bitsDelta;  // the peer's offer against the router's; above 64 its length
    // A capital N stands for the length in bits of the secret that is chosen, filled in by the
    // test because the router's offer is not known beforehand.
    const char* incident;
    // Tells whose offer becomes the secret. It has no effect in the rows that end in kOfferSent,
    // as no secret is set there.
    bool ours;
    int32_t state;
};

class Choices : public Epsec, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choices, BothStationsPickTheLongerOfferOrTheLowerGids) {
    const ChoiceCase& c = GetParam();
    // Offers of at most 192 bits leave room for a longer one below 256.
    config.ssec_secret_keylength = 192;
    // Local GIDs 2 and 3 do not start by themselves, so toOfferSent starts them by hand.
    toOfferSent(c.localGid);
    const std::size_t ours = routerOffer.bitLength();
    // If the router's offer has 192 bits, a delta of -1 asks for 191 and 1 for 193, while 300 is
    // taken as the length itself. The sum is unsigned, but adding -1 wraps round to exactly one
    // less.
    const std::size_t theirs = c.bitsDelta > 64 ? c.bitsDelta : ours + c.bitsDelta;
    deliver(peerOffer(theirs));
    std::string text = c.incident;
    const std::size_t chosen = c.ours ? ours : theirs;
    // The first capital N is the placeholder in the texts that have one. The two refusal texts
    // contain none and are compared as they stand.
    const auto at = text.find("N");
    if (at != std::string::npos) text.replace(at, 1, std::to_string(chosen));
    EXPECT_TRUE(hasIncident(text, c.state == router::kEstablishedEpsec ? 1 : 4)) << text;
    EXPECT_EQ(state(), c.state);
    // The peer's offer is acknowledged, signed by the router.
    const auto sent = toPeer();
    // The ack is expected in every row, also where the router then refuses to settle on a secret:
    // receiving an offer and choosing one are separate matters.
    const auto* ack = last<protocol::GMSecretNegotAck>(sent);
    ASSERT_NE(ack, nullptr);
    EXPECT_TRUE(security::rsaVerify(ack->signature, ack->offer, publicKey(localSign())));
    const auto secrets = sentOf(queues::GRIDSETENDPOINTSECRET);
    if (c.state != router::kEstablishedEpsec) {
        EXPECT_TRUE(secrets.empty());
        return;
    }
    ASSERT_EQ(secrets.size(), 1u);
    const auto& set = payloadOf<queues::GRIDSETENDPOINTSECRET>(*secrets[0]);
    EXPECT_EQ(set.peer_gid, kPeer);
    // The secret is the winning offer itself, unchanged. The peer's offer can simply be built
    // again, since its length and nonce are the same as before.
    EXPECT_EQ(set.shared_secret.key, c.ours ? routerOffer : peerOffer(theirs).offer);
    // The number stored beside the key is derived from the key by guessKeySize, so the two must be
    // set together.
    EXPECT_EQ(set.shared_secret.number, router::guessKeySize(set.shared_secret.key).key_size);
    EXPECT_TRUE(hasLog("Established EPSEC with GID 00:00:00:02"));
    // getStationInfo goes to the peer.
    const auto calls = sentOf(queues::RPC_CLIENTCALLREQUEST);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(payloadOf<queues::RPC_CLIENTCALLREQUEST>(*calls[0]).server_gid, kPeer);
    // Function 9 is getStationInfo, the same number under which the router registers its own
    // handler in the test that serves it.
    EXPECT_EQ(payloadOf<queues::RPC_CLIENTCALLREQUEST>(*calls[0]).function_number, 9u);
    // A repeated offer is not acknowledged again.
    deliver(peerOffer(theirs));
    EXPECT_EQ(last<protocol::GMSecretNegotAck>(toPeer()), nullptr);
    EXPECT_EQ(state(), router::kEstablishedEpsec);
}

// The peer's GID is 2. On equal lengths local GID 1 therefore wins and 3 loses, and with 2 there
// is no lower side, so the router writes an incident and stays where it was. A secret of 300 bits
// exceeds the limit of 256 and is refused although it is the longer one.
const ChoiceCase kChoices[] = {
    {"PeerShorterLoses", 1, -1, "Using our N bit shared secret", true, router::kEstablishedEpsec},
    {"PeerLongerWins", 1, 1, "Using peer N bit shared secret", false, router::kEstablishedEpsec},
    {"EqualLowerLocalGid", 1, 0, "Using our N bit shared secret (lowGID)", true,
     router::kEstablishedEpsec},
    {"EqualHigherLocalGid", 3, 0, "Using peer N bit shared secret (lowGID)", false,
     router::kEstablishedEpsec},
    {"EqualGids", 2, 0, "Identical GIDs encountered during negotiation", true, router::kOfferSent},
    {"LongerThan256Bits", 1, 300, "Shared secret longer than 256 bits - refusing", false,
     router::kOfferSent},
};

INSTANTIATE_TEST_SUITE_P(Offers, Choices, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return std::string(info.param.label); });

class Confirmed : public Epsec {
  protected:
    // State 4 with subscriber 19, then the answer of getStationInfo.
    void confirm() {
        toOfferSent();
        // Queue 19 subscribes before queue 6 on purpose, so that the order of the notifications
        // can be told apart from the order of subscribing.
        handle(queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(0, 0), 19);
        handle(queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(0, 0), 6);
        // An offer of equal length leaves the choice to the GIDs, and the router has the lower
        // one. The negotiation then ends without regard to how long its offer happens to be.
        deliver(peerOffer(routerOffer.bitLength()));
        ASSERT_EQ(state(), router::kEstablishedEpsec);
        // The number of the outstanding call, which answer() and fail() need to address their
        // event. It has to be refreshed whenever the router calls again.
        call = sentOf(queues::RPC_CLIENTCALLREQUEST).back()->inresponse;
    }
    void answer(const std::string& name = "far") {
        protocol::RPCRET_getStationInfo info;
        info.name = name;
        info.major = 3;
        info.minor = 8;
        info.patch = 0;
        info.build = 5153;
        handle(queues::event_of<queues::RPC_CLIENTCALLREPLY>(
            0, call, socketio::RPC_ClientCallReply_Data{grpc::encode(info)}));
    }
    void fail(int32_t code) {
        handle(queues::event_of<queues::RPC_CLIENTCALLERROR>(
            0, call, socketio::RPC_ClientCallError_Data{code, "text"}));
    }
    // Returns every notification sent since the test began, not just new ones. When an array is
    // given it receives the destination queues and needs room for as many entries as were sent.
    std::vector<router::EpsecChangeNotification_Data> notifications(queues::queue_t* to = nullptr) {
        std::vector<router::EpsecChangeNotification_Data> out;
        for (const queues::event* e : sentOf(queues::EPSECCHANGENOTIFICATION)) {
            out.push_back(payloadOf<queues::EPSECCHANGENOTIFICATION>(*e));
            if (to != nullptr) *to++ = e->dest;
        }
        return out;
    }
    int32_t call = 0;
    int selects = 0;
    std::vector<tql::property_vector> updates;
};

TEST_F(Confirmed, TheAnswerConfirmsNotifiesInQueueOrderAndUpdatesTheStationObject) {
    env.db.select = [&](const dbms::Tql_Select_Data& s) {
        ++selects;
        dbms::Return_Tql_Select_Data reply;
        // The station object is addressed directly: its id is 8 followed by the peer's GID.
        EXPECT_EQ(s.root_ids, (std::vector<tql::id_t>{tql::id_t{8, kPeer}}));
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = classid::GridStationConfig;
        o->id = tql::id_t{8, kPeer};
        reply.res.emplace_back(std::move(o));
        return reply;
    };
    env.db.update = [&](const dbms::Tql_Update_Data& u) {
        tql::property_vector copy;
        // Each property is cloned because the request is const and keeps its own; the copies can
        // still be examined after the handler has returned.
        for (const auto& p : u.properties) copy.push_back(p->clone());
        updates.push_back(std::move(copy));
        return dbms::Return_Tql_Update_Data{};
    };
    confirm();
    answer();
    EXPECT_EQ(state(), router::kConfirmed);
    queues::queue_t to[2] = {};
    const auto n = notifications(to);
    ASSERT_EQ(n.size(), 2u);
    // Subscribers are told in the order of their queue numbers, 6 before 19, although 19
    // subscribed first.
    EXPECT_EQ(to[0], 6);
    EXPECT_EQ(to[1], 19);
    EXPECT_TRUE(n[0].confirmed);
    EXPECT_EQ(n[0].gid, kPeer);
    EXPECT_EQ(n[0].buildno, 5153u);
    EXPECT_TRUE(hasIncident("Endpoint security confirmed", 1));
    ASSERT_EQ(updates.size(), 1u);
    // One update carries all five properties. Their name is a number: 51 stands first and holds
    // the "far" the peer reported, and 254 stands last.
    ASSERT_EQ(updates[0].size(), 5u);
    EXPECT_EQ(updates[0][0]->name, 51u);
    EXPECT_EQ(dynamic_cast<const tql::property_string_t&>(*updates[0][0]).value, "far");
    EXPECT_EQ(updates[0][4]->name, 254u);
    // Leaving state 5 tells every subscriber once.
    station().invalidateEpsec();
    const auto after = notifications();
    // The list is cumulative: two entries from the confirmation and two from the loss. Index 2 is
    // thus the first of the new ones, with confirmed unset and the major version back at zero.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_FALSE(after[2].confirmed);
    EXPECT_EQ(after[2].major, 0u);
    EXPECT_TRUE(hasIncident("Endpoint security lost", 4));
    EXPECT_EQ(sentOf(queues::GRIDCLEARENDPOINTSECRET).size(), 1u);
    EXPECT_EQ(state(), router::kNotSecured);
}

TEST_F(Confirmed, AMissingStationObjectLeavesEpsecConfirmed) {
    // An empty result stands for a station object that has been deleted. The router logs this and
    // stays confirmed, so the security of the link does not hang on the database record.
    env.db.select = [](const dbms::Tql_Select_Data&) { return dbms::Return_Tql_Select_Data{}; };
    confirm();
    answer();
    EXPECT_EQ(state(), router::kConfirmed);
    EXPECT_TRUE(hasLog("Station object disappeard under us!"));
}

TEST_F(Confirmed, FailuresRetryOnARestartedServerAndOtherwiseStayEstablished) {
    confirm();
    // Code 1 makes the router ask again at once, hence the second call.
    fail(1);
    const auto calls = sentOf(queues::RPC_CLIENTCALLREQUEST);
    ASSERT_EQ(calls.size(), 2u);
    // The retry has its own number, and an error addressed to the old one would not belong to the
    // outstanding call. With code 0 there is no further retry: the secret stays in force, but the
    // station is not confirmed.
    call = calls.back()->inresponse;
    fail(0);
    EXPECT_TRUE(hasIncident("Unable to retrieve station information", 2));
    EXPECT_TRUE(hasLog("Station information retrieval call failed with code 0"));
    EXPECT_EQ(state(), router::kEstablishedEpsec);
    // Invalidating in state 4 tells no subscriber.
    station().invalidateEpsec();
    // Subscribers were not told of this station, as it did not reach the confirmed state, so there
    // is no loss to report. The secret itself was set and must still be cleared.
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(sentOf(queues::GRIDCLEARENDPOINTSECRET).size(), 1u);
}

TEST_F(Epsec, SilenceInvalidatesAfterMoreThan300SecondsAcrossTheWrap) {
    // The clock starts close to zero so that a last activity just below 2^32 lies in the past only
    // when the difference is taken in 32 bits. In 64 bits it would be far in the future and no
    // timeout would come.
    env.clock = utime(70, 0);
    start(kLocal, {peerSpec()}, {});
    // The state is set directly, because the timeout depends on the state and last_activity and
    // not on a real negotiation.
    station().epsec_state = router::kConfirmed;
    // At 100, 100 - (2^32 - 200) is 300 in 32 bits: kept.
    station().last_activity = 4294967296LL - 200;
    advance(30);
    // The limit itself still counts as alive; a station at exactly 300 seconds gets an echo
    // request instead of being dropped.
    EXPECT_EQ(state(), router::kConfirmed);
    EXPECT_EQ(sentOf(queues::GRIDSENDMESSAGE).size(), 1u);  // the echo request
    // At 130, 301 seconds: invalidated.
    station().last_activity = 4294967296LL - 171;
    advance(30);
    EXPECT_TRUE(hasLog("EPSEC for station 00:00:00:02 invalidated."));
    // Two incidents belong to one timeout: the reason at level 2, and the loss at level 4 because
    // the station had been confirmed.
    EXPECT_TRUE(hasIncident("Invalidating EPSEC (timeout)", 2));
    EXPECT_TRUE(hasIncident("Endpoint security lost", 4));
    // The lower GID negotiates again at once.
    EXPECT_EQ(state(), router::kNonceSent);
}

TEST_F(Epsec, AStaleNegotiationIsCancelledAfter300Seconds) {
    start(3, {peerSpec()}, {});
    protocol::GMRequestSecretNegotiate nonce;
    nonce.initTime = env.clock.sec;
    nonce.nonce = peerNonce;
    deliver(nonce);
    advance(300);
    // 300 seconds is still within the limit. The next keep-alive comes at 330 and cancels the
    // negotiation, and with the higher GID the router then waits for the peer instead of starting
    // anew.
    EXPECT_EQ(state(), router::kNonceAccepted);
    advance(30);
    EXPECT_TRUE(hasIncident("Invalidating stale EPSEC negotiation", 2));
    EXPECT_EQ(state(), router::kNotSecured);
}

TEST_F(Epsec, EchoRepliesCountRoundTripsOfTheTenNewestRequests) {
    start(kLocal, {peerSpec()}, {});
    router::station_t& s = station();
    // Eleven requests for ten places: the oldest is dropped from the list, so the reply to it
    // below counts for nothing.
    for (int i = 0; i < 11; ++i) s.sendEchoRequest();
    ASSERT_EQ(s.echoes.size(), 10u);
    const auto requests = sentOf(queues::GRIDSENDMESSAGE);
    ASSERT_EQ(requests.size(), 11u);
    // Reads the token back out of the i-th request as it was sent, since a reply is matched to its
    // request by that token alone.
    auto cookieOf = [&](std::size_t i) {
        auto m =
            protocol::decodeGridMessage(payloadOf<queues::GRIDSENDMESSAGE>(*requests[i]).payload,
                                        protocol::gridProtocol::instance());
        return dynamic_cast<protocol::GMEchoRequest&>(*m).token;
    };
    EXPECT_EQ(cookieOf(0).size(), 32u);
    s.echoReplyReceived(cookieOf(0));
    EXPECT_EQ(s.ping_stats.count, 0u);
    // Rounded to the nearest millisecond.
    env.clock = utime_add(env.clock, utime(2, 499));
    // 2 s and 499 us are 2000.499 ms and round down to 2000. One microsecond more makes 2000.5 ms,
    // which rounds up to 2001, so the two replies sit on either side of the boundary.
    s.echoReplyReceived(cookieOf(1));
    env.clock = utime_add(env.clock, utime(0, 1));
    s.echoReplyReceived(cookieOf(2));
    EXPECT_EQ(s.ping_stats.count, 2u);
    EXPECT_EQ(s.ping_stats.minimum, 2000u);
    EXPECT_EQ(s.ping_stats.maximum, 2001u);
    EXPECT_EQ(s.ping_stats.total, 4001u);
    // 4000000 + 4004001 = 8004001. The sum of squares is kept beside the total so that a spread
    // can be worked out without storing single times.
    EXPECT_EQ(s.ping_stats.sum_squares, 2000u * 2000u + 2001u * 2001u);
    // An answered request leaves the list, so the ten become eight.
    EXPECT_EQ(s.echoes.size(), 8u);
}

TEST_F(Epsec, GridMessagesAreAnsweredForwardedOrDropped) {
    start(kLocal, {peerSpec()}, {});
    env.mask = router::kStationDebug;
    auto received = [&](uint32_t from, const std::string& payload) {
        handle(queues::event_of<queues::GRIDRECEIVEDMESSAGE>(
            0, 0, skiogrid::GridReceivedMessage_Data{from, payload}));
    };
    protocol::GMEchoRequest echo;
    // The length is given because the token starts with a zero byte, which would otherwise end the
    // string at once. The token must come back unchanged, whatever bytes it holds.
    echo.token = std::string("\x00\x01~", 3);
    env.clock.sec += 5;
    received(kPeer, protocol::encodeGridMessage(echo));
    // A message from a known station that can be read counts as a sign of life and moves
    // last_activity to the current time.
    EXPECT_EQ(station().last_activity, env.clock.sec);
    const auto replies = sentOf(queues::GRIDSENDMESSAGE);
    ASSERT_EQ(replies.size(), 1u);
    const auto& reply = payloadOf<queues::GRIDSENDMESSAGE>(*replies[0]);
    EXPECT_EQ(reply.dest_gid, kPeer);
    auto m = protocol::decodeGridMessage(reply.payload, protocol::gridProtocol::instance());
    EXPECT_EQ(dynamic_cast<protocol::GMEchoReply&>(*m).token, echo.token);

    protocol::RPC_CookieRequest cookie;
    cookie.nonce = 5;
    // The bytes after the message must survive: the router forwards the envelope as received and
    // does not encode it anew.
    const std::string envelope = protocol::encodeGridMessage(cookie) + "pad";
    received(kPeer, envelope);
    const auto forwards = sentOf(queues::RPC_MESSAGEFORWARD);
    ASSERT_EQ(forwards.size(), 1u);
    EXPECT_EQ(payloadOf<queues::RPC_MESSAGEFORWARD>(*forwards[0]).request, envelope);
    EXPECT_EQ(payloadOf<queues::RPC_MESSAGEFORWARD>(*forwards[0]).peer_gid, kPeer);

    // The clock moves on after this, so a refused message that counted as activity would show.
    // Neither an unknown sender nor an unreadable message may keep a station alive.
    const int64_t before = station().last_activity;
    env.clock.sec += 5;
    received(7, protocol::encodeGridMessage(echo));
    EXPECT_TRUE(hasLog("Received message from unknown GID (00:00:00:07) - discarding"));
    // A lone 0x30 is the BER tag of a sequence with no length after it, so decoding has to fail.
    received(kPeer, "\x30");
    EXPECT_TRUE(hasLog("Received bogus message from GID 00:00:00:02 - discarding"));
    EXPECT_EQ(station().last_activity, before);
    protocol::GMNonceAck ack;
    received(kPeer, protocol::encodeGridMessage(ack));
    EXPECT_TRUE(hasLog("Received unknown message from GID 00:00:00:02"));
    // A message that can be read but is not meant for this path is logged and dropped; the count
    // is still that of the cookie request.
    EXPECT_EQ(sentOf(queues::RPC_MESSAGEFORWARD).size(), 1u);
}

TEST_F(Epsec, NegotiationPacketsThatCannotBeReadAreDropped) {
    start(kLocal, {peerSpec()}, {});
    // GID 9 is not in the station table, and that is reported without regard to the contents. The
    // same bytes from the known peer get as far as decryption, where three bytes are no possible
    // RSA block.
    handle(queues::event_of<queues::GRIDNSINCOMING>(0, 0, skiogrid::GridNSIncoming_Data{"xyz", 9}));
    EXPECT_TRUE(hasLog("Received secret negotiation for unknown station... Ignoring."));
    handle(queues::event_of<queues::GRIDNSINCOMING>(0, 0,
                                                    skiogrid::GridNSIncoming_Data{"xyz", kPeer}));
    EXPECT_TRUE(hasLog("Caught: \"Ciphertext not properly sized for RSA decryption\""));
    protocol::GMEchoRequest echo;
    echo.token = "t";
    deliver(echo);
    // The echo request decrypts and decodes correctly but is no negotiation message. The log line
    // names its tag.
    EXPECT_TRUE(hasLog("Got unknown message type (" + std::to_string(echo.tag(false)) +
                       ") when handling secret negotiation packet"));
    std::string garbage(63, '\x30');
    std::string packet;
    // The rubbish is encrypted with the router's own public key, so decryption succeeds and the
    // parser is what has to cope with it. Either of two log lines will do, depending on how far
    // the parser gets.
    security::rsaEncrypt(packet, garbage, publicKey(localCrypt()), 0);
    handle(queues::event_of<queues::GRIDNSINCOMING>(0, 0,
                                                    skiogrid::GridNSIncoming_Data{packet, kPeer}));
    EXPECT_TRUE(hasLog("Failed parsing secret negotiation packet - discarding.") ||
                hasLogStartingWith("Message not understood. Error: \""));
}

TEST_F(Epsec, RetransmissionsStopWhenCancelledOrWhenTheStationGoes) {
    start(3, {peerSpec()}, {});
    env.mask = router::kStationDebug;
    r->retransmit_packet(kPeer, "abc");
    // A cancel has to name the very packet. "abd" matches nothing, so the attempt is logged and
    // "abc" keeps repeating.
    r->cancel_retransmit(kPeer, "abd");
    EXPECT_TRUE(hasLog("Failed retransmit cancel (dest=00:00:00:02)"));
    advance(90);
    // The first sending and one repetition after 90 s.
    EXPECT_EQ(sentOf(queues::GRIDCLEARTEXTSEND).size(), 2u);
    // The new configuration takes the station away while a repetition is still due. When that
    // falls due it is skipped, and no later one follows, so the count stays at two.
    configure({}, {});
    advance(90);
    EXPECT_TRUE(hasLog("Station (00:00:00:02) removed from router state - skipping retransmit"));
    advance(90);
    EXPECT_EQ(sentOf(queues::GRIDCLEARTEXTSEND).size(), 2u);
}

TEST_F(Epsec, GetStationInfoIsServedWithTheLocalNameAndVersion) {
    start(kLocal, {peerSpec()}, {});
    ASSERT_EQ(sentOf(queues::RPC_HANDLERREGISTER).size(), 1u);
    EXPECT_EQ(
        payloadOf<queues::RPC_HANDLERREGISTER>(*sentOf(queues::RPC_HANDLERREGISTER)[0]).function,
        9);
    handle(queues::event_of<queues::RPC_PROCEDURECALL>(
        0, 41,
        socketio::RPC_ProcedureCall_Data{9, kPeer,
                                         grpc::encode(protocol::RPCARGS_getStationInfo())}));
    const auto replies = sentOf(queues::RPC_PROCEDURECALLREPLY);
    ASSERT_EQ(replies.size(), 1u);
    // The reply carries the number of the call, 41, so the caller can match them.
    EXPECT_EQ(replies[0]->inresponse, 41);
    auto value = grpc::decodeReply(payloadOf<queues::RPC_PROCEDURECALLREPLY>(*replies[0]).retval);
    const auto& info = dynamic_cast<protocol::RPCRET_getStationInfo&>(*value);
    EXPECT_EQ(info.name, "station 1");
    EXPECT_EQ(info.major, 3u);
    EXPECT_EQ(info.minor, 8u);
    EXPECT_EQ(info.patch, 0u);
    EXPECT_EQ(info.build, 5153u);
    // Function 9 is called with the arguments of another procedure. The type is checked before
    // anything is answered, and the caller gets a failure with an explanation instead of a normal
    // reply.
    handle(queues::event_of<queues::RPC_PROCEDURECALL>(
        0, 42,
        socketio::RPC_ProcedureCall_Data{9, kPeer, grpc::encode(protocol::RPCARGS_getVersion())}));
    const auto failed = sentOf(queues::RPC_PROCEDURECALLFAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(payloadOf<queues::RPC_PROCEDURECALLFAILED>(*failed[0]).explanation,
              "Argument type mismatch for procedure call from GID 00:00:00:02");
}

TEST_F(Epsec, StationRowsAndPingTimes) {
    start(kLocal, {peerSpec(), peerSpec(0x0a0b0c0d)}, {});
    // A row name is the GID written as four hexadecimal bytes, so 0x0a0b0c0d becomes 0a:0b:0c:0d.
    // pingTime takes the same form to find the station again.
    EXPECT_EQ(r->stationRows(), (std::vector<std::string>{"00:00:00:02", "0a:0b:0c:0d"}));
    meter::InstanceStack row;
    row.push("0a:0b:0c:0d");
    const meter::TimingRecord t = r->pingTime(row);
    EXPECT_EQ(t.count, 0u);
    // With nothing measured yet the minimum is the largest 64-bit number, so that the first time
    // recorded will be below it.
    EXPECT_EQ(t.minimum, ~uint64_t{0});
    // A well-formed GID without a station, text that is no GID, and one with a digit missing are
    // all refused in the same way. An empty stack, tried last, names no row and is refused too.
    for (const char* bad : {"00:00:00:03", "zz", "00:00:00:0"}) {
        meter::InstanceStack other;
        other.push(bad);
        EXPECT_THROW(r->pingTime(other), meter::ENoSuchInstance) << bad;
    }
    EXPECT_THROW(r->pingTime(meter::InstanceStack()), meter::ENoSuchInstance);
}

}  // namespace
}  // namespace routertest
