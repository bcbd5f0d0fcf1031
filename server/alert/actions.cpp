/*
 * Builds the action sections of alert mails by appending to out, with pictures registered in
 * images as they are used. Both sections start from nodeActions, which loads the node's action
 * group, and both write nothing without it or without a web-interface address. generate_actions
 * turns the group's checks into name and link rows for one of the two table writers.
 * generate_action_conns instead walks the check's own connections, looks each one's action up in
 * the group and writes it through generate_action_connection_row.
 */
#include "server/alert/actions.h"

#include <algorithm>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/utf8.h"
#include "render/kvml/kvml.h"
#include "server/alert/composer.h"
#include "server/alert/links.h"
#include "server/alert/trees.h"

namespace alert {

namespace {

const char* const kHammer = "<img border='0' src='cid:hammer.png'>";

// The action group of the node (agentchecks, then action), or null when
// the node has none.
std::unique_ptr<tree_t> nodeActions(const tree_t& node, const char* nodeText, const char* groupText,
                                    const tree_t*& group, Composer& composer) {
    // group ends up pointing into the returned tree, so the caller has to hold the result for as
    // long as it reads group. It is left untouched when null is returned.
    auto actions = tqlutil::selectOne(node.id, select_node_actions(), 0, composer.link);
    if (!actions) return nullptr;
    // Exactly one child is expected here and again one level down. Any other shape goes to
    // assertFail with the caller's text, which tells the two callers apart; the front() calls that
    // follow rely on this check.
    if (actions->children.size() != 1 || !actions->children.front()) error::assertFail(nodeText);
    const tree_t& agent = *actions->children.front();
    if (agent.children.size() != 1 || !agent.children.front()) error::assertFail(groupText);
    group = agent.children.front().get();
    return actions;
}

}  // namespace

// Headers and cells are written as they stand, so callers must pass text that is already HTML.
void generate_actions_table_html(std::string& out, const std::string& header1,
                                 const std::string& header2, const ActionRows& rows) {
    out += "<table border='0' cellspacing='4' cellpadding='0' bgcolor='white'>\n";
    out += "<tr><td align='center' class='s' bgcolor='#cccccc'>" + header1 +
           "</td><td align='center' class='s' bgcolor='#cccccc'>" + header2 + "</td></tr>\n";
    for (const auto& [name, value] : rows) {
        out += "<tr>";
        // A row with only one side filled becomes a single cell across both columns; with both
        // sides empty that cell is empty too.
        if (!name.empty() && !value.empty())
            out += "<td class='lb'>" + name + "</td><td class='lb'>" + value + "</td>";
        else if (!value.empty())
            out += "<td colspan='2' class='lb'>" + value + "</td>";
        else
            out += "<td colspan='2' class='lb'>" + name + "</td>";
        out += "</tr>\n";
    }
    out += "</table>";
}

void generate_actions_table_text(std::string& out, const ActionRows& rows) {
    // Only rows with a value count towards the width, since a lone name is printed without a colon
    // and needs no alignment. Lengths are in UTF-8 characters, not bytes, so accented names line
    // up as well.
    std::size_t width = 0;
    for (const auto& [name, value] : rows)
        if (!value.empty()) width = std::max(width, utf8::length(name));
    for (const auto& [name, value] : rows) {
        if (value.empty()) {
            out += name + "\n";
        } else {
            // With the names Ping and Restart the width is 7, so Ping gets three spaces before its
            // colon. The subtraction can't wrap, because this name was itself counted in the
            // maximum.
            out += name + std::string(width - utf8::length(name), ' ') + ": " + value + "\n";
        }
    }
}

void generate_actions(std::string& out, ImageMap& images, const tree_t& node, const tree_t& domain,
                      const tree_t& recipientRoot, bool html, Composer& composer) {
    if (composer.webinterfaceUrl.empty()) return;
    const tree_t* group = nullptr;
    // Held until the end of the function because group points into it.
    auto actions = nodeActions(
        node, "Unexpected number of children to node object in generate_actions",
        "Unexpected number of children to agentcheck group in generate_actions", group, composer);
    if (!actions) return;
    ActionRows rows;
    for (const auto& c : group->children) {
        if (!c || c->class_ != classid::Check) continue;
        std::string name = requiredString(*c, cprop::treeLabel);
        if (html) {
            // Escaping comes before the icon is put in front; the other way round the img tag
            // would show up as text.
            name = kvml::escapeHtmlLines(name);
            if (add_resource_image(images, "hammer.png", 33)) name = kHammer + name;
        }
        rows.emplace_back(name, link_execute_action(composer.webinterfaceUrl, node, domain, *c,
                                                    recipientRoot, html));
    }
    if (html) {
        // The heading closes a paragraph that the caller has left open. Heading and table header
        // appear even when the group holds no checks.
        out += "</p><p><strong>Actions on this node:</strong></p>\n";
        generate_actions_table_html(out, "Action", "Options", rows);
    } else {
        out += "\nActions on this node: \n\n";
        generate_actions_table_text(out, rows);
        out += "\n";
    }
}

void generate_action_connection_row(std::string& out, ImageMap& images, const tree_t& domain,
                                    const tree_t& node, const tree_t& check,
                                    const tree_t& connection, const tree_t* actionCheck,
                                    const tree_t& recipientRoot, bool html, Composer& composer) {
    // A connection can outlive the action it refers to; its row is still written, with this name
    // and without a link.
    const std::string name =
        actionCheck != nullptr ? requiredString(*actionCheck, cprop::treeLabel) : "Deleted Action";
    const tql::property_t& c = connection.getProperty(cprop::comment);
    std::string comment;
    // A null comment is treated like an empty one: a blank cell in HTML, no comment block in plain
    // text.
    if (!c.is_null) c.getString(comment);
    const std::string url = link_check_actions(composer.webinterfaceUrl, domain, node, check,
                                               actionCheck, recipientRoot);
    if (html) {
        std::string text;
        try {
            kvml::toHtml(text, comment, "");
        } catch (const error::EParseError&) {
            // A comment that doesn't parse must not cost the reader the whole mail, so its source
            // is shown instead. It is escaped here because it bypasses toHtml; the plain-text
            // branch shows it unescaped. The assignment also replaces anything toHtml had already
            // written to text.
            text = "Unable to parse: " + kvml::escapeHtmlLines(comment);
        }
        if (text.empty()) text = "&nbsp;";
        out += "<tr><td class='lb' valign='top'>";
        if (add_resource_image(images, "hammer.png", 33)) out += kHammer;
        out += kvml::escapeHtmlLines(name) + "</td><td class='lb' valign='top'>" + text + "</td>";
        if (actionCheck != nullptr)
            out +=
                "<td class='lb' valign='top'><a href=" + htmlQuote(url) + ">[Execute]</a></td>\n";
        else
            out += "<td class='lb' valign='top'>&nbsp;</td>\n";
        return;
    }
    out += "Action      : " + name + "\n";
    if (!comment.empty()) {
        std::string text;
        try {
            kvml::toText(text, comment);
        } catch (const error::EParseError&) {
            text = "Unable to parse: " + comment;
        }
        out += std::string(70, '-') + "\n" + text + "\n" + std::string(70, '-') + "\n";
    }
    if (actionCheck != nullptr)
        out += "Execute link: " + url + "\n\n";
    else
        out += "Execute line: N/A\n\n";
}

void generate_action_conns(std::string& out, ImageMap& images, const tree_t& domain,
                           const tree_t& node, const tree_t& check, const tree_t& recipientRoot,
                           bool html, Composer& composer) {
    if (composer.webinterfaceUrl.empty()) return;
    const tree_t* group = nullptr;
    auto actions =
        nodeActions(node, "Unexpected number of children to node object in generate_action_conns",
                    "Unexpected number of children to agentcheck group in generate_action_conns",
                    group, composer);
    if (!actions) return;
    // check is const, so the sorting is done on a list of borrowed pointers, valid as long as
    // check is.
    std::vector<const tree_t*> children;
    for (const auto& c : check.children)
        if (c) children.push_back(c.get());
    // The pair puts connections without an order first, as false sorts before true. Orders 2, none
    // and 1 come out as none, 1, 2.
    auto orderOf = [](const tree_t* t) -> std::pair<bool, double> {
        const tql::property_t* p = t->findProperty(cprop::order);
        if (p == nullptr || p->is_null) return {false, 0};
        double d = 0;
        p->getScalar(d);
        return {true, d};
    };
    // Being stable, the sort keeps connections with equal or missing orders in the sequence they
    // have in the check.
    std::stable_sort(children.begin(), children.end(),
                     [&](const tree_t* a, const tree_t* b) { return orderOf(a) < orderOf(b); });
    if (html) {
        out += "</p><p><strong>Actions for this check:</strong></p>\n";
        out += "<table border='0' cellspacing='4' cellpadding='0' bgcolor='white'>\n";
        out +=
            "<tr><td align='center' class='s' bgcolor='#cccccc'>Action</td><td align='center' "
            "class='s' bgcolor='#cccccc'>Comment</td><td align='center' class='s' "
            "bgcolor='#cccccc'>Options</td></tr>\n";
        add_resource_image(images, "fadeheader", 28);
    } else {
        out += "\nActions for this check:\n\n";
    }
    for (const tree_t* c : children) {
        // Children of other classes took part in the sort but get no row.
        if (c->class_ != classid::ActionConnection) continue;
        const tql::property_t& id = c->getProperty(cprop::actionId);
        // Stays null when the reference is null, isn't an object reference or matches nothing in
        // the node's group; the row then reads as a deleted action.
        const tree_t* action = nullptr;
        if (const auto* ref = dynamic_cast<const tql::property_object_t*>(&id); ref && !id.is_null)
            for (const auto& a : group->children)
                if (a && a->id == ref->value.id) {
                    action = a.get();
                    break;
                }
        generate_action_connection_row(out, images, domain, node, check, *c, action, recipientRoot,
                                       html, composer);
    }
    out += html ? "</table>\n" : "\n";
}

}  // namespace alert
