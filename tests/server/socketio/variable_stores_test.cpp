// A session's variable stores through their three procedures: numbering,
// the refusals in their order, expiry and its extension, and the
// connections without a session.
#include "server/socketio/variable_stores.h"

#include <gtest/gtest.h>

#include <functional>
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

// A user's sessions (here one, without a session record) keep at most 1024
// stores and 64 MiB of trees: beyond, a request or a set is refused with
// code 14 and the bound; stores that have expired make room again.
TEST_F(Stores, AreBoundedInNumberAndBytesPerSession) {
    for (std::size_t i = 0; i < SessionStores::kMaxStores; ++i) request(60);
    try {
        request(60);
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.message(), "A user's sessions keep at most 1024 variable stores");
    }
    EXPECT_EQ(request(60, kOther), 1u);
    protocol::CallResp answer;
    requestVariableStore(kCopy, call(60, std::nullopt), answer, NOW + 61);
    EXPECT_EQ(numberIn(answer), 1025u);
    EXPECT_EQ(sessionStores()[kSession].stores.size(), 1u);

    // Trees of 20 MiB (ten large objects of 2 MiB): three fit, the fourth
    // does not.
    auto big = [](uint32_t number) {
        protocol::CallReq r = call(600, number, 1);
        for (int i = 0; i < 10; ++i) {
            auto p = std::make_unique<protocol::Property>();
            p->name = "lob";
            p->type = 19;
            p->data.reset(new protocol::LobProp(std::string(2u << 20, 'x')));
            r.objects.front()->properties.emplace_back(std::move(p));
        }
        return r;
    };
    for (uint32_t n = 1026; n <= 1029; ++n) {
        protocol::CallResp a;
        requestVariableStore(kCopy, call(600, std::nullopt), a, NOW + 61);
        EXPECT_EQ(numberIn(a), n);
    }
    for (uint32_t n = 1026; n <= 1028; ++n) set(big(n), NOW + 61);
    try {
        set(big(1029), NOW + 61);
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.message(),
                  "The variable stores of a user's sessions hold at most 67108864 bytes");
    }
    EXPECT_FALSE(sessionStores()[kSession].stores.at(1029).tree);
}

// The bounds hold for a user across its sessions: one who logs in again
// and again gets no more room; another user has room of its own. A
// session's stores end with it.
TEST_F(Stores, AreBoundedPerUserAcrossItsSessionsAndEndWithTheirSession) {
    const security::BigNum first(50u), second(51u), other(52u);
    auto login = [](const security::BigNum& id, const tql::id_t& user) {
        ClientSession s;
        s.id = id;
        s.userId = user;
        clientSessionTable()[id] = s;
    };
    login(first, {8, 20});
    login(second, {8, 20});
    login(other, {8, 21});
    const ClientSession firstCopy = copyOf(first, {8, 20}), secondCopy = copyOf(second, {8, 20});
    for (std::size_t i = 0; i < SessionStores::kMaxStores / 2; ++i) request(60, firstCopy);
    for (std::size_t i = 0; i < SessionStores::kMaxStores / 2; ++i) request(60, secondCopy);
    EXPECT_THROW(request(60, secondCopy), errors::tql);
    EXPECT_THROW(request(60, firstCopy), errors::tql);
    EXPECT_EQ(request(60, copyOf(other, {8, 21})), 1u);
    EXPECT_EQ(userHoldings({8, 20}).stores, SessionStores::kMaxStores);

    EXPECT_TRUE(endSession(first));
    EXPECT_EQ(sessionStores().count(first), 0u);
    EXPECT_EQ(userHoldings({8, 20}).stores, SessionStores::kMaxStores / 2);
    EXPECT_EQ(request(60, secondCopy), SessionStores::kMaxStores / 2 + 1);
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
    for (std::size_t i = 0; i < SessionStores::kMaxStores; ++i) request(60, first);
    EXPECT_EQ(makeRoomForSession(user, [](const security::BigNum&) { return true; }), 1u);
    EXPECT_EQ(clientSessionTable().count(first.id), 0u);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    for (const ClientSession* s : {&first, static_cast<const ClientSession*>(&copies.back())}) {
        try {
            request(60, *s);
            ADD_FAILURE() << "accepted";
        } catch (const errors::tql& e) {
            EXPECT_EQ(e.code(), 14);
        }
    }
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
    EXPECT_EQ(request(60, copies.back()), 1u);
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
