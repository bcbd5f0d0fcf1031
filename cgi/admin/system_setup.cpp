// System setup (1.5): the frame with its vertical menu, "This station"
// (the grid configuration of this server), and the lists of links,
// stations and custom alert path types with their edit, delete, enable,
// disable and log pages, and the station information pop-up.
#include "cgi/admin/admin_pages.h"
#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/working_objects.h"
#include "cgi/index/road.h"
#include "cgi/logtable/log_table.h"
#include "cgi/metainfo.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace admin {

namespace {

// A single bit of the object's flags. It is tested with a mask, so other bits that are set do not
// matter.
constexpr uint32_t kTemplateFlag = 2;
// The type code under which setup_object_activate encodes the property active.
constexpr uint32_t kBoolean = 1;

comquery::Session& session() { return *cgi::requestSession(); }

// Waits first and then gives the select to the page, so that references into the answer can be
// used after the calling function has returned. If the wait throws, the local owner still holds
// the select and releases it.
tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

bool isTemplate(const tqlquery::Object& object) { return (object.flags() & kTemplateFlag) != 0; }

// The checks go from presence to null to content, so the text is read only when there is a value.
// A missing, a null and an empty property all count as no text.
bool hasText(const tqlquery::Object& object, const char* name) {
    return object.has(name) && !object.is_null(name) && !object.get_text(name).empty();
}

// Works on a copy, so one page path can serve for the links of many objects. The parameter obj is
// what objectOf, setup_object_log and station_info_popup read back.
cgi::pagepath withObject(const cgi::pagepath& page, const std::string& id) {
    cgi::pagepath out = page;
    out.setParameter("obj", id);
    return out;
}

// The reference points into an answer kept for the page, so callers may use it while they build
// their content.
const tqlquery::Object& objectOf(const cgi::pagepath& path) {
    const std::string id = page_id(path, "obj");
    return answered(send_select(id, ".!")).find_result(id);
}

}  // namespace

cgi::content* system_setup_page(const cgi::pagepath& path) {
    // The section is the menu's tab of the logins with the grid's or the
    // cluster's configuration rights; to any other its pages are not there,
    // as an object it may not see is not.
    if (const tqlquery::Object* user = cgi::current_user();
        user != nullptr && !user->get_bool_opt("capGridConf", false) &&
        !user->get_bool_opt("capClusterConf", false))
        cgi::not_found_error();
    auto* table = new cgi::tabular(false, "");
    table->cssClass = "systemsetup";
    table->setSpacing(0, 0);
    table->addLine(
        new cgi::fullline(new cgi::align(new cgi::textfield("Kelvun system setup"), 1), true));
    // The menu is built before the content and sends a query of its own to find out which tabs get
    // a link.
    auto* view = new cgi::TabbedView(system_setup_menu(path), nullptr, "");
    view->setWidth("100%");
    auto* row = new cgi::tabline();
    row->add(new cgi::align(view, 2), 0);
    table->addLine(row);
    // The path 1.5 has depth 2 and names no entry. The menu then has no selection and the view
    // shows a hint.
    if (path.depth() < 3) {
        view->setContent(new cgi::textfield("Please select an option to the left."));
        return table;
    }
    // The third element is the number in the tab's page, so 1.5.3 gives 3. Cases 1, 3 and 4 share
    // one list function and differ just in the parent and child class; the cases have to agree
    // with the pages that system_setup_menu links to.
    switch (path.element(2)) {
        case 1:
            view->setContent(setup_object_list(path, "ClusterConfig", "CustomAlertPathConfig"));
            break;
        case 2:
            view->setContent(this_station_page(path));
            break;
        case 3:
            view->setContent(setup_object_list(path, "GridConfig", "GridLinkConfig"));
            break;
        case 4:
            view->setContent(setup_object_list(path, "GridConfig", "GridStationConfig"));
            break;
        case 5:
            view->setContent(new cgi::textfield("Routing"));
            break;
        case 9:
            // Needs no break: the function ends with a throw, so control does not run on into the
            // default case.
            station_info_popup(path);
        default:
            cgi::interface_error();
    }
    return table;
}

cgi::TabbedBar* system_setup_menu(const cgi::pagepath& path) {
    auto* bar = new cgi::TabbedBar(1);
    bar->setSelected(path.depth() >= 3 ? static_cast<int32_t>(path.element(2)) : -1);
    // A disabled entry still gets its image and title, but no target, so the menu keeps its shape
    // whatever the server holds.
    const auto tab = [&](const cgi::ImageDescriptor& image, const char* title, const char* page,
                         int32_t number, bool enabled) {
        if (!enabled) {
            bar->addTab(image, title);
            return;
        }
        const cgi::pagepath target(page, path);
        bar->addTab(image, title, target, number, target);
    };
    // Does not depend on the grid configuration, so it is added before the query and has a link in
    // any case.
    tab(cgi::images::customAlertsTab, "Custom Alerts", "1.5.1", 1, true);
    const std::string root = session().rootId();
    const tqlquery::Object* top =
        answered(send_select(
                     root, ". > (GridConfig$ > (GridStationConfig|GridLinkConfig) | GridConfig#)"))
            .find_result_opt(root);
    bool templ = false, configuration = false, station = false, link = false;
    if (top != nullptr) {
        // Collects what exists in one pass, and the flags decide below which tabs get a link. A
        // template counts just as a template: the loop goes on before its children are looked at.
        for (const auto& child : top->children()) {
            if (child->className() != "GridConfig") continue;
            if (isTemplate(*child)) {
                templ = true;
                continue;
            }
            configuration = true;
            for (const auto& grand : child->children()) {
                if (grand->className() == "GridStationConfig") station = true;
                if (grand->className() == "GridLinkConfig") link = true;
            }
        }
    }
    // Either one is enough, because this_station_page falls back on the template if there is no
    // configuration yet.
    tab(cgi::images::thisStationTab, "This station", "1.5.2", 2, templ || configuration);
    // A station without any link is enough to open the list of links, where the templates for
    // adding one are offered.
    tab(cgi::images::linksTab, "Links", "1.5.3", 3, station || link);
    // Needs just the configuration itself, so the list can be opened while it still holds no
    // station.
    tab(cgi::images::stationsTab, "Stations", "1.5.4", 4, configuration);
    return bar;
}

cgi::content* this_station_page(const cgi::pagepath& path) {
    const std::string root = session().rootId();
    const tqlquery::Object& top =
        answered(send_select(root, ". > (GridConfig! | GridConfig!#)")).find_result(root);
    const tqlquery::Object* picked = nullptr;
    // Two passes make the choice independent of the order of the answer: if the template comes
    // first and the configuration second, the first pass still picks the configuration. The
    // template is taken only if that pass finds nothing.
    for (const auto& child : top.children()) {
        if (child->className() == "GridConfig" && !isTemplate(*child)) {
            picked = child.get();
            break;
        }
    }
    if (picked == nullptr) {
        for (const auto& child : top.children()) {
            if (child->className() == "GridConfig" && isTemplate(*child)) {
                picked = child.get();
                break;
            }
        }
    }
    // A server without the configuration and its template (a fresh
    // install) has no station to edit: the menu offers no link here, and a
    // typed address names no page.
    if (picked == nullptr) cgi::not_found_error();
    const EditTarget target(path.prefix(1));
    return new cgi::WidthConstraint(
        generic_object_edit_single(*picked, path, target, defaultValidator(), {}, ""), "3t4");
}

// Serves as the list and, for a deeper path, as the dispatcher of the pages below it. All three
// lists of the setup section use it, each with its own pair of classes.
cgi::content* setup_object_list(const cgi::pagepath& path, const std::string& parentClass,
                                const std::string& childClass) {
    if (path.depth() > 3) {
        // The numbers are the same ones that the links of the list pass to path.child below: 1
        // adds, 2 edits, 3 deletes, 4 disables, 5 enables and 6 shows the log. Changing one means
        // changing both places.
        switch (path.element(3)) {
            case 1:
                return system_setup_add(path, parentClass, childClass);
            case 2:
                return setup_object_edit(path, false);
            case 3:
                return setup_object_edit(path, true);
            case 4:
                return setup_object_activate(path, false);
            case 5:
                return setup_object_activate(path, true);
            case 6:
                return setup_object_log(path);
            default:
                cgi::interface_error();
        }
    }
    auto* table = new cgi::tabular(false, "100%");
    table->cssClass = "systemsetup";
    table->setSpacing(0, 0);
    auto* header = new cgi::tabheader();
    header->cssClass = "shadedext";
    header->add(new cgi::textfield("Name"), "shadedext");
    header->add(new cgi::textfield("Options"), "shadedext");
    table->addLine(header);

    const std::string root = session().rootId();
    const tqlquery::Object* top =
        answered(
            send_select(root, ". > " + parentClass + "$ > (" + childClass +
                                  "[longLabel, siblingName, active, comment, tsdbIncident] | " +
                                  childClass + "#[longLabel, siblingName])"))
            .find_result_opt(root);
    // Before the parent exists (a fresh server) the list is empty.
    if (top == nullptr || top->children().empty()) return new cgi::WidthConstraint(table, "3t4");
    // The page lists the children of one parent. With two there would be no telling which of them
    // is meant, so the request ends with an error that states the number found.
    if (top->children().size() > 1) {
        throw error::EFatal(parentClass + " had " + std::to_string(top->children().size()) +
                            " children instead of 1");
    }
    // Not const, because the children are sorted in place in the answer. Both loops below then run
    // over the sorted order.
    tqlquery::Object& parent = *top->children().front();
    parent.sort_children(std::make_pair(std::string("longLabel"), true));

    for (const auto& child : parent.children()) {
        // Templates are left for the second loop, so the links for adding stand below the last
        // object wherever the sorting has put them.
        if (isTemplate(*child)) continue;
        const tqlquery::Object& object = *child;
        auto* name = new cgi::tabular(false, "100%");
        name->setSpacing(0, 0);
        auto* line = new cgi::tabline();
        std::string label;
        const cgi::ImageDescriptor& icon = class_label(object, label, false);
        // Compares addresses and not contents: class_label returns a reference, and the shared
        // spacer stands for a class without an icon. A copy of the descriptor would not be
        // recognised here.
        if (&icon == &cgi::images::spacerIcon) {
            line->add(new cgi::nbsp(), 1, 0, 0, "0%", "");
        } else {
            line->add(new cgi::image(icon, label), 1, 5, 0, "0%", "");
        }
        // Keeps an object without a value for active apart from one that is inactive. The first
        // gets neither the "(disabled)" suffix nor a link to switch it.
        const bool hasActive = object.has("active") && !object.is_null("active");
        // Reads the value only after hasActive has ruled out a missing or null one.
        const bool active = hasActive && object.get_bool("active");
        std::string text = object.get_string_opt("longLabel", "");
        if (hasActive && !active) text += " (disabled)";
        line->add(new cgi::textfield(text), 1, 6, 0, "100%", "");
        if (hasText(object, "comment")) {
            // Opens the comment in a window of its own through page 1.5.9, while the tooltip
            // around the link shows the same comment in place.
            auto* opener = new cgi::newlink(withObject(cgi::pagepath("1.5.9", path), object.id()),
                                            new cgi::image(cgi::images::noteSmall, "Comment"), 1);
            opener->setWindowSize(340, 480);
            line->add(new cgi::ToolTip(opener, new cgi::KVMLText(object.get_text("comment"))), 1, 7,
                      0, "0%", "");
        }
        name->addLine(line);

        auto* options = new cgi::joined();
        const auto action = [&](uint32_t child, const char* text) {
            options->add(new cgi::link(withObject(path.child(child), object.id()),
                                       new cgi::textfield(text)));
        };
        // Tests for the presence of the property and not for a value, so an object whose log
        // reference is null still gets the link.
        if (object.has("tsdbIncident")) action(6, "[View log]");
        action(2, "[Edit]");
        // An active object is offered 4, which the dispatcher turns into a call with false; an
        // inactive one is offered 5, which calls with true.
        if (hasActive) action(active ? 4 : 5, active ? "[Disable]" : "[Enable]");
        action(3, "[Delete]");

        auto* row = new cgi::tabline();
        row->add(name, 1, 0, 0, "", "lb");
        row->add(options, 1, 5, 0, "", "lb");
        table->addLine(row);
    }
    for (const auto& child : parent.children()) {
        if (!isTemplate(*child)) continue;
        cgi::pagepath add = path.child(1);
        // The template travels by siblingName and not by id; system_setup_add uses the same
        // property to find it again.
        add.setParameter("template", child->get_string_opt("siblingName", ""));
        auto* row = new cgi::tabline();
        row->add(new cgi::link(add, new cgi::textfield(child->get_string_opt("longLabel", ""))), 1,
                 0, 0, "", "lb");
        table->addLine(row);
    }
    return new cgi::WidthConstraint(table, "3t4");
}

// Finds the template again by its siblingName, below the same pair of classes as the list, and
// opens the editor on it.
cgi::content* system_setup_add(const cgi::pagepath& path, const std::string& parentClass,
                               const std::string& childClass) {
    const std::string root = session().rootId();
    const tqlquery::Object* top =
        answered(send_select(root, ". > " + parentClass + " > " + childClass +
                                       "#! { siblingName = " +
                                       tql_quote_literal(path.getParameter("template")) + " }"))
            .find_result_opt(root);
    // A template that the link names and the configuration lacks (or a
    // link without one) names nothing this page can add.
    if (top == nullptr || top->children().empty() ||
        (top->children().size() == 1 && top->children().front()->children().empty()))
        cgi::not_found_error();
    // After the test above, this catches the ambiguous answers. One parent without a template has
    // already ended as not found; two parents, or two templates below one parent, end here as an
    // inconsistency.
    if (top == nullptr || top->children().size() != 1 ||
        top->children().front()->children().size() != 1) {
        cgi::consistency_error("Not exactly one template " + childClass + " below one " +
                               parentClass);
    }
    const tqlquery::Object& templ = *top->children().front()->children().front();
    return new cgi::WidthConstraint(
        generic_object_edit_single(templ, path, EditTarget(path.prefix(1)), defaultValidator(), {},
                                   ""),
        "3t4");
}

// Both variants load the object in the same way and share the target; only the generic page and
// its width differ.
cgi::content* setup_object_edit(const cgi::pagepath& path, bool remove) {
    const tqlquery::Object& object = objectOf(path);
    const EditTarget target(path.prefix(1));
    if (remove) {
        return new cgi::WidthConstraint(
            generic_object_delete_single(object, path, target, {}, true), "4");
    }
    return new cgi::WidthConstraint(
        generic_object_edit_single(object, path, target, defaultValidator(), {}, ""), "3t4");
}

cgi::content* setup_object_activate(const cgi::pagepath& path, bool value) {
    if (path.depth() < 5) {
        const tqlquery::Object& object = objectOf(path);
        const std::string label = metainfo::classLayouts(object.className(), session()).label;
        auto* box =
            new cgi::messagebox((value ? "Enable " : "Disable ") + label, cgi::messagebox::warning);
        box->setWide(true);
        box->add(new cgi::GenericHidden("object", object.id()));
        // Carries the version the user was shown to the second step, which passes it on with the
        // update instead of reading the object again.
        box->add(new cgi::GenericHidden("version", object.version()));
        box->add(new cgi::textfield(std::string("Are you sure you want to ") +
                                    (value ? "enable" : "disable") + " the link " +
                                    object.get_string_opt("longLabel", "") + "?"));
        box->setPrimaryButton(path.child(1), 1);
        box->setSecondaryButton(path.prefix(1), 5);
        cgi::thePage.setRefresh(-1, "");
        return box;
    }
    // The confirmation button leads to 1, so any other fifth element names no page.
    if (path.element(4) != 1) cgi::interface_error();
    // The second step takes the object from the hidden form field and not from obj in the path.
    // That bypasses page_id, so the id is checked separately before it reaches the update.
    const std::string id = cgi::getFormValue("object");
    (void)tqlquery::idLiteral(id);
    protocol::Property active;
    // The update carries this one property and no others.
    tql::encode(active, "active", kBoolean, value);
    MessageList messages;
    CgiUpdate update(id, cgi::getFormValue("version"), PostedProperties{active}, &messages);
    // A result of 0 is success and leaves by an exception that leads to another page. Everything
    // below this line therefore deals with a failure.
    if (executeRequest(update) == 0) throw cgi::NewPage(path.prefix(2));
    auto* box = new cgi::messagebox(std::string(value ? "Enabling " : "Disabling ") + " failed!",
                                    cgi::messagebox::error);
    box->setWide(true);
    box->add(new cgi::textfield("The operation failed with the following error:"));
    auto* list = new cgi::ulist();
    // The messages come from the list whose address was given to the update; each one becomes an
    // entry of its own.
    for (const std::string& text : messages) list->add(new cgi::textfield(text));
    box->add(list);
    box->setSecondaryButton(path.prefix(2), 5);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

cgi::content* setup_object_log(const cgi::pagepath& path) {
    const std::string id = page_id(path, "obj");
    (void)tqlquery::idLiteral(id);
    // Passed to log_table, after which first and last decide about the navigation. offset and
    // count are needed for the call but not read here.
    int32_t first = 0, last = 0, offset = 0, count = 0;
    cgi::tabular* log = log_table(path, first, last, offset, count, id, "tsdbIncident", false);
    log->setWidth("100%");
    log->setSpacing(0, 4);
    auto* navigation = new cgi::tabular(false, "100%");
    navigation->setSpacing(0, 4);
    navigation->newLine();
    cgi::pagepath current = path;
    // Drops the range of the page being shown, so the link to the current entries carries none,
    // and the other two links set their own on copies.
    current.removeParameter("start").removeParameter("stop");
    auto* latest = (new cgi::MouseOverLink(current, &cgi::images::currentEntries, "Current"))
                       ->setPdaTextLink();
    // A zero in either value means there is no range to page from, and just the link to the
    // current entries is offered.
    if (first != 0 && last != 0) {
        cgi::pagepath down = current;
        // The sum is made in 64 bits, because a first of 2147483647 plus 1 does not fit into 32.
        // For a first of 500 the link carries start -1 and stop 501.
        down.setParameter("start", "-1").setParameter("stop", std::to_string(int64_t{first} + 1));
        cgi::pagepath up = current;
        // The mirror image of the link down: it starts at last and puts the -1 in stop.
        up.setParameter("start", std::to_string(last)).setParameter("stop", "-1");
        navigation->add(
            (new cgi::MouseOverLink(down, &cgi::images::pageDownArrow, "Down"))->setPdaTextLink(),
            2);
        navigation->add(latest, 1);
        navigation->add(
            (new cgi::MouseOverLink(up, &cgi::images::pageUpArrow, "Up"))->setPdaTextLink(), 1);
    } else {
        navigation->add(latest, 2);
    }
    return (new cgi::joined())->add(new cgi::WidthConstraint(log, "4"))->add(navigation);
}

// Shows the label and comment of one station as the content of a pop-up window. It does not
// return: a station that is found ends in the throw of the content, a missing one in an error.
void station_info_popup(const cgi::pagepath& path) {
    const std::string id = page_id(path, "obj");
    const std::string root = session().rootId();
    const tqlquery::Object* top =
        answered(send_select(root,
                             ". > GridConfig > GridStationConfig[longLabel, siblingName, "
                             "comment] { id = " +
                                 tql_quote_literal(id) + " }"))
            .find_result_opt(root);
    // Only stations have this pop-up.
    if (top == nullptr) cgi::consistency_error("No station " + id);
    const tqlquery::Object* at = top;
    // The answer starts at the root and reaches the station through its GridConfig, so the walk
    // goes down by first children until the class fits. It ends in any case, since each step goes
    // one level deeper and an object without children is an error.
    while (at->className() != "GridStationConfig") {
        if (at->children().empty()) cgi::consistency_error("No station " + id);
        at = at->children().front().get();
    }
    auto* content = new cgi::joined();
    // A missing label or comment is shown as empty text and does not fail the pop-up.
    content->add(new cgi::headerfield(at->get_string_opt("longLabel", ""), 2));
    content->add(new cgi::KVMLText(at->get_string_opt("comment", "")));
    // Has to be set before the throw, which is the way the content leaves this function.
    cgi::thePage.setRefreshCounter(false);
    throw cgi::ReplaceContent(content, "", "comment");
}

}  // namespace admin
