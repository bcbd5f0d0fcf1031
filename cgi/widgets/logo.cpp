/*
 * Builds the table layout around the page content, with logos, menu tree and tool widgets, and the
 * separate layout of the login page. Callers first fill a logo through its add and set methods;
 * render() then only reads that data. In the body pass it picks bare content, the handheld page
 * (style kind 1) or the full page, and in the other passes it just hands the call on to widgets.
 * Both framed forms write the content through renderContent().
 */
#include "cgi/widgets/logo.h"

#include "cgi/widgets/images.h"
#include "render/kvml/kvml.h"

namespace cgi {

// Null until one is assigned, so code that may run earlier has to test it. Nothing here deletes
// the object.
logo* theLogo = nullptr;

namespace {

// The outline of the maker's logo inside its picture.
constexpr const char* kMakerPolygon =
    "100,34,99,39,97,43,94,47,89,51,83,54,76,57,69,59,61,60,53,60,45,59,37,58,30,56,24,53,19,49,"
    "14,45,12,41,10,36,10,32,12,27,14,23,19,19,24,15,30,12,37,10,45,9,53,8,61,8,69,9,76,11,83,14,"
    "89,17,94,21,97,25,99,29";

// Widgets are written in the order they were added. The null test is needed because logo::add()
// stores its pointer unchecked.
void renderEach(const std::vector<content*>& widgets, std::ostream& out, RenderState& state,
                const Style& style) {
    for (content* widget : widgets) {
        if (widget) widget->render(out, state, style);
    }
}

// Writes one entry and then, by recursion, its whole subtree, whether or not the entry is
// selected. The level only picks the class (menu0, menu1 and so on), and index is the position
// among the siblings. Each list is compared with the selection of its own parent: selected_ for
// the top level, selectedChild below it.
void writeEntry(std::ostream& out, const logo::MenuEntry& entry, std::size_t index,
                int32_t selection, int32_t level, const Style& style) {
    out << "<a href=\"" << pageLink(entry.target, true) << '"';
    if (entry.accessKey != 0) {
        out << " accesskey=\"" << kvml::escapeHtml(std::string(1, entry.accessKey)) << '"';
    }
    const std::string c = "menu" + std::to_string(level);
    if (entry.number == selection) {
        out << " class=\"" << c << " sel\"";
    } else {
        out << " class=\"" << c << " unsel\"";
        // The script replaces the whole class string, so the level and unsel have to be repeated:
        // a level 1 entry changes between "menu1 unsel" and "menu1 unsel over". The selected entry
        // gets no such handlers.
        if (style.msie) {
            out << " onmouseover=\"javascript:this.className='" << c
                << " unsel over'\" onmouseout=\"javascript:this.className='" << c << " unsel'\"";
        }
    }
    out << "><div";
    // The first entry of each list loses its top border; at level 0 it also gets a dotted line
    // below.
    if (index == 0) {
        out << " style=\"border-top: none; " << (level == 0 ? "border-bottom: 1px dotted #dddddd" : "")
            << '"';
    }
    out << '>' << kvml::escapeHtml(entry.title) << "</div></a>";
    // Positions start again at 0 for each list of children, so each submenu has a first entry of
    // its own.
    std::size_t j = 0;
    for (const logo::MenuEntry& child : entry.children) {
        writeEntry(out, child, j++, entry.selectedChild, level + 1, style);
    }
}

// The map's name must match the usemap of the product picture in both renderNormal() and
// renderPda(), or the logo would not be clickable. No line end is written; that is left to the
// caller.
void writeProductMap(std::ostream& out, const RenderState& state, const std::string& link) {
    out << indent(state) << "<map name=\"kelvun-logo\"><area "
        << "shape=\"rect\" coords=\"14,9,184,50\" " << "href=" << htmlQuote(link)
        << " target=\"_blank\" alt=\"Kelvun Homepage\"></map>";
}

}  // namespace

// The returned reference is to the stored entry, so a caller can go on to add children to it or
// select one. It stays valid when more entries are added because children is a std::list; a vector
// could move its elements. The braces follow the member order of MenuEntry: no children yet, and
// -1 for no selected child.
logo::MenuEntry& logo::MenuEntry::addSubEntry(const std::string& title, const pagepath& target,
                                              int32_t number, char accessKey) {
    children.push_back(MenuEntry{title, target, number, accessKey, {}, -1});
    return children.back();
}

// The number is compared with the children's numbers only when rendering, so it may be set before
// they are added. A number that no child has simply selects nothing.
logo::MenuEntry& logo::MenuEntry::setSelected(int32_t number) {
    selectedChild = number;
    return *this;
}

// Works as addSubEntry() does, one level up: the reference stays valid while the menu grows.
logo::MenuEntry& logo::addMenuEntry(const std::string& title, const pagepath& target,
                                    int32_t number, char accessKey) {
    menu_.push_back(MenuEntry{title, target, number, accessKey, {}, -1});
    return menu_.back();
}

logo* logo::setSelected(int32_t number) {
    selected_ = number;
    return this;
}

// Without the frame, the body pass writes the content alone, and the menu, logos and tools are
// left out.
logo* logo::setFrame(bool flag) {
    frame_ = flag;
    return this;
}

// Only the pointer is kept and nothing here deletes it, so the widget must live until rendering is
// done.
logo* logo::add(content* widget) {
    content_.push_back(widget);
    return this;
}

// Null is dropped here, so a tool list that is not empty holds a real widget. The layouts rely on
// that when they test empty() before they write a tool table.
logo* logo::addMenuItem(content* widget, bool upper) {
    if (widget) (upper ? upperTools_ : lowerTools_).push_back(widget);
    return this;
}

void logo::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        renderEach(lowerTools_, out, state, style);
        renderEach(content_, out, state, style);
        return;
    }
    // A frameless handheld page still gets a table that centres the content; on other styles the
    // widgets are written with nothing around them.
    if (!frame_) {
        if (style.kind == 1) {
            out << "<table border=\"0\" width=\"100%\" " << "height=\"100%\"><tr>"
                << "<td align=\"center\" valign=\"top\">";
            renderContent(out, state, style);
            out << "</td></tr></table>" << newline(state);
        } else {
            renderEach(content_, out, state, style);
        }
        return;
    }
    if (style.kind == 1) {
        renderPda(out, state, style);
    } else {
        renderNormal(out, state, style);
    }
}

// The scope object raises the depth for the content and puts it back on return, so the caller's
// closing tags line up with its opening ones.
void logo::renderContent(std::ostream& out, RenderState& state, const Style& style) {
    DeeperScope deeper(state);
    renderEach(content_, out, state, style);
}

// The outer table has a single row, whose first cell is a spacer 14 pixels wide that insets the
// tools. The inner table gives each tool two rows, a gap 6 pixels high and the tool itself, so
// three tools make six rows.
void logo::writeToolTable(std::ostream& out, RenderState& state, const Style& style,
                          const std::vector<content*>& tools) {
    out << indent(state) << "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
        << "<tr><td><img border=\"0\" width=\"14\" height=\"1\" " << spacerSource()
        << " alt=\"\"></td><td width=\"100%\">"
        << "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">"
        << newline(state);
    for (content* tool : tools) {
        out << "<tr><td><img border=\"0\" width=\"1\" height=\"6\" " << spacerSource()
            << " alt=\"\"></td></tr>";
        out << "<tr><td>";
        renderDeeper(tool, out, state, style);
        out << "</td></tr>" << newline(state);
    }
    out << indent(state) << "</table></td></tr></table>" << newline(state);
}

// Writes the two image maps, the logo bar, and then one table row with four cells: the menu (138
// pixels), a gap (45), the content, and a right margin (20). The pictures in the bar refer to the
// maps by name, so a map and its usemap must be renamed together.
void logo::renderNormal(std::ostream& out, RenderState& state, const Style& style) {
    writeProductMap(out, state, productLink_);
    out << newline(state);
    out << indent(state) << "<map name=\"quorvane-logo\"><area " << "shape=\"poly\" coords=\""
        << kMakerPolygon << "\"" << " href=" << htmlQuote(makerLink_)
        << " target=\"_blank\" alt=\"Quorvane Homepage\"></map>" << newline(state);
    out << indent(state) << "<div class=\"top-middle\">" << newline(state);
    {
        DeeperScope deeper(state);
        out << indent(state) << "<div class=\"fl\"><img border=\"0\" "
            << images::productLogo.source(style, ImageVariant::normal) << " border=\"0\""
            << " usemap=\"#kelvun-logo\" alt=\"\"></div>" << newline(state);
        out << indent(state) << "<div class=\"fr\"><img border=\"0\" "
            << images::makerLogo.source(style, ImageVariant::normal) << " border=\"0\""
            << " name=\"quorvanelogo\" usemap=\"#quorvane-logo\" alt=\"\"></div>"
            << newline(state);
    }
    out << indent(state) << "</div>" << newline(state);
    out << indent(state) << "<table width=\"100%\" height=\"100%\" "
        << "cellspacing=\"0\" cellpadding=\"0\" border=\"0\">" << newline(state);
    out << indent(state) << "<colgroup><col width=\"138\"><col width=\"*\"></colgroup>"
        << newline(state);
    // This scope and cellDepth below last to the end of the function, so the closing tags are
    // still written at the cell's depth.
    DeeperScope rowDepth(state);
    out << indent(state) << "<tr>" << newline(state);
    DeeperScope cellDepth(state);
    out << indent(state) << "<td class=\"menu-left\" valign=\"top\" width=\"138\">"
        << "<img border=\"0\" width=\"138\" height=\"1\" " << spacerSource() << " alt=\"\"><br>"
        << newline(state);
    // Entries write no indent or line end of their own, so the whole menu stands on one line of
    // the page.
    out << indent(state);
    std::size_t i = 0;
    for (const MenuEntry& entry : menu_) writeEntry(out, entry, i++, selected_, 0, style);
    out << newline(state);
    if (!upperTools_.empty()) writeToolTable(out, state, style, upperTools_);
    // The spacer, 30 pixels high, sets the lower tools apart from whatever stands above them, be
    // it the upper tools or the menu itself.
    if (!lowerTools_.empty()) {
        out << "<img border=\"0\" width=\"1\" height=\"30\" " << spacerSource() << " alt=\"\">";
        writeToolTable(out, state, style, lowerTools_);
    }
    // The menu column ends here and the content has a column of its own,
    // with or without tools below the menu.
    out << indent(state) << "</td><td><img width=\"45\" " << spacerSource()
        << " alt=\"\"></td><td " << "width=\"100%\" align=\"left\" " << "valign=\"top\">"
        << newline(state);
    renderContent(out, state, style);
    out << indent(state) << "</td>" << "<td><img width=\"20\" " << spacerSource()
        << " alt=\"\"></td></tr></table>" << newline(state);
}

// Stacks three tables: the logo with the tools, the menu as a row of bracketed tabs, and the
// content. Unlike writeEntry(), it writes no access keys and goes no deeper than the children of
// the selected entry. The upper tools have no place in this layout.
void logo::renderPda(std::ostream& out, RenderState& state, const Style& style) {
    writeProductMap(out, state, productLink_);
    out << indent(state);
    out << "<table width=\"100%\" " << "cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
        << newline(state);
    {
        DeeperScope deeper(state);
        out << indent(state) << "<tr><td><img border=\"0\""
            << images::productLogoPda.source(style, ImageVariant::normal) << " border=\"0\""
            << " usemap=\"#kelvun-logo\" alt=\"\"></td>"
            << "<td align='right' class=\"top-middle\" width=\"100%\">";
        if (!lowerTools_.empty()) {
            out << "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
                << "<tr><td><img border=\"0\" width=\"16\" height=\"1\" " << spacerSource()
                << " alt=\"\"></td><td>";
            for (content* tool : lowerTools_) renderDeeper(tool, out, state, style);
            out << "</td></tr></table>";
        } else {
            // Keeps the cell from being empty when there are no tools.
            out << "&nbsp;";
        }
        out << "</td></tr></table>" << newline(state);
    }
    out << indent(state) << "<table width=\"100%\" "
        << "cellspacing=\"0\" cellpadding=\"0\" border=\"0\">" << "<tr>";
    // Points into menu_, which does not change during rendering. If several entries have the
    // selected number, all of them are marked, but the last one supplies the row of children. It
    // stays null when no number matches.
    const MenuEntry* chosen = nullptr;
    for (const MenuEntry& entry : menu_) {
        const bool selected = entry.number == selected_;
        if (selected) chosen = &entry;
        out << "<td><a href=\"" << pageLink(entry.target, true) << '"'
            << (selected ? " class='selectedtab'" : " class='deselectedtab'") << ">["
            << kvml::escapeHtml(entry.title) << "]</a></td>";
    }
    const std::size_t n = menu_.size();
    if (n % 6 != 5) out << "<td colspan='" << (5 - n % 5) << "'>&nbsp;</td>";
    out << "</tr>";
    // The second row appears only for a selected entry that has children; the children of other
    // entries are not reachable from this page.
    if (chosen && !chosen->children.empty()) {
        out << "<tr><td colspan='6'>&gt; ";
        for (const MenuEntry& child : chosen->children) {
            out << "<a href=\"" << pageLink(child.target, true) << '"'
                << (child.number == chosen->selectedChild ? " class='selectedtab'"
                                                          : " class='deselectedtab'")
                << ">[" << kvml::escapeHtml(child.title) << "]</a>";
        }
        out << "</td></tr>";
    }
    out << "</table>" << newline(state);
    out << indent(state) << "<table width=\"100%\" height=\"100%\" "
        << "cellspacing=\"0\" cellpadding=\"0\" border=\"0\">" << "<tr><td><td width=\"100%\" align=\"left\" "
        << "valign=\"top\">" << newline(state);
    renderContent(out, state, style);
    out << indent(state) << "</td></tr></table>" << newline(state);
}

// The login page has neither menu nor tools, so the child is the only widget that takes part in
// the passes.
void loginlogo::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    if (style.kind == 1) {
        out << "<table border=\"0\"><tr><td align='center'>" << "<img "
            << images::loginLogoPda.source(style, ImageVariant::normal) << " border=\"0\""
            << "></td></tr>" << "<tr><td><br>";
        renderDeeper(child_, out, state, style);
        out << "</td></tr></table>" << newline(state);
        return;
    }
    // The outer table fills the window and centres a fixed box of 712 by 465. In the box the top
    // picture spans three columns, and below it the left picture, the login cell and the right
    // picture take one each. The spacer, 326 pixels wide, keeps the middle column from getting
    // narrower than that, whatever the child's width.
    out << "<table border=\"0\" width=\"100%\" " << "height=\"100%\"><tr><td align=\"center\" valign=\"middle\">"
        << "<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" "
        << "width=\"712\" height=\"465\"><tr><td colspan=\"3\" " << "valign=\"bottom\"><img"
        << images::loginTop.source(style, ImageVariant::normal) << " border=\"0\""
        << " alt=\"\"></td>" << "</tr><tr><td width=\"0%\" valign=\"top\"><img"
        << images::loginLeft.source(style, ImageVariant::normal) << " border=\"0\""
        << " alt=\"\"></td><td class=\"login\" " << "valign=\"top\"><img " << spacerSource()
        << " width=\"326\" " << "height=\"10\" alt=\"\"><center>";
    renderDeeper(child_, out, state, style);
    out << "</center></td><td width=\"0%\" valign=\"top\"><img"
        << images::loginRight.source(style, ImageVariant::normal) << " border=\"0\""
        << " alt=\"\"></td></tr></table></td></tr>" << "</table>" << newline(state);
}

}  // namespace cgi
