/*
 * Translates the path of the current page into the page of another section that shows the same
 * object. The section functions branch on the leading elements of the path, then on a deeper one,
 * and set by hand the parameters whose name or meaning differs between the sections. Where the
 * path alone does not decide, a select reads the object's group or class, and links to a check's
 * editor are swapped for a list when the login may not change it. Objects found this way belong to
 * their select, so its handle has to outlive every pointer into the tree.
 */
#include "cgi/section_links.h"

#include <memory>
#include <vector>

#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "common/errors.h"
#include "common/text_parse.h"

namespace cgi {

namespace {

bool begins(const pagepath& path, std::initializer_list<uint32_t> head) {
    if (path.depth() < static_cast<int>(head.size())) return false;
    int i = 0;
    for (const uint32_t element : head) {
        if (path.element(i++) != element) return false;
    }
    return true;
}

// Requests are given back through release, not delete. unique_ptr skips the call for an empty
// handle, which config_path_of_group_check relies on when it names no check.
struct Releaser {
    void operator()(comquery::Request* request) const { request->release(); }
};
using SelectHandle = std::unique_ptr<tqlquery::Select, Releaser>;

// The roots are page parameters: a malformed one is refused before it is
// sent, as the pages refuse it.
SelectHandle runSelect(const std::string& root, const std::string& query) {
    comquery::Session* session = requestSession();
    if (session == nullptr) error::assertFail("section links need the request's session");
    // Called only for its refusal of a malformed id; the literal itself is dropped. An empty root
    // skips the test.
    if (!root.empty()) (void)tqlquery::idLiteral(root);
    SelectHandle select(new tqlquery::Select(root, query, 0u));
    session->send(*select);
    session->await(*select);
    return select;
}

// The first-child chain below object down to the leaf; above is the object
// over the leaf (null when object is the leaf).
const tqlquery::Object& leafBelow(const tqlquery::Object& object, const tqlquery::Object*& above) {
    // Only the first child is followed at each level, which suits selects narrowed to one id. For
    // Check > CheckAccumulation the leaf is the accumulation and above is the check.
    const tqlquery::Object* at = &object;
    above = nullptr;
    while (!at->children().empty()) {
        above = at;
        at = at->children().front().get();
    }
    return *at;
}

// Whether the login may change the object of the node. The page frame
// makes the menu's targets before it loads the login's user: without it,
// the user's right to change checks and the node's domain are asked here.
bool loginMayChange(const tqlquery::Object& object, const std::string& node) {
    // Both must hold: the capability for the object's class, and a place in or below the login's
    // own domain.
    if (current_user() != nullptr) {
        return may_change_class(object.className()) && changeable_all({object.id()});
    }
    comquery::Session* session = requestSession();
    // Here capChecks stands for the class test whatever the object's class is, and the node is
    // placed in the domain tree instead of the object.
    SelectHandle user = runSelect(session->userId(), ".[capChecks]");
    const tqlquery::Object* found = user->find_result_opt(session->userId());
    // A user read without the right leaves the judgement to the server.
    if (found != nullptr && !found->get_bool_opt("capChecks", true)) return false;
    return changeable(node, "Node");
}

// The editor of the object when the login may change it; else the list the
// login may read it in, where the editor's link would lead nowhere.
pagepath editorOrList(pagepath editor, const tqlquery::Object& object, const std::string& node,
                      pagepath list) {
    return loginMayChange(object, node) ? editor : list;
}

}  // namespace

pagepath status_counterpart_path(const pagepath& current) {
    const int depth = current.depth();
    if (depth >= 3 && begins(current, {1, 2, 2})) {
        if (depth == 3) return pagepath("1.1.1", current);
        switch (current.element(3)) {
            case 4:
            case 7:
            case 8:
                return status_path_of_check_group(current);
            case 5:
            case 2:
            case 3:
                return pagepath("1.1.1", current);
            case 6:
                return pagepath(depth == 5 ? "1.1.5" : "1.1.1", current);
            default:
                return pagepath("1.1", current);
        }
    }
    // Already in the status section: the link goes to its top page, and the domain is dropped so
    // that the page does not stay on the current one.
    if (depth > 1 && begins(current, {1, 1})) {
        pagepath top("1.1", current);
        top.removeParameter("domain");
        return top;
    }
    if (depth > 3 && begins(current, {1, 2, 5}) && current.hasParameter("report")) {
        pagepath report("1.1.8", current);
        report.setParameter("report", current.getParameter("report"));
        return report;
    }
    if (depth > 3 && begins(current, {1, 2, 6}) && current.hasParameter("nodeclass")) {
        // The status page takes its classes under another name, and the site map carries
        // parameters over by name only, so the id is copied across here.
        // config_path_of_node_classes does the reverse.
        pagepath classes("1.1.11", current);
        classes.setParameter("nodeclasses", current.getParameter("nodeclass"));
        return classes;
    }
    return pagepath("1.1", current);
}

pagepath status_path_of_check_group(const pagepath& current) {
    const std::string root = current.getParameter("chkroot");
    if (root.empty()) return pagepath("1.1.1", current);
    // Asks for the group's sibling name and its direct groups or checks together. A group with
    // neither has nothing to show, so the node summary is used instead.
    SelectHandle select = runSelect(root, ".$[siblingName] > (CheckGroup | Check)");
    const tqlquery::Object* group = select->find_result_opt(root);
    if (group == nullptr || group->children().empty()) return pagepath("1.1.1", current);
    // get_text raises for an absent or null sibling name, whereas an unknown name ends in the node
    // summary below.
    const std::string sibling = group->get_text("siblingName");
    std::string target;
    if (sibling == "netchecks") {
        target = "1.1.2";
    } else if (sibling == "agentchecks") {
        target = "1.1.3";
    } else if (sibling == "snmpchecks") {
        target = "1.1.4";
    } else {
        return pagepath("1.1.1", current);
    }
    // Pages 2, 8 and 12 of the check list edit a check, an accumulation and a MultiCheck. Their
    // counterpart is the history, page 1 below the status list: 1.2.2.4.2 in a "netchecks" group
    // becomes 1.1.2.1.
    if (current.depth() > 4) {
        const uint32_t editing = current.element(4);
        if (editing == 2 || editing == 8 || editing == 12) target += ".1";
    }
    pagepath path(target, current);
    path.setParameter("checkgroup", root);
    // On the accumulation's editor, check names the object above it and checkacc the accumulation.
    // The status pages know only check, so checkacc replaces it.
    if (current.hasParameter("checkacc"))
        path.setParameter("check", current.getParameter("checkacc"));
    return path;
}

pagepath alerts_counterpart_path(const pagepath& current) {
    pagepath path("1.6", current);
    if (current.depth() > 1 && begins(current, {1, 6})) path.removeParameter("domain");
    return path;
}

pagepath config_counterpart_path(const pagepath& current) {
    const int depth = current.depth();
    if (depth > 1 && begins(current, {1, 1})) {
        if (depth < 3) return pagepath("1.2", current);
        switch (current.element(2)) {
            case 1:
                return depth < 4 ? pagepath("1.2.2.4", current) : config_path_of_check(current);
            case 2:
                return config_path_of_group_check("netchecks", current);
            case 3:
                return config_path_of_group_check("agentchecks", current);
            case 4:
                return config_path_of_group_check("snmpchecks", current);
            case 5:
                // A node's views tab edits the view it shows; showing none,
                // its counterpart is the node's list of views.
                return pagepath(current.getParameter("nodeview").empty() ? "1.2.2.6" : "1.2.2.6.2",
                                current);
            case 6:
            case 7:
                return pagepath("1.2.2.4", current);
            case 8:
                return pagepath("1.2.5.1.2", current);
            case 11:
                return config_path_of_node_classes(current);
            default:
                return pagepath("1.2", current);
        }
    }
    if (depth > 1 && begins(current, {1, 2})) {
        pagepath top("1.2", current);
        top.removeParameter("domain");
        return top;
    }
    return pagepath("1.2", current);
}

pagepath config_path_of_check(const pagepath& current) {
    const std::string check = current.getParameter("check");
    const std::string node = current.getParameter("node");
    // Checks of no node (a list of them): the domain's configuration.
    if (node.empty()) return pagepath("1.2", current);
    if (check.empty()) return pagepath("1.2.2.4", current);
    SelectHandle select =
        runSelect(node, ". > CheckGroup > .* > . { id = " + tqlquery::idLiteral(check) + " }");
    const tqlquery::Object* result = select->find_result_opt(node);
    if (result == nullptr || result->children().empty()) return pagepath("1.2.2.4", current);
    const tqlquery::Object& top = *result->children().front();
    const tqlquery::Object* group = &top;
    // Descends to the innermost group. For G1 > G2 > check, top stays G1 and becomes chkroot,
    // while group ends at G2 and becomes chkgrp.
    while (!group->children().empty() && group->children().front()->className() == "CheckGroup") {
        group = group->children().front().get();
    }
    const tqlquery::Object* above = nullptr;
    const tqlquery::Object& leaf = leafBelow(*group, above);
    pagepath path;
    // A plain check needs no parameter set: page 1.2.2.4.2 keeps check, so the path already
    // carries it from the current page.
    if (leaf.className() == "Check") {
        path = pagepath("1.2.2.4.2", current);
    } else if (leaf.className() == "MultiCheck") {
        path = pagepath("1.2.2.4.12", current);
        path.setParameter("check", leaf.id());
    } else {
        path = pagepath("1.2.2.4.8", current);
        // An accumulation directly in the group gets the group's id as check, since the walk to
        // the leaf starts there. Above is null only when the group is itself the leaf.
        path.setParameter("check", above != nullptr ? above->id() : std::string());
        path.setParameter("checkacc", leaf.id());
    }
    path.setParameter("chkroot", top.id());
    path.setParameter("chkgrp", group->id());
    pagepath list("1.2.2.4", current);
    list.setParameter("chkroot", top.id());
    return editorOrList(path, leaf, node, list);
}

pagepath config_path_of_group_check(const std::string& siblingName, const pagepath& current) {
    const std::string node = current.getParameter("node");
    if (node.empty()) return pagepath("1.2", current);
    std::string groupId;
    {
        // The block releases this select before the next is sent, so the id is copied out as a
        // string. The first group with the sibling name wins, and a group without one is passed
        // over by the empty default.
        SelectHandle groups = runSelect(node, ". > CheckGroup[siblingName]");
        for (const auto& child : groups->find_result(node).children()) {
            if (child->get_string_opt("siblingName", "") == siblingName) {
                groupId = child->id();
                break;
            }
        }
    }
    pagepath path("1.2.2.4", current);
    const tqlquery::Object* edited = nullptr;
    const std::string check = current.getParameter("check");
    // Declared outside the branch because edited points into its tree until editorOrList has run.
    SelectHandle select;
    if (current.depth() >= 4 && current.hasParameter("check")) {
        select = runSelect(node,
                           ". > CheckGroup*- > . > . { id = " + tqlquery::idLiteral(check) + "I }");
        const tqlquery::Object* above = nullptr;
        const tqlquery::Object& leaf = leafBelow(select->find_result(node), above);
        edited = &leaf;
        if (leaf.className() == "CheckAccumulation") {
            path = pagepath("1.2.2.4.8", current);
            path.setParameter("check", above != nullptr ? above->id() : std::string());
            path.setParameter("checkacc", leaf.id());
        } else if (leaf.className() == "MultiCheck") {
            path = pagepath("1.2.2.4.12", current);
            path.setParameter("check", leaf.id());
        } else {
            // Any other class opens the check editor, unlike config_path_of_check, where the
            // accumulation editor takes the rest.
            path = pagepath("1.2.2.4.2", current);
        }
    }
    if (groupId.empty()) return pagepath("1.2.2.4", current);
    // Both parameters name the top group, even if the check lies in a group nested in it.
    path.setParameter("chkroot", groupId);
    path.setParameter("chkgrp", groupId);
    if (edited == nullptr) return path;
    pagepath list("1.2.2.4", current);
    list.setParameter("chkroot", groupId);
    list.setParameter("chkgrp", groupId);
    return editorOrList(path, *edited, node, list);
}

pagepath config_path_of_node_classes(const pagepath& current) {
    std::vector<std::string> ids;
    splitToVector(ids, current.getParameter("nodeclasses"), ',', false);
    // The target configures exactly one class, so "5,9" leads to the section's top.
    if (ids.size() != 1) return pagepath("1.2", current);
    pagepath path("1.2.6.9", current);
    path.setParameter("nodeclass", ids.front());
    return path;
}

bool collect_quick_links(const tqlquery::Object& result, const std::string& domainId,
                         std::list<const tqlquery::Object*>& out) {
    if (result.id() == domainId) {
        for (const auto& child : result.children()) {
            if (child->className() == "QuickLink") out.push_back(child.get());
        }
        return true;
    }
    for (const auto& child : result.children()) {
        // False means the domain is not in this child's subtree, so the next child is tried. The
        // links of this level are added after the recursion returns: for Root > A > B asked for B,
        // the order is B, A, Root.
        if (!collect_quick_links(*child, domainId, out)) continue;
        for (const auto& link : result.children()) {
            // get_bool raises for a link without the property; the domain's own links above are
            // taken without reading it.
            if (link->className() == "QuickLink" && link->get_bool("visibleInSubdomains")) {
                out.push_back(link.get());
            }
        }
        return true;
    }
    return false;
}

}  // namespace cgi
