#include "server/socketio/agent_version.h"

#include "common/logging.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_checkin.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"
#include "server/socketio/package_library.h"
#include "tql/property_helpers.h"

namespace socketio {

namespace {

constexpr queues::queue_t kAlertQueue = 6;
// Any newer version within the agent's package.
constexpr int kWithinPackage = 2;

void clearUpgrade(tql::property_vector& changes) {
    tql::addNullUint(changes, agentprop::hasDownloaded);
    tql::addNullUint(changes, agentprop::failedBuildno);
    auto date = tql::property_date_t::create(agentprop::hasDownloadedDate, 0);
    date->is_null = true;
    changes.emplace_back(std::move(date));
}

void addNumber(tql::property_vector& changes, uint32_t property, uint32_t value) {
    changes.emplace_back(tql::property_uint_t::create(property, value));
}

void notifyFailedUpgrade(const tql::id_t& node, const std::string& name, const std::string& version,
                         uint32_t sent) {
    alert::Generic_Notify_Data notice;
    notice.ignore_delay = true;
    notice.rcpt = node;
    notice.subject = "Agent " + name + " failed auto upgrade.";
    notice.body = "Agent " + name + " failed upgrading " + version +
                  ".\n\nYou can use the webinterface to make Kelvun try to upgrade the agent "
                  "again. Otherwise the Kelvun will not try to upgrade the agent again, unless a "
                  "new autoupgrade package with a build number greater than " +
                  std::to_string(sent) + ".";
    notice.sms_body = "Agent " + name + " failed upgrading.";
    sendNotice<queues::GENERIC_NOTIFY>(kAlertQueue, std::move(notice));
}

}  // namespace

}  // namespace socketio

using namespace socketio;

int agentConfigure5(BerProtocolState& state, BerProtocolState::arg_base_t* arg) {
    state.enterState("agentConfigure5", false);
    const auto& request = static_cast<const agent_configure_helper_t&>(*arg);
    tql::property_vector changes;
    const uint32_t sent = agentStatusNumber(state, agentprop::hasDownloaded);
    const uint32_t build = request.buildNumber;
    const std::string version =
        "from " + std::to_string(agentStatusNumber(state, agentprop::majorVersion)) + "." +
        std::to_string(agentStatusNumber(state, agentprop::minorVersion)) + " build " +
        std::to_string(agentStatusNumber(state, agentprop::buildno)) + " to " +
        std::to_string(request.majorVersion) + "." + std::to_string(request.minorVersion) +
        " build " + std::to_string(build);
    if (sent != 0) {
        if (sent == build) {
            clearUpgrade(changes);
            sendIncidentLog(state.nodeId, "Autoupgrade " + version + " succeeded", 1);
        } else if (agentStatusNumber(state, agentprop::failedBuildno) < sent) {
            addNumber(changes, agentprop::failedBuildno, sent);
            const std::string name = upgradeNodeName(state.nodeId);
            notifyFailedUpgrade(state.nodeId, name, version, sent);
            sendIncidentLog(state.nodeId, "Error autoupgrading " + version, 1);
            if (debugEnabled()) logDebug("Error upgrading agent " + name + " " + version);
        } else {
            const PackageLibrary* library = currentPackageLibrary();
            if (library == nullptr ||
                !library->hasUpgrade(request.packageId, request.majorVersion, request.minorVersion,
                                     build, request.agentCaps, kWithinPackage))
                clearUpgrade(changes);
        }
    }
    if (debugEnabled()) logDebug("conf: agent buildno is " + std::to_string(build));
    if (agentStatusNumber(state, agentprop::buildno) != build) {
        addNumber(changes, agentprop::packageId, request.packageId);
        addNumber(changes, agentprop::majorVersion, request.majorVersion);
        addNumber(changes, agentprop::minorVersion, request.minorVersion);
        addNumber(changes, agentprop::buildno, build);
        addNumber(changes, agentprop::agentCaps, request.agentCaps);
    }
    // Without an agent status there is nothing to write the record to.
    if (changes.empty() || state.agentStatus == nullptr) {
        state.setStepWith(&agentConfigure6prepre, state.takeArgument());
        return BerProtocolState::GO_ON;
    }
    updateAgentStatus(state, std::move(changes));
    state.setParentWith(&agentConfigure5post, state.takeArgument());
    return BerProtocolState::GO_ON;
}

int agentConfigure5post(BerProtocolState& state, const queues::event& reply,
                        BerProtocolState::arg_base_t*) {
    state.enterState("agentConfigure5post", false);
    const auto* updated = replyAs<queues::RETURN_TQL_UPDATE>(reply);
    const int32_t status = updated == nullptr ? -1 : updated->status;
    if (status != 0) {
        configurationFailed(state, "Error updating AgentStatus " +
                                       tql::id_t::toString(state.agentStatus->id) +
                                       " in database: " + std::to_string(status));
        return BerProtocolState::ABORT;
    }
    state.agentStatus->version = updated->new_version;
    state.setStepWith(&agentConfigure6prepre, state.takeArgument());
    return BerProtocolState::GO_ON;
}
