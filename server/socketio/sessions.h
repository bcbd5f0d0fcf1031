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
// together at most the stores and the memory of SessionStores: one who logs
// in again and again, or asks for stores again and again, cannot pile up
// memory. Past the session bound a login ends one of the user's sessions
// instead of being refused, so that a shared account or a forgotten browser
// never shuts the user out; the id of a session ended so is remembered for
// a while, so that its browser can be told why it has to log in again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/bignum.h"
#include "common/identifiers.h"
#include "common/line_gate.h"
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
    // The order of that use among all sessions' uses: of two sessions used
    // in one second, the one used later has the larger.
    uint64_t useOrder = 0;
};

using SessionTable = std::map<security::BigNum, ClientSession>;
SessionTable& clientSessionTable();

// Marks the session used now: at its login, and at each reopen.
void markUsed(ClientSession& session);

struct VariableStore {
    std::unique_ptr<protocol::Object> tree;  // none until set
    int64_t expiry = 0;                      // seconds since 1970
    // What the store takes of the front end's memory: its entry, and its
    // tree once set (variable_stores.h, storeMemory).
    std::size_t memory = 0;
};

struct SessionStores {
    // What one user's sessions may keep together: stores, and the memory
    // they take, counted as the front end holds them, not as their trees'
    // encoded length: a tree of many short texts takes several times its
    // encoding. Past either, the store of the user's that would lapse
    // first, whichever of its sessions holds it, is let go for the new one:
    // only a tree that alone takes more than the memory is refused.
    static constexpr std::size_t kMaxStores = 1024;
    static constexpr std::size_t kMaxUserMemory = 4u << 20;
    // What one session keeps of the stores: a session at its bound lets go
    // of its own store that would lapse first, so that one page asked for
    // again and again takes the room of its own views, not that of the
    // user's other sessions. The memory has no share per session: a
    // session's one large selection may take what sixty-four shares would
    // not give it.
    static constexpr std::size_t kMaxSessionStores = 16;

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

// Ends the session and its stores; false when there was none.
bool endSession(const security::BigNum& id);

// Before a new session of user: ends that user's sessions past
// kMaxUserSessions - 1, those that no connection holds (held) first, the
// least recently used first, and remembers their ids as ended by a newer
// login. The stores of one that a connection holds stay, counted for the
// user, until the sweep frees them. The number ended. Its lines are folded
// past a few a second, counted by the source of the new login's peer.
std::size_t makeRoomForSession(const tql::id_t& user,
                               const std::function<bool(const security::BigNum&)>& held,
                               const logging::LineSource& source = logging::LineSource::unknown());

// The ids of the sessions that a newer login of their user ended, each
// until the sweep finds it older than STALE_SESSION_AGE (when the session
// would have gone stale anyway), at most kMaxEndedRemembered of them, the
// oldest forgotten first: a reopen of one is told why it fails, and what
// is remembered stays bounded however many logins end sessions.
constexpr std::size_t kMaxEndedRemembered = 4096;
bool endedByNewerLogin(const security::BigNum& id);
// Forgets the id: a session that takes it up again, or its end by its
// client, makes it no longer one ended by a newer login.
void forgetEndedSession(const security::BigNum& id);
// What the reopen of such a session is told, the text for its user.
inline constexpr const char* kEndedByNewerLoginText =
    "This session was ended by a newer login of this user; a user holds at most 64 sessions.";
static_assert(kMaxUserSessions == 64, "kEndedByNewerLoginText names the bound");

// The stores, and the memory they take, that the user's sessions, ended
// ones included, hold together.
struct UserHoldings {
    std::size_t stores = 0;
    std::size_t memory = 0;
};
UserHoldings userHoldings(const tql::id_t& user);

// A session last used this many seconds ago or longer is ended by the sweep.
constexpr int64_t STALE_SESSION_AGE = 7201;

// The sweep with now = the main loop's current time.
void expireStaleSessions();

}  // namespace socketio
