/*
 * Builds the line of links that shows where the current page lies in the site map.
 * build_breadcrumbs stores the request's path and starts walk_sitemap_titles, which goes down to
 * the deepest level and applies the title rules on the way back up. Rules put their crumbs at the
 * front of a shared trail, so it ends up reading from the outside in. They also share an object
 * chain, outermost object first, and take their own objects off its end, leaving the rest for the
 * level above. Changing what one rule leaves behind therefore changes the crumbs before it.
 */
#include "cgi/index/breadcrumbs.h"

#include <memory>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/result_object.h"
#include "cgi/runtime.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/utf8.h"
#include "tql/value_codec.h"

namespace cgi {

namespace {

constexpr std::size_t kTitleLimit = 199;

// Requests are given back through release() and not deleted, so a plain unique_ptr would end them
// the wrong way.
struct Releaser {
    void operator()(comquery::Request* request) const { request->release(); }
};
using SelectHandle = std::unique_ptr<tqlquery::Select, Releaser>;

// The chains point into the results, so the selects stay until the end.
std::vector<SelectHandle>& keptSelects() {
    static std::vector<SelectHandle> selects;
    return selects;
}

// Set once per build by build_breadcrumbs and read by the rules, which get a path for their own
// level and at times need that of the whole request.
pagepath& storedPath() {
    static pagepath path;
    return path;
}

comquery::Session& theSession() {
    comquery::Session* session = requestSession();
    if (session == nullptr) error::assertFail("breadcrumbs need the request's session");
    return *session;
}

tqlquery::Select* runKept(std::vector<std::string> roots, const std::string& query) {
    SelectHandle select(new tqlquery::Select(roots, query, 0u));
    tqlquery::Select* raw = select.get();
    // Stored before it is sent, so the select already has its owner if send or await throws. The
    // plain pointer stays valid because moving the handle does not move the select.
    keptSelects().push_back(std::move(select));
    theSession().send(*raw);
    theSession().await(*raw);
    return raw;
}

// Follows the first child at each step, which fits queries that return a single line of objects. A
// domain with a node that has a group gives domain, node, group, with the deepest object at the
// back.
void appendDown(const tqlquery::Object& from, object_chain& chain) {
    const tqlquery::Object* at = &from;
    while (!at->children().empty()) {
        chain.push_back(at);
        at = at->children().front().get();
    }
    chain.push_back(at);
}

// The title with its "%s" replaced, cut to the limit.
std::string format(const sitemap_node& node, const std::string& text) {
    // Just the first "%s" is replaced: "Node %s" with "web1" gives "Node web1". A title without
    // one ignores the text, but is still cut to the limit.
    std::string title = node.title;
    if (const std::size_t at = title.find("%s"); at != std::string::npos) {
        title.replace(at, 2, text);
    }
    return title.substr(0, utf8::prefixBytes(title, kTitleLimit));
}

const tqlquery::Object* pop(object_chain& chain) {
    // Null stands for an object that could not be found; the rules turn it into a text such as
    // "(deleted)" or a default title.
    if (chain.empty()) return nullptr;
    const tqlquery::Object* last = chain.back();
    chain.pop_back();
    return last;
}

// Leaves the node itself at the back: domain, node, group, check becomes domain, node. Without a
// node the chain ends up empty, and the level above loads its own object.
void dropToNode(object_chain& chain) {
    while (!chain.empty() && chain.back()->className() != "Node") chain.pop_back();
}

// Leaves the chain ending with the object directly below the node.
void keepBelowNode(object_chain& chain) {
    // Remembers the last object removed and puts it back: domain, node, group, check becomes
    // domain, node, group. A chain that already ends with a node stays as it is, and one without a
    // node keeps its outermost object.
    const tqlquery::Object* popped = nullptr;
    while (!chain.empty() && chain.back()->className() != "Node") popped = pop(chain);
    if (popped != nullptr) chain.push_back(popped);
}

void push(crumb_trail& trail, const pagepath& path, const std::string& text) {
    // At the front, because the rules run from the deepest level outwards. The trail holds a plain
    // pointer that build_breadcrumbs later hands on or deletes.
    trail.push_front(new link(path, new textfield(text)));
}

// Appends to the chain, so callers make sure it is empty first.
void fillFrom(const std::string& parameter, object_chain& chain) {
    flatten_tree(breadcrumb_path().getParameter(parameter), chain);
}

using Rule = void (*)(const sitemap_node&, pagepath, object_chain&, crumb_trail&);

void title_object(const sitemap_node& node, pagepath crumb, object_chain& chain,
                  crumb_trail& trail) {
    std::string text;
    if (const tqlquery::Object* object = pop(chain)) {
        text = format(node, object->get_text("treeLabel"));
        // An outer level must link to its own object, not to the one the page shows. The crumb is
        // a copy, so the change stays within this link.
        if (!node.object.empty()) crumb.setParameter(node.object, object->id());
    } else {
        text = format(node, "(deleted)");
    }
    push(trail, crumb, text);
}

// Gives its level no crumb and leaves the chain as it is for the level above.
void title_none(const sitemap_node&, pagepath, object_chain&, crumb_trail&) {}

void title_fixed(const sitemap_node& node, pagepath crumb, object_chain&, crumb_trail& trail) {
    push(trail, crumb, node.title);
}

void title_object_restart(const sitemap_node& node, pagepath crumb, object_chain& chain,
                          crumb_trail& trail) {
    title_object(node, std::move(crumb), chain, trail);
    // An empty chain makes walk_sitemap_titles load the object named by the parent level instead
    // of going on with the ancestors of this one.
    chain.clear();
}

void title_actions(const sitemap_node& node, pagepath crumb, object_chain& chain,
                   crumb_trail& trail) {
    // No object means that the action covers several checks, and the title says so. The groups
    // between check and node are then dropped, so the level above continues at the node.
    const tqlquery::Object* object = pop(chain);
    const std::string text =
        format(node, object != nullptr ? object->get_text("longLabel") : "multiple checks");
    dropToNode(chain);
    push(trail, crumb, text);
}

void title_agent_action(const sitemap_node& node, pagepath crumb, object_chain& chain,
                        crumb_trail& trail) {
    const tqlquery::Object* object = pop(chain);
    // Without an object the title is used as it stands, not passed through format.
    const std::string text =
        object != nullptr ? format(node, object->get_text("treeLabel")) : node.title;
    dropToNode(chain);
    push(trail, crumb, text);
}

void title_nodeview(const sitemap_node& node, pagepath crumb, object_chain& chain,
                    crumb_trail& trail) {
    // Discards what the walk has loaded, since this rule decides itself whether to start from the
    // nodeview or the node parameter.
    chain.clear();
    const pagepath& current = breadcrumb_path();
    if (!current.hasParameter("nodeview")) {
        fillFrom("node", chain);
        title_object(node, std::move(crumb), chain, trail);
        return;
    }
    fillFrom("nodeview", chain);
    // In this chain the view is last and the object it belongs to comes just before it, so two
    // pops give both names.
    if (const tqlquery::Object* view = pop(chain)) {
        const tqlquery::Object* viewed = pop(chain);
        push(trail, crumb,
             "NodeView " + view->get_text("treeLabel") + " on " +
                 (viewed != nullptr ? viewed->get_text("treeLabel") : "(deleted)"));
        return;
    }
    // Reached when the view was not found. The chain is empty here, as pop gives null for nothing
    // else, so the node named in the request can be loaded into it.
    fillFrom("node", chain);
    if (const tqlquery::Object* viewed = pop(chain)) {
        push(trail, crumb, "NodeView (deleted) on " + viewed->get_text("treeLabel"));
    } else {
        push(trail, crumb, "NodeView (deleted) on (deleted)");
    }
}

}  // namespace

// Maps the stored number to its word: 0 is "header", 1 is "footer". Other numbers throw.
std::string report_text_type_name(uint32_t type) {
    if (type == 0) return "header";
    if (type == 1) return "footer";
    throw error::EFatal("Unknown report_text_type: " + std::to_string(type));
}

namespace {

void title_report_text(const sitemap_node& node, pagepath crumb, object_chain& chain,
                       crumb_trail& trail) {
    // A type given in the request is used directly and leaves the chain untouched. Otherwise it is
    // read from the report text object, which is taken off the chain; a missing object gives the
    // plain word "Text".
    std::string text = breadcrumb_path().getParameter("type");
    if (text.empty()) {
        if (chain.empty()) fillFrom("reporttext", chain);
        if (const tqlquery::Object* object = pop(chain)) {
            const protocol::Property& type = object->property("type");
            uint32_t value = 0;
            tql::decode(type, tql::typeCode(type.type), value);
            text = report_text_type_name(value);
        } else {
            text = "Text";
        }
    }
    push(trail, crumb, format(node, text));
}

void title_series(const sitemap_node& node, pagepath crumb, object_chain&, crumb_trail& trail) {
    push(trail, crumb, format(node, breadcrumb_path().getParameter("mctype")));
}

// A template is found by its group's id and its sibling name together, so the chain from the walk
// is replaced by one made for that pair. If nothing is found, this level has no crumb.
void title_template(const sitemap_node&, pagepath crumb, object_chain& chain, crumb_trail& trail) {
    chain.clear();
    const pagepath& current = breadcrumb_path();
    flatten_tree_sibling(current.getParameter("chkgrp"), current.getParameter("template"), chain);
    const tqlquery::Object* object = pop(chain);
    if (object == nullptr) return;
    push(trail, crumb, object->get_text("longLabel"));
    dropToNode(chain);
}

void title_check_edit(const sitemap_node& node, pagepath crumb, object_chain& chain,
                      crumb_trail& trail) {
    std::string text = node.title;
    if (const tqlquery::Object* object = pop(chain)) {
        // The active flag of the check chooses the verb: an inactive check labelled "Ping" gives
        // "Add Ping", an active one "Edit Ping".
        text = (object->get_bool("active") ? "Edit " : "Add ") + object->get_text("longLabel");
    }
    // The object just below the node stays at the back for the level above, while deeper ones are
    // skipped.
    keepBelowNode(chain);
    push(trail, crumb, text);
}

void title_multi_check(const sitemap_node&, pagepath crumb, object_chain& chain,
                       crumb_trail& trail) {
    keepBelowNode(chain);
    const pagepath& current = breadcrumb_path();
    std::string text;
    // The buttons are image buttons: a click on one sends its name with
    // ".x" and ".y".
    if (buttonPressed("to_class")) {
        text = "Convert multiple checks to NodeClass";
    } else if (buttonPressed("dis_ovr")) {
        text = "Discard override on multiple checks";
    } else if (buttonPressed("del_sel")) {
        text = "Delete multiple checks";
    } else if (current.depth() > 5 && current.element(5) == 3) {
        push(trail, crumb, "Configure dependencies on multiple checks");
        return;
    } else {
        text = "Unknown multiple operation";
    }
    trail.push_front(new textfield(text));
}

void title_check_groups(const sitemap_node&, pagepath crumb, object_chain& chain,
                        crumb_trail& trail) {
    const std::string group = crumb.getParameter("chkgrp");
    const std::string root = crumb.getParameter("chkroot");
    // The walk up starts at the chosen group, or at the root group when no group is given or the
    // request says tree=no.
    const std::string start = !group.empty() && crumb.getParameter("tree") != "no" ? group : root;
    bool rootCrumb = false;
    if (!root.empty()) {
        if (chain.empty()) flatten_tree(start, chain);
        // Makes one crumb per object from the deepest up to the node. With domain, node, G1 and
        // G2, where G1 is the root group, G2 is pushed first and G1 in front of it, so the trail
        // reads G1 -> G2.
        while (!chain.empty() && chain.back()->className() != "Node") {
            const tqlquery::Object& object = *chain.back();
            pagepath path = crumb;
            path.setParameter("chkgrp", object.id());
            if (object.id() == root) {
                push(trail, path, object.get_text("longLabel"));
                rootCrumb = true;
            } else {
                push(trail, path, object.get_text("treeLabel"));
            }
            chain.pop_back();
        }
    }
    if (chain.empty()) fillFrom("node", chain);
    // The root group's crumb already stands for the node's checks, so this crumb appears just when
    // there was none.
    if (!rootCrumb && !chain.empty()) {
        push(trail, crumb, "Checks on " + chain.back()->get_text("treeLabel"));
    }
    // Takes off the object that the last crumb spoke for, so the level above does not show it
    // again.
    pop(chain);
}

void title_network_scan(const sitemap_node& node, pagepath crumb, object_chain& chain,
                        crumb_trail& trail) {
    if (chain.empty()) fillFrom(node.object, chain);
    if (!chain.empty()) {
        title_object(node, std::move(crumb), chain, trail);
    } else {
        // No object was found to name, so the crumb says that the scan is starting.
        push(trail, crumb, "Starting auto-discovery");
    }
}

void title_node_classes(const sitemap_node&, pagepath crumb, object_chain&, crumb_trail& trail) {
    const std::vector<std::string> ids = tqlquery::idList(crumb.getParameter("class_path"));
    crumb_trail classes;
    if (!ids.empty()) {
        // One query fetches the labels of the whole list, and the loop then picks out the results
        // by id.
        const tqlquery::Select* select = runKept(ids, ".[treeLabel]");
        std::vector<std::string> prefix;
        for (const std::string& id : ids) {
            // The prefix grows before the lookup, so a class that was not found gets no crumb but
            // remains in the later links. For the ids a, b and c the links carry a, then a b, then
            // a b c.
            prefix.push_back(id);
            const tqlquery::Object* result = select->find_result_opt(id);
            if (result == nullptr) continue;
            pagepath path = crumb;
            path.setParameter("class_path", join_escaped_list(prefix, ' '));
            classes.push_back(new link(path, new textfield(result->get_text("treeLabel"))));
        }
    }
    // The classes were collected from the outside in, so they move to the front as one block. The
    // link without a class_path then goes before them.
    trail.splice(trail.begin(), classes);
    pagepath top = crumb;
    top.removeParameter("class_path");
    push(trail, top, "NodeClasses");
}

void title_domains(const sitemap_node& node, pagepath crumb, object_chain& chain,
                   crumb_trail& trail) {
    // Without an object from a deeper level the trail leads to the session's own domain.
    if (chain.empty()) flatten_tree(theSession().domainId(), chain);
    while (const tqlquery::Object* object = pop(chain)) {
        const std::string label = object->get_text("treeLabel");
        pagepath path = crumb;
        if (!node.object.empty()) path.setParameter(node.object, object->id());
        // The chain is empty after its outermost object has been popped, so that one alone gets
        // the level's title; the domains below it show their bare label.
        push(trail, path, chain.empty() ? format(node, label) : label);
    }
}

Rule ruleOf(title_rule rule) {
    // There is no default label, so a compiler can report a title_rule that was added without a
    // case. The return after the switch takes values outside the enumeration.
    switch (rule) {
        case title_rule::object:
            return title_object;
        case title_rule::domains:
            return title_domains;
        case title_rule::nodeview:
            return title_nodeview;
        case title_rule::fixed:
            return title_fixed;
        case title_rule::none:
            return title_none;
        case title_rule::object_restart:
            return title_object_restart;
        case title_rule::report_text:
            return title_report_text;
        case title_rule::check_groups:
            return title_check_groups;
        case title_rule::template_:
            return title_template;
        case title_rule::check_edit:
            return title_check_edit;
        case title_rule::multi_check:
            return title_multi_check;
        case title_rule::node_classes:
            return title_node_classes;
        case title_rule::network_scan:
            return title_network_scan;
        case title_rule::agent_action:
            return title_agent_action;
        case title_rule::actions:
            return title_actions;
        case title_rule::series:
            return title_series;
    }
    return title_object;
}

}  // namespace

// Holds a default path until build_breadcrumbs has been called.
const pagepath& breadcrumb_path() { return storedPath(); }

// Appends the line of objects from the session's domain down to the given one. An empty id sends
// no query and gives null; if the domain has no result, the chain stays as it was. The select
// returned belongs to keptSelects, so the caller must not release it.
const tqlquery::Select* flatten_tree(const std::string& objectId, object_chain& chain) {
    if (objectId.empty()) return nullptr;
    const std::string domain = theSession().domainId();
    const tqlquery::Select* select = runKept(
        {domain}, ".*[longLabel,treeLabel,active] > .[longLabel,treeLabel,active, type] { id = " +
                      tqlquery::idLiteral(objectId) + " }");
    if (const tqlquery::Object* result = select->find_result_opt(domain))
        appendDown(*result, chain);
    return select;
}

const tqlquery::Select* flatten_tree_sibling(const std::string& groupId,
                                             const std::string& siblingName, object_chain& chain) {
    // The group is required, since the sibling is searched by name beneath it. The name is quoted
    // as a literal because it goes into the query text.
    if (groupId.empty()) return nullptr;
    const std::string domain = theSession().domainId();
    const tqlquery::Select* select = runKept(
        {domain}, ".*[treeLabel, longLabel,active] > .[treeLabel, longLabel,active]{ id = " +
                      tqlquery::idLiteral(groupId) +
                      " } > .# { siblingName = " + tql_quote_literal(siblingName) + " }");
    appendDown(select->find_result(domain), chain);
    return select;
}

// Handles one level and recurses before adding its own crumb. For the path 1.4.2 the first call
// finds child 4 with the text "1.4", and the second finds child 2 with "1.4.2". The rule of child
// 2 runs first, and that of child 4 then puts its crumb in front.
void walk_sitemap_titles(const sitemap_node& node, const pagepath& current, int level,
                         const std::string& pathText, object_chain& chain, crumb_trail& trail) {
    if (node.children == nullptr || level >= current.depth()) return;
    const sitemap_node* child = node.child(current.element(level));
    if (child == nullptr) {
        // The levels above still add their crumbs, so the trail leads to the last known place.
        trail.push_front(new textfield("Unknown path"));
        return;
    }
    const std::string childText = pathText + "." + std::to_string(child->id);
    if (level + 1 < current.depth()) {
        walk_sitemap_titles(*child, current, level + 1, childText, chain, trail);
    }
    // Must follow the recursion: a deeper level may have left the ancestors in the chain, and they
    // are reused without another query.
    if (chain.empty() && !child->object.empty()) {
        flatten_tree(current.getParameter(child->object), chain);
    }
    ruleOf(child->rule)(*child, pagepath(childText, current), chain, trail);
}

content* build_breadcrumbs(const pagepath& current) {
    // Stored before the walk because the rules read it through breadcrumb_path().
    storedPath() = current;
    if (current.depth() <= 1) return new textfield("Login");
    object_chain chain;
    crumb_trail trail;
    try {
        walk_sitemap_titles(sitemap_root(), current, 1, "1", chain, trail);
    } catch (const errors::objecterror&) {
        // The crumbs show the labels of the objects that the link names; an
        // object without them is of another class than the page shows (a
        // domain named as a check, a rule as a node view): the link names
        // nothing the page can be about.
        for (content* crumb : trail) delete crumb;
        // This call has to leave the function, since the loop below would otherwise add crumbs
        // that were just deleted.
        not_found_error();
    }
    auto* joinedTrail = new joined;
    bool first = true;
    for (content* crumb : trail) {
        // The separator goes before each crumb but the first, so three crumbs get two arrows.
        if (!first) joinedTrail->add(new textfield(" -> "));
        joinedTrail->add(crumb);
        first = false;
    }
    return joinedTrail;
}

}  // namespace cgi
