/*
 * Keeps the in-memory tables of check results, object states and check-in times, and passes state
 * changes on to the alarm process. The typed setters store a result, translate its code into a
 * state and hand that to put_check_stat, which makes the record on first use and skips a state
 * that did not change. Encoded texts take another path: set_check_result parses and stores them
 * without touching the state. State records lie in a multimap by owner, and a second index holds
 * iterators into it by object id, so the two must be changed together.
 */
#include "server/database/dbcache/check_states.h"

#include <cstdio>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "common/utf8.h"
#include "io/exceptions.h"
#include "queues/messages.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/moved_nodes.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/tqlengine/id_resolver.h"

namespace dbcache {

namespace {

constexpr queues::queue_t kAlarmQueue = 5;
constexpr uint32_t kLogGridsyncDebug = 0x2000000;
// Counted in code points, with the three dots included.
constexpr size_t kCommentWidth = 80;

bool passiveServer = false;

// The column by nodetype; -1 for a nodetype that has none.
int32_t columnOf(tqlengine::TqlObjectHandler& object, int32_t& nodeType) {
    ObjectHandler* stored = asObjectHandler(&object);
    nodeType = stored != nullptr && stored->schema() != nullptr ? stored->schema()->nodeType() : -1;
    switch (nodeType) {
        case 7:
        case 65:
            return 2;
        case 11:
        case 14:
            return 1;
        case 13:
            return 0;
        // Nodetype 46 has no column of its own and takes its parent's. The parent's type goes into
        // a local variable, so the caller still sees 46 in nodeType and in the message it may
        // build from it.
        case 46: {
            tqlengine::TqlObjectHandlerRef parent = object.tqlParentHandler();
            if (!parent) return -1;
            int32_t parentType = 0;
            return columnOf(*parent, parentType);
        }
        default:
            return -1;
    }
}

// The object's record, made when it has none; null when the id no longer
// resolves (logged with whatMissing, followed by the id when withId) or
// names no kind of object that keeps a state. The line is only made when it
// is logged: every result passes here.
CheckStateRecord* findOrCreate(const tql::id_t& id, const char* whatMissing, bool withId) {
    // A known id returns here without being resolved, so an object that has vanished since keeps
    // its record until forget_check_results removes it.
    auto found = state_index().find(id);
    if (found != state_index().end()) return &found->second->second;
    tqlengine::TqlObjectHandlerRef object = tqlengine::resolveId(id);
    if (!object) {
        log_message(withId ? whatMissing + tql::id_t::toString(id) : std::string(whatMissing), 0);
        return nullptr;
    }
    int32_t nodeType = 0;
    const int32_t column = columnOf(*object, nodeType);
    if (column < 0) {
        log_message("what_column() got unhandled check type: " + std::to_string(nodeType), 0);
        return nullptr;
    }
    // A domain export is filed under its own id, everything else under the Node its handler finds;
    // without such a node no record is made.
    tql::id_t owner;
    if (object->classNumber() == classid::DomainExport) {
        owner = id;
    } else {
        tqlengine::TqlObjectHandlerRef node = object->acquireAncestor(classid::Node);
        if (!node) return nullptr;
        owner = node->id();
    }
    CheckStateRecord record;
    record.id = id;
    record.column = column;
    // Multimap iterators stay valid while other records come and go, which is what lets the index
    // hold one. Among equal owners emplace appends at the end, and this keeps a node's records in
    // the order they were made.
    auto at = check_states().emplace(owner, record);
    state_index().emplace(id, at);
    return &at->second;
}

void sendImmediateState(const tql::id_t& id, int32_t state) {
    try {
        serverPort().notifyAlarm(queues::event_of<queues::IMMEDIATE_STATE>(
            kAlarmQueue, 0, alarms::Immediate_State_Data{id, state}));
    } catch (const io::EEndOfStream& e) {
        // An ended stream is only logged, so the state the caller has already recorded stands and
        // storing results goes on.
        log_message("Not notiyfing alarm process: " + e.text(), 0);
    }
}

struct Malformed {
    std::string message;
};

// The size is tested first, so fields[0] is read only when it exists. The count is a minimum:
// longer texts pass, which agent comments containing colons rely on.
std::vector<std::string> fieldsOf(const std::string& text, const char* letter, size_t least) {
    std::vector<std::string> fields = splitToList(text, ':', true);
    if (fields.size() < least || fields[0] != letter) throw Malformed{"Wrong format"};
    return fields;
}

// Turns a parse error into Malformed, so each parser handles a wrong shape and a bad number in one
// place.
template <class Parse>
auto numberOf(const std::string& field, Parse parse) {
    try {
        return parse(field);
    } catch (const error::EParseError& e) {
        throw Malformed{e.text()};
    }
}

int32_t intOf(const std::string& field) {
    return numberOf(field, [](const std::string& f) { return parseInt(f); });
}

void logMalformed(const char* kind, const std::string& text, const std::string& message) {
    log_message(
        std::string("Malformed ") + kind + " result from satellite: " + text + ": " + message, 0);
}

}  // namespace

CheckStates& check_states() {
    static CheckStates table;
    return table;
}

StateIndex& state_index() {
    static StateIndex table;
    return table;
}

ById<NetCheckResult>& net_results() {
    static ById<NetCheckResult> table;
    return table;
}

ById<SnmpCheckResult>& snmp_results() {
    static ById<SnmpCheckResult> table;
    return table;
}

ById<AgentCheckResult>& agent_results() {
    static ById<AgentCheckResult> table;
    return table;
}

ById<int64_t>& checkin_times() {
    static ById<int64_t> table;
    return table;
}

void setPassive(bool passive) { passiveServer = passive; }

// A new record starts at state 1, so a first report of 1 sends nothing, while a first report of 0
// counts as a change. The state is stored before the message goes out.
void put_check_stat(const tql::id_t& id, int32_t state, bool notify) {
    CheckStateRecord* record = findOrCreate(id, "put_check_stat got obsolete id", false);
    if (record == nullptr || record->state == state) return;
    record->state = state;
    if (notify) sendImmediateState(id, state);
}

void new_status(const tql::id_t& id, int32_t status, int64_t entered_warn, int64_t entered_alert) {
    CheckStateRecord* record = findOrCreate(id, "new_status skipping unknown check: ", true);
    if (record == nullptr) return;
    record->status = status;
    record->entered_warn = entered_warn;
    record->entered_alert = entered_alert;
}

int32_t what_column(tqlengine::TqlObjectHandler& object) {
    int32_t nodeType = 0;
    const int32_t column = columnOf(object, nodeType);
    if (column < 0)
        throw error::EFatal("what_column() got unhandled check type: " + std::to_string(nodeType));
    return column;
}

void set_snmp_result(const tql::id_t& id, const SnmpCheckResult& result) {
    snmp_results()[id] = result;
    const int32_t s = result.status;
    // Result status and state are different codes: 0 stays good, 1 and 2 become warning (2), 3 and
    // 4 become alert (3), and everything else, such as 5, becomes unknown (1).
    put_check_stat(id, s == 0 ? 0 : s == 1 || s == 2 ? 2 : s == 3 || s == 4 ? 3 : 1, true);
}

void set_net_result(const tql::id_t& id, int64_t ctime, int32_t result, int32_t replytime) {
    net_results()[id] = NetCheckResult{ctime, replytime, result};
    // Result 0 is good and 1 a warning; every other code is an alert, so this path never yields
    // unknown.
    put_check_stat(id, result == 0 ? 0 : result == 1 ? 2 : 3, true);
}

void set_agent_result(const tql::id_t& id, int64_t ctime, int32_t status,
                      const std::string& comment, bool has_valid_value, float value) {
    AgentCheckResult& r = agent_results()[id];
    r.ctime = ctime;
    r.status = status;
    if (!comment.empty()) r.comment = shortenedText(comment);
    r.has_valid_value = has_valid_value;
    r.value = value;
    // Indexed by the agent status: 1 gives state 2 and 2 gives state 3. The range test keeps other
    // statuses away from the array and makes them unknown.
    static constexpr int32_t kStateOf[] = {0, 2, 3};
    put_check_stat(id, status >= 0 && status <= 2 ? kStateOf[status] : 1, false);
}

void set_agent_value(const tql::id_t& id, float value, bool has_valid_value) {
    auto found = agent_results().find(id);
    if (found == agent_results().end()) return;
    found->second.value = value;
    found->second.has_valid_value = has_valid_value;
}

// CHECKIN goes out on every check-in, even when the state was good already and put_check_stat
// therefore sent nothing.
void note_checkin(const tql::id_t& node, int64_t time) {
    if (passiveServer) return;
    checkin_times()[node] = time;
    put_check_stat(node, 0, true);
    serverPort().notifyAlarm(
        queues::event_of<queues::CHECKIN>(kAlarmQueue, 0, alarms::Checkin_Data{node, time}));
}

void note_late_checkin(const tql::id_t& node) { put_check_stat(node, 3, true); }

// The mask is written as a signed number, so 0xFFFFFFFF goes out as -1; the cast in
// parse_snmp_result turns it back.
std::string encode_snmp_result(const SnmpCheckResult& r) {
    return "S:" + int2str(int32_t(r.mask)) + ":" + double2str(r.value, -1, -1) + ":" +
           int2str(r.status) + ":" + int2str(int32_t(r.time));
}

// The comment must stay last, because it may contain the separator itself.
std::string encode_agent_result(const AgentCheckResult& r) {
    return "A:" + int2str(int32_t(r.ctime)) + ":" + int2str(r.status) + ":" + r.comment;
}

std::string encode_net_result(const NetCheckResult& r) {
    return "N:" + int2str(int32_t(r.ctime)) + ":" + int2str(r.replytime) + ":" + int2str(r.result);
}

SnmpCheckResult parse_snmp_result(const std::string& text) {
    try {
        const std::vector<std::string> f = fieldsOf(text, "S", 5);
        SnmpCheckResult r;
        r.mask = uint32_t(intOf(f[1]));
        r.value = numberOf(f[2], [](const std::string& v) { return str2double(v); });
        r.status = intOf(f[3]);
        r.time = intOf(f[4]);
        return r;
    } catch (const Malformed& m) {
        logMalformed("SnmpCheck", text, m.message);
        // Time 0 keeps this fallback from being picked as a node's latest result, since that
        // search takes only times above 0.
        return SnmpCheckResult{0, 0, 5, 0};
    }
}

AgentCheckResult parse_agent_result(const std::string& text) {
    try {
        const std::vector<std::string> f = fieldsOf(text, "A", 4);
        AgentCheckResult r;
        r.ctime = intOf(f[1]);
        r.status = intOf(f[2]);
        r.comment = f[3];
        // Puts back the colons the split took out: "A:100:1:C:full" gives "C" in field 3 and
        // "full" in field 4, joined again to "C:full".
        for (size_t i = 4; i < f.size(); ++i) r.comment += ":" + f[i];
        return r;
    } catch (const Malformed& m) {
        logMalformed("AgentCheck", text, m.message);
        AgentCheckResult r;
        r.status = 3;
        r.comment = "Malformed data from satellite";
        return r;
    }
}

NetCheckResult parse_net_result(const std::string& text) {
    try {
        const std::vector<std::string> f = fieldsOf(text, "N", 4);
        return NetCheckResult{intOf(f[1]), intOf(f[2]), intOf(f[3])};
    } catch (const Malformed& m) {
        logMalformed("NetCheck", text, m.message);
        return NetCheckResult{0, -1, 5};
    }
}

void set_check_result(const tql::id_t& id, const std::string& text) {
    if (text.empty()) error::assertFail("set_check_result given empty string");
    // Tested before the call so that the text is not built for every result when this logging is
    // off.
    if (logEnabled(kLogGridsyncDebug))
        log_message("set_check_result(" + tql::id_t::toString(id) + ", \"" + text + "\")",
                    int32_t(kLogGridsyncDebug));
    switch (text[0]) {
        case 'A': {
            // The encoded form carries no value, so it is marked invalid. The whole entry is
            // replaced, including the comment, where set_agent_result would keep the old one if
            // the new one is empty.
            AgentCheckResult r = parse_agent_result(text);
            r.has_valid_value = false;
            r.value = 0;
            agent_results()[id] = r;
            return;
        }
        case 'N':
            net_results()[id] = parse_net_result(text);
            return;
        case 'S':
            snmp_results()[id] = parse_snmp_result(text);
            return;
        case 'H': {
            const std::vector<std::string> f = splitToList(text, ':', true);
            if (f.size() < 2) {
                log_message("Not enough tokens", 0);
                return;
            }
            checkin_times()[id] = parseUnsigned(f[1]);
            return;
        }
        default:
            throw error::EFatal("set_check_result got unrecognized string: \"" + text + "\"");
    }
}

// The record has to go first, because its iterator is read from the index entry erased next.
void forget_check_results(const tql::id_t& id) {
    auto found = state_index().find(id);
    if (found != state_index().end()) {
        check_states().erase(found->second);
        state_index().erase(found);
    }
    snmp_results().erase(id);
    agent_results().erase(id);
    net_results().erase(id);
}

void note_moved_node(const tql::id_t& node) {
    // The first two components of the id name the node; a shorter id is ignored.
    if (node.size() >= 2) noteMovedNode(mdb::NodeId{node[0], node[1]});
}

// States are sent whether or not they changed. The set is cleared only after the loop, so an
// exception leaving it keeps the nodes for another call.
void resend_moved_node_states() {
    std::set<mdb::NodeId>& moved = movedNodes();
    for (const mdb::NodeId& node : moved) {
        auto [from, to] = check_states().equal_range(mdb::toId(node));
        for (auto i = from; i != to; ++i) sendImmediateState(i->second.id, i->second.state);
    }
    moved.clear();
}

std::string shortenedText(const std::string& text) {
    // Exactly 80 characters pass unchanged; 81 become 77 plus the dots, 80 again. prefixBytes
    // converts the character count to the byte count substr needs.
    if (utf8::length(text) <= kCommentWidth) return text;
    return text.substr(0, utf8::prefixBytes(text, kCommentWidth - 3)) + "...";
}

// Both state tables are emptied together, since the index would otherwise hold dangling iterators.
// The passive setting is left as it is.
void clearCheckStates() {
    check_states().clear();
    state_index().clear();
    net_results().clear();
    snmp_results().clear();
    agent_results().clear();
    checkin_times().clear();
    movedNodes().clear();
}

}  // namespace dbcache
