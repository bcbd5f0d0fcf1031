#include "server/socketio/agent_checkin.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/tqlutil.h"
#include "server/socketio/agent_checks.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/package_library.h"
#include "tql/frontend_tables.h"

namespace socketio {

namespace {

constexpr queues::queue_t kAlertQueue = 6;

namespace prop {
constexpr uint32_t siblingName = 52;
constexpr uint32_t longLabel = 54;
constexpr uint32_t agentReconfig = 216;
constexpr uint32_t agentRescan = 217;
constexpr uint32_t agentId = 520;
constexpr uint32_t fire = 529;
}  // namespace prop

// Any newer version of the agent's own package.
constexpr int kUpgradeLeap = 2;
constexpr int64_t kUpgradeTimeout = 10800;
// A check-in that took longer than this says so in its line.
constexpr int64_t kSlowCheckin = 14;
// The agents' own time-out is 30 s: the store is named well before.
constexpr utime kStoreWait{10, 0};

// The node's fired actions as the database answered their select, kept
// until the agent is answered: the answer's action groups and the checks
// whose flags it clears, or the line that ends the check-in.
struct FiredActions {
    protocol::CheckinResp response;
    queues::id_list fired;
    std::string failure;
};

// A check-in's place among those waiting for the store, until the last copy
// of its helper goes: answered, or with its connection.
struct StoreWait {
    explicit StoreWait(uint64_t k) : key(k) {}
    StoreWait(const StoreWait&) = delete;
    StoreWait& operator=(const StoreWait&) = delete;
    ~StoreWait() { storeWaits().end(key); }
    uint64_t key;
};

struct agent_checkin_helper_t final : BerProtocolState::arg_base_t {
    uint32_t processed = 0;
    uint32_t failed = 0;
    bool problem = false;
    // The results counted in flight.
    uint32_t inflight = 0;
    // The serial of the check-in's PUT_DATA until the time-series
    // server answers it (0: none sent, or answered), and whether the
    // database answered CHECKIN_COMPLETE: the agent is told its results
    // were received once both hold, so that it keeps and sends again what
    // a hung or killed time-series server never took.
    int32_t storedSerial = 0;
    int32_t completeSerial = 0;
    bool completed = false;
    // The serial of the fired actions' select until the database answers
    // it. It goes with CHECKIN_COMPLETE, behind which the database reads
    // it, instead of after both answers: a check-in waits for one round
    // trip to the database, not two.
    int32_t actionsSerial = 0;
    // Shared by the copies the check-in's steps make of the helper.
    std::shared_ptr<StoreWait> storeWait;
    std::shared_ptr<FiredActions> actions;
};

tql::condition_list equals(tql::property_ptr value) {
    tql::condition_list where;
    where.push_back(tql::condition_t{std::move(value), tql::REL_EQ});
    return where;
}

const tql::property_t* statusProperty(const BerProtocolState& state, uint32_t property) {
    return state.agentStatus == nullptr ? nullptr : state.agentStatus->findProperty(property);
}

// A boolean of the copy that must be there and set.
bool statusFlag(const BerProtocolState& state, uint32_t property) {
    const tql::property_t* p = statusProperty(state, property);
    if (p == nullptr) throw errors::tql(7, "Property not found " + tql::propertyName(property));
    bool value = false;
    p->getBoolean(value);
    return value;
}

bool statusNull(const BerProtocolState& state, uint32_t property) {
    const tql::property_t* p = statusProperty(state, property);
    if (p == nullptr) throw errors::tql(7, "Property not found " + tql::propertyName(property));
    return p->is_null;
}

// When the upgrade was sent; 0 when that is not known.
int64_t downloadedDate(const BerProtocolState& state) {
    const tql::property_t* p = statusProperty(state, agentprop::hasDownloadedDate);
    int64_t date = 0;
    if (p != nullptr && !p->is_null) p->getDate(date);
    return date;
}

std::string textProperty(const tql::select_result_t& node, uint32_t property) {
    std::string text;
    if (const tql::property_t* p = node.findProperty(property); p != nullptr && !p->is_null)
        p->getString(text);
    return text;
}

const PackageLibrary::Entry* offeredUpgrade(const BerProtocolState& state) {
    const PackageLibrary* library = currentPackageLibrary();
    if (library == nullptr) return nullptr;
    return library->findUpgrade(agentStatusNumber(state, agentprop::packageId),
                                agentStatusNumber(state, agentprop::majorVersion),
                                agentStatusNumber(state, agentprop::minorVersion),
                                agentStatusNumber(state, agentprop::buildno),
                                agentStatusNumber(state, agentprop::agentCaps), kUpgradeLeap);
}

void sendUpgradeTimeoutNotice(const tql::id_t& node) {
    const std::string name = upgradeNodeName(node);
    alert::Generic_Notify_Data notice;
    notice.ignore_delay = true;
    notice.rcpt = node;
    notice.subject = "Agent " + name + " timed out auto upgrade.";
    notice.body = "Agent " + name +
                  " timed out upgrading. You can use the web interface to make Kelvun try to "
                  "upgrade the agent again. Otherwise the agent will not get upgraded before the "
                  "autoupgrade package is upgraded to a build number greater than the current one";
    notice.sms_body = "Agent " + name + " timed out upgrading.";
    sendNotice<queues::GENERIC_NOTIFY>(kAlertQueue, std::move(notice));
}

// A check-in's sibling requests that failed: one a check-in, which an
// agent sends as often as it likes.
logging::LineGate checkinFailureLines(
    "Agent check-ins that failed not logged one by one since the last such line");

// The select's answer into the agent's answer: its action groups, or why
// there are none to give.
void takeActions(const queues::event& reply, FiredActions& actions) {
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr) {
        actions.failure = "Did not get devchecks config in aC4";
        return;
    }
    if (select->status != 0) {
        actions.failure = "Error in agentGotActions: (" + std::to_string(select->status) + ")";
        if (!select->details.empty()) actions.failure += " " + select->details.front().msg;
        return;
    }
    if (!select->res.empty() && !select->res.front()->children.empty())
        for (const auto& group : select->res.front()->children.front()->children)
            actions.response.actionGroups.emplace_back(
                std::make_unique<protocol::ActionConfGroup>(extractActions(*group, actions.fired)));
}

std::string checkinLine(const BerProtocolState& state, const agent_checkin_helper_t& helper) {
    std::string line = agentLabel(state) + " checked in from " + state.describe() + ", " +
                       std::to_string(helper.processed) + " check results";
    if (helper.failed != 0) line += " (" + std::to_string(helper.failed) + " failed)";
    const int64_t took = currentTime() - state.creationTime();
    if (took > kSlowCheckin) line += ", took " + std::to_string(took) + "s";
    return line;
}

// A registered agent that checks in back to back (a loop of its own, or a
// copy of its key) would write its line each time: each node's line stands
// once a second, and the check-ins beyond it are told by one count line of
// that node. One gate a node that checked in, made at its first check-in.
void logCheckin(const BerProtocolState& state, const std::string& line) {
    static std::unordered_map<std::string, std::unique_ptr<logging::LineGate>> byNode;
    std::unique_ptr<logging::LineGate>& gate = byNode[tql::id_t::toString(state.nodeId)];
    if (!gate) {
        const std::string node = agentLabel(state);
        gate = std::make_unique<logging::LineGate>(
            [node](int64_t count, const std::string&) {
                return std::to_string(count) + " check-ins of node " + node +
                       " not logged one by one";
            },
            1);
    }
    gate->log(line, logging::LineSource::unknown());
}

}  // namespace

dbms::Tql_Select_Data firedActionsSelect(const tql::id_t& node) {
    auto check = tql::select_node_t::createWithWhere(
        classid::Check, equals(tql::property_boolean_t::create(prop::fire, true)), 0);
    check->wanted_properties = {prop::agentId};
    auto actions = tql::select_node_t::createWithWhere(
        classid::CheckGroup, equals(tql::property_string_t::create(prop::agentId, "action")), 0);
    actions->wanted_properties = {prop::agentId};
    actions->addNext(std::move(check));
    auto checks = tql::select_node_t::createWithWhere(
        classid::CheckGroup,
        equals(tql::property_string_t::create(prop::siblingName, "agentchecks")), 0);
    checks->addNext(std::move(actions));
    auto root = tql::select_node_t::create(classid::Node, 0);
    root->addNext(std::move(checks));
    return oneOffSelect(node, std::move(root));
}

protocol::ActionConfGroup extractActions(const tql::select_result_t& group,
                                         queues::id_list& fired) {
    protocol::ActionConfGroup out;
    out.id = textProperty(group, prop::agentId);
    for (const auto& child : group.children) {
        if (child->class_ == classid::CheckGroup) {
            out.groups.emplace_back(
                std::make_unique<protocol::ActionConfGroup>(extractActions(*child, fired)));
        } else if (child->class_ == classid::Check) {
            auto action = std::make_unique<protocol::ActionConf>();
            action->id = textProperty(*child, prop::agentId);
            out.actions.emplace_back(std::move(action));
            fired.push_back(child->id);
        } else {
            throw error::EFatal("Unknown class type on extractActions!");
        }
    }
    return out;
}

bool upgradeStillPending(int64_t now, int64_t downloadedAt) {
    return now < downloadedAt + kUpgradeTimeout;
}

std::string upgradeNodeName(const tql::id_t& node) {
    try {
        std::unique_ptr<tql::property_t> label =
            tqlutil::getProperty(node, classid::Node, prop::longLabel, siblingQueue());
        std::string name;
        if (label != nullptr && !label->is_null) label->getString(name);
        if (!name.empty()) return name;
    } catch (const errors::tql& e) {
        // One a check-in of the node's while its upgrade is pending.
        static logging::LineGate unnamed(
            "Names of nodes whose upgrade timed out not found not logged one by one since the "
            "last such line");
        if (unnamed.pass(logging::LineSource::peer("node " + tql::id_t::toString(node))))
            log_message("Error looking up name of node that failed upgrading" + e.text());
    } catch (const error::Exception&) {
    }
    return "<Unknown>";
}

uint32_t agentStatusNumber(const BerProtocolState& state, uint32_t property) {
    const tql::property_t* p = statusProperty(state, property);
    if (p == nullptr || p->is_null) return 0;
    uint32_t value = 0;
    p->getUint(value);
    return value;
}

utime storeWaitLimit() {
    return millisecondsFromEnvironment("KELVUN_SOCKETIO_STORE_WAIT_MS", kStoreWait);
}

uint64_t StoreWaits::begin(const utime& now) {
    const uint64_t key = nextKey_++;
    waiting_.emplace(key, now);
    if (timer_ == io::kNoTimer && !named_) arm(utime_add(silentSince(), limit_));
    return key;
}

void StoreWaits::end(uint64_t key) { waiting_.erase(key); }

void StoreWaits::answered(const utime& now) {
    lastAnswer_ = now;
    if (named_)
        log_message("Check-ins are answered by kelvun-tsdb again: it did not answer for " +
                    std::to_string(utime_diff(now, namedSince_).sec) + " s");
    named_ = false;
    // The check-ins still waiting are now counted from this answer.
    if (timer_ == io::kNoTimer) arm(utime_add(now, limit_));
}

void StoreWaits::check(const utime& now) {
    timer_ = io::kNoTimer;
    if (named_ || waiting_.empty()) return;
    const utime since = silentSince();
    if (utime_after(now, utime_add(since, limit_))) {
        arm(utime_add(since, limit_));
        return;
    }
    named_ = true;
    namedSince_ = since;
    log_message("Check-ins are not answered by kelvun-tsdb: " + std::to_string(waiting_.size()) +
                " wait, the oldest for " +
                std::to_string(utime_diff(now, waiting_.begin()->second).sec) +
                " s; their agents keep their values until it answers");
}

utime StoreWaits::silentSince() const {
    const utime oldest = waiting_.begin()->second;
    return utime_greater(lastAnswer_, oldest) ? lastAnswer_ : oldest;
}

void StoreWaits::arm(const utime& due) {
    // Run because it is due: a clock that has not come so far yet counts
    // as having come.
    timer_ = io::scheduleCallback(due, [this, due] {
        const utime now = clock_();
        check(utime_greater(due, now) ? due : now);
    });
}

StoreWaits& storeWaits() {
    // Never destroyed: a helper's last copy may leave it at the end of the
    // process, after a static one would be gone.
    static StoreWaits* waits = new StoreWaits(storeWaitLimit());
    return *waits;
}

}  // namespace socketio

using namespace socketio;

int agentCheckin(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("agentCheckin", false);
    debugLine("Got checkin request");
    const auto& request = static_cast<const protocol::CheckinReq&>(message);
    auto helper = std::make_unique<agent_checkin_helper_t>();
    if (!configuration().passive) {
        helper->inflight = static_cast<uint32_t>(request.results.size());
        state.addInFlight(helper->inflight);
        agent_checkin_helper_t& h = *helper;
        const auto sent = [&] {
            h.storeWait = std::make_shared<StoreWait>(storeWaits().begin(utime_now()));
            return h.storedSerial = registerParentBlock(&state);
        };
        if (processCheckResults(siblingQueue(), helper->processed, helper->failed, state.nodeId,
                                request.results, sent) == 0) {
            // The agent's results decide it (of checks of another node,
            // say), at every check-in.
            static logging::LineGate problems(
                "Check-ins with a problem not logged one by one since the last such line");
            if (problems.pass(state.lineSource()))
                log_message("Encountered problem during checkin; telling agent to reconfigure");
            helper->problem = true;
        }
    }
    dbms::Checkin_Complete_Data complete;
    complete.node_id = state.nodeId;
    complete.checkin_time = utime_now().sec;
    helper->completeSerial =
        sendRequest<queues::CHECKIN_COMPLETE>(state, kDatabaseQueue, std::move(complete));
    helper->actions = std::make_shared<FiredActions>();
    helper->actionsSerial =
        sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue, firedActionsSelect(state.nodeId));
    state.checkinActive = true;
    state.setParentWith(&agentCheckinAck, std::move(helper));
    return BerProtocolState::GO_ON;
}

int agentCheckinAck(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg) {
    state.enterState("agentCheckinAck", false);
    auto& helper = static_cast<agent_checkin_helper_t&>(*arg);
    if (helper.storedSerial != 0 && reply.inresponse == helper.storedSerial) {
        helper.storedSerial = 0;
        helper.storeWait.reset();
        storeWaits().answered(utime_now());
        // Refused (its series gone): taken all the same, as sending the
        // values again would change nothing.
        static logging::LineGate refusedResults(
            "Check-in results the time-series server refused not logged one by one since the last "
            "such line");
        if (reply.exception && refusedResults.pass(state.lineSource()))
            log_message("kelvun-tsdb refused results of " + agentLabel(state) + ": " +
                        static_cast<const queues::exevent&>(reply).text);
    } else if (reply.inresponse == helper.completeSerial) {
        if (reply.exception) {
            state.checkinActive = false;
            state.removeInFlight(helper.inflight);
            const auto& failure = static_cast<const queues::exevent&>(reply);
            checkinFailureLines.log(
                "Database returned error \"" + failure.text + "\" - ditching connection",
                state.lineSource());
            return BerProtocolState::ABORT;
        }
        helper.completed = true;
    } else if (reply.inresponse == helper.actionsSerial) {
        helper.actionsSerial = 0;
        takeActions(reply, *helper.actions);
    }
    if (helper.storedSerial != 0 || !helper.completed || helper.actionsSerial != 0) {
        state.setParentWith(&agentCheckinAck, std::make_unique<agent_checkin_helper_t>(helper));
        return BerProtocolState::GO_ON;
    }
    state.checkinActive = false;
    state.removeInFlight(helper.inflight);
    frontend::sampleCheckin(utime_diff(preciseTime(), state.preciseCreationTime()));
    logCheckin(state, checkinLine(state, helper));

    bool confChanged = false;
    if (state.agentStatus == nullptr) {
        // Nothing to read the agent's flags from: it configures afresh.
        confChanged = true;
        state.rescanRequested = false;
    } else {
        confChanged = statusFlag(state, prop::agentReconfig);
        state.rescanRequested = statusFlag(state, prop::agentRescan);
        if (state.rescanRequested || helper.problem || statusNull(state, agentprop::buildno))
            confChanged = true;
    }
    FiredActions& actions = *helper.actions;
    if (!actions.failure.empty()) {
        checkinFailureLines.log(actions.failure, state.lineSource());
        return BerProtocolState::ABORT;
    }
    protocol::CheckinResp& response = actions.response;
    response.checkinAck = true;
    response.confChanged = confChanged;
    response.rescan = state.rescanRequested;
    const queues::id_list& fired = actions.fired;
    if (confChanged) refundAgentConfiguration(state.nodeId);

    response.upgradeAvailable = false;
    if (state.agentStatus != nullptr) {
        const PackageLibrary::Entry* offered = offeredUpgrade(state);
        response.upgradeAvailable = offered != nullptr;
        if (agentStatusNumber(state, agentprop::hasDownloaded) != 0) {
            const uint32_t failed = agentStatusNumber(state, agentprop::failedBuildno);
            if (failed != 0) {
                if (offered != nullptr && failed >= static_cast<uint32_t>(offered->build()))
                    response.upgradeAvailable = false;
            } else if (upgradeStillPending(utime_now().sec, downloadedDate(state))) {
                sendUpgradeTimeoutNotice(state.nodeId);
            }
        }
    }
    state.sendMessage(response, false);
    if (!fired.empty()) sendNotice<queues::CLEAR_FIRE_FLAG>(kDatabaseQueue, fired);
    if (response.upgradeAvailable) debugLine("Upgrade is available for agent");
    state.setInput(&main_machine);
    state.setEndOfStreamExpected(true);
    return BerProtocolState::GO_ON;
}
