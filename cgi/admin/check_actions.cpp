#include "cgi/admin/check_actions.h"

#include <map>
#include <string>
#include <vector>

#include "cgi/editor/working_objects.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/action_pages.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/numbers.h"

namespace admin {

using namespace cgi;

namespace {

constexpr int32_t kCenter = 1;
constexpr int32_t kCenterTop = 9;
constexpr int32_t kCenterMiddle = 5;
constexpr int32_t kLeftMiddle = 6;
constexpr int32_t kLeftTop = 10;
constexpr int32_t kGrey = 4;  // "999999"

bool userMayStartActions() {
    const tqlquery::Object* user = current_user();
    return user != nullptr && user->get_bool_opt("capAction", false);
}

content* actionNameTable(const tqlquery::Object& action) {
    std::string label;
    const ImageDescriptor& icon = class_label(action, label, false);
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    table->cssClass = "nametable";
    table->newLine();
    table->add(new image(icon, label), kLeftMiddle, "0%");
    table->add(new textfield(action.get_text("treeLabel"), 0), kLeftMiddle, "100%");
    return table;
}

}  // namespace

content* check_actions_page(const pagepath& current, int position, bool boxed) {
    if (current.depth() > position) {
        if (current.element(position) != 1) interface_error();
        return cgi::status::execute_agent_action_page(current, position + 1);
    }

    const std::string checkId = current.getParameter("check");
    (void)tqlquery::idLiteral(checkId);
    tqlquery::Select& select = keep_for_page(
        send_select(checkId, ".[longLabel] > ActionConnection[actionId, order, comment]"));
    await_select(select);
    tqlquery::Object& check = select.find_only_result();

    std::vector<std::string> actionIds;
    for (const auto& child : check.children()) {
        if (!child->is_null("actionId")) actionIds.push_back(child->get_object("actionId"));
    }
    tqlquery::Select& actions = keep_for_page(
        send_select(actionIds, std::string(".[treeLabel, ") + kCheckKindProperties + ", fire]"));
    await_select(actions);
    check.sort_children({"order", true});

    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 2);
    if (boxed) {
        auto* header = new tabline();
        header->add(new textfield("#", 0), kCenter, "", "undershaded");
        for (const char* text : {"Action name", "Comment", "Options"}) {
            header->add(new textfield(text, 0), kCenter, "", "undershaded uslb");
        }
        table->addLine(header);
    } else {
        auto* header = new tabheader();
        for (const char* text : {"#", "Action name", "Comment", "Options"}) {
            header->add(new textfield(text, 0));
        }
        table->addLine(header);
    }

    const bool mayStart = userMayStartActions();
    int32_t number = 0;
    for (const auto& connection : check.children()) {
        table->newLine();
        table->add(new textfield(int2str(++number), 0), kCenterTop, "0%", "lb");
        const bool hasAction = !connection->is_null("actionId");
        const tqlquery::Object* action =
            hasAction ? actions.find_result_opt(connection->get_object("actionId")) : nullptr;
        if (action != nullptr) {
            table->add(actionNameTable(*action), kLeftTop, "", "lb");
        } else {
            table->add(new textfield("Deleted action", 0), 0, "", "lb");
        }
        if (connection->is_null("comment")) {
            table->add(new nbsp(), 0, "", "lb");
        } else {
            table->add(new KVMLText(connection->get_text("comment")), 0, "", "lb");
        }
        if (mayStart && hasAction) {
            content* execute = nullptr;
            if (action != nullptr && !action->get_bool("fire")) {
                pagepath target = current.child(1);
                target.setParameter("action", connection->get_object("actionId"));
                execute = new cgi::link(target, new textfield("[Execute]", 0));
            } else {
                execute = new textcolor(new textfield("[Execute]", 0), kGrey);
            }
            table->add(execute, kLeftTop, "", "lb");
        } else {
            table->add(new nbsp(), 0, "", "lb");
        }
    }
    table->newLine();
    table->add(new nbsp());
    table->newLine();
    table->add((new MouseOverLink(current.prefix(1), &images::backLarge, "Back"))->setPdaTextLink(),
               kCenterMiddle);

    if (!boxed) return table;
    auto* box = new tabular(false, "");
    box->setSpacing(0, 0);
    box->addLine(
        new fullline(new textfield("Actions for " + check.get_text("longLabel"), 0), true));
    box->newLine();
    box->add(table);
    return box;
}

}  // namespace admin
