#include <memory>
#include <string>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/action_pages.h"
#include "cgi/status/node_pages.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace cgi::status {

namespace {

constexpr int32_t kOkButton = 1;
constexpr int32_t kCancelButton = 5;
// The null value of this type asks the agent to run the action.
constexpr uint32_t kExecuteActionType = 9;
constexpr int32_t kGrey = 4;

std::string checkedParameter(const pagepath& current, const std::string& name) {
    std::string id = current.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

}  // namespace

content* node_actions(const pagepath& current) {
    const std::string nodeId = checkedParameter(current, "node");
    tqlquery::Select& select = keep_for_page(send_select(
        nodeId, std::string("Node[treeLabel] > CheckGroup { siblingName = \"agentchecks\" } > "
                            "CheckGroup { agentId = \"action\" }> Check[treeLabel, ") +
                    kCheckKindProperties + ", fire]"));
    await_select(select);
    // The server answers a node without an action group with nothing at
    // all: its name then comes from a select of its own, and its table
    // stays empty.
    const tqlquery::Object* found = select.find_result_opt(nodeId);
    if (found == nullptr) {
        tqlquery::Select& named = keep_for_page(send_select(nodeId, "Node[treeLabel]"));
        await_select(named);
        found = &named.find_result(nodeId);
    }
    const tqlquery::Object& node = *found;

    auto* page = new joined();
    page->add(new textfield("Actions on " + node.get_text("treeLabel") + ":", 1));
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    table->addLine(
        (new tabheader())->add(new textfield("Name", 0))->add(new textfield("Options", 0)));
    page->add(table);

    if (node.children().size() > 1)
        throw error::EFatal("Node has more than one child in node_actions");
    if (node.children().empty()) return page;
    const tqlquery::Object& agentGroup = *node.children().front();
    if (agentGroup.children().size() > 1) {
        throw error::EFatal("CheckGroup has more than one child in node_actions");
    }
    if (agentGroup.children().empty()) return page;
    const NodeClassHierarchy noClasses;
    for (const auto& action : agentGroup.children().front()->children()) {
        table->newLine();
        table->add(name_table(*action, current, noClasses, "", nullptr, nullptr, nullptr), 6, "",
                   "lb");
        content* execute = nullptr;
        if (action->get_bool("fire")) {
            execute = new textcolor(new textfield("[Execute]", 0), kGrey);
        } else {
            pagepath target("1.1.10.1", current);
            target.setParameter("action", action->id());
            execute = new link(target, new textfield("[Execute]", 0));
        }
        table->add(execute, 4, "", "lb");
    }
    return page;
}

content* execute_agent_action_page(const pagepath& current, int elementIndex) {
    thePage.setRefresh(-1, "");
    const std::string actionId = checkedParameter(current, "action");
    if (current.depth() <= elementIndex) {
        OwnedSelect select = send_select(actionId, ".[treeLabel]");
        await_select(*select);
        const tqlquery::Object& action = select->find_result(actionId);
        auto* box = new messagebox("Execute action?", messagebox::warning);
        box->add(new textfield("Are you sure you wish to execute the AgentAction called \"" +
                                   action.get_text("treeLabel") + "\"?",
                               0));
        box->setPrimaryButton(current.child(1), kOkButton);
        box->setSecondaryButton(current.prefix(1), kCancelButton);
        return box;
    }
    if (current.element(elementIndex) != 1) interface_error();
    OwnedSelect select = send_select(actionId, ".");
    await_select(*select);
    const tqlquery::Object& action = select->find_result(actionId);
    tqlquery::PropertyList properties(1);
    tql::encode(properties.front(), "executeAction", kExecuteActionType);
    const std::unique_ptr<tqlquery::Update, RequestReleaser> update(
        new tqlquery::Update(action.id(), action.version(), std::move(properties)));
    comquery::Session& session = *requestSession();
    session.send(*update);
    const int32_t status = session.await(*update);

    const pagepath list = current.prefix(2);
    if (status != 0) {
        auto* box = new messagebox("Execution of AgentAction failed!", messagebox::error);
        auto* reasons = new ulist;
        reasons->add(new textfield("Operation failed: " + tql::errorString(status), 0));
        box->add((new joined)
                     ->add(new textfield("The operation failed with the following error:", 0))
                     ->add(reasons));
        box->setPrimaryButton(list, kOkButton);
        return box;
    }
    auto* box = new messagebox("Execution of AgentAction", messagebox::info);
    box->add(
        new textfield("Kelvun will execute the AgentAction the next time the agent checks in.", 0));
    box->setPrimaryButton(list, kOkButton);
    thePage.setRefreshTarget(list);
    thePage.setRefresh(-1, "");
    return box;
}

}  // namespace cgi::status
