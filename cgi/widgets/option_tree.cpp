/*
 * Writes an indented tree as nested HTML tables. The add methods only queue rows: queued nodes
 * form a path in which each one sits a level deeper than the one before, and queued children share
 * the level below the last node. In the body pass, render() writes the header, the path rows, the
 * child rows and finally the footer, while in other passes it only forwards to held widgets.
 * Header, rows and footer are written separately but share one column grid, so a change to the
 * cells of one needs matching colspans in the others. The index of the selection column is picked
 * up while header and rows are written, and writeFooter() uses it to place the bend.
 */
#include "cgi/widgets/option_tree.h"

#include "cgi/widgets/boxes.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"
#include "common/errors.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {

// Used for the corner and bend pictures, which are written straight into the markup instead of
// being held as widgets.
void writeImage(std::ostream& out, const ImageDescriptor& image) {
    out << "<img ";
    writeImageSource(out, image);
    out << '>';
}

// Only the first letter counts: "s" and "s1" mark a selection column, while "" and "xs" do not.
// Callers pass the raw class, not the escaped one.
bool isSelection(const std::string& cssClass) { return !cssClass.empty() && cssClass[0] == 's'; }

// The tooltip wraps the image, so the returned widget is the outer one. With an empty toolTip the
// bare image is returned.
content* iconOf(const ImageDescriptor& image, const std::string& alt, const std::string& toolTip) {
    content* icon = new cgi::image(image, alt);
    if (!toolTip.empty()) icon = new ToolTip(icon, toolTip);
    return icon;
}

}  // namespace

// The order of calls sets the depth: the first node is the root at level 0, and the position in
// nodes_ later serves as the level. The option count must equal the column count because the
// header and footer spans are computed for all rows alike. A null label is allowed and shows as a
// blank.
void optiontree::add_node(content* label, const Options& options, content* icon) {
    if (options.size() != columns_.size()) error::assertFail("Number of options differ in add_node");
    nodes_.push_back(Node{icon, label, options});
}

// Children all share one level, so the order of calls only decides the order of rows. It may be
// called before or after add_node(), since the level is taken from the number of nodes at render
// time.
void optiontree::add_child(content* label, const Options& options, content* icon) {
    if (options.size() != columns_.size()) error::assertFail("Number of options differ in add_child");
    children_.push_back(Node{icon, label, options});
}

void optiontree::add_image_node(content* label, const Options& options,
                                const ImageDescriptor& image, const std::string& alt,
                                const std::string& toolTip) {
    add_node(label, options, iconOf(image, alt, toolTip));
}

void optiontree::add_image_child(content* label, const Options& options,
                                 const ImageDescriptor& image, const std::string& alt,
                                 const std::string& toolTip) {
    add_child(label, options, iconOf(image, alt, toolTip));
}

// An explicit width takes precedence over the content width of the style. Like the other setters
// that return this, it can be chained.
optiontree* optiontree::setWidth(const std::string& width) {
    width_ = width;
    return this;
}

// A box that is not null adds one grid column between label and options, and makes render() write
// the footer rows. The pointer is kept and used at render time, so the box must live until then.
optiontree* optiontree::setActionBox(MultiSelectionActionBox* box) {
    actionBox_ = box;
    return this;
}

// The widget appears to the left of the action box, in the last footer row, so it is written in
// the body pass only when an action box is set as well.
optiontree* optiontree::setFooter(content* widget) {
    footer_ = widget;
    return this;
}

// Switches the class of the header cells to the "ext" variant; the class of the inner table stays
// the same.
optiontree* optiontree::setExt(bool flag) {
    ext_ = flag;
    return this;
}

// Writes two cells per option, a narrow spacer and the content. It expects an open cell from the
// caller, closes it before each new cell and leaves its own last cell open, so the caller must
// write the final closing tag. With no options it writes nothing and the caller's tag closes the
// label cell.
void optiontree::writeOptions(std::ostream& out, RenderState& state, const Style& style,
                              const Node& node, bool childRow, int32_t& selection) {
    for (std::size_t k = 0; k < node.options.size(); ++k) {
        const Option& option = node.options[k];
        const std::string cssClass = kvml::escapeHtml(option.cssClass);
        // Child rows get line breaks between cells, path rows stay on one line.
        if (childRow) {
            out << "</td>" << newline(state) << indent(state) << "<td";
        } else {
            out << "</td><td";
        }
        // The attribute's quote is left open here, so that " sl" can still be added to the class;
        // one of the two branches below closes it.
        if (!cssClass.empty()) out << " class=\"" << cssClass;
        // A child row marks the selection with any class starting with "s", a path row only with
        // exactly "s". The index is overwritten on each match, so the last matching cell written
        // decides where the footer bends.
        const bool spacerSelected = childRow ? isSelection(option.cssClass) : option.cssClass == "s";
        if (spacerSelected) {
            out << " sl\"";
            selection = static_cast<int32_t>(k);
        } else if (!cssClass.empty()) {
            out << '"';
        }
        out << ">&nbsp;</td><td nowrap=\"nowrap\"";
        // Must run while the tag is still open, because it writes attributes into it. The widget
        // it returns is the one to render inside the cell.
        content* inside = writeCellAlignment(out, option.alignment, option.content, false);
        if (!cssClass.empty()) {
            out << " class=\"" << cssClass << (isSelection(option.cssClass) ? " sr" : "") << '"';
        }
        out << '>';
        renderCompact(inside, out, state, style);
    }
}

void optiontree::render(std::ostream& out, RenderState& state, const Style& style) {
    // Outside the body pass no table markup may be written: in the head pass of a page, for
    // example, the output lands inside a script element. Null widgets are skipped.
    if (state.pass != kBodyPass) {
        auto forward = [&](content* widget) {
            if (widget) widget->render(out, state, style);
        };
        for (const Option& column : columns_) forward(column.content);
        for (const std::vector<Node>* list : {&nodes_, &children_}) {
            for (const Node& node : *list) {
                forward(node.icon);
                forward(node.label);
                for (const Option& option : node.options) forward(option.content);
            }
        }
        forward(actionBox_);
        forward(footer_);
        return;
    }
    // Read before the scope below is opened, so that it tells the depth around this tree and not
    // the one inside it. Only an outermost tree draws the corner images.
    const bool outermost = state.tableDepth == 0;
    TableDepthScope nested(state);
    // These three make up the left part of the grid: one column per path level, one more if there
    // are children, and one if there is an action box. Two nodes with children and a box give 2 +
    // 1 + 1, and the header adds 1 for a title colspan of 5.
    const std::size_t p = nodes_.size();
    const std::size_t h = children_.empty() ? 0 : 1;
    const std::size_t b = actionBox_ ? 1 : 0;
    const std::string e = ext_ ? "optiontreeext" : "optiontree";
    int32_t selection = -1;
    std::string w;
    if (!width_.empty()) {
        w = " width=\"" + kvml::escapeHtml(width_) + "\"";
    } else if (style.contentWidth != 0) {
        w = " width=\"" + std::to_string(style.contentWidth) + "\"";
    }
    out << indent(state) << "<table cellpadding=\"0\" cellspacing=\"0\" style=\"border-top: 1px solid white\""
        << w;
    if (style.kind == 1) out << " cellpadding='0' cellspacing='0'";
    out << "><tr><td>" << "<table class=\"optiontree\" border=\"0\" cellspacing=\"0\" "
        << "cellpadding=\"0\"" << w << '>';
    if (header_) {
        out << "<tr><th valign=\"top\" class=\"optiontree" << (ext_ ? "ext" : "")
            << "\" width=\"0\" colspan=\"" << (p + h + b + 1) << "\">";
        if (outermost) {
            out << "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"left\" "
                   "valign=\"top\">";
            writeImage(out, images::leftTopCorner);
            out << "</td><td align=\"center\">";
        }
        renderCompact(title_, out, state, style);
        if (outermost) out << "</td></tr></table>";
        {
            DeeperScope deeper(state);
            for (std::size_t c = 0; c < columns_.size(); ++c) {
                const Option& column = columns_[c];
                const bool last = c + 1 == columns_.size();
                // Closes the title cell on the first turn and the previous column's cell later;
                // the last one is closed after the loop. Each column gets two header cells,
                // matching the spacer and content cells of writeOptions().
                out << "</th>" << newline(state) << indent(state);
                out << "<th class=\"" << e << " leftbordered\" width=\"0\">&nbsp;</th>";
                out << "<th valign=\"" << (last ? "top" : "middle") << "\" class=\"" << e
                    << (last ? "" : " padded") << '"';
                if (!column.width.empty()) out << " width=\"" << kvml::escapeHtml(column.width) << '"';
                if (!column.cssClass.empty()) {
                    out << " class=\"" << kvml::escapeHtml(column.cssClass) << '"';
                }
                out << '>';
                // The right corner image shares the last column's cell, so a small inner table
                // keeps the content centred beside it.
                if (last && outermost) {
                    out << "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
                        << "<td align=\"center\">";
                    renderCompact(column.content, out, state, style);
                    out << "</td><td align=\"right\" valign=\"top\">";
                    writeImage(out, images::rightTopCorner);
                    out << "</td></tr></table>";
                } else {
                    renderCompact(column.content, out, state, style);
                }
                // The header can name the selection column before any row is written; a matching
                // cell in a later row overrides it.
                if (isSelection(column.cssClass)) selection = static_cast<int32_t>(c);
            }
        }
        out << "</th></tr>" << newline(state);
    }
    DeeperScope rows(state);
    int32_t r = 0;
    for (std::size_t level = 0; level < nodes_.size(); ++level) {
        const Node& node = nodes_[level];
        // The row number runs on through the child rows below, which keeps the ids unique within
        // this tree.
        out << indent(state) << "<tr id=\"optree" << r++ << "\">";
        // Starts at 1 because the branch image takes the last indent cell: level 3 gets two blanks
        // and one image, level 1 only the image, and the root neither.
        for (std::size_t i = 1; i < level; ++i) out << "<td width=\"0\">&nbsp;</td>";
        if (level >= 1) {
            out << "<td width=\"0\"><img";
            writeImageSource(out, images::treeParent);
            out << " alt=\"-\"></td>";
        }
        out << "<td width=\"0\">";
        renderDeeper(node.icon, out, state, style);
        // The label takes up whatever the indent leaves. With p = 2 and h = 1, the root has an
        // icon and a span of 3, level 1 has an image, an icon and a span of 2, and both fill 4
        // columns.
        out << "</td><td colspan=\"" << (p + h - level) << "\" width=\"100%\" nowrap=\"nowrap\">";
        if (node.label) {
            renderCompact(node.label, out, state, style);
        } else {
            out << "&nbsp;";
        }
        // Fills the extra column of the action box with an empty cell, which writeOptions() or the
        // row's end closes.
        if (b) out << "</td><td>";
        writeOptions(out, state, style, node, false, selection);
        out << "</td></tr>" << newline(state);
    }
    // Children are indented as if they were one more node. Without any nodes this is 0, and they
    // are written with neither blanks nor branch image.
    const std::size_t level = p;
    for (std::size_t c = 0; c < children_.size(); ++c) {
        const Node& node = children_[c];
        out << indent(state) << "<tr id=\"optree" << r++ << "\">" << newline(state) << indent(state);
        for (std::size_t i = 1; i < level; ++i) out << "<td width=\"0\">&nbsp;</td>";
        if (level >= 1) {
            const bool last = c + 1 == children_.size();
            out << "<td width=\"0\"><img";
            writeImageSource(out, last ? images::treeParent : images::treeChild);
            out << (last ? " alt=\"+\"></td>" : " alt=\"|\"></td>");
        }
        out << "<td width=\"0\">";
        renderCompact(node.icon, out, state, style);
        // No colspan is needed: p indent cells, the icon and the label already make p + 2 columns,
        // the same as p + h + 1 when children exist.
        out << "</td><td nowrap=\"nowrap\" " << "width=\"100%\">";
        if (node.label) {
            renderCompact(node.label, out, state, style);
        } else {
            out << "&nbsp;";
        }
        if (b) out << "</td><td>";
        writeOptions(out, state, style, node, true, selection);
        out << "</td>" << newline(state) << indent(state) << "</tr>" << newline(state);
    }
    if (actionBox_) {
        CompactScope compact(state);
        writeFooter(out, state, style, selection);
    }
    out << indent(state) << "</table></td></tr></table>" << newline(state);
}

// Writes three rows: the bends, the top edge of the box, and the footer widget beside the box. It
// uses actionBox_ without a check, so it may be called only when one is set.
void optiontree::writeFooter(std::ostream& out, RenderState& state, const Style& style,
                             int32_t selection) {
    // One row is enough to learn the option count, since all rows are meant to have as many
    // options as there are columns.
    std::size_t n = 0;
    if (!children_.empty()) {
        n = children_.front().options.size();
    } else if (!nodes_.empty()) {
        n = nodes_.front().options.size();
    }
    const std::size_t t = nodes_.size() + (children_.empty() ? 0 : 1) + 1;
    const int64_t x = selection;
    // Grid columns to the right of the selection. With n = 3 and x = 1 the spans are 2x + 1 = 3,
    // then 2 for the selection and d = 2, together 7 = 2n + 1 as in the last row. The odd one is
    // the action box column.
    const int64_t d = 2 * static_cast<int64_t>(n) - 2 * x - 2;
    out << "<tr><td colspan=\"" << t << "\"></td>" << "<td colspan=\"" << (2 * x + 1)
        << "\" valign=\"bottom\" align=\"right\" class=\"optiontreemultiselectpretop\">";
    writeImage(out, images::selectionBendLeft);
    out << "</td>" << "<td class=\"s\" colspan=\"2\"></td>";
    // When the last option is the selection, d is 0 and no cell may be written, as there is no
    // column left for it to cover.
    if (d != 0) {
        out << "<td colspan=\"" << d << "\" valign=\"bottom\" align=\"left\">";
        writeImage(out, images::selectionBendRight);
        out << "</td>";
    }
    out << "</tr>";
    out << "<tr><td colspan=\"" << t << "\"></td>" << "<td colspan=\"" << (2 * x + 1)
        << "\" class=\"optiontreemultiselecttop\">";
    writeLeftBoxTop(out);
    out << "</td>" << "<td class=\"s\" colspan=\"2\"></td>";
    if (d != 0) {
        out << "<td colspan=\"" << d << "\" class=\"optiontreemultiselecttop\">";
        writeRightBoxTop(out);
        out << "</td>";
    }
    out << "</tr>";
    out << "<tr><td colspan=\"" << t << "\">";
    if (footer_) {
        renderCompact(footer_, out, state, style);
    } else {
        out << "&nbsp;";
    }
    out << "</td>" << "<td colspan=\"" << (2 * n + 1) << "\">";
    // The rows above have already drawn the top edge, so the box is rendered without its own. The
    // flag is put back on both ways out, also when rendering throws, because the box object
    // outlives this call.
    const bool topRow = actionBox_->topRow();
    actionBox_->setTopRow(false);
    try {
        renderCompact(actionBox_, out, state, style);
    } catch (...) {
        actionBox_->setTopRow(topRow);
        throw;
    }
    actionBox_->setTopRow(topRow);
    out << "</td></tr>";
}

}  // namespace cgi
