// The handlers of the messages that set check states directly and of the
// custom network-check definitions, and the table of those definitions:
// loaded by UPDATE_NETCHECKS, asked for by name with GET_NETCHECK_INFO,
// kept in memory for the life of the server.
#pragma once

#include <map>
#include <string>

#include "common/errors.h"
#include "queues/messages.h"

namespace dbms {

struct CustomNetcheck {
    std::string command;
    std::string result_pattern;
};

// By name, compared bytewise.
std::map<std::string, CustomNetcheck>& customNetcheckTypes();

// The request's own class; any other is an assertion.
template <queues::event_t Type>
queues::event_of<Type>& requestOf(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<Type>*>(&e);
    if (m == nullptr) error::assertFail("dynamic cast failed");
    return *m;
}

// PUT_CHECK_STATE: the state of a check, reported to the alarm process on
// a change.
void ev_put_check_state(queues::event& e);
// UPDATE_NETCHECKS: adds or replaces each definition in list order.
void ev_update_netchecks(queues::event& e);
// GET_NETCHECK_INFO: RETURN_NETCHECK_INFO, or the anomaly "Unknown custom
// netcheck \"<name>\"".
void ev_get_netcheck_info(queues::event& e);

}  // namespace dbms
