/*
 * Requests a rescan of a node's SNMP checks or of its agent with a single create or update, then
 * returns to the check list. One select reads the node with its SnmpScan and NodeAgentStatus
 * children, and what it finds decides which request is built. Success leaves the function by
 * throwing the new page, while a refused request or an agent without any status returns a message
 * box instead.
 */
#include <memory>

#include "cgi/nodeconfig/node_pages.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace nodeconfig {

namespace {

constexpr uint32_t kBooleanType = 1;
constexpr uint32_t kActionType = 9;

tqlquery::PropertyList one_boolean(const std::string& name, bool value) {
    protocol::Property property;
    tql::encode(property, name, kBooleanType, value);
    return {property};
}

}  // namespace

cgi::content* node_rescan(const cgi::pagepath& page, bool snmp) {
    const std::string node = page_id(page, "node");
    const tqlquery::Object& nodeObject =
        select_now(node, ".$[agentRescan] > (SnmpScan | NodeAgentStatus)").find_result(node);
    // Both pointers refer to children of the selected node, which select_now keeps for the page,
    // so they stay valid without being owned here.
    const tqlquery::Object* scan = nullptr;
    const tqlquery::Object* agentStatus = nullptr;
    for (const auto& child : nodeObject.children()) {
        if (child->className() == "SnmpScan") scan = child.get();
        if (child->className() == "NodeAgentStatus") agentStatus = child.get();
    }

    cgi::pagepath back = check_list_page(page);
    back.removeParameter("chkgrp");

    std::unique_ptr<comquery::Request, RequestReleaser> request;
    if (snmp && scan != nullptr) {
        // An existing scan is reused by setting "done" back to false, and the update names the
        // version that was read.
        request.reset(
            new tqlquery::Update(scan->id(), scan->version(), one_boolean("done", false)));
    } else if (snmp) {
        // Without a scan object yet, creating one under the node is the request itself; it carries
        // no properties.
        request.reset(new tqlquery::Create(node, "SnmpScan", {}));
    } else if (agentStatus != nullptr) {
        request.reset(new tqlquery::Update(agentStatus->id(), agentStatus->version(),
                                           one_boolean("agentRescan", true)));
    } else if (nodeObject.has("agentRescan")) {
        // The action is encoded with a name and a type only, since it has no value to set.
        protocol::Property action;
        tql::encode(action, "agentRescan", kActionType);
        request.reset(new tqlquery::Update(node, nodeObject.version(), {action}));
    } else {
        auto* box = new cgi::messagebox("No rescan", cgi::messagebox::info);
        box->add(
            new cgi::textfield("Cannot rescan before agent has checked in for the first time.", 0));
        box->setPrimaryButton(back, 1);
        cgi::thePage.setRefreshTarget(back);
        cgi::thePage.setRefresh(-1, "");
        return box;
    }

    const int32_t status = session().execute(*request, false);
    if (status != 0) {
        auto* box = new cgi::messagebox(
            std::string("Rescan of ") + (snmp ? "snmpChecks" : "AgentChecks") + " failed!",
            cgi::messagebox::error);
        box->add(new cgi::textfield("The operation failed with the following error:", 0));
        box->add((new cgi::ulist)
                     ->add(new cgi::textfield("Operation failed: " + tql::errorString(status), 0)));
        box->setPrimaryButton(back, 1);
        cgi::thePage.setRefresh(-1, "");
        return box;
    }
    throw cgi::NewPage(back);
}

}  // namespace nodeconfig
