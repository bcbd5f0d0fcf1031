// The client sessions of the front end and their variable stores.
//
// A client that logs in gets a session, kept in the process-wide session
// table under its random id; its connection keeps a copy of the record. A
// session may own numbered variable stores, each holding one object tree
// until its expiry time; its stores end with it. The periodic sweep
// (expireStaleSessions) ends the sessions unused for more than two hours,
// then the variables whose time has come.
//
// One user holds at most kMaxUserSessions sessions, and its sessions
// together at most the stores and bytes of SessionStores, each session its
// share of them: one who logs in again and again, or asks for stores again
// and again, cannot pile up memory. Past the session bound a login
// ends one of the user's sessions instead of being refused, so that a
// shared account or a forgotten browser never shuts the user out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/bignum.h"
#include "common/identifiers.h"
#include "protocol/messages_object.h"

namespace socketio {

struct ClientSession {
    // 0 for a connection that has not logged in.
    security::BigNum id;
    tql::id_t domainId;
    tql::id_t userId;
    // The stored name of the user (not the name typed at login).
    std::string userName;
    // The end user's address as the client reported it at login.
    std::string clientAddress;
    // The user's capability properties that are true (902 to 914).
    std::set<uint32_t> capabilities;
    // Seconds since 1970 of the login, then of the last reopen.
    int64_t lastUse = 0;
};

using SessionTable = std::map<security::BigNum, ClientSession>;
SessionTable& clientSessionTable();

struct VariableStore {
    std::unique_ptr<protocol::Object> tree;  // none until set
    int64_t expiry = 0;                      // seconds since 1970
    std::size_t bytes = 0;                   // the tree's encoded length
};

struct SessionStores {
    // What one user's sessions may keep together: stores, and bytes of
    // their trees.
    static constexpr std::size_t kMaxStores = 1024;
    static constexpr std::size_t kMaxBytes = 64u << 20;
    // What one session keeps: its share of the user's bounds, so that the
    // sessions a user may hold never reach them together. A session at its
    // bound lets go of its store that would lapse first for a new one,
    // instead of refusing it: a page view never fails for the views before
    // it, and what a session holds stays bounded however often it asks.
    static constexpr std::size_t kMaxSessionStores = 16;
    static constexpr std::size_t kMaxSessionBytes = 1u << 20;

    int32_t counter = 0;  // the last store number handed out
    std::map<int32_t, VariableStore> stores;
    // The user whose bounds they count against: that of the connection's
    // copy of the session that made them, which stays when the session
    // has ended under a connection that goes on using it.
    tql::id_t user;
};

// Session id to the session's stores; session id 0 holds those of the
// connections without a session. An entry whose session has ended stays
// until the sweep, counted for its user.
using SessionStoreTable = std::map<security::BigNum, SessionStores>;
SessionStoreTable& sessionStores();

// The sessions one user may hold at a time.
constexpr std::size_t kMaxUserSessions = 64;
static_assert(SessionStores::kMaxSessionStores * kMaxUserSessions <= SessionStores::kMaxStores);
static_assert(SessionStores::kMaxSessionBytes * kMaxUserSessions <= SessionStores::kMaxBytes);

// Ends the session and its stores; false when there was none.
bool endSession(const security::BigNum& id);

// Before a new session of user: ends that user's sessions past
// kMaxUserSessions - 1, those that no connection holds (held) first, the
// least recently used first. The stores of one that a connection holds
// stay, counted for the user, until the sweep frees them. The number
// ended. Its lines are folded past a few a second, counted by peer (the
// new login's, as the login lines name it).
std::size_t makeRoomForSession(const tql::id_t& user,
                               const std::function<bool(const security::BigNum&)>& held,
                               const std::string& peer = "");

// The stores, and bytes of their trees, that the user's sessions, ended
// ones included, hold together.
struct UserHoldings {
    std::size_t stores = 0;
    std::size_t bytes = 0;
};
UserHoldings userHoldings(const tql::id_t& user);

// A session last used this many seconds ago or longer is ended by the sweep.
constexpr int64_t STALE_SESSION_AGE = 7201;

// The sweep with now = the main loop's current time.
void expireStaleSessions();

}  // namespace socketio
