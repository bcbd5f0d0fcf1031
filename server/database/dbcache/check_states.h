// The latest results, states and check-in times of the monitored objects,
// kept in memory only: empty after a start, filled as results arrive. A
// change of an object's state goes to the alarm process at once
// (IMMEDIATE_STATE through the server port); the alarm process's score
// status comes back through new_status.
//
// State codes: 0 good, 1 unknown, 2 warning, 3 alert; a new record starts
// unknown, status 0. The records of a node's checks lie under the node's
// id beside the node's own record, in the order they were made; a domain
// export is its own owner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/identifiers.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

struct CheckStateRecord {
    tql::id_t id;
    // 0 service checks, 1 agent and SNMP checks, 2 a node's own check-in
    // state and domain exports.
    int32_t column = 0;
    int32_t state = 1;
    int32_t status = 0;
    int64_t entered_warn = 0;
    int64_t entered_alert = 0;
};

struct NetCheckResult {
    int64_t ctime = 0;
    int32_t replytime = 0;  // ms
    int32_t result = 0;
};

struct SnmpCheckResult {
    uint32_t mask = 0;
    double value = 0;
    int32_t status = 0;
    int64_t time = 0;
};

struct AgentCheckResult {
    int64_t ctime = 0;
    int32_t status = 0;
    std::string comment;
    bool has_valid_value = false;
    float value = 0;
};

using CheckStates = std::multimap<tql::id_t, CheckStateRecord>;

// The tables (process-wide): the records by owner in id order, everything
// else by id without an order, since every result looks its check up in
// them and nothing walks them.
template <class V>
using ById = std::unordered_map<tql::id_t, V, tql::IdHash>;
CheckStates& check_states();
using StateIndex = ById<CheckStates::iterator>;
StateIndex& state_index();
ById<NetCheckResult>& net_results();
ById<SnmpCheckResult>& snmp_results();
ById<AgentCheckResult>& agent_results();
ById<int64_t>& checkin_times();

// The server's passive setting: a passive server notes no check-ins.
void setPassive(bool passive);

// Records state (0 to 3) of the object; with notify a change goes to the
// alarm process. An id that no longer resolves is logged and ignored.
void put_check_stat(const tql::id_t& id, int32_t state, bool notify);
// The score status the alarm process reports; nothing is sent.
void new_status(const tql::id_t& id, int32_t status, int64_t entered_warn, int64_t entered_alert);
// The column of the object's status row; error::EFatal for an object that
// is no check, node or domain export.
int32_t what_column(tqlengine::TqlObjectHandler& object);

void set_snmp_result(const tql::id_t& id, const SnmpCheckResult& result);
void set_net_result(const tql::id_t& id, int64_t ctime, int32_t result, int32_t replytime);
// A comment over 80 characters is cut to 77 and "..."; an empty one keeps
// the comment stored before. Sends nothing.
void set_agent_result(const tql::id_t& id, int64_t ctime, int32_t status,
                      const std::string& comment, bool has_valid_value, float value);
// Changes the value of an existing agent result only.
void set_agent_value(const tql::id_t& id, float value, bool has_valid_value);
// The node checked in: its time, state good, CHECKIN to the alarm process.
void note_checkin(const tql::id_t& node, int64_t time);
void note_late_checkin(const tql::id_t& node);

// An encoded result ("S:", "A:", "N:" or "H:" form); the state is the
// caller's. Any other form is error::EFatal.
void set_check_result(const tql::id_t& id, const std::string& text);
std::string encode_snmp_result(const SnmpCheckResult& r);
std::string encode_agent_result(const AgentCheckResult& r);
std::string encode_net_result(const NetCheckResult& r);
// A malformed text is logged and gives the fallback result.
SnmpCheckResult parse_snmp_result(const std::string& text);
AgentCheckResult parse_agent_result(const std::string& text);
NetCheckResult parse_net_result(const std::string& text);

// Removes the object's state record and results (not a check-in time).
void forget_check_results(const tql::id_t& id);
void note_moved_node(const tql::id_t& node);
// IMMEDIATE_STATE again for every record under each moved node, once.
void resend_moved_node_states();

// A text over 80 characters as its first 77 and "..."; a shorter one as
// it is. Characters are code points: a cut never splits one.
std::string shortenedText(const std::string& text);

// Empties every table (a fresh start, for tests).
void clearCheckStates();

}  // namespace dbcache
