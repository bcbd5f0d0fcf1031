/*
 * Answers an agent's configuration request and carries the merge of its checks through the
 * database, one operation at a time. agentConfigure turns away too frequent requests, rewrites the
 * host information synchronously, converts the reported groups and asks for the stored ones.
 * agentConfigure2 merges both; agentConfigure3 then takes the replies to group operations and
 * agentConfigure4 those to check operations, until agentConfigure5 follows. Between replies the
 * progress lives in the merge helper, which is handed on as the state's argument, and its
 * lastOperation tells which type of reply has to come next.
 */
#include "server/socketio/agent_configure.h"

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "server/socketio/agent_checkin.h"
#include "server/socketio/agent_conf_merge.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/agent_version.h"
#include "server/socketio/configure_rate_guard.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/old_agents.h"

namespace socketio {

namespace {

namespace prop {
// Numbers for the host information objects. The tag is also what the search for the old agent
// group goes by.
constexpr uint32_t tag = 1600;
constexpr uint32_t text = 1700;
constexpr uint32_t label = 2100;
constexpr uint32_t order = 2200;
}  // namespace prop

constexpr const char* kExcessive =
    "Excessive configuration requests. This may indicate that the agent is repeatedly crashing.";

// Returns the new object's id, which the caller needs as the parent of what it creates next. The
// callers catch errors::tql around it, so one refused object does not end the configuration.
tql::id_t createInfo(tqlutil::dbms_link& link, const tql::id_t& parent, uint32_t class_,
                     tql::property_vector properties) {
    return tqlutil::create(parent, class_, properties, 0, link).new_id;
}

// Copies the version fields alone, so that a later step gets them without the reported tree.
void copyVersion(agent_configure_helper_t& to, const agent_configure_helper_t& from) {
    to.packageId = from.packageId;
    to.majorVersion = from.majorVersion;
    to.minorVersion = from.minorVersion;
    to.buildNumber = from.buildNumber;
    to.agentCaps = from.agentCaps;
}

// The failure text of an operation's reply: ": <detail>(<status>)" when it
// has details.
std::string failureDetail(int32_t status, const tql::message_list& details, const char* gap) {
    // Without details the status is left out of the text as well. With status 5, the detail
    // "denied" and a gap of one space the result is ": denied (5)"; further details are not shown.
    if (details.empty()) return std::string();
    return ": " + details.front().msg + gap + "(" + std::to_string(status) + ")";
}

// details points into the reply event and must not outlive it. It is null when expected is false,
// so callers have to test that first. newId is filled for a create only.
struct Reply {
    bool expected;
    int32_t status;
    const tql::message_list* details;
    tql::id_t newId;
};

// The reply to an operation of the kind: expected when of its type.
Reply operationReply(ConfOperation operation, const queues::event& reply) {
    // The operation sent fixes the type of the reply. A create reply to a pending delete leaves
    // the switch and comes back as not expected, whatever its status says.
    switch (operation) {
        case ConfOperation::Create:
            if (const auto* r = replyAs<queues::RETURN_TQL_CREATE>(reply))
                return {true, r->status, &r->details, r->new_id};
            break;
        case ConfOperation::Delete:
            if (const auto* r = replyAs<queues::RETURN_TQL_DELETE>(reply))
                return {true, r->status, &r->details, {}};
            break;
        case ConfOperation::Update:
            if (const auto* r = replyAs<queues::RETURN_TQL_UPDATE>(reply))
                return {true, r->status, &r->details, {}};
            break;
        default:
            break;
    }
    return {false, 0, nullptr, {}};
}

// expectedReply has already turned away values other than the three that are sent, so the default
// stands for Update here and in operationNoun.
const char* operationWord(ConfOperation operation) {
    switch (operation) {
        case ConfOperation::Create:
            return "create";
        case ConfOperation::Delete:
            return "delete";
        default:
            return "update";
    }
}

const char* operationNoun(ConfOperation operation) {
    switch (operation) {
        case ConfOperation::Create:
            return "creation";
        case ConfOperation::Delete:
            return "deletion";
        default:
            return "update";
    }
}

// The reply to the operation in flight; one of another kind is logged
// ("... waiting for <what><noun>") and not expected. An operation that was
// never sent is a fault of the walk.
Reply expectedReply(BerProtocolState& state, ConfOperation operation, const queues::event& reply,
                    const char* fault, const char* what) {
    // Tested before the reply is looked at: with None or Unchanged no request can be in flight, so
    // there is no type to hold the reply against.
    if (operation != ConfOperation::Create && operation != ConfOperation::Delete &&
        operation != ConfOperation::Update)
        error::assertFail(fault);
    const Reply r = operationReply(operation, reply);
    if (!r.expected)
        configurationFailed(state, std::string("Got unexpected reply when waiting for ") + what +
                                       operationNoun(operation));
    return r;
}

// The variant has three alternatives, so the last branch is left with the delete. The request
// comes by value and its content is moved into the queue message.
void sendOperation(BerProtocolState& state, OperationRequest request) {
    if (auto* create = std::get_if<dbms::Tql_Create_Data>(&request))
        sendRequest<queues::TQL_CREATE>(state, kDatabaseQueue, std::move(*create));
    else if (auto* update = std::get_if<dbms::Tql_Update_Data>(&request))
        sendRequest<queues::TQL_UPDATE>(state, kDatabaseQueue, std::move(*update));
    else
        sendRequest<queues::TQL_DELETE>(state, kDatabaseQueue,
                                        std::move(std::get<dbms::Tql_Delete_Data>(request)));
}

// The returned operation becomes the helper's lastOperation, by which agentConfigure3 judges the
// reply.
ConfOperation processAgentCheckGroup(BerProtocolState& state, const ConfGroup& group,
                                     const tql::id_t& parent) {
    sendOperation(state, groupOperationRequest(group, parent));
    return group.operation;
}

// Takes over the check, which ends with this call once its request is built and sent. Only
// lastOperation remains for agentConfigure4, so a failure reported there cannot name the check.
ConfOperation processAgentChecks(BerProtocolState& state, std::unique_ptr<ConfCheck> check,
                                 const tql::id_t& parent) {
    // One a check the agent reports changed, under names of its own.
    static logging::LineGate updates(
        "Agent checks updated not logged one by one since the last such line");
    if (check->operation == ConfOperation::Update && updates.pass(state.lineSource()))
        log_message("Updating agent check: " + check->name);
    sendOperation(state, checkOperationRequest(*check, parent));
    return check->operation;
}

// The version alone, on to the version record.
int toVersionRecord(BerProtocolState& state, const agent_configure_helper_t& version) {
    // A new base helper leaves the reported tree behind. No request is in flight on this path,
    // hence setStepWith and not the setParentWith used after a send.
    auto next = std::make_unique<agent_configure_helper_t>();
    copyVersion(*next, version);
    state.setStepWith(&agentConfigure5, std::move(next));
    return BerProtocolState::GO_ON;
}

// The check phase: the next check operation, or the version record.
int startOrGoOnWithChecks(BerProtocolState& state, agent_configure_merge_helper_t& merge) {
    try {
        // Running out of checks is the normal end and arrives as an exception from the first call,
        // so nothing has been sent when the catch runs.
        auto [check, parent] = nextCheckOperation(merge.stack);
        merge.lastOperation = processAgentChecks(state, std::move(check), parent);
    } catch (const no_more_checks&) {
        // On this path agentConfigure5 gets the whole merge helper, from toVersionRecord a plain
        // version helper, so it can count on the version fields only.
        state.setStepWith(&agentConfigure5, state.takeArgument());
        return BerProtocolState::GO_ON;
    }
    state.setParentWith(&agentConfigure4, state.takeArgument());
    return BerProtocolState::GO_ON;
}

// The next group operation after `from`, or the check phase.
int goOnWithGroups(BerProtocolState& state, agent_configure_merge_helper_t& merge,
                   ConfGroup* from) {
    // merge.current is kept for the reply: agentConfigure3 writes a new id into that group and
    // resumes the walk from it. The pointer stays good because the group walk removes nothing from
    // the tree.
    if (auto next = nextGroupOperation(from, merge.stack)) {
        merge.current = next->first;
        merge.lastOperation = processAgentCheckGroup(state, *next->first, next->second);
        state.setParentWith(&agentConfigure3, state.takeArgument());
        return BerProtocolState::GO_ON;
    }
    // The check walk has to start with the root alone on the stack. It starts only now, when each
    // created group has received the id that its checks need as their parent.
    merge.stack.clear();
    merge.stack.push_back(&merge.root);
    return startOrGoOnWithChecks(state, merge);
}

}  // namespace

void rebuildHostInformation(const tql::id_t& node,
                            const decltype(protocol::ConfigureReq::hostInfo)& lines,
                            tqlutil::dbms_link& link) {
    // Up to a line for each line of the agent's host information, which
    // holds what the agent likes, at each of its configurations.
    static logging::LineGate faults(
        "Host information updates that failed or were cut not logged one by one since the last "
        "such line");
    const logging::LineSource source =
        logging::LineSource::peer("node " + tql::id_t::toString(node));
    const auto fault = [&source](const std::string& line) {
        if (faults.pass(source)) log_message(line);
    };
    tql::id_t agentGroup;
    try {
        tql::condition_list where;
        where.push_back(
            tql::condition_t{tql::property_string_t::create(prop::tag, "agent"), tql::REL_EQ});
        auto pattern = tql::select_node_t::create(classid::Dot, 0);
        pattern->addNext(tql::select_node_t::createWithWhere(classid::NodeInfoGroup, where, 0));
        std::unique_ptr<tql::select_result_t> found =
            tqlutil::selectOne(node, std::move(pattern), 0, link);
        // There may be several groups with the tag, and all are tried. A failed delete is logged
        // without stopping the others, so the new information is written even if an old group
        // remains.
        if (found != nullptr)
            for (const auto& group : found->children) {
                try {
                    tqlutil::deleteObject(group->id, group->version, link);
                } catch (const errors::tql& e) {
                    fault("Could not delete agent InfoGroup: " + e.message());
                }
            }
        tql::property_vector properties;
        // The next configuration finds this group by its tag through the condition above, so the
        // two texts must stay the same. Otherwise old groups would pile up at the node.
        properties.emplace_back(tql::property_string_t::create(prop::tag, "agent"));
        auto label = tql::property_string_t::create(prop::label, "");
        label->is_null = true;
        properties.emplace_back(std::move(label));
        agentGroup = createInfo(link, node, classid::NodeInfoGroup, std::move(properties));
    } catch (const errors::tql& e) {
        fault("Error creating agent InfoGroup: " + e.message());
        // Without the agent group the lines have no parent, so host information is given up for
        // this configuration. The caller is not told and goes on with the checks.
        return;
    }
    uint32_t groupOrder = 0;
    uint32_t lineOrder = 0;
    std::size_t kept = 0;
    std::size_t text = 0;
    // Lines before the first heading belong to the agent group itself.
    tql::id_t current = agentGroup;
    for (const auto& line : lines) {
        // Each line is a synchronous create: an agent that reports without
        // end would hold the front end for as long as the database takes.
        text += line->label.size() + line->value.size();
        // The current line's size is already in text, so the line that crosses the byte limit is
        // not written. kept counts the lines handled before it: with 10 lines and 7 kept, the
        // message reports 3 skipped.
        if (kept == kMaxHostInfoLines || text > kMaxHostInfoText) {
            fault("Host information of node " + tql::id_t::toString(node) + " cut after " +
                  std::to_string(kept) + " lines (at most " + std::to_string(kMaxHostInfoLines) +
                  " lines and " + std::to_string(kMaxHostInfoText) + " bytes of text); " +
                  std::to_string(lines.size() - kept) + " lines skipped");
            break;
        }
        ++kept;
        tql::property_vector properties;
        properties.emplace_back(tql::property_string_t::create(prop::tag, line->label));
        properties.emplace_back(tql::property_string_t::create(prop::label, line->label));
        // A line without a value is a heading and opens a group. For CPU, model=X, cores=4, Disk,
        // size=1 the groups CPU and Disk get order 1 and 2, the two lines under CPU get 1 and 2,
        // and size starts again at 1.
        if (line->value.empty()) {
            properties.emplace_back(tql::property_uint_t::create(prop::order, ++groupOrder));
            lineOrder = 0;
            try {
                current =
                    createInfo(link, agentGroup, classid::NodeInfoGroup, std::move(properties));
            } catch (const errors::tql& e) {
                fault("Error creating sub InfoGroup: " + e.message());
                // Without this reset the lines under the failed heading would be added to the
                // group of the heading before it.
                current = tql::id_t();
            }
        } else {
            properties.emplace_back(tql::property_string_t::create(prop::text, line->value));
            properties.emplace_back(tql::property_uint_t::create(prop::order, ++lineOrder));
            try {
                // A refused line is logged and passed over. Its order number stays used, so the
                // lines after it keep their relative places.
                createInfo(link, current, classid::NodeInfoLine, std::move(properties));
            } catch (const errors::tql& e) {
                fault("Error creating InfoLine: " + e.message());
            }
        }
    }
}

}  // namespace socketio

using namespace socketio;

int agentConfigure(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("agentConfigure", false);
    debugLine("Got agentConfigure");
    auto* request = dynamic_cast<protocol::ConfigureReq*>(&message);
    if (request == nullptr) {
        // Only after a hardware-scan answer can another message arrive here.
        if (unknownRequestLines().pass(state.lineSource()))
            log_message(state.describe() + ": Received unknown request");
        return BerProtocolState::ABORT;
    }
    ConfigureRateGuard* guard = configureRateGuard();
    // A null guard means that no limit applies. The test stands ahead of the host information and
    // the select, so a refused request does not reach that database work.
    if (guard != nullptr && !guard->allow(state.nodeId)) {
        // The guard refuses what the agent asks as often as it likes.
        static logging::LineGate refused(
            "Agents ditched for excessive configuration requests not logged one by one since the "
            "last such line");
        if (refused.pass(state.lineSource()))
            log_message("Ditching agent \"" + state.agentNodeName + "\" in domain \"" +
                        state.agentDomainPath + "\" from " + state.describe() +
                        ", because of excessive configuration requests. This may indicate that "
                        "the agent is repeatedly crashing.");
        // The agent gets the reason in an answer and the step returns FINISH, whereas an unknown
        // request or broken old-agent checks return ABORT with no answer sent from here.
        protocol::NegotiateNack nack;
        nack.reason = kExcessive;
        state.sendMessage(nack, false);
        return BerProtocolState::FINISH;
    }
    tqlutil::dbms_link link = tqlutil::queueLink(siblingQueue());
    // Runs before the reported checks are looked at, so the host information is renewed even if
    // these turn out to be absent or broken.
    rebuildHostInformation(state.nodeId, request->hostInfo, link);

    auto helper = std::make_unique<agent_configure_dev_helper_t>();
    helper->packageId = static_cast<uint32_t>(request->packageId);
    helper->majorVersion = static_cast<uint32_t>(request->majorVersion);
    helper->minorVersion = static_cast<uint32_t>(request->minorVersion);
    helper->buildNumber = static_cast<uint32_t>(request->buildNumber);
    helper->agentCaps = static_cast<uint32_t>(request->agentCaps);
    const logging::LineSource source = state.lineSource();
    const DescriptionMap descriptions = collectDescriptions(*request, source);
    // With no groups, neither the select nor the merge runs and the stored checks stay as they
    // are. Merging an empty tree instead would mark each inactive stored check for deletion.
    if (request->groups.empty()) return toVersionRecord(state, *helper);
    try {
        // The package id for the old names is the one agentStatusNumber gives for the state, not
        // the request's own, which only goes into the helper.
        convertReportedGroups(helper->reported, request->groups, descriptions, state.legacyVersion,
                              agentStatusNumber(state, agentprop::packageId), source);
    } catch (const errors::old_agent_invariant& e) {
        if (reportedCheckLines().pass(source))
            log_message("Error extracting checks: " + e.message());
        return BerProtocolState::ABORT;
    }
    // The reported tree waits in the helper until the reply to this select arrives. The handler
    // named next has to fit the request sent here, since it checks for that type of reply.
    sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue, storedChecksSelect(state.nodeId));
    state.setParentWith(&agentConfigure2, std::move(helper));
    return BerProtocolState::GO_ON;
}

int agentConfigure2(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg) {
    state.enterState("agentConfigure2", false);
    // The cast is unchecked and relies on agentConfigure having handed over this very type. A new
    // path to this handler has to do the same.
    auto& reported = static_cast<agent_configure_dev_helper_t&>(*arg);
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr) {
        configurationFailed(state, "Got unexpected reply when waiting for host devices");
        return BerProtocolState::ABORT;
    }
    if (select->status != 0) {
        if (!select->details.empty())
            configurationFailed(state, "Error in agentConfigure2: (" +
                                           std::to_string(select->status) + ") " +
                                           select->details.front().msg);
        else
            configurationFailed(
                state, "Error in agetnConfigure2: (" + std::to_string(select->status) + ")");
        return BerProtocolState::ABORT;
    }
    if (select->res.empty()) {
        configurationFailed(state, "Error in agentConfigure2: Got no Node");
        return BerProtocolState::ABORT;
    }
    ConfGroup stored;
    const tql::select_result_t& node = *select->res.front();
    // A node without an agent check group leaves the stored tree empty, and then each reported
    // group becomes a Create. Otherwise the first child is the "agentchecks" group itself, and its
    // children are the topmost groups of the tree.
    if (!node.children.empty()) {
        const tql::select_result_t& agentChecks = *node.children.front();
        // A partly read tree must not be merged: stored checks missing from it would be taken for
        // new ones and created a second time.
        if (!extractChecks(stored, agentChecks.children, state.lineSource()))
            return BerProtocolState::ABORT;
        stored.id = agentChecks.id;
    }
    auto merge = std::make_unique<agent_configure_merge_helper_t>();
    copyVersion(*merge, reported);
    // findCreateDelete does not fill in the root's id, yet the walk hands it out as the parent of
    // the topmost groups. The root's operation stays None, so the walk enters the root but does
    // not return it as work.
    merge->root.id = stored.id;
    findCreateDelete(reported.reported, stored, merge->root);
    // The reference is taken before the move empties the pointer. The helper has to be the state's
    // argument before goOnWithGroups runs, because that passes it on through takeArgument. The old
    // argument, reported included, is not used from here on.
    agent_configure_merge_helper_t& m = *merge;
    state.setParentWith(&agentConfigure3, std::move(merge));
    return goOnWithGroups(state, m, &m.root);
}

int agentConfigure3(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg) {
    state.enterState("agentConfigure3", false);
    auto& merge = static_cast<agent_configure_merge_helper_t&>(*arg);
    const ConfOperation operation = merge.lastOperation;
    const Reply r =
        expectedReply(state, operation, reply, "Unexpected last_operation in agentConfigure3",
                      "agent check group ");
    if (!r.expected) return BerProtocolState::ABORT;
    // A failed group operation ends the configuration. After a failed create, for example, the
    // group has no id to serve as parent for its subgroups and checks.
    if (r.status != 0) {
        configurationFailed(state, std::string("Couldn't ") + operationWord(operation) +
                                       " group with id " + merge.current->key +
                                       failureDetail(r.status, *r.details, ""));
        return BerProtocolState::ABORT;
    }
    // Must come before the walk goes on, which hands this id out as the parent of the subgroups
    // and later of the checks. Updated groups already have their stored id.
    if (operation == ConfOperation::Create) merge.current->id = r.newId;
    return goOnWithGroups(state, merge, merge.current);
}

int agentConfigure4(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg) {
    state.enterState("agentConfigure4", false);
    auto& merge = static_cast<agent_configure_merge_helper_t&>(*arg);
    const ConfOperation operation = merge.lastOperation;
    const Reply r = expectedReply(state, operation, reply,
                                  "Got unexpected state in agentConfigure4", "agent check ");
    if (!r.expected) return BerProtocolState::ABORT;
    // Nothing hangs below a check, so a failed one is reported and the next check follows, unlike
    // a failed group in agentConfigure3. For the same reason the id of a newly created check is
    // not kept.
    if (r.status != 0)
        configurationFailed(
            state,
            std::string("Couldn't ") + operationWord(operation) + " AgentCheck" +
                failureDetail(r.status, *r.details, operation == ConfOperation::Update ? " " : ""));
    return startOrGoOnWithChecks(state, merge);
}
