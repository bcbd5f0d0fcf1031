// A session's variable stores through their three procedures: numbering,
// the refusals in their order, expiry and its extension, and the
// connections without a session.
#include "server/socketio/variable_stores.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "server/socketio/front_end.h"
#include "server/socketio/sessions.h"
#include "tql/value_codec.h"

namespace socketio {
namespace {

constexpr int64_t NOW = 1700000000;
const security::BigNum kSession(42u);

// A connection's copy of a session of the user.
ClientSession copyOf(const security::BigNum& id, const tql::id_t& user) {
    ClientSession s;
    s.id = id;
    s.userId = user;
    return s;
}
const ClientSession kCopy = copyOf(kSession, {8, 1});
// A session of another user.
const ClientSession kOther = copyOf(security::BigNum(43u), {8, 2});

protocol::CallReq call(std::optional<int64_t> expires, std::optional<uint32_t> number,
                       int objects = 0) {
    protocol::CallReq r;
    if (expires) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "expires", 5, *expires);
        r.arguments.emplace_back(std::move(p));
    }
    if (number) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "variableStoreNumber", 2, *number);
        r.arguments.emplace_back(std::move(p));
    }
    for (int i = 0; i < objects; ++i) {
        auto o = std::make_unique<protocol::Object>();
        o->className = "Node";
        o->id = "4." + std::to_string(i + 1);
        r.objects.emplace_back(std::move(o));
    }
    return r;
}

uint32_t numberIn(const protocol::CallResp& answer) {
    EXPECT_EQ(answer.results.size(), 1u);
    const protocol::Property& p = *answer.results.front();
    EXPECT_EQ(p.name, "variableStoreNumber");
    EXPECT_EQ(p.type, 2u);
    uint32_t n = 0;
    tql::decode(p, 2, n);
    return n;
}

struct Stores : ::testing::Test {
    void TearDown() override { sessionStores().clear(); }

    uint32_t request(int64_t expires, const ClientSession& session = kCopy) {
        protocol::CallResp answer;
        requestVariableStore(session, call(expires, std::nullopt), answer, NOW);
        return numberIn(answer);
    }
    void set(protocol::CallReq r, int64_t now = NOW) {
        protocol::CallResp answer;
        setVariableStore(kCopy, r, answer, now);
        EXPECT_TRUE(answer.results.empty());
        EXPECT_TRUE(answer.objects.empty());
    }
    protocol::CallResp get(std::optional<int64_t> expires, uint32_t number, int64_t now = NOW) {
        protocol::CallResp answer;
        getVariableStore(kCopy, call(expires, number), answer, now);
        return answer;
    }
};

TEST_F(Stores, AreNumberedPerSessionFromOneWithoutReuse) {
    EXPECT_EQ(request(60), 1u);
    EXPECT_EQ(request(60), 2u);
    EXPECT_EQ(request(60, kOther), 1u);
    sessionStores()[kSession].stores.erase(2);
    EXPECT_EQ(request(60), 3u);
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 60);
}

TEST_F(Stores, HoldTheirTreeAndExtendTheirExpiryFromNow) {
    request(60);
    set(call(120, 1, 1), NOW + 10);
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 130);
    protocol::CallResp answer = get(std::nullopt, 1, NOW + 20);
    ASSERT_EQ(answer.objects.size(), 1u);
    EXPECT_EQ(answer.objects.front()->id, "4.1");
    EXPECT_EQ(answer.objects.front()->className, "Node");
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 130);
    // Read any number of times; the read extends it from its own now.
    EXPECT_EQ(get(1000, 1, NOW + 30).objects.size(), 1u);
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 1030);
    // Until it expires.
    EXPECT_EQ(get(std::nullopt, 1, NOW + 1030).objects.size(), 1u);
    EXPECT_THROW(get(std::nullopt, 1, NOW + 1031), errors::tql);
}

// A tree of about that many bytes for store number, expiring in 600 s.
protocol::CallReq bigTree(uint32_t number, std::size_t bytes) {
    protocol::CallReq r = call(600, number, 1);
    auto p = std::make_unique<protocol::Property>();
    p->name = "lob";
    p->type = 19;
    p->data.reset(new protocol::LobProp(std::string(bytes, 'x')));
    r.objects.front()->properties.emplace_back(std::move(p));
    return r;
}

// A session keeps at most 16 stores: a request beyond lets go of the store
// that would lapse first (the lowest number among equals), so that asking
// again and again is never refused and never holds more.
TEST_F(Stores, ASessionAtItsBoundLetsGoOfTheStoreThatLapsesFirst) {
    const std::size_t bound = SessionStores::kMaxSessionStores;
    for (std::size_t i = 1; i <= bound; ++i) request(i == 5 ? 60 : 600);
    set(call(std::nullopt, 3, 1));
    const std::map<int32_t, VariableStore>& held = sessionStores()[kSession].stores;
    EXPECT_EQ(request(600), bound + 1);
    EXPECT_EQ(held.size(), bound);
    EXPECT_EQ(held.count(5), 0u);
    // Among equals the oldest goes; store 3 keeps its tree until its turn.
    EXPECT_EQ(request(600), bound + 2);
    EXPECT_EQ(held.count(1), 0u);
    EXPECT_TRUE(held.at(3).tree);
    // A read that extends a store keeps it past the others.
    get(6000, 3);
    for (int i = 0; i < 5000; ++i) request(600);
    EXPECT_EQ(held.size(), bound);
    EXPECT_EQ(held.count(3), 1u);
    EXPECT_EQ(sessionStores()[kSession].counter, static_cast<int32_t>(bound + 5002));
    // Another session of the user has its own room.
    EXPECT_EQ(request(60, copyOf(security::BigNum(45u), {8, 1})), 1u);
}

// A session's trees hold at most 1 MiB together: a larger tree is refused
// with code 14 and the bound; one that fits lets go of the session's other
// stores that would lapse first, never of the store being set.
TEST_F(Stores, ASessionsTreesAreBoundedInBytes) {
    const std::size_t third = SessionStores::kMaxSessionBytes / 3;
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(request(n == 4 ? 60 : 600), n);
    set(bigTree(1, third));
    set(bigTree(2, third));
    set(bigTree(3, third / 2));
    try {
        set(bigTree(4, SessionStores::kMaxSessionBytes));
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.message(), "The variable stores of a session hold at most 1048576 bytes");
    }
    const std::map<int32_t, VariableStore>& held = sessionStores()[kSession].stores;
    EXPECT_FALSE(held.at(4).tree);
    EXPECT_EQ(held.size(), 4u);
    // Store 4 lapses first, yet it is the one being set: store 1 goes.
    set(bigTree(4, third));
    EXPECT_EQ(held.count(1), 0u);
    EXPECT_TRUE(held.at(2).tree);
    EXPECT_TRUE(held.at(3).tree);
    EXPECT_TRUE(held.at(4).tree);
    std::size_t bytes = 0;
    for (const auto& [n, store] : held) bytes += store.bytes;
    EXPECT_LE(bytes, SessionStores::kMaxSessionBytes);
}

// The bounds hold for a user across its sessions, the ended ones that a
// connection still uses among them: what other sessions hold is theirs, a
// session makes room from its own and is refused only when it has none.
TEST_F(Stores, TheUsersBoundsAcrossItsSessionsCostOnlyTheSessionThatAsks) {
    const tql::id_t user{8, 30};
    std::vector<ClientSession> copies;
    for (uint32_t i = 0; i <= kMaxUserSessions; ++i)
        copies.push_back(copyOf(security::BigNum(300u + i), user));
    for (uint32_t i = 0; i < kMaxUserSessions; ++i)
        for (std::size_t k = 0; k < SessionStores::kMaxSessionStores; ++k) request(600, copies[i]);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // One more session (an ended one goes on under its connection).
    const ClientSession& extra = copies.back();
    try {
        request(600, extra);
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.message(), "A user's sessions keep at most 1024 variable stores");
    }
    EXPECT_EQ(sessionStores().count(extra.id), 0u);
    // A session that holds stores makes room from its own.
    EXPECT_EQ(request(600, copies.front()), SessionStores::kMaxSessionStores + 1);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    EXPECT_EQ(request(60, kOther), 1u);
    // Stores that have expired make room again.
    for (auto& [n, store] : sessionStores()[copies[1].id].stores) store.expiry = NOW - 1;
    EXPECT_EQ(request(600, extra), 1u);
}

TEST_F(Stores, TheUsersBytesAcrossItsSessionsCostOnlyTheSessionThatAsks) {
    const tql::id_t user{8, 31};
    const std::size_t each = SessionStores::kMaxSessionBytes - 4096;
    auto store = [&](const ClientSession& s) {
        protocol::CallResp a;
        requestVariableStore(s, call(600, std::nullopt), a, NOW);
        protocol::CallReq r = bigTree(numberIn(a), each);
        setVariableStore(s, r, a, NOW);
    };
    std::vector<ClientSession> copies;
    for (uint32_t i = 0; i <= kMaxUserSessions; ++i)
        copies.push_back(copyOf(security::BigNum(400u + i), user));
    for (uint32_t i = 0; i < kMaxUserSessions; ++i) store(copies[i]);
    try {
        store(copies.back());
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.message(),
                  "The variable stores of a user's sessions hold at most 67108864 bytes");
    }
    // A session with a tree of its own lets it go for the new one.
    store(copies.front());
    EXPECT_EQ(sessionStores()[copies.front().id].stores.size(), 1u);
    EXPECT_EQ(sessionStores()[copies.front().id].stores.begin()->first, 2);
}

// A session's stores end with it, and another user's sessions are not
// touched by the user's.
TEST_F(Stores, EndWithTheirSession) {
    const security::BigNum first(50u), second(51u);
    for (const auto& id : {first, second}) {
        ClientSession s = copyOf(id, {8, 20});
        clientSessionTable()[id] = s;
        request(60, s);
    }
    EXPECT_EQ(userHoldings({8, 20}).stores, 2u);
    EXPECT_TRUE(endSession(first));
    EXPECT_EQ(sessionStores().count(first), 0u);
    EXPECT_EQ(userHoldings({8, 20}).stores, 1u);
    EXPECT_EQ(request(60, copyOf(second, {8, 20})), 2u);
    EXPECT_FALSE(endSession(first));
    clientSessionTable().clear();
}

// Past the sessions a user may hold, a login ends the user's least recently
// used sessions that no connection holds, then held ones; other users'
// sessions stay.
TEST_F(Stores, ALoginPastTheUsersSessionsEndsItsLeastRecentlyUsed) {
    const tql::id_t user{8, 20};
    for (uint32_t i = 0; i < kMaxUserSessions; ++i) {
        ClientSession s;
        s.id = security::BigNum(100u + i);
        s.userId = user;
        // The oldest are the highest ids.
        s.lastUse = NOW - i;
        clientSessionTable()[s.id] = s;
        request(60, s);
    }
    ClientSession someoneElse;
    someoneElse.id = security::BigNum(7u);
    someoneElse.userId = {8, 21};
    clientSessionTable()[someoneElse.id] = someoneElse;
    const security::BigNum oldest(100u + kMaxUserSessions - 1);
    const security::BigNum nextOldest(100u + kMaxUserSessions - 2);
    // The oldest is held by a connection: the next oldest goes.
    auto held = [&](const security::BigNum& id) { return id == oldest; };
    EXPECT_EQ(makeRoomForSession(user, held), 1u);
    EXPECT_EQ(clientSessionTable().count(nextOldest), 0u);
    EXPECT_EQ(sessionStores().count(nextOldest), 0u);
    EXPECT_EQ(clientSessionTable().count(oldest), 1u);
    EXPECT_EQ(clientSessionTable().size(), kMaxUserSessions);
    // Room already: nothing more ends.
    EXPECT_EQ(makeRoomForSession(user, held), 0u);
    EXPECT_EQ(makeRoomForSession({8, 21}, held), 0u);
    clientSessionTable().clear();
}

// Past the sessions a user may hold, a login ends one that a connection
// holds: the connection goes on with its copy and the stores it made,
// which still count for the user, so that neither it nor the user's other
// sessions get fresh room; the sweep frees them with the session.
TEST_F(Stores, AnEndedSessionsStoresCountForItsUserUntilTheSweep) {
    const tql::id_t user{8, 20};
    std::vector<ClientSession> copies;
    for (uint32_t i = 0; i < kMaxUserSessions; ++i) {
        ClientSession s = copyOf(security::BigNum(200u + i), user);
        // The first is the least recently used.
        s.lastUse = NOW + i;
        clientSessionTable()[s.id] = s;
        copies.push_back(s);
    }
    const ClientSession& first = copies.front();
    for (const ClientSession& s : copies)
        for (std::size_t i = 0; i < SessionStores::kMaxSessionStores; ++i) request(60, s);
    EXPECT_EQ(makeRoomForSession(user, [](const security::BigNum&) { return true; }), 1u);
    EXPECT_EQ(clientSessionTable().count(first.id), 0u);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // The new login's session finds no room; the ones that hold stores
    // make it from their own.
    const ClientSession fresh = copyOf(security::BigNum(199u), user);
    EXPECT_THROW(request(60, fresh), errors::tql);
    EXPECT_EQ(request(60, copies.back()), SessionStores::kMaxSessionStores + 1);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // Its own stores still serve it.
    protocol::CallReq r = call(std::nullopt, 1, 1);
    protocol::CallResp a;
    setVariableStore(first, r, a, NOW);
    protocol::CallResp back;
    getVariableStore(first, call(std::nullopt, 1), back, NOW);
    EXPECT_EQ(back.objects.size(), 1u);

    // The sweep, while the other sessions are fresh: the ended session's
    // stores go, and the user has room again.
    storeCurrentTime(NOW + kMaxUserSessions);
    expireStaleSessions();
    EXPECT_EQ(sessionStores().count(first.id), 0u);
    EXPECT_EQ(userHoldings(user).stores, 0u);
    EXPECT_EQ(request(60, fresh), 1u);
    clientSessionTable().clear();
}

// One misuse and the answer it gets.
struct Misuse {
    const char* label;
    // Run after store 1 was requested (expiry NOW + 60) and store 2 was
    // requested and set.
    std::function<void(Stores&)> run;
    int32_t code;
    const char* text;
};

std::vector<Misuse> misuses() {
    const ClientSession none;
    return {
        {"RequestWithoutExpiry",
         [](Stores&) {
             protocol::CallResp a;
             requestVariableStore(kCopy, call(std::nullopt, 1), a, NOW);
         },
         6, "Cannot create variable store without an expire time"},
        {"RequestWithoutSession",
         [none](Stores&) {
             protocol::CallResp a;
             requestVariableStore(none, call(60, std::nullopt), a, NOW);
         },
         1, "No session stores found for this session"},
        {"SetWithoutNumber", [](Stores& s) { s.set(call(60, std::nullopt, 1)); }, 6,
         "Cannot set variable store without knowing the store number"},
        {"SetTwoTreesBeforeTheLookup", [](Stores& s) { s.set(call(60, 99, 2)); }, 14,
         "Only one tree can be set per variable store."},
        {"SetNoTree", [](Stores& s) { s.set(call(60, 1, 0)); }, 14,
         "Only one tree can be set per variable store."},
        {"SetWithoutSession",
         [none](Stores&) {
             protocol::CallReq r = call(std::nullopt, 1, 1);
             protocol::CallResp a;
             setVariableStore(none, r, a, NOW);
         },
         1, "No session stores found for this session"},
        {"SetOfAnotherSession",
         [](Stores&) {
             protocol::CallReq r = call(std::nullopt, 1, 1);
             protocol::CallResp a;
             setVariableStore(copyOf(security::BigNum(44u), {8, 1}), r, a, NOW);
         },
         1, "No session stores found for this session"},
        {"SetUnknownNumber", [](Stores& s) { s.set(call(std::nullopt, 3, 1)); }, 1,
         "Could not find variable store with the given number"},
        {"SetExpired", [](Stores& s) { s.set(call(60, 1, 1), NOW + 61); }, 1,
         "Could not find variable store with the given number"},
        {"SetTwice", [](Stores& s) { s.set(call(std::nullopt, 2, 1)); }, 4,
         "Cannot replace object tree"},
        {"GetWithoutNumber",
         [](Stores&) {
             protocol::CallResp a;
             getVariableStore(kCopy, call(60, std::nullopt), a, NOW);
         },
         6, "Cannot get variable store without knowing the store number"},
        {"GetWithoutSession",
         [none](Stores&) {
             protocol::CallResp a;
             getVariableStore(none, call(std::nullopt, 1), a, NOW);
         },
         1, "No session stores found for this session"},
        {"GetUnknownNumber", [](Stores& s) { s.get(std::nullopt, 7); }, 1,
         "Could not find variable store with the given number"},
        {"GetUnset", [](Stores& s) { s.get(std::nullopt, 1); }, 14,
         "Cannot return unset variable store"},
        {"GetWrongNumberType",
         [](Stores&) {
             protocol::CallReq r = call(std::nullopt, std::nullopt);
             auto p = std::make_unique<protocol::Property>();
             tql::encode(*p, "variableStoreNumber", 6, std::string("1"));
             r.arguments.emplace_back(std::move(p));
             protocol::CallResp a;
             getVariableStore(kCopy, r, a, NOW);
         },
         9, nullptr},
    };
}

class Misuses : public Stores, public ::testing::WithParamInterface<Misuse> {};

TEST_P(Misuses, AreRefusedWithTheirCodeAndText) {
    const Misuse& m = GetParam();
    ASSERT_EQ(request(60), 1u);
    ASSERT_EQ(request(60), 2u);
    set(call(std::nullopt, 2, 1));
    try {
        m.run(*this);
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), m.code);
        if (m.text != nullptr) {
            EXPECT_EQ(e.message(), m.text);
        }
    }
    // Nothing was changed: store 2 keeps its tree, store 1 has none.
    const SessionStores& stores = sessionStores()[kSession];
    EXPECT_EQ(stores.counter, 2);
    EXPECT_TRUE(stores.stores.at(2).tree);
    EXPECT_FALSE(stores.stores.at(1).tree);
    EXPECT_EQ(sessionStores().count(security::BigNum()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Misuses, ::testing::ValuesIn(misuses()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace socketio
