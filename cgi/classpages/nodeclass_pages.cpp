/*
 * Builds the pages of one node class: a page function reads its ids from the path, loads the
 * object, or the server's template for a new one, with a select, and hands it to the generic
 * editor or the delete page, while the inheritance page sets up a basket instead. Single ids pass
 * idParameter or idParameterOr before they reach a query. The pages that create, edit, delete or
 * change inheritance call requireChangeable before they build their form; the rule list only reads
 * and does not. Selects are given to the page to keep, because the widgets returned still refer to
 * the loaded objects.
 */
#include "cgi/classpages/nodeclass_pages.h"

#include <list>
#include <string>
#include <vector>

#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_state.h"
#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/metainfo.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "tql/value_codec.h"

namespace {

constexpr uint32_t kObjectSetType = 8;
// Used both to read "ruleType" and to fetch its names; the two uses must name the same
// enumeration, or the rule list would look values up in the wrong table.
constexpr uint32_t kRuleTypes = 0x1001A;
constexpr int32_t kRed = 0;

// The pointer is dereferenced as it is, so the request's session must be set before a page
// function runs.
comquery::Session& session() { return *cgi::requestSession(); }

// A path parameter that names an object: an object id, or the page ends
// before anything is sent.
std::string idParameter(const cgi::pagepath& page, const char* name) {
    // idLiteral is called for the exception it raises on a malformed id; the literal it builds is
    // dropped and the plain parameter text is returned.
    const std::string id = page.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

// Only an empty parameter takes the fallback. One that is filled but malformed still goes through
// idParameter and ends the page, so a bad link never acts on the fallback object instead. The
// fallback itself is not checked; the callers here pass the session's own domain id.
std::string idParameterOr(const cgi::pagepath& page, const char* name,
                          const std::string& fallback) {
    if (page.getParameter(name).empty()) return fallback;
    return idParameter(page, name);
}

// Sends and awaits the select; the result stays with the page, whose
// widgets point into it.
tqlquery::Object& selectObject(const std::string& id, const std::string& query) {
    OwnedSelect select = send_select(id, query);
    await_select(*select);
    // The lookup runs on the kept select, so the reference returned stays valid after this
    // function's own handle is gone.
    return keep_for_page(std::move(select)).find_result(id);
}

// The pages that change a class of a domain above the login's own, which
// this login may read but not change, are the not-allowed page, as an
// object it may not see is; so are those of a rule of such a class.
void requireChangeable(const std::string& id, const std::string& steps) {
    if (!cgi::changeable(id, steps))
        throw errors::resultnotfound(id + " is above the login's domain");
}

// The template child of a "#" select: exactly one, else the request that
// asked for it was not what the page expects.
const tqlquery::Object& onlyChild(const tqlquery::Object& parent, const char* failure) {
    // Zero children and two or more raise alike, with the caller's text; front() is reached only
    // when there is one.
    if (parent.children().size() != 1) throw error::EFatal(failure);
    return *parent.children().front();
}

cgi::content* text(const std::string& value) { return new cgi::textfield(value, 0); }

}  // namespace

// Only the last id counts: a path listing A, then B, presets B as the sole parent. Without a path,
// or with one that holds no ids, the preset is still made with an empty set, so the result has one
// property in each case.
PostedProperties nodeclass_create_presets(const cgi::pagepath& page) {
    std::list<std::string> parents;
    const std::string classPath = page.getParameter("class_path");
    if (!classPath.empty()) {
        const std::vector<std::string> path = tqlquery::idList(classPath);
        if (!path.empty()) parents.push_back(path.back());
    }
    PostedProperties presets(1);
    tql::encode(presets.front(), "inheritsFrom", kObjectSetType, parents);
    return presets;
}

cgi::joined* nodeclass_create(const cgi::pagepath& page) {
    const std::string domain = idParameterOr(page, "domain", session().domainId());
    // Comes before the select, so a domain this login may not change costs no template request.
    requireChangeable(domain, "Domain");
    const tqlquery::Object& parent = selectObject(domain, ". > NodeClass#!");
    const tqlquery::Object& created =
        onlyChild(parent, "Wrong number of childrento domain object in nodeclass_create");

    auto* content = new cgi::joined;
    // Domains above the login's own were refused by requireChangeable, so one that differs here is
    // treated as a subdomain, and the user is told what that means for the class's reach.
    if (domain != session().domainId()) {
        content->add(new cgi::textcolor(
            text("Note: You are creating this NodeClass in a subdomain. This will make the "
                 "NodeClass inaccessible to all nodes outside this domain."),
            kRed));
    }
    const PostedProperties presets = nodeclass_create_presets(page);
    EditTarget target(cgi::pagepath("1.2.6", page));
    target.setDomainArg("domain");
    content->add(
        generic_object_edit_single(created, page, target, defaultValidator(), presets, ""));
    return content;
}

cgi::TabbedBar* nodeclass_edit_tabs(const cgi::pagepath& page) {
    auto* bar = new cgi::TabbedBar(1);
    // Nothing is selected until the switch decides: a path with fewer than four elements, or a
    // fourth element without a case, keeps -1.
    bar->setSelected(-1);
    const struct {
        const char* title;
        const char* path;
        const cgi::ImageDescriptor* image;
    } tabs[] = {
        {"Edit NodeClass", "1.2.6.2", &cgi::images::editNodeClassTab},
        {"Config", "1.2.6.9", &cgi::images::checkConfigTab},
        {"Inheritance", "1.2.6.8", &cgi::images::inheritanceTab},
        {"Detection Rules", "1.2.6.7", &cgi::images::detectionTab},
    };
    int32_t number = 0;
    // Tabs are numbered 0 to 3 in table order, and the switch below selects by these same
    // positions; moving a row means changing the switch with it.
    for (const auto& tab : tabs) {
        const cgi::pagepath target(tab.path, page);
        bar->addTab(*tab.image, tab.title, target, number++, target);
    }
    if (page.depth() > 3) {
        switch (page.element(3)) {
            case 2:
                bar->setSelected(0);
                break;
            case 9:
                bar->setSelected(1);
                break;
            case 8:
                bar->setSelected(2);
                break;
            // Editing, deleting and creating a rule (4, 5, 6) belong to the rule list (7), so all
            // four light the "Detection Rules" tab.
            case 4:
            case 5:
            case 6:
            case 7:
                bar->setSelected(3);
                break;
            default:
                break;
        }
    }
    return bar;
}

cgi::joined* nodeclass_rule_list(const cgi::pagepath& page) {
    auto* content = new cgi::joined;
    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 4);
    content->add(table);
    auto* header = new cgi::tabheader;
    header->cssClass = "shadedext";
    header->add((new cgi::textfield("Rule type", 0))->addClass("shadedext"));
    header->add((new cgi::textfield("Options", 0))->addClass("shadedext"));
    table->addLine(header);
    table->newLine();

    const std::string classId = idParameterOr(page, "nodeclass", session().domainId());
    OwnedSelect select = send_select(classId, ". > NodeClassRegexRule!");
    await_select(*select);
    tqlquery::Select& kept = keep_for_page(std::move(select));
    // The optional lookup turns a class missing from the answer into an empty list with its header
    // and add link, not an error page.
    if (const tqlquery::Object* nodeClass = kept.find_result_opt(classId)) {
        for (const auto& rule : nodeClass->children()) {
            // The names are the server's: a copy, as a later load may
            // replace the table.
            const std::map<uint32_t, std::string> names =
                metainfo::enumNames(kRuleTypes, session());
            // A value that the enumeration does not list shows an empty cell; the end iterator
            // must not be dereferenced.
            const auto name = names.find(rule->get_enum("ruleType", kRuleTypes));
            table->add(new cgi::aligntext(name == names.end() ? "" : name->second, 0));
            cgi::pagepath edit("1.2.6.4", page);
            // nodeclass_rule_edit_or_delete reads the rule's id under this parameter name; both
            // links and that function must agree on it.
            edit.setParameter("nodeclassrule", rule->id());
            cgi::pagepath remove("1.2.6.5", page);
            remove.setParameter("nodeclassrule", rule->id());
            table->add((new cgi::joined)
                           ->add(new cgi::link(edit, text("[Edit]")))
                           ->add(new cgi::link(remove, text("[Delete]"))));
            table->newLine();
        }
    }
    content->add(new cgi::MouseOverLink(cgi::pagepath("1.2.6.6", page), &cgi::images::addRuleButton,
                                        "[Add rule]"));
    return content;
}

cgi::content* nodeclass_edit_or_delete(const cgi::pagepath& page, bool remove) {
    const std::string id = idParameter(page, "nodeclass");
    requireChangeable(id, "NodeClass");
    const tqlquery::Object& object = selectObject(id, ".!");
    // The root domain and the domains, nodes and users below it pass the
    // check above; a link naming one names no node class there is.
    if (object.className() != "NodeClass") throw errors::resultnotfound(id + " is no node class");
    cgi::pagepath list("1.2.6", page);
    if (remove) {
        // The value is the treeLabel of the class being deleted, read now while the object is
        // still loaded.
        list.setParameter("domain_name", object.get_text("treeLabel"));
        return generic_object_delete_single(object, page, EditTarget(list), {}, true);
    }
    return generic_object_edit_single(object, page, EditTarget(list), defaultValidator(), {}, "");
}

cgi::content* nodeclass_rule_edit_or_delete(const cgi::pagepath& page, bool remove) {
    const std::string id = idParameter(page, "nodeclassrule");
    requireChangeable(id, "NodeClass > NodeClassRegexRule");
    const tqlquery::Object& object = selectObject(id, ".!");
    // Turns away an id that passed the check above but names another kind of object, so the rule
    // forms never open on it.
    if (object.className() != "NodeClassRegexRule")
        throw errors::resultnotfound(id + " is no detection rule");
    const EditTarget target(cgi::pagepath("1.2.6.7", page));
    if (remove) return generic_object_delete_single(object, page, target, {}, true);
    return generic_object_edit_single(object, page, target, defaultValidator(), {}, "");
}

cgi::content* nodeclass_ruls_create(const cgi::pagepath& page) {
    const std::string id = idParameterOr(page, "nodeclass", session().domainId());
    requireChangeable(id, "NodeClass");
    const tqlquery::Object& parent = selectObject(id, ". > NodeClassRegexRule!#");
    // The server hands out a template only where the session may make the
    // object: none is the page of a class this login may not change.
    if (parent.children().empty()) throw errors::resultnotfound("No rule template below " + id);
    // The empty case was answered above as not found, so this raises only when the server sent two
    // or more templates.
    const tqlquery::Object& created =
        onlyChild(parent, "Wrong number of childrento domain object in nodeclass_ruls_create");
    return generic_object_edit_single(created, page, EditTarget(cgi::pagepath("1.2.6.7", page)),
                                      defaultValidator(), {}, "");
}

cgi::joined* nodeclass_inheritance(const cgi::pagepath& page) {
    // The class has no fallback, unlike the domain: without a valid id there is nothing whose
    // inheritance could be changed.
    const std::string classId = idParameter(page, "nodeclass");
    const std::string domain = idParameterOr(page, "domain", session().domainId());
    requireChangeable(classId, "NodeClass");

    basket_conf_t conf;
    conf.root = session().rootId();
    conf.domain = domain;
    conf.selectable_classes = {"NodeClass"};
    conf.browsing_classes = {"NodeClass"};
    // Leaves the class itself out of the choice, so it cannot be picked as its own parent.
    conf.excluded = {classId};
    // The tree follows "inheritsFrom" here, and the same property of this one class is what the
    // basket holds; the two settings must stay in step for the tree and the basket to show the
    // same relation.
    conf.alternative_parent_property = "inheritsFrom";
    conf.basket_objects = {classId};
    conf.basket_property = "inheritsFrom";

    auto* content = new cgi::joined;
    content->add(new lazy::TextField(
        classId, "longLabel", "The basket contains the NodeClasses from which ", " inherits.", ""));
    auto* ok = new cgi::GenericButton("", &cgi::images::okButton, "OK");
    content->add(
        generic_basket_entry(page, conf, cgi::pagepath("1.2.6.2", page), page.prefix(1), ok));
    return content;
}
