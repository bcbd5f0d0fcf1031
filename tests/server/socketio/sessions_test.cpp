// The sweep of stale sessions and their variable stores.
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

}  // namespace
