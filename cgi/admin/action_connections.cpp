#include "cgi/admin/action_connections.h"

#include <limits>
#include <memory>

#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/working_objects.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace admin {

using namespace cgi;

namespace {

constexpr uint32_t kTemplateFlag = 2;
constexpr uint32_t kReadOnlyFlag = 4;
constexpr uint32_t kUnsignedType = 2;
constexpr int32_t kLeftMiddle = 6;
constexpr int32_t kLeftTop = 10;
constexpr int32_t kCenterTop = 9;
constexpr uint64_t kOrderLimit = std::numeric_limits<uint32_t>::max();

bool isTemplate(const tqlquery::Object& object) { return (object.flags() & kTemplateFlag) != 0; }

std::string checkedId(const std::string& id) {
    (void)tqlquery::idLiteral(id);
    return id;
}

uint32_t checkedOrder(uint64_t value) {
    if (value > kOrderLimit) throw error::EFatal("Order value out of range");
    return static_cast<uint32_t>(value);
}

protocol::Property orderProperty(uint32_t value) {
    protocol::Property order;
    tql::encode(order, "order", kUnsignedType, value);
    return order;
}

content* actionCell(const tqlquery::Object& connection, const tqlquery::Select& actions) {
    const tqlquery::Object* action =
        connection.is_null("actionId") ? nullptr
                                       : actions.find_result_opt(connection.get_object("actionId"));
    if (action == nullptr) return new textfield("Deleted action", 0);
    std::string label;
    const ImageDescriptor& icon = class_label(*action, label, false);
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    table->cssClass = "nametable";
    table->newLine();
    table->add(new image(icon, label), kLeftMiddle, "0%");
    table->add(new textfield(action->get_text("treeLabel"), 0), kLeftMiddle, "100%");
    return table;
}

content* moveControl(const pagepath& target, bool up) {
    const char* label = up ? "Move up" : "Move down";
    return new ToolTip(new MouseOverLink(target, up ? &images::moveUp : &images::moveDown, label),
                       std::string(label));
}

// The state of one move's writing: the planned changes by the order their
// connection holds now, and what the chains already passed.
struct OrderWriter {
    std::map<uint32_t, std::pair<uint32_t, tqlquery::Object*>> byOld;
    std::set<std::string> inProgress;
    uint32_t parking = 0;
    pagepath target;
};

content* set_object_order(tqlquery::Object& connection, uint32_t value, const pagepath& target) {
    MessageList texts;
    const std::unique_ptr<CgiUpdate, RequestReleaser> update(new CgiUpdate(
        connection.id(), connection.version(), PostedProperties{orderProperty(value)}, &texts));
    const int32_t status = executeRequest(*update);
    if (status != 0) {
        MessageList errors;
        reportRequestErrors(status, texts, errors);
        return generic_edit_failed(target, true, errors);
    }
    connection.set_version(update->newVersion());
    return nullptr;
}

content* apply_order_chain(uint32_t key, OrderWriter& writer) {
    const auto [newOrder, connection] = writer.byOld.at(key);
    if (writer.inProgress.count(connection->id()) != 0) {
        return set_object_order(*connection, writer.parking, writer.target);
    }
    writer.inProgress.insert(connection->id());
    if (writer.byOld.count(newOrder) != 0) {
        if (content* failed = apply_order_chain(newOrder, writer)) return failed;
    }
    if (content* failed = set_object_order(*connection, newOrder, writer.target)) return failed;
    writer.inProgress.erase(connection->id());
    writer.byOld.erase(key);
    return nullptr;
}

}  // namespace

uint32_t newActionConnectionOrder(uint32_t highestOwnOrder, bool nodeClassCheck) {
    const uint64_t m = highestOwnOrder;
    return checkedOrder(nodeClassCheck ? (m + 199) / 100 * 100 : m + 1);
}

content* action_connections_configure(const std::string& checkId, const pagepath& current) {
    if (current.depth() > 6) {
        switch (current.element(6)) {
            case 1:
                return action_connection_add(checkId, current);
            case 2:
                return action_connection_edit_or_delete(current, false);
            case 3:
                return action_connection_edit_or_delete(current, true);
            case 4:
                return action_connection_move(checkId, current, true);
            case 5:
                return action_connection_move(checkId, current, false);
            default:
                interface_error();
        }
    }

    tqlquery::Select& select = keep_for_page(
        send_select(checkedId(checkId), ".$ > (ActionConnection! | ActionConnection#)"));
    await_select(select);
    tqlquery::Object& check = select.find_only_result();
    check.sort_children({"order", true});

    std::vector<std::string> actionIds;
    int32_t listed = 0;
    for (const auto& child : check.children()) {
        if (isTemplate(*child)) continue;
        // The server answered something the select did not ask for.
        if (child->className() != "ActionConnection") {
            throw error::EFatal("Wrong child type in action_connections_configure");
        }
        ++listed;
        if (!child->is_null("actionId")) actionIds.push_back(child->get_object("actionId"));
    }
    tqlquery::Select& actions = keep_for_page(
        send_select(actionIds, std::string(".[treeLabel, ") + kCheckKindProperties + "]"));
    await_select(actions);

    const bool priority = listed > 1;
    auto* table = new tabular(false, "");
    table->setSpacing(0, 2);
    auto* header = new tabheader();
    header->add(new textfield("Action name", 0))
        ->add(new textfield("Comment", 0))
        ->add(new textfield("Options", 0));
    if (priority) header->add(new textfield("Priority", 0));
    table->addLine(header);

    bool templateMet = false;
    bool first = true;
    joined* pending = nullptr;
    pagepath pendingPath;
    for (const auto& connection : check.children()) {
        if (isTemplate(*connection)) {
            templateMet = true;
            continue;
        }
        if (pending != nullptr) {
            pending->add(moveControl(pendingPath.child(5), false));
            pending = nullptr;
        }
        table->newLine();
        table->add(actionCell(*connection, actions), kLeftTop, "", "lb");
        if (connection->is_null("comment")) {
            table->add(new nbsp(), 0, "", "lb");
        } else {
            table->add(new KVMLText(connection->get_text("comment")), 0, "", "lb");
        }
        const bool wasFirst = first;
        first = false;
        if ((connection->flags() & kReadOnlyFlag) != 0) {
            table->add(new nbsp(), 0, "", "lb");
            continue;
        }
        pagepath own = current;
        own.setParameter("actconn", connection->id());
        table->add((new joined())
                       ->add(new cgi::link(own.child(2), new textfield("[Edit]", 0)))
                       ->add(new cgi::link(own.child(3), new textfield("[Delete]", 0))),
                   kLeftTop, "", "lb");
        auto* cell = new joined();
        cell->add(wasFirst ? static_cast<content*>(new spacer(13, 13))
                           : moveControl(own.child(4), true));
        if (priority) table->add(cell, kCenterTop, "", "lb");
        pending = cell;
        pendingPath = own;
    }
    if (pending != nullptr) pending->add(new spacer(13, 13));
    if (templateMet) {
        table->newLine();
        table->add(new cgi::link(current.child(1), new textfield("Add new action", 0)), 0, "",
                   "lb");
    }
    return table;
}

content* action_connection_add(const std::string& checkId, const pagepath& current) {
    tqlquery::Select& select = keep_for_page(send_select(
        checkedId(checkId), ". > (ActionConnection[order, hasInherits] | ActionConnection#!)"));
    await_select(select);
    const tqlquery::Object& check = select.find_only_result();
    const tqlquery::Object* templateObject = nullptr;
    uint32_t highest = 0;
    for (const auto& child : check.children()) {
        if (isTemplate(*child)) {
            templateObject = child.get();
        } else if (!child->get_bool("hasInherits")) {
            highest = std::max(highest, child->get_unsigned("order"));
        }
    }
    if (templateObject == nullptr) throw error::EFatal("Couldn't find ActionConnection template");
    const uint32_t order =
        newActionConnectionOrder(highest, check.className() == "NodeClassCheckConfig");
    return generic_object_edit_single(*templateObject, current, EditTarget(current.prefix(1)),
                                      defaultValidator(), PostedProperties{orderProperty(order)},
                                      "");
}

content* action_connection_edit_or_delete(const pagepath& current, bool deleting) {
    const std::string id = checkedId(current.getParameter("actconn"));
    tqlquery::Select& select = keep_for_page(send_select(id, ".!"));
    await_select(select);
    const tqlquery::Object& connection = select.find_result(id);
    const EditTarget target(current.prefix(1));
    if (deleting) {
        return generic_object_delete_single(connection, current, target, PostedProperties{}, false);
    }
    return generic_object_edit_single(connection, current, target, defaultValidator(),
                                      PostedProperties{}, "");
}

OrderPlan planActionConnectionMove(const tqlquery::Object& check, const std::string& selectedId,
                                   bool up) {
    const auto& children = check.children();
    const size_t count = children.size();
    size_t s = count;
    for (size_t i = 0; i < count; ++i) {
        if (children[i]->id() == selectedId) {
            s = i;
            break;
        }
    }
    if (s == count) throw error::EFatal("Could not locate selected ActionConnection");
    if ((up && s == 0) || (!up && s + 1 == count)) {
        throw error::EFatal("Could not locate other ActionConnection");
    }
    const size_t n = up ? s - 1 : s + 1;
    auto order = [&](size_t i) -> uint64_t { return children[i]->get_unsigned("order"); };
    auto inherited = [&](size_t i) { return children[i]->get_bool("hasInherits"); };
    OrderPlan plan;
    if (!inherited(s) && !inherited(n)) {
        plan.emplace_back(children[s].get(), static_cast<uint32_t>(order(n)));
        plan.emplace_back(children[n].get(), static_cast<uint32_t>(order(s)));
        return plan;
    }
    // The own neighbour of an inherited connection moves past it instead,
    // so that the inherited order stays where there is room.
    size_t x = s;
    size_t y = n;
    bool towardsSmaller = up;
    if (inherited(s) && !inherited(n)) {
        x = n;
        y = s;
        towardsSmaller = !up;
    }
    uint64_t u = 0;
    if (towardsSmaller) {
        const uint64_t v = order(y);
        const uint64_t l = y == 0 ? 0 : order(y - 1);
        u = (l + 1 == v) ? l + 1 : l + (v - l) / 2;
    } else if (y + 1 == count) {
        u = order(y) + 100;
    } else {
        const uint64_t d = order(y + 1) - order(y);
        u = order(y) + (d >= 2 ? d / 2 : 1);
    }
    plan.emplace_back(children[x].get(), checkedOrder(u));
    for (size_t i = y; i < count; ++i) {
        if (i == x) continue;
        if (order(i) != u) break;
        ++u;
        plan.emplace_back(children[i].get(), checkedOrder(u));
    }
    return plan;
}

content* apply_action_connection_orders(const OrderPlan& plan, const tqlquery::Object& check,
                                        const pagepath& target) {
    OrderWriter writer;
    writer.target = target;
    std::set<std::string> touched;
    std::multiset<uint32_t> newValues;
    for (const auto& [connection, value] : plan) {
        const uint32_t old = connection->get_unsigned("order");
        if (!writer.byOld.emplace(old, std::make_pair(value, connection)).second) {
            throw error::EFatal("Two objects with same order");
        }
        touched.insert(connection->id());
        newValues.insert(value);
    }
    uint64_t highest = 0;
    for (const auto& child : check.children()) {
        const uint32_t current = child->get_unsigned("order");
        highest = std::max<uint64_t>(highest, current);
        if (touched.count(child->id()) == 0 && newValues.count(current) != 0) {
            throw error::EFatal(
                "New order set to value which is already used in the untouched "
                "objects");
        }
    }
    writer.parking = checkedOrder(highest + 1);
    while (!writer.byOld.empty()) {
        writer.inProgress.clear();
        if (content* failed = apply_order_chain(writer.byOld.begin()->first, writer)) return failed;
    }
    throw NewPage(target);
}

content* action_connection_move(const std::string& checkId, const pagepath& current, bool up) {
    const std::string selected = checkedId(current.getParameter("actconn"));
    tqlquery::Select& select =
        keep_for_page(send_select(checkedId(checkId), ". > ActionConnection[order, hasInherits]"));
    await_select(select);
    tqlquery::Object& check = select.find_only_result();
    check.sort_children({"order", true});
    const OrderPlan plan = planActionConnectionMove(check, selected, up);
    thePage.setRefresh(-1, "");
    return apply_action_connection_orders(plan, check, current.prefix(1));
}

}  // namespace admin
