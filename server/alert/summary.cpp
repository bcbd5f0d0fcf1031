/*
 * Writes the part of an alert message that lists a node's other unknown and failed checks, as an
 * HTML table or as plain text, along with the comment tooltip and a general label and value table.
 * The node's summary supplies two sets of ids, one select fetches the checks for both, and each
 * set becomes its own section by walking the same tree. Output is appended to the caller's string,
 * while images go into a map shared by the whole mail, where a repeated icon is stored once.
 */
#include "server/alert/summary.h"

#include "common/class_names.h"
#include "render/kvml/kvml.h"
#include "server/alert/composer.h"
#include "server/alert/links.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

std::set<tql::id_t> idSet(const tree_t& node, uint32_t property) {
    std::set<tql::id_t> out;
    tql::object_set_t set;
    node.getProperty(property).getObjectSet(set);
    for (const tql::object_ref_t& r : set) out.insert(r.id);
    return out;
}

// Closes what the header opened: the header leaves the HTML table open for the rows, and plain
// text ends with a blank line instead. An empty set writes no title either.
void section(std::string& out, ImageMap& images, const std::string& title,
             const std::set<tql::id_t>& ids, const tree_t& checks, const tree_t& node,
             const tree_t& domain, const tree_t& recipientRoot, bool html, Composer& composer) {
    if (ids.empty()) return;
    generate_summarytable_header(out, images, title, html);
    generate_summarytable_lines(out, images, ids, checks, node, domain, recipientRoot, html,
                                composer);
    out += html ? "</table>" : "\n";
}

}  // namespace

// The node is selected again unless the target is the node itself, in which case the target must
// already have its NodeSummary and ScoreInfo children. A missing select result is thrown as
// object_not_found, a missing child is an assertion failure.
void generate_summary(std::string& out, ImageMap& images, const tree_t& target, const tree_t& node,
                      const tree_t& domain, const tree_t& recipientRoot, bool html,
                      Composer& composer) {
    std::unique_ptr<tree_t> fetched;
    const tree_t* summaryNode = nullptr;
    if (target.class_ == classid::Node) {
        summaryNode = &target;
    } else {
        fetched = tqlutil::selectOne(node.id, select_node_summary(), 0, composer.link);
        if (!fetched) throw errors::object_not_found("Could not retrieve summary node");
        summaryNode = fetched.get();
    }
    if (summaryNode == nullptr) error::assertFail("summary_node not assigned");
    const tree_t* summary = directChildOfClass(*summaryNode, classid::NodeSummary);
    if (summary == nullptr) error::assertFail("Could not find summary object for node");
    if (directChildOfClass(*summaryNode, classid::ScoreInfo) == nullptr)
        error::assertFail("Could not find scoreinfo object for node");
    std::set<tql::id_t> unknown = idSet(*summary, cprop::unknownChecks);
    std::set<tql::id_t> bad = idSet(*summary, cprop::badChecks);
    // The message is already about these two objects, so they are not listed again among the
    // others.
    for (const tql::id_t& id : {target.id, node.id}) {
        unknown.erase(id);
        bad.erase(id);
    }
    // Leaves out untouched when nothing else is wrong, and avoids a select with two empty id sets.
    if (unknown.empty() && bad.empty()) return;
    out += "\n";
    auto checks =
        tqlutil::selectOne(node.id, select_summary_checks(unknown, bad), 0, composer.link);
    if (!checks) throw errors::object_not_found("Did not find any of the unknown or bad ids");
    section(out, images, "Checks in unknown state: ", unknown, *checks, node, domain, recipientRoot,
            html, composer);
    section(out, images, "Other failed checks: ", bad, *checks, node, domain, recipientRoot, html,
            composer);
}

void generate_summarytable_header(std::string& out, ImageMap& images, const std::string& title,
                                  bool html) {
    if (!html) {
        out += title + "\n\n";
        return;
    }
    out += "<p><strong>" + title + "</strong></p>\n";
    out += "<table border='0' cellspacing='4' cellpadding='0' bgcolor='white'>\n";
    out +=
        "<tr><td align='center' class='s' bgcolor='#cccccc'>Name</td><td align='center' "
        "class='s' bgcolor='#cccccc'>Comment</td><td align='center' class='s' "
        "bgcolor='#cccccc'>Status</td></tr>\n";
    add_resource_image(images, "fadeheader", 28);
}

// Walks checks, their accumulations and nested groups depth first. With only accumulation A of
// check C in ids, HTML writes a row for C and then one for A, while plain text writes A alone.
void generate_summarytable_lines(std::string& out, ImageMap& images, const std::set<tql::id_t>& ids,
                                 const tree_t& group, const tree_t& node, const tree_t& domain,
                                 const tree_t& recipientRoot, bool html, Composer& composer) {
    for (const auto& c : group.children) {
        if (!c) continue;
        if (c->class_ == classid::Check) {
            bool found = false;
            for (const auto& a : c->children)
                if (a && a->class_ == classid::CheckAccumulation && ids.count(a->id) != 0) {
                    found = true;
                    break;
                }
            // In HTML a check also gets a row for the sake of a listed accumulation, so that the
            // accumulation's arrow row has its parent above it.
            if (ids.count(c->id) != 0 || (html && found))
                generate_summarytable_line(out, images, *c, node, domain, recipientRoot, html,
                                           composer);
            if (found)
                generate_summarytable_lines(out, images, ids, *c, node, domain, recipientRoot, html,
                                            composer);
        } else if (c->class_ == classid::CheckAccumulation) {
            generate_summarytable_line(out, images, *c, node, domain, recipientRoot, html,
                                       composer);
        }
    }
    // A second pass, so that a group's own checks come before those of its subgroups, whatever the
    // order of the children.
    for (const auto& c : group.children)
        if (c && c->class_ == classid::CheckGroup)
            generate_summarytable_lines(out, images, ids, *c, node, domain, recipientRoot, html,
                                        composer);
}

// Both children are required in either format, although the CheckSummary is read only for HTML.
// Plain text ends after name and status; the links, comment and result exist only in the table
// row.
void generate_summarytable_line(std::string& out, ImageMap& images, const tree_t& row,
                                const tree_t& node, const tree_t& domain,
                                const tree_t& recipientRoot, bool html, Composer& composer) {
    const tree_t* score = directChildOfClass(row, classid::ScoreInfo);
    const tree_t* summary = directChildOfClass(row, classid::CheckSummary);
    const bool actions = directChildOfClass(row, classid::ActionConnection) != nullptr;
    if (summary == nullptr)
        error::assertFail("Could not find summary object in generate_summarytable_line");
    if (score == nullptr)
        error::assertFail("Could not find scoreinfo in generate_summarytable_line");
    const auto status = static_cast<int32_t>(tql::numberOf(score->getProperty(cprop::status)));
    const bool accumulation = row.class_ == classid::CheckAccumulation;
    // Under its check's row the tree label is enough for an accumulation; plain text may show no
    // parent line, so it uses the long label.
    const std::string name =
        requiredString(row, accumulation && html ? cprop::treeLabel : cprop::longLabel);
    if (!html) {
        out += "  " + name + "\n" + "    Status: " + status_text(status) + "\n";
        return;
    }
    out += "<tr><td valign='top' class='lb'><table border='0' cellpadding='0' cellspacing='0'><tr>";
    // The cell is written only if the arrow could be loaded, so no img refers to a missing part.
    if (accumulation && add_resource_image(images, "arrow", 31))
        out += "<td width='0%'><img src=\"cid:arrow\" border='0'></td>";
    out += "<td width='0%'>" + lamp_image(status, images, status_text(status), true) + "</td>";
    out += "<td width='100%'>" + kvml::escapeHtmlLines(name) + "</td>";
    // The cell tags are handed over as prefix and suffix so that a row without a comment gets no
    // empty cell.
    out += comment_tooltip(row, images, recipientRoot, "<td width='0%'>", "</td>", composer);
    if (hasString(row, cprop::infoUrl)) {
        const std::string url = requiredString(row, cprop::infoUrl);
        // The property may be present yet empty; then neither the icon nor the link is added.
        if (!url.empty()) {
            add_resource_image(images, "info.gif", 29);
            out += "<td width='0%'><a href=" + htmlQuote(url) +
                   "><img src=\"cid:info.gif\" border='0'></a></td>";
        }
    }
    if (actions) {
        add_resource_image(images, "hammer.png", 33);
        out += "<td width='0%'><a href=" +
               htmlQuote(link_check_actions(composer.webinterfaceUrl, domain, node, row, nullptr,
                                            recipientRoot)) +
               "><img src=\"cid:hammer.png\" border='0'></a></td>";
    }
    out += "</tr></table>\n</td><td valign='middle' class='lb'>";
    out += kvml::escapeHtmlLines(requiredString(*summary, cprop::explanation)) +
           "</td><td valign='middle' class='lb'>";
    add_resource_image(images, "graph_img", 27);
    out +=
        "<table border='0' cellpadding='0' cellspacing='0' width='100%'><tr><td width='0%' "
        "valign='middle'><img src=\"cid:graph_img\" border='0' alt='Goto Graph'></td><td "
        "width='100%' valign='middle' align='left'><a href=" +
        htmlQuote(link_check(composer.webinterfaceUrl, row, node, domain, recipientRoot)) + ">" +
        kvml::escapeHtmlLines(requiredString(*summary, cprop::result)) + "</a></td></tr></table>";
    out += "</td></tr>";
}

// Gives icon and hidden text wrapped in prefix and suffix, or an entirely empty string when there
// is no comment. The icon is a link only if link_object_comment returns an address.
std::string comment_tooltip(const tree_t& object, ImageMap& images, const tree_t& recipientRoot,
                            const std::string& prefix, const std::string& suffix,
                            Composer& composer) {
    const std::string comment = stringOr(object, cprop::comment);
    if (comment.empty()) return {};
    std::string out = prefix + "<span class=\"htt\">";
    const std::string link = link_object_comment(composer.webinterfaceUrl, object, recipientRoot);
    if (!link.empty()) out += "<a href=" + htmlQuote(link) + ">";
    add_resource_image(images, "comment", 30);
    out += "<img src=\"cid:comment\" border=\"0\">";
    if (!link.empty()) out += "</a>";
    out += "</span><div class=\"tt\">";
    std::string text;
    // A comment that does not parse is shown as escaped source instead of failing the whole mail.
    // The assignment in the handler replaces anything toHtml had already appended to text before
    // it threw.
    try {
        kvml::toHtml(text, comment, "");
    } catch (const error::EParseError&) {
        text = "Unable to parse: " + kvml::escapeHtmlLines(comment);
    }
    return out + text + "</div>" + suffix;
}

// Each pair becomes one row: both texts filled give label, colon and value; an empty value makes
// the label a heading; an empty label lets the value stand alone. The single cells span 3 columns
// to match the three of a full row. Both texts enter the table as markup, unchanged.
void generate_info_table(std::string& out,
                         const std::vector<std::pair<std::string, std::string>>& rows) {
    out += "<table class='b' cellspacing='0' cellpadding='2' bgcolor='#cccccc'>\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [label, value] = rows[i];
        // Rows 0, 2, 4 and so on get the lighter shade; the others show the table's own
        // background.
        out += i % 2 == 0 ? "<tr bgcolor='#dddddd'>" : "<tr>";
        // Tested before the label, so a pair with both texts empty becomes a blank heading row.
        if (value.empty())
            out += "<td colspan='3'><strong>" + label + "</strong></td>";
        else if (label.empty())
            out += "<td colspan='3'>" + value + "</td>";
        else
            out += "<td><strong>" + label + "</strong></td><td>:</td><td>" + value + "</td>";
        out += "</tr>\n";
    }
    out += "</table>";
}

}  // namespace alert
