// The merge of an agent's reported checks into its node's check groups.
//
// Both sides are read into trees of the same shape: the reported tree from
// the agent's configuration request, the stored tree from a select of the
// node's agent-check group. findCreateDelete marks every group and check
// of the merged tree with the operation it needs; then the operations go
// to the database one at a time, groups first (depth first, in key order,
// never inside a group that is deleted), then checks (those of a group
// after those of all its subgroups), each waiting for its reply. A check
// that a user activated is never deleted because the agent stopped
// reporting it, and a group is deleted only when nothing below it is
// active.
//
// Nothing the agent sends reaches the internal assertions: bad types,
// units, descriptions and duplicate keys are logged and repaired or
// dropped while the reported tree is built.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/identifiers.h"
#include "common/line_gate.h"
#include "common/select_tree.h"
#include "common/units.h"
#include "protocol/messages_agent.h"
#include "queues/messages.h"
#include "server/socketio/agent_version.h"
#include "server/socketio/ber_protocol_state.h"

namespace socketio {

enum class ConfOperation : int32_t { None = 0, Create = 1, Delete = 2, Update = 3, Unchanged = 4 };

// The agent check types that shape what is stored and configured.
namespace agentcheck {
constexpr int32_t integerContinuous = 0;
constexpr int32_t uptime = 4;
constexpr int32_t realContinuous = 7;
constexpr int32_t action = 8;
constexpr int32_t advancedLog = 9;
constexpr int32_t highest = 15;
// The enumeration of checkType in the object database.
constexpr uint32_t typeEnumeration = 65554;
}  // namespace agentcheck

struct ConfCheck {
    tql::id_t id;
    tql::version_t version;
    bool active = false;
    ConfOperation operation = ConfOperation::None;
    std::string key;
    std::string name;
    int32_t checkType = 0;
    units::Unit unit;
    double rangeMin = std::numeric_limits<double>::infinity();
    double rangeMax = std::numeric_limits<double>::infinity();
    std::string descriptionGood;
    std::string descriptionWarn;
    std::string descriptionAlert;
};

struct ConfGroup {
    tql::id_t id;
    tql::version_t version;
    ConfOperation operation = ConfOperation::None;
    bool visited = false;
    std::string key;
    std::string name;
    std::string nameTemplate;
    bool isArray = false;
    // Ordered byte-wise by key.
    std::map<std::string, std::unique_ptr<ConfGroup>> subgroups;
    std::map<std::string, std::unique_ptr<ConfCheck>> checks;
};

// Key, name, type, unit, both range ends (as numbers: +infinity equals
// itself, NaN nothing) and the three descriptions; not `active`.
bool checksEqual(const ConfCheck& a, const ConfCheck& b);

// The request's check descriptions by number: the three texts.
struct CheckDescriptionTexts {
    std::string good;
    std::string warn;
    std::string alert;
};
using DescriptionMap = std::map<int32_t, CheckDescriptionTexts>;

// The descriptions of the request; a number seen before is logged (as the
// source's fault of its reported checks) and the later entry dropped.
DescriptionMap collectDescriptions(const protocol::ConfigureReq& request,
                                   const logging::LineSource& source);

// The reported tree under root from the request's groups. A legacy peer's
// names go through the 2.2 table with its package id; a broken rule raises
// errors::old_agent_invariant. A fault of a check is logged as the
// source's.
void convertReportedGroups(ConfGroup& root, const decltype(protocol::ConfigureReq::groups)& groups,
                           const DescriptionMap& descriptions, bool legacy, uint32_t packageId,
                           const logging::LineSource& source);

// The stored tree from select results (the children of the agent check
// group) into group; false after a logged error. The lines are the
// source's, whose configuration reads the tree.
bool extractChecks(ConfGroup& group, const tql::select_result_list& results,
                   const logging::LineSource& source);

// Merges the two trees into out (which must be empty), taking their
// records.
void findCreateDelete(ConfGroup& reported, ConfGroup& stored, ConfGroup& out);

// The next group operation of the walk that goes on from start: the group
// and the id of its parent.
std::optional<std::pair<ConfGroup*, tql::id_t>> nextGroupOperation(ConfGroup* start,
                                                                   std::vector<ConfGroup*>& stack);

// The merge's end: no check is left to send.
class no_more_checks : public error::MessageException {
  public:
    no_more_checks() : MessageException("No more checks found") {}
};

// The next check operation (the check taken out of its group) and the id of
// its group. Groups whose checks are done leave the tree.
std::pair<std::unique_ptr<ConfCheck>, tql::id_t> nextCheckOperation(std::vector<ConfGroup*>& stack);

// The request for one group or check operation.
using OperationRequest =
    std::variant<dbms::Tql_Create_Data, dbms::Tql_Update_Data, dbms::Tql_Delete_Data>;
OperationRequest groupOperationRequest(const ConfGroup& group, const tql::id_t& parent);
OperationRequest checkOperationRequest(const ConfCheck& check, const tql::id_t& parent);

// The select of the node's stored agent checks.
dbms::Tql_Select_Data storedChecksSelect(const tql::id_t& node);

}  // namespace socketio

// What the configuration request reported: the version and the tree.
struct agent_configure_dev_helper_t : agent_configure_helper_t {
    socketio::ConfGroup reported;
};

// The merge in progress, handed from reply to reply with the version.
struct agent_configure_merge_helper_t : agent_configure_helper_t {
    socketio::ConfGroup root;
    socketio::ConfGroup* current = nullptr;
    std::vector<socketio::ConfGroup*> stack;
    socketio::ConfOperation lastOperation = socketio::ConfOperation::None;
};

int agentConfigure2(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);
int agentConfigure3(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);
int agentConfigure4(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);
