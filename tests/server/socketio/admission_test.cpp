// The admission services: the high-water test, the key-negotiation set,
// the incident log, a user's capabilities and the grid-shutdown flag.
#include "server/socketio/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/front_end.h"
#include "server/socketio/protocol_state.h"
#include "tests/server/socketio/harness.h"

namespace {

TEST(Admission, HighWaterIsTwoThirdsOfTheConnectionLimitPlusOne) {
    struct Case {
        uint32_t maxConnections;
        std::size_t states;
        bool above;
    };
    const Case cases[] = {{5, 4, false},    {5, 5, true},        {300, 201, false},
                          {300, 202, true}, {5000, 3334, false}, {5000, 3335, true},
                          {6, 5, false},    {6, 6, true}};
    frontend::ConnectionList& list = frontend::connectionList();
    for (const auto& c : cases) {
        socketio::configuration().socketio_max_connections = c.maxConnections;
        // The test only counts: the registry holds no real states here.
        list.assign(c.states, nullptr);
        EXPECT_EQ(socketio::isAboveHighWater(), c.above) << c.maxConnections << " " << c.states;
        list.clear();
    }
}

TEST(Admission, AtMostTwoStatesNegotiateKeysAtOnce) {
    // Only the pointers matter to the set.
    int a = 0, b = 0, c = 0;
    auto* A = reinterpret_cast<ProtocolState*>(&a);
    auto* B = reinterpret_cast<ProtocolState*>(&b);
    auto* C = reinterpret_cast<ProtocolState*>(&c);
    struct Step {
        bool admit;  // else release
        ProtocolState* state;
        bool answer;  // of an admission
        std::size_t members;
    };
    const Step steps[] = {
        {true, A, true, 1},   {true, A, true, 1},   // a member again: still one
        {true, B, true, 2},   {true, C, false, 2},  // full
        {true, A, false, 2},                        // full, even for a member
        {false, C, false, 2},                       // not a member: nothing
        {false, A, false, 1}, {true, C, true, 2},  {false, B, false, 1}, {false, C, false, 0},
    };
    for (const auto& s : steps) {
        if (s.admit)
            EXPECT_EQ(socketio::admitKeyNegotiation(s.state), s.answer);
        else
            socketio::releaseKeyNegotiation(s.state);
        EXPECT_EQ(socketio::keyNegotiationSet().size(), s.members);
    }
}

// Each sharer (a local account, else an address) begins at most a few
// agreements in a second of the clock, whatever the others begin; a new
// second gives it as many again, and a crowd of sharers keeps no table
// growing.
TEST(Admission, EachSharerBeginsAtMostAFewKeyAgreementsASecond) {
    constexpr int most = socketio::KEY_NEGOTIATIONS_A_SECOND;
    socketio::clearKeyNegotiationStarts();
    // The agreements the sharer begins of tries in the second.
    const auto begun = [](const std::string& sharer, int64_t second, int tries) {
        int n = 0;
        for (int i = 0; i < tries; ++i) n += socketio::startKeyNegotiation(sharer, second) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(begun("uid 65534", 100, most + 3), most);
    EXPECT_EQ(begun("127.0.0.2", 100, most + 1), most);
    EXPECT_EQ(begun("uid 65534", 100, 1), 0);
    EXPECT_EQ(begun("uid 65534", 101, most + 1), most);
    EXPECT_EQ(begun("127.0.0.2", 101, 1), 1);
    EXPECT_EQ(begun("uid 0", 101, 1), 1);
    // Sharers of many addresses, each once, over ten seconds; then, in a
    // later second, one agreement of the first and a crowd of others: the
    // older entries go, and its count of its second stays.
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(socketio::startKeyNegotiation("10.0." + std::to_string(i), 102 + i / 100));
    EXPECT_EQ(begun("uid 65534", 121, 1), 1);
    for (int i = 0; i < 400; ++i)
        EXPECT_TRUE(socketio::startKeyNegotiation("10.1." + std::to_string(i), 121));
    EXPECT_EQ(begun("uid 65534", 121, most + 1), most - 1);
    EXPECT_EQ(begun("10.0.999", 121, 1), 1);
    socketio::clearKeyNegotiationStarts();
}

TEST(Admission, StatesCountAsNegotiatingUntilTheyNegotiateOrGo) {
    // A connection from a peer of its own name, over quiet streams.
    struct NamedConnection : sockettest::MemoryConnection {
        explicit NamedConnection(std::string peer) : peer(std::move(peer)) {}
        std::string describe() const override { return peer; }
        std::string peer;
    };
    auto stateFrom = [](const std::string& peer) {
        return new BerProtocolState(std::make_unique<NamedConnection>(peer), nullptr);
    };
    auto end = [](BerProtocolState* s) {
        s->abort();
        delete s;
    };
    BerProtocolState* a1 = stateFrom("[10.0.0.1]");
    BerProtocolState* a2 = stateFrom("[10.0.0.1]");
    BerProtocolState* b = stateFrom("[10.0.0.2]");
    struct Expected {
        std::size_t all, fromA, fromB;
    };
    auto check = [](const Expected& e, const char* step) {
        EXPECT_EQ(socketio::negotiatingStates(), e.all) << step;
        EXPECT_EQ(socketio::negotiatingFrom("[10.0.0.1]"), e.fromA) << step;
        EXPECT_EQ(socketio::negotiatingFrom("[10.0.0.2]"), e.fromB) << step;
        EXPECT_EQ(socketio::negotiatingFrom("[10.0.0.3]"), 0u) << step;
    };
    check({3, 2, 1}, "three newcomers");
    a1->setNegotiated();
    check({2, 1, 1}, "one negotiated");
    a1->setNegotiated();
    check({2, 1, 1}, "negotiated twice counts once");
    end(a1);
    check({2, 1, 1}, "a negotiated state goes");
    end(b);
    check({1, 1, 0}, "a newcomer goes");
    end(a2);
    check({0, 0, 0}, "all gone");
}

// Past the places held, a newcomer takes the place of the state that has
// waited longest for its peer; a state whose next step is the server's is
// never let go; a newcomer whose address holds its share takes the place
// of its own address's stalest, or is refused; while places are free, any
// newcomer is taken.
int answeredByPeer(BerProtocolState&, protocol::BerValue&) { return BerProtocolState::GO_ON; }
int serverReplies(BerProtocolState&, const queues::event&, BerProtocolState::arg_base_t*) {
    return BerProtocolState::GO_ON;
}

TEST(Admission, ANewcomerPastTheHeldPlacesTakesThePlaceOfTheOneThatWaitedLongestForItsPeer) {
    struct NamedConnection : sockettest::MemoryConnection {
        explicit NamedConnection(std::string peer) : peer(std::move(peer)) {}
        std::string describe() const override { return peer; }
        std::string peer;
    };
    std::vector<std::unique_ptr<BerProtocolState>> states;
    auto from = [&](const std::string& peer) {
        states.emplace_back(new BerProtocolState(std::make_unique<NamedConnection>(peer), nullptr));
        return states.back().get();
    };
    // The server answered: the peer's turn again, from now.
    auto answered = [](BerProtocolState* s) {
        // Its message came, and was answered.
        s->awaitPeer(false);
        s->enterState("negot_got_wants", false);
        s->setInput(&answeredByPeer);
        s->updateWatches();
    };
    // The server's turn: a lookup of its own runs.
    auto serversTurn = [](BerProtocolState* s) {
        s->setParent(&serverReplies);
        s->updateWatches();
    };
    struct Case {
        const char* what;
        const char* peer;
        std::size_t places, share;
        bool taken;
        ProtocolState* displaced;
    };
    auto check = [](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const socketio::NewcomerPlace place =
                socketio::placeForNewcomer(c.peer, c.places, c.share);
            EXPECT_EQ(place.taken, c.taken) << c.what;
            EXPECT_EQ(place.displaced, c.displaced) << c.what;
        }
    };
    BerProtocolState* a1 = from("[10.0.0.1]");
    BerProtocolState* a2 = from("[10.0.0.1]");
    BerProtocolState* a3 = from("[10.0.0.1]");
    BerProtocolState* b1 = from("[10.0.0.2]");
    BerProtocolState* b2 = from("[10.0.0.2]");
    BerProtocolState* c1 = from("[10.0.0.3]");
    // Waiting for their peers, longest first: a2 a3 b2 c1 a1; b1 is the
    // server's to answer.
    answered(a1);
    serversTurn(b1);
    check({
        {"places free", "[10.0.0.4]", 7, 1, true, nullptr},
        {"places free, over its share", "[10.0.0.1]", 7, 1, true, nullptr},
        {"the longest wait goes", "[10.0.0.4]", 6, 1, true, a2},
        {"under its share", "[10.0.0.3]", 6, 2, true, a2},
        {"at its share: its own", "[10.0.0.3]", 6, 1, true, c1},
        {"its own whose turn is the peer's", "[10.0.0.2]", 6, 1, true, b2},
        // Three sharers hold the six places: two each is b's part.
        {"under its share, at its part", "[10.0.0.2]", 6, 3, true, b2},
        {"at its share, the longest its own", "[10.0.0.1]", 6, 1, true, a2},
    });
    serversTurn(b2);
    answered(a2);
    // a3 c1 a1 a2.
    check({
        {"none of its own is the peer's to answer", "[10.0.0.2]", 6, 1, false, nullptr},
        {"an answered one waits anew", "[10.0.0.4]", 6, 1, true, a3},
    });
    a3->setNegotiated();
    check({{"a negotiated one holds no place", "[10.0.0.4]", 5, 1, true, c1}});
    for (BerProtocolState* s : {a1, a2, c1}) serversTurn(s);
    check({{"every one the server's to answer", "[10.0.0.4]", 5, 1, false, nullptr}});
    for (auto& s : states) s->abort();
}

// Silent sockets that sent their wants, renewed by one address, and a
// client of that address that answers at once: the renewals take the
// places of their own, whoever holds the most, and never the client's.
TEST(Admission, ARenewingHolderOfSilentSocketsRecyclesOnlyItsOwn) {
    struct NamedConnection : sockettest::MemoryConnection {
        explicit NamedConnection(std::string peer) : peer(std::move(peer)) {}
        std::string describe() const override { return peer; }
        std::string peer;
    };
    std::list<std::unique_ptr<BerProtocolState>> states;
    auto from = [&](const std::string& peer) {
        states.emplace_back(new BerProtocolState(std::make_unique<NamedConnection>(peer), nullptr));
        BerProtocolState* s = states.back().get();
        return s;
    };
    auto answered = [](BerProtocolState* s) {
        // Its message came, and was answered.
        s->awaitPeer(false);
        s->enterState("negot_got_wants", false);
        s->setInput(&answeredByPeer);
        s->updateWatches();
    };
    auto letGo = [&](ProtocolState* s) {
        s->abort();
        states.remove_if([s](const auto& p) { return p.get() == s; });
    };
    const std::size_t places = 20, share = 5;
    auto renew = [&](int times, BerProtocolState* keep, const char* when) {
        for (int i = 0; i < times; ++i) {
            const socketio::NewcomerPlace place =
                socketio::placeForNewcomer("[127.0.0.1]", places, share);
            ASSERT_TRUE(place.taken) << when << " " << i;
            ASSERT_NE(place.displaced, nullptr) << when << " " << i;
            ASSERT_NE(place.displaced, keep) << when << " " << i;
            letGo(place.displaced);
            answered(from("[127.0.0.1]"));
        }
    };
    // The loopback, the web server's own address, holds every place with
    // sockets that sent their wants and then nothing, and renews them.
    for (std::size_t i = 0; i < places; ++i) answered(from("[127.0.0.1]"));
    renew(places, nullptr, "before the user");
    // A web user's connection of the same address comes; the renewals go
    // on before its wants are read, and again before its answer is.
    socketio::NewcomerPlace place = socketio::placeForNewcomer("[127.0.0.1]", places, share);
    ASSERT_TRUE(place.taken);
    letGo(place.displaced);
    BerProtocolState* user = from("[127.0.0.1]");
    renew(10, user, "before its wants");
    answered(user);
    renew(10, user, "before its answer");
    // It negotiated: its place goes to the next newcomer.
    user->setNegotiated();
    EXPECT_EQ(socketio::placeForNewcomer("[127.0.0.1]", places, share).displaced, nullptr);
    answered(from("[127.0.0.1]"));
    renew(100, user, "after it negotiated");
    // Silent sockets of many addresses while the web server's clients of
    // one burst hold the most, each answered: another address's newcomer
    // takes a silent one's place.
    for (auto& s : states) s->abort();
    states.clear();
    for (int i = 0; i < 10; ++i) from("[10.0.1." + std::to_string(i) + "]");
    std::vector<BerProtocolState*> burst;
    for (int i = 0; i < 10; ++i) {
        burst.push_back(from("[127.0.0.1]"));
        answered(burst.back());
    }
    for (int i = 0; i < 10; ++i) {
        place = socketio::placeForNewcomer("[10.0.2.1]", places, share);
        ASSERT_TRUE(place.taken) << i;
        ASSERT_NE(place.displaced, nullptr) << i;
        EXPECT_EQ(std::count(burst.begin(), burst.end(), place.displaced), 0) << i;
        letGo(place.displaced);
        from("[10.0.2.1]");
    }
    for (auto& s : states) s->abort();
}

// The newcomers of a peer of this host are counted to its owner, whatever
// address of the host it comes from; a remote peer's to its address. Every
// place is held by the states made in the order given, the first the one
// that has waited longest for its peer.
TEST(Admission, NewcomersAreSharedByTheLocalOwnerOrElseByTheAddress) {
    struct OwnedConnection : sockettest::MemoryConnection {
        OwnedConnection(std::string peer, std::optional<uid_t> owner)
            : peer(std::move(peer)), owner(owner) {}
        std::string describe() const override { return peer; }
        std::optional<uid_t> localOwner() const override { return owner; }
        std::string peer;
        std::optional<uid_t> owner;
    };
    struct Peer {
        const char* address;
        std::optional<uid_t> owner;
    };
    const Peer root{"[127.0.0.1]", 0};
    const Peer a{"[127.0.0.1]", 61000}, b{"[127.0.0.1]", 61001};
    const Peer aAtHost{"[198.18.0.1]", 61000};
    const Peer r1{"[10.0.0.1]", std::nullopt}, r2{"[10.0.0.2]", std::nullopt};
    const Peer r3{"[10.0.0.3]", std::nullopt};
    struct Case {
        const char* what;
        std::vector<Peer> held;
        Peer newcomer;
        std::size_t share;
        int displaced;  // of held; -1 refused
    };
    const Case cases[] = {
        {"two owners of one address: the other's holds more", {b, a, a, a}, b, 2, 1},
        {"two owners of one address: one at its share takes its own", {b, a, a, a}, a, 2, 1},
        {"one owner at two addresses holds one share", {r1, a, aAtHost, r2}, aAtHost, 2, 1},
        {"one owner at two addresses, the other one's", {r1, aAtHost, a, r2}, a, 2, 1},
        {"a remote address holds a share of its own", {r2, r1, a}, r1, 2, 1},
        {"a remote address holding none takes the stalest", {r2, r1, a}, r3, 2, 0},
        {"the owner of one place keeps it from an owner as poor",
         {root, a, b, b, b, b, b, b},
         a,
         8,
         2},
        {"the owner of one place keeps it from a remote address",
         {root, r1, r1, r1, r1, r1, r1, r2},
         r2,
         8,
         1},
        {"an owner holding none takes the stalest", {root, a, b, b, b, b, b, b}, r3, 8, 0},
        {"its own whose turn is the peer's, or none", {r1, r1}, r1, 1, 0},
        // The web server's programs for one browser's burst, beside more
        // remote sharers than the places leave a part of two for: the owner
        // below its part takes a remote sharer's place, not its own.
        {"an owner's programs beside many remote sharers",
         {root, root, root, r1, r2, r3, r1, r2},
         root,
         4,
         3},
        {"an owner at its part beside many remote sharers takes its own",
         {root, root, root, root, r1, r2, r3, r1},
         root,
         4,
         0},
        // A browser's burst opens more at once than a sharer's part: an
        // owner alone has up to half the places before it takes its own.
        {"an owner's burst past a sharer's part, below half the places",
         {root, root, root, r1, r2, r3, r1, r2},
         root,
         2,
         3},
        {"an owner at half the places beside many remote sharers takes its own",
         {root, root, root, root, r1, r2, r3, r1},
         root,
         2,
         0},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<BerProtocolState>> states;
        for (const Peer& p : c.held)
            states.emplace_back(new BerProtocolState(
                std::make_unique<OwnedConnection>(p.address, p.owner), nullptr));
        const socketio::NewcomerPlace place = socketio::placeForNewcomer(
            socketio::sharerOf(c.newcomer.address, c.newcomer.owner), c.held.size(), c.share);
        EXPECT_EQ(place.taken, c.displaced >= 0) << c.what;
        EXPECT_EQ(place.displaced, c.displaced >= 0 ? states[c.displaced].get() : nullptr)
            << c.what;
        for (auto& s : states) s->abort();
    }
    // A local owner is never taken for an address.
    EXPECT_EQ(socketio::sharerOf("[127.0.0.1]", 61000), "uid 61000");
    EXPECT_EQ(socketio::sharerOf("[10.0.0.1]", std::nullopt), "[10.0.0.1]");
    // A loopback peer whose owner was not told is one local sharer, never
    // one of each address an account rotates through.
    EXPECT_EQ(socketio::sharerOf("[127.3.4.5]", std::nullopt), "uid unknown");
    EXPECT_EQ(socketio::sharerOf("[127.9.8.7]", std::nullopt), "uid unknown");
}

TEST(Admission, IncidentLogsGoToTheDatabaseWithoutASerial) {
    sockettest::FakeParent parent;
    const int32_t before = utime_now().sec;
    socketio::sendIncidentLog(tql::id_t{1, 2, 3}, "Key negotiation delayed", 1);
    const int32_t after = utime_now().sec;
    parent.collect();
    ASSERT_EQ(parent.events.size(), 1u);
    const auto& e =
        static_cast<const queues::event_of<queues::PUT_INCIDENTLOG>&>(*parent.events[0]);
    EXPECT_EQ(e.type, queues::PUT_INCIDENTLOG);
    EXPECT_EQ(e.dest, 2);
    EXPECT_EQ(e.inresponse, 0);
    EXPECT_GE(e.payload.time, before);
    EXPECT_LE(e.payload.time, after);
    EXPECT_EQ(e.payload.host_id, (tql::id_t{1, 2, 3}));
    EXPECT_EQ(e.payload.text, "Key negotiation delayed");
    EXPECT_EQ(e.payload.level, 1);
}

TEST(Admission, UserCapabilitiesAreTheTrueBooleanCapabilityProperties) {
    socketio::fillUserCapabilityProperties();
    EXPECT_EQ(socketio::userCapabilityProperties().size(), 13u);
    EXPECT_EQ(*socketio::userCapabilityProperties().begin(), 902u);
    EXPECT_EQ(*socketio::userCapabilityProperties().rbegin(), 914u);
    auto boolean = [](uint32_t p, bool v, bool null = false) {
        auto b = tql::property_boolean_t::create(p, v);
        b->is_null = null;
        return tql::property_ptr(b.release());
    };
    struct Case {
        const char* label;
        std::vector<std::pair<uint32_t, tql::property_ptr>> properties;
        std::set<uint32_t> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"none", {}, {}});
    cases.push_back(
        {"all null or false", {{902, boolean(902, true, true)}, {903, boolean(903, false)}}, {}});
    cases.push_back({"true ones",
                     {{902, boolean(902, true)},
                      {908, boolean(908, true)},
                      {914, boolean(914, true)},
                      {909, boolean(909, false)}},
                     {902, 908, 914}});
    cases.push_back(
        {"outside the capability set", {{901, boolean(901, true)}, {915, boolean(915, true)}}, {}});
    cases.push_back({"not a boolean",
                     {{904, tql::property_ptr(tql::property_uint_t::create(904, 1).release())}},
                     {}});
    for (auto& c : cases) {
        tql::property_map user;
        for (auto& [p, v] : c.properties) user[p] = std::move(v);
        std::set<uint32_t> out{1, 2, 3};  // emptied first
        socketio::collectUserCapabilities(user, out);
        EXPECT_EQ(out, c.expected) << c.label;
    }
}

TEST(Admission, TheGridShutdownFlagIsSetOnceForGood) {
    EXPECT_FALSE(socketio::isGridProtocolShutDown());
    socketio::setGridProtocolShutDown();
    EXPECT_TRUE(socketio::isGridProtocolShutDown());
    socketio::setGridProtocolShutDown();
    EXPECT_TRUE(socketio::isGridProtocolShutDown());
}

TEST(Admission, KillingAConnectionDeletesIt) {
    sockettest::FakeParent parent;
    sockettest::Settings settings;
    settings.debug(true);
    BerProtocolState* s = sockettest::memoryState();
    socketio::killConnection(s);
    EXPECT_TRUE(frontend::connectionList().empty());
    EXPECT_EQ(parent.count("kill_connection [memory]", 1), 1);
}

}  // namespace
