/*
 * Keeps the process-wide tables of client sessions and of their stores, both keyed by session id,
 * and remembers for a while which sessions were ended by a newer login. markUsed stamps a session,
 * and makeRoomForSession uses those stamps to choose which of a user's sessions to end; it has to
 * run before the new session is inserted. A session can leave its table while its stores stay
 * behind, and expireStaleSessions later clears up such leftovers.
 */
#include "server/socketio/sessions.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/line_gate.h"
#include "common/logging.h"
#include "server/socketio/front_end.h"

namespace socketio {

SessionTable& clientSessionTable() {
    static SessionTable table;
    return table;
}

// The counter never repeats, so sessions used within the same clock reading still have a definite
// order.
void markUsed(ClientSession& session) {
    static uint64_t uses = 0;
    session.lastUse = currentTime();
    session.useOrder = ++uses;
}

SessionStoreTable& sessionStores() {
    static SessionStoreTable table;
    return table;
}

// The stores are dropped even if no session has this id; the result tells only whether a session
// was there.
bool endSession(const security::BigNum& id) {
    sessionStores().erase(id);
    return clientSessionTable().erase(id) != 0;
}

namespace {

// The sessions ended by a newer login: when each was ended, by id and in
// the order of their ends.
struct EndedSessions {
    // Both maps hold the same entries and must change together: byId answers lookups, byTime finds
    // the oldest.
    std::map<security::BigNum, int64_t> byId;
    std::multimap<int64_t, security::BigNum> byTime;

    void forget(const security::BigNum& id) {
        auto it = byId.find(id);
        if (it == byId.end()) return;
        // Several sessions can end at the same time. If A and B both ended at 100, forgetting A
        // walks both entries and removes only A's.
        auto [first, last] = byTime.equal_range(it->second);
        for (auto t = first; t != last; ++t) {
            if (t->second == id) {
                byTime.erase(t);
                break;
            }
        }
        byId.erase(it);
    }
    void remember(const security::BigNum& id, int64_t now) {
        // Without this a repeated id would keep its old time in byId and gain a second entry in
        // byTime.
        forget(id);
        byId.emplace(id, now);
        byTime.emplace(now, id);
        while (byId.size() > kMaxEndedRemembered) dropOldest();
    }
    void dropOldest() {
        // Has to come first, as it reads the id from the entry that the next line erases. Neither
        // map may be empty.
        byId.erase(byTime.begin()->second);
        byTime.erase(byTime.begin());
    }
    void age(int64_t now) {
        while (!byTime.empty() && now - byTime.begin()->first >= STALE_SESSION_AGE) dropOldest();
    }
};

EndedSessions& endedSessions() {
    static EndedSessions ended;
    return ended;
}

logging::LineGate endedSessionLines(
    "Sessions ended for new logins not logged one by one since the last such line");

}  // namespace

std::size_t makeRoomForSession(const tql::id_t& user,
                               const std::function<bool(const security::BigNum&)>& held,
                               const logging::LineSource& source) {
    struct Candidate {
        bool held;
        int64_t lastUse;
        uint64_t useOrder;
        security::BigNum id;
    };
    std::vector<Candidate> own;
    // The ids are copied out, so the erasing below does not disturb a walk over the table.
    for (const auto& [id, s] : clientSessionTable())
        if (s.userId == user) own.push_back({held(id), s.lastUse, s.useOrder, id});
    if (own.size() < kMaxUserSessions) return 0;
    // Many logins in one second are told apart by the order of their use.
    std::sort(own.begin(), own.end(), [](const Candidate& a, const Candidate& b) {
        // Sessions no connection holds go first, then the longest unused.
        if (a.held != b.held) return !a.held;
        if (a.lastUse != b.lastUse) return a.lastUse < b.lastUse;
        return a.useOrder < b.useOrder;
    });
    // Leaves one place free for the new login. With a limit of 10 and 12 sessions, 12 - 9 = 3 are
    // ended and the new one makes 10. The early return above keeps this from going below 1.
    const std::size_t surplus = own.size() - (kMaxUserSessions - 1);
    for (std::size_t i = 0; i < surplus; ++i) {
        endedSessionLines.log("Ending the least recently used session of user \"" +
                                  tql::id_t::toString(user) + "\" for a new login",
                              source);
        endedSessions().remember(own[i].id, currentTime());
        // The connection that holds it goes on with its copy, and with the
        // stores it has, which count for the user until the sweep.
        if (own[i].held)
            clientSessionTable().erase(own[i].id);
        else
            endSession(own[i].id);
    }
    return surplus;
}

bool endedByNewerLogin(const security::BigNum& id) { return endedSessions().byId.count(id) != 0; }

void forgetEndedSession(const security::BigNum& id) { endedSessions().forget(id); }

// Counts from the stores, not the sessions, so stores whose session has already left the table are
// included.
UserHoldings userHoldings(const tql::id_t& user) {
    UserHoldings h;
    for (const auto& [id, own] : sessionStores()) {
        if (own.user != user) continue;
        h.stores += own.stores.size();
        for (const auto& [n, store] : own.stores) h.memory += store.memory;
    }
    return h;
}

void expireStaleSessions() {
    const int64_t now = currentTime();
    SessionTable& sessions = clientSessionTable();
    for (auto it = sessions.begin(); it != sessions.end();) {
        const ClientSession& s = it->second;
        if (now - s.lastUse >= STALE_SESSION_AGE) {
            log_message("Expiring stale session from user \"" + tql::id_t::toString(s.userId) +
                        "\" in domain \"" + tql::id_t::toString(s.domainId) + "\"...");
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    endedSessions().age(now);
    // Runs after the sessions have been swept, so the stores of a session expired just now go in
    // the same pass.
    SessionStoreTable& stores = sessionStores();
    for (auto it = stores.begin(); it != stores.end();) {
        if (sessions.count(it->first) == 0)
            it = stores.erase(it);
        else
            ++it;
    }
    for (auto& [id, session] : stores) {
        for (auto it = session.stores.begin(); it != session.stores.end();) {
            // A store whose expiry equals the current time is already dropped.
            if (it->second.expiry <= now)
                it = session.stores.erase(it);
            else
                ++it;
        }
    }
}

}  // namespace socketio
