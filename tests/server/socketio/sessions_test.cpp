// The sweep of stale sessions and their variable stores, and the ends by
// newer logins that it forgets.
#include "server/socketio/sessions.h"

#include <gtest/gtest.h>

#include "server/socketio/front_end.h"
#include "tests/server/socketio/harness.h"

namespace {

constexpr int64_t NOW = 1700000000;

socketio::ClientSession session(unsigned id, int64_t lastUse) {
    socketio::ClientSession s;
    s.id = security::BigNum(id);
    s.domainId = tql::id_t{0, 1, id};
    s.userId = tql::id_t{0, 8, id};
    s.userName = "user" + std::to_string(id);
    s.lastUse = lastUse;
    return s;
}

TEST(SessionSweep, EndsSessionsUnusedForMoreThanTwoHoursThenTheirStoresThenOldVariables) {
    sockettest::FakeParent parent;
    socketio::storeCurrentTime(NOW);
    auto& sessions = socketio::clientSessionTable();
    auto& stores = socketio::sessionStores();
    for (const auto& s : {session(1, NOW - 7200), session(2, NOW - 7201), session(3, NOW)})
        sessions[s.id] = s;
    // Stores of a live session, of the stale one, and of one that never was.
    auto& live = stores[security::BigNum(1u)];
    live.counter = 3;
    live.stores[1].expiry = NOW;      // its time has come
    live.stores[2].expiry = NOW + 1;  // kept
    live.stores[3].expiry = NOW - 1;
    stores[security::BigNum(2u)].stores[1].expiry = NOW + 100;
    stores[security::BigNum(9u)].stores[1].expiry = NOW + 100;
    stores[security::BigNum(3u)];

    socketio::expireStaleSessions();

    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.count(security::BigNum(1u)), 1u);
    EXPECT_EQ(sessions.count(security::BigNum(3u)), 1u);
    EXPECT_EQ(parent.count("Expiring stale session from user \"0.8.2\" in domain \"0.1.2\"...", 0),
              1);
    EXPECT_EQ(parent.startingWith("Expiring stale session").size(), 1u);
    ASSERT_EQ(stores.size(), 2u);
    ASSERT_EQ(stores.count(security::BigNum(1u)), 1u);
    const auto& kept = stores.at(security::BigNum(1u));
    EXPECT_EQ(kept.counter, 3);
    ASSERT_EQ(kept.stores.size(), 1u);
    EXPECT_EQ(kept.stores.begin()->first, 2);
    EXPECT_EQ(stores.count(security::BigNum(3u)), 1u);
    sessions.clear();
    stores.clear();
}

// Logins of one user within one second, their ids falling as they come: the
// 65th ends the one used first, not the one with the smallest id; a reopen
// makes a session the most recently used.
TEST(SessionSweep, ASecondsLoginsEndTheSessionUsedFirst) {
    sockettest::FakeParent parent;
    auto& sessions = socketio::clientSessionTable();
    const tql::id_t user{0, 8, 78};
    socketio::storeCurrentTime(NOW);
    auto login = [&](unsigned id) {
        socketio::makeRoomForSession(user, [](const security::BigNum&) { return false; });
        socketio::ClientSession s = session(id, NOW);
        s.userId = user;
        socketio::markUsed(s);
        sessions[s.id] = s;
    };
    for (unsigned i = 0; i < socketio::kMaxUserSessions; ++i) login(9000 - i);
    // The first made is reopened: the second made is now the least recently
    // used.
    socketio::markUsed(sessions.at(security::BigNum(9000u)));
    login(100);
    EXPECT_EQ(sessions.count(security::BigNum(9000u)), 1u);
    EXPECT_EQ(sessions.count(security::BigNum(8999u)), 0u);
    EXPECT_TRUE(socketio::endedByNewerLogin(security::BigNum(8999u)));
    login(99);
    EXPECT_EQ(sessions.count(security::BigNum(8998u)), 0u);
    EXPECT_EQ(sessions.count(security::BigNum(100u)), 1u);
    EXPECT_EQ(sessions.size(), socketio::kMaxUserSessions);
    sessions.clear();
    socketio::sessionStores().clear();
}

// The sessions that a newer login of their user ended are remembered, by
// id, until the sweep finds them as old as a stale session, and at most
// kMaxEndedRemembered of them, the oldest forgotten first; those that their
// own client ends, or whose id a new session takes, are forgotten.
TEST(SessionSweep, RemembersTheSessionsEndedByANewerLoginForAWhile) {
    sockettest::FakeParent parent;
    auto& sessions = socketio::clientSessionTable();
    const tql::id_t user{0, 8, 77};
    auto login = [&](unsigned id, int64_t now) {
        socketio::storeCurrentTime(now);
        socketio::makeRoomForSession(user, [](const security::BigNum&) { return false; });
        socketio::ClientSession s = session(id, now);
        s.userId = user;
        sessions[s.id] = s;
    };
    // The user's 65th login ends its first, the 66th its second.
    for (unsigned i = 1; i <= socketio::kMaxUserSessions + 2; ++i) login(1000 + i, NOW + i);
    EXPECT_TRUE(socketio::endedByNewerLogin(security::BigNum(1001u)));
    EXPECT_TRUE(socketio::endedByNewerLogin(security::BigNum(1002u)));
    EXPECT_FALSE(socketio::endedByNewerLogin(security::BigNum(1003u)));
    EXPECT_EQ(sessions.count(security::BigNum(1001u)), 0u);
    socketio::forgetEndedSession(security::BigNum(1002u));
    EXPECT_FALSE(socketio::endedByNewerLogin(security::BigNum(1002u)));

    // Just younger than a stale session at the sweep: remembered; as old:
    // forgotten.
    const int64_t endedAt = NOW + socketio::kMaxUserSessions + 1;
    socketio::storeCurrentTime(endedAt + socketio::STALE_SESSION_AGE - 1);
    for (auto& [id, s] : sessions) s.lastUse = endedAt + socketio::STALE_SESSION_AGE;
    socketio::expireStaleSessions();
    EXPECT_TRUE(socketio::endedByNewerLogin(security::BigNum(1001u)));
    socketio::storeCurrentTime(endedAt + socketio::STALE_SESSION_AGE);
    socketio::expireStaleSessions();
    EXPECT_FALSE(socketio::endedByNewerLogin(security::BigNum(1001u)));

    // However many logins end sessions, the oldest ends are let go first:
    // the user's 64 sessions left are ended first, then those of the new
    // logins, one a login.
    const int64_t later = NOW + 100000;
    const unsigned ends = socketio::kMaxEndedRemembered + 10;
    for (unsigned i = 0; i < ends; ++i) login(5000 + i, later + i);
    std::size_t early = 0, late = 0;
    for (unsigned i = 1003; i <= 1066; ++i)
        early += socketio::endedByNewerLogin(security::BigNum(i));
    for (unsigned i = 0; i < ends; ++i)
        late += socketio::endedByNewerLogin(security::BigNum(5000u + i));
    EXPECT_EQ(early, socketio::kMaxUserSessions - 10);
    EXPECT_EQ(late, ends - socketio::kMaxUserSessions);
    EXPECT_TRUE(socketio::endedByNewerLogin(security::BigNum(5000u)));
    EXPECT_FALSE(socketio::endedByNewerLogin(security::BigNum(5000u + ends - 1)));
    sessions.clear();
    socketio::storeCurrentTime(later + 10 * socketio::STALE_SESSION_AGE);
    socketio::expireStaleSessions();
}

}  // namespace
