#include "server/socketio/sessions.h"

#include "common/logging.h"
#include "server/socketio/front_end.h"

namespace socketio {

SessionTable& clientSessionTable() {
    static SessionTable table;
    return table;
}

SessionStoreTable& sessionStores() {
    static SessionStoreTable table;
    return table;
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
    SessionStoreTable& stores = sessionStores();
    for (auto it = stores.begin(); it != stores.end();) {
        if (sessions.count(it->first) == 0)
            it = stores.erase(it);
        else
            ++it;
    }
    for (auto& [id, session] : stores) {
        for (auto it = session.stores.begin(); it != session.stores.end();) {
            if (it->second.expiry <= now)
                it = session.stores.erase(it);
            else
                ++it;
        }
    }
}

}  // namespace socketio
