#include "cgi/checks/agent_action.h"

#include "cgi/checks/page_ids.h"
#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "tql/value_codec.h"

namespace {

constexpr int32_t kOk = 1;
constexpr int32_t kCancel = 5;
constexpr uint32_t kActionType = 9;

}  // namespace

cgi::content* agent_action_execute_page(const cgi::pagepath& page) {
    const std::string checkId = page_object_id(page, "check");
    if (page.depth() < 6) {
        OwnedSelect select = send_select(checkId, ".[treeLabel]");
        await_select(*select);
        const tqlquery::Object& check = select->find_result(checkId);
        auto* box = new cgi::messagebox("Are you sure?", cgi::messagebox::warning);
        box->add(new cgi::textfield("Are you sure you wish to execute the AgentAction called \"" +
                                        check.get_text("treeLabel") + "\"",
                                    0));
        cgi::pagepath execute("1.2.2.4.6.1", page);
        execute.setParameter("check", checkId);
        box->setPrimaryButton(execute, kOk);
        box->setSecondaryButton(cgi::pagepath("1.2.2.4", execute), kCancel);
        cgi::thePage.setRefresh(-1, "");
        return box;
    }
    if (page.element(5) != 1) cgi::interface_error();
    OwnedSelect select = send_select(checkId, ".");
    await_select(*select);
    const tqlquery::Object& check = select->find_result(checkId);
    tqlquery::PropertyList properties(1);
    tql::encode(properties.front(), "executeAction", kActionType);
    auto* update = new tqlquery::Update(check.id(), check.version(), std::move(properties));
    const std::unique_ptr<tqlquery::Update, RequestReleaser> hold(update);
    comquery::Session& session = *cgi::requestSession();
    session.send(*update);
    const int32_t status = session.await(*update);

    const cgi::pagepath target("1.2.2.4", page);
    if (status == 0) {
        auto* box = new cgi::messagebox("Execution of AgentAction", cgi::messagebox::info);
        box->add(new cgi::textfield(
            "Kelvun will execute the AgentAction the next time the agent checks in.", 0));
        box->setPrimaryButton(target, kOk);
        cgi::thePage.setRefreshTarget(target);
        cgi::thePage.setRefresh(0, "");
        return box;
    }
    auto* box = new cgi::messagebox("Execution of AgentAction failed!", cgi::messagebox::error);
    auto* reasons = new cgi::ulist;
    reasons->add(new cgi::textfield("Operation failed: " + tql::errorString(status), 0));
    box->add((new cgi::joined)
                 ->add(new cgi::textfield("The operation failed with the following error:", 0))
                 ->add(reasons));
    box->setPrimaryButton(target, kOk);
    return box;
}
