/*
 * Each handler casts the event to its expected class through requestOf before it touches the
 * payload. One passes a check state on to dbcache, while the other two write and read a single
 * process-wide map, so a definition can be fetched only after an update has stored it.
 */
#include "server/database/dbms/check_handlers.h"

#include "common/logging.h"
#include "queues/qdialog.h"
#include "server/database/dbcache/check_states.h"

namespace dbms {

std::map<std::string, CustomNetcheck>& customNetcheckTypes() {
    static std::map<std::string, CustomNetcheck> table;
    return table;
}

void ev_put_check_state(queues::event& e) {
    const auto& m = requestOf<queues::PUT_CHECK_STATE>(e);
    dbcache::put_check_stat(m.payload.check_id, m.payload.new_state, true);
}

void ev_update_netchecks(queues::event& e) {
    const auto& m = requestOf<queues::UPDATE_NETCHECKS>(e);
    for (const ::dbms::NetCheck_Definition& d : m.payload.checks) {
        // The index operator makes the entry when the name is new; definitions the message leaves
        // out stay as they were.
        CustomNetcheck& entry = customNetcheckTypes()[d.name];
        entry.command = d.command;
        entry.result_pattern = d.result_pattern;
        log_message("Got update for NetCheck: " + d.name, 0);
    }
}

void ev_get_netcheck_info(queues::event& e) {
    const auto& m = requestOf<queues::GET_NETCHECK_INFO>(e);
    auto found = customNetcheckTypes().find(m.payload);
    // The lookup precedes the test of dest, so an unknown name throws even when no answer would be
    // sent.
    if (found == customNetcheckTypes().end())
        throw errors::db_anomaly("Unknown custom netcheck \"" + m.payload + "\"");
    if (e.dest == -1) return;
    queues::dialogQueue().send(queues::event_of<queues::RETURN_NETCHECK_INFO>(
        e.dest, e.inresponse,
        ::dbms::Return_NetCheck_Info_Data{found->second.command, found->second.result_pattern}));
}

}  // namespace dbms
