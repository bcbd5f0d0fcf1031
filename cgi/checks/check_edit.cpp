#include "cgi/checks/check_edit.h"

#include <deque>

#include "cgi/checks/inherited_notes.h"
#include "cgi/checks/page_ids.h"
#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

constexpr int32_t kLeft = 2;

comquery::Session& pageSession() {
    comquery::Session* session = cgi::requestSession();
    if (session == nullptr) error::assertFail("the check edit pages need the request's session");
    return *session;
}

// The one object the page parameter names.
cgi::content* editPage(const cgi::pagepath& page, const char* parameter, const char* query) {
    const std::string id = page_object_id(page, parameter);
    OwnedSelect select = send_select(id, query);
    await_select(*select);
    tqlquery::Object& object = keep_for_page(std::move(select)).find_only_result();
    // A link naming a domain, a rule or a node lays out no check form: it
    // names no check there is.
    if (object.className().find("Check") == std::string::npos) cgi::not_found_error();
    return check_config_page(object, page, cgi::pagepath(5, page), nullptr);
}

// The dependency editor and the action connections come with pages of
// their own; until they are installed, their tabs say so.
cgi::content* notInThisBuild(const std::string& what) {
    return new cgi::textfield(what + " are not part of this build.", 0);
}

CheckActionsTab& actionsTab() {
    static CheckActionsTab tab;
    return tab;
}

CheckActionsTab& dependenciesTab() {
    static CheckActionsTab tab;
    return tab;
}

protocol::Property booleanProperty(const std::string& name, bool value) {
    protocol::Property property;
    tql::encode(property, name, 1, value);
    return property;
}

// The node that holds the object: the first Node met breadth first.
const tqlquery::Object* holdingNode(const tqlquery::Object* root) {
    std::deque<const tqlquery::Object*> work;
    if (root != nullptr) work.push_back(root);
    while (!work.empty()) {
        const tqlquery::Object* object = work.front();
        work.pop_front();
        if (object->className() == "Node") return object;
        for (const auto& child : object->children()) work.push_back(child.get());
    }
    return nullptr;
}

// Whether the check's series holds a value: a check switched off loses
// its series, and with it its history.
bool holdsValues(const tqlquery::Object& object) {
    auto* request = new dataquery::GetLastData(object.id(), "tsdbIndex");
    comquery::Session& session = pageSession();
    session.send(*request);
    const int32_t status = session.await(*request);
    const bool held = status == 0 && request->interval() != nullptr && request->interval()->data;
    request->release();
    return held;
}

}  // namespace

void setCheckActionsTab(CheckActionsTab tab) { actionsTab() = std::move(tab); }
void setCheckDependenciesTab(CheckActionsTab tab) { dependenciesTab() = std::move(tab); }

cgi::content* check_edit_page(const cgi::pagepath& page) {
    return editPage(
        page, "check",
        ".$! > (LogCheckRule{hasInherits = false}|LogCheckRuleComment{hasInherits=false}"
        "|Plan > .* > (Event{anyOverridden=true}|Event{hasInherits=false}"
        "|ExpectedEvent{anyOverridden=true}))");
}

cgi::content* accumulation_edit_page(const cgi::pagepath& page) {
    return editPage(page, "checkacc", ".!");
}

cgi::tabular* check_config_page(tqlquery::Object& object, const cgi::pagepath& page,
                                const cgi::pagepath& base, BindBase<void>* callback) {
    auto* table = new cgi::tabular(false, "");
    table->cssClass = "genericconfig";
    table->setSpacing(0, 0);
    const char* kind = object.className() == "CheckAccumulation" ? "Accumulation" : "Check";
    table->addLine(
        (new cgi::fullline(
             new cgi::textfield(std::string(kind) + ": " + object.get_text("longLabel"), 0), true))
            ->setAlignment(kLeft));

    cgi::content* content = nullptr;
    const int32_t tab =
        page.depth() <= base.depth() ? 1 : static_cast<int32_t>(page.element(base.depth()));
    switch (tab) {
        case 1:
            content = check_edit_form(object, page, base);
            break;
        case 2:
            content = dependenciesTab() ? dependenciesTab()(object, page)
                                        : notInThisBuild("Dependencies");
            break;
        case 3:
            if (callback != nullptr) callback->invoke();
            content = actionsTab() ? actionsTab()(object, page) : notInThisBuild("Actions");
            break;
        default:
            cgi::interface_error();
    }
    auto* view = new cgi::TabbedView(check_edit_tabs(page), content, "");
    view->setWidth("100%");
    auto* line = new cgi::tabline;
    line->add(view, 1, 0, 0, "100%", "");
    table->addLine(line);
    return table;
}

cgi::TabbedBar* check_edit_tabs(const cgi::pagepath& page) {
    auto* bar = new cgi::TabbedBar(0);
    cgi::pagepath base = page;
    while (base.depth() > 5) base = base.prefix(1);
    const struct {
        int32_t number;
        const char* title;
        const cgi::ImageDescriptor* image;
    } tabs[] = {
        {1, "Edit Check", &cgi::images::editCheckTab},
        {2, "Dependencies", &cgi::images::dependenciesTab},
        {3, "Actions", &cgi::images::actionsTab},
    };
    for (const auto& tab : tabs) {
        const cgi::pagepath target = base.child(static_cast<uint32_t>(tab.number));
        bar->addTab(*tab.image, tab.title, target, tab.number, target);
    }
    bar->setSelected(page.depth() < 6 ? 1 : static_cast<int32_t>(page.element(5)));
    return bar;
}

cgi::content* check_edit_form(tqlquery::Object& object, const cgi::pagepath& page,
                              const cgi::pagepath& base) {
    comquery::Session& session = pageSession();
    std::string domain = page.getParameter("domain");
    if (domain.empty()) domain = session.domainId();
    (void)tqlquery::idLiteral(domain);

    OwnedSelect holder =
        send_select(session.domainId(),
                    "Domain* > Node > .* > . { id = " + tqlquery::idLiteral(object.id()) + "I }");
    await_select(*holder);
    const tqlquery::Object* node = holdingNode(holder->find_result_opt(session.domainId()));
    cgi::content* notes =
        node != nullptr ? inherited_check_notes(page, domain, *node, object) : nullptr;
    keep_for_page(std::move(holder));

    const PostedProperties extra = check_edit_presets(object, page);
    auto* joined = new cgi::joined;
    if (notes != nullptr) joined->add(notes);
    // Said before it is done: the save that clears "Active" deletes the
    // stored values for good.
    if (object.className() == "Check" && object.has("active") && object.get_bool("active") &&
        holdsValues(object))
        joined->add((new cgi::textfield(kActiveWarning, 0))->setId("activewarning"));
    joined->add(generic_object_edit_single(object, page, EditTarget(base.prefix(1)),
                                           defaultValidator(), extra, ""));
    return joined;
}

std::list<protocol::Property> check_edit_presets(tqlquery::Object& object,
                                                 const cgi::pagepath& page) {
    PostedProperties extra;
    if (object.className().compare(0, 9, "NodeClass") == 0 && object.has("hasConfiguration")) {
        extra.push_back(booleanProperty("hasConfiguration", true));
        // A class check opened for the first time starts active.
        if (!object.get_bool("hasConfiguration") && object.has("active")) {
            object.set_properties({booleanProperty("active", true)});
        }
    } else if (!page.getParameter("activate").empty() && object.has("active")) {
        // [Add] switches the check on: its box is shown ticked, and OK saves
        // what the box then says.
        object.set_properties({booleanProperty("active", true)});
    }
    return extra;
}
