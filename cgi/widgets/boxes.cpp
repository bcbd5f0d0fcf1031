/*
 * Streams the HTML of boxes, alert listings and divs around child widgets. Each render method
 * first looks at state.pass: outside the body pass no markup is written and the children just get
 * the same pass; in the body pass the tags go straight to the stream with the children rendered
 * between them. Children are plain pointers that may be null, and the helpers that render them
 * skip a null. The alert table draws on the action box: it renders one as its last row, after
 * switching off that box's own top row.
 */
#include "cgi/widgets/boxes.h"

#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {

void writeImage(std::ostream& out, const ImageDescriptor& image) {
    out << "<img ";
    writeImageSource(out, image);
    out << '>';
}

// Hands the pass on with depth and compact as they are, since no markup of the parent surrounds
// the child here.
void forward(content* widget, std::ostream& out, RenderState& state, const Style& style) {
    if (widget) widget->render(out, state, style);
}

}  // namespace

// ---- action boxes ----

MultiSelectionActionBox* MultiSelectionActionBox::setTopRow(bool flag) {
    topRow_ = flag;
    return this;
}

// The frame is a grid of three columns with the inner widget in the middle cell. Its own tags use
// neither indent nor newline, so the box adds no line breaks inside the cell of a parent table.
void MultiSelectionActionBox::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        forward(inner_, out, state, style);
        return;
    }
    out << "<table class=\"roundedbox\" border=\"0\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\">";
    if (topRow_) {
        out << "<tr>" << "<td valign=\"top\" align=\"left\" width=\"4\" height=\"4\">";
        writeImage(out, images::selectionTopLeft);
        out << "</td>" << "<td valign=\"bottom\" class=\"sel_tm\">";
        writeImage(out, images::selectionEdge);
        out << "</td>" << "<td valign=\"top\" align=\"right\" width=\"4\" height=\"4\">";
        writeImage(out, images::selectionTopRight);
        out << "</td>" << "</tr>";
    }
    out << "<tr>" << "<td valign=\"middle\" align=\"right\" class=\"sel_ml\">";
    writeImage(out, images::selectionEdge);
    out << "</td>" << "<td valign=\"middle\" align=\"center\">";
    renderCompact(inner_, out, state, style);
    out << "</td>" << "<td valign=\"middle\" align=\"left\" class=\"sel_mr\">";
    writeImage(out, images::selectionEdge);
    out << "</td>" << "</tr>";
    out << "<tr>" << "<td valign=\"bottom\" align=\"left\" width=\"4\" height=\"4\">";
    writeImage(out, images::selectionBottomLeft);
    out << "</td>" << "<td valign=\"top\" class=\"sel_bm\">";
    writeImage(out, images::selectionEdge);
    out << "</td>" << "<td valign=\"bottom\" align=\"right\" width=\"4\" height=\"4\">";
    writeImage(out, images::selectionBottomRight);
    out << "</td>" << "</tr>" << "</table>";
}

// ---- view boxes ----

ViewBox* ViewBox::add(content* widget) {
    body_.push_back(widget);
    return this;
}

ViewBox* ViewBox::addSideItem(content* widget) {
    side_.push_back(widget);
    return this;
}

ViewBox* ViewBox::setAlertId(const std::string& id) {
    alertId_ = id;
    return this;
}

ViewBox* ViewBox::setWidth(const std::string& width) {
    width_ = width;
    return this;
}

ViewBox* ViewBox::setTitleWidth(const std::string& width) {
    titleWidth_ = width;
    return this;
}

int32_t ViewBox::level() const {
    if (!hasStatus_) return 0;
    if (status_ == 12) return 1;
    if (status_ == 13) return 2;
    return 0;
}

// Pushes two successive entries, the id first and the level second, so the script has to read its
// array in pairs. Id a1 with status 13 pushes "a1" and then 2. Without an id only a script comment
// is written, so no level is pushed without its id.
std::string ViewBox::alertStateScript() const {
    const std::string l = std::to_string(level());
    if (alertId_.empty()) return "// missing alert id but state " + l + "\n";
    return scriptLine("newalertstate.push(" + quoteScript(alertId_) + ");") +
           scriptLine("newalertstate.push(" + l + ");");
}

void ViewBox::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        forward(title_, out, state, style);
        forward(extra_, out, state, style);
        for (content* widget : body_) forward(widget, out, state, style);
        for (content* widget : side_) forward(widget, out, state, style);
        return;
    }
    const char* colour = level() == 2 ? "red" : level() == 1 ? "yellow" : "#ffffff";
    // Side items need an outer table with two cells, opened here and closed at the end of the side
    // branch below. Both places test this one flag, which keeps the tags balanced.
    const bool side = !side_.empty();
    out << indent(state);
    if (side) out << "<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\"><tr><td valign=\"top\">";
    out << "<table class=\"viewbox\" cellspacing=\"0\" cellpadding=\"0\" " << "width=\""
        << kvml::escapeHtml(width_) << "\">" << newline(state) << indent(state)
        << "<tr><th><table border=\"0\" " << "width=\"100%\" cellspacing=\"0\" cellpadding=\"2\"><tr>";
    if (hasStatus_) {
        // A status outside 0 to kLampStates - 1 is shown with lamp 11. level() still works on the
        // raw status_, so -1 gives lamp 11 and white rows.
        const int32_t lampState = (status_ >= 0 && status_ < images::kLampStates) ? status_ : 11;
        out << "<td width=\"0%\" align=\"left\">" << "<img align=\"center\"";
        writeImageSource(out, images::lamp(lampState, 0));
        out << " alt=\"Status: " << kvml::escapeHtml(images::lampStateName(lampState)) << "\">"
            << "</td>";
    }
    out << "<td align=\"center\" ";
    writeAttribute(out, "width", titleWidth_);
    out << " nowrap=\"nowrap\">";
    renderCompact(title_, out, state, style);
    out << "</td>";
    if (extra_) {
        out << "<td width=\"0\">";
        renderDeeper(extra_, out, state, style);
        out << "</td>";
    }
    out << "</tr></table></th></tr>" << newline(state);
    {
        // The guard ends with this block, so the closing table tag falls back to the table's own
        // level. At depth 0 the rows get 2 blanks, and a widget in a row, one level deeper again
        // through renderDeeper, starts at 4.
        DeeperScope deeper(state);
        for (content* widget : body_) {
            out << indent(state) << "<tr><td align=\"center\"" << " bgcolor=\"" << colour << "\">"
                << newline(state);
            renderDeeper(widget, out, state, style);
            out << indent(state) << "</td></tr>" << newline(state);
        }
    }
    out << indent(state) << "</table>" << newline(state);
    if (side) {
        // This frame has only two columns, because its open left side joins the main box. Each of
        // its three rows therefore writes two cells, and a column added to one has to be added to
        // all.
        out << indent(state) << "</td><td valign=\"top\">"
            << "<table class=\"roundedbox\" border=\"0\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\">"
            << "<tr><td valign=\"bottom\" class=\"sel_tm\">";
        writeImage(out, images::selectionEdge);
        out << "</td>" << "<td valign=\"top\" align=\"right\" width=\"4\" height=\"4\">";
        writeImage(out, images::selectionTopRight);
        out << "</td>" << "</tr>" << "<tr><td valign=\"middle\" align=\"center\">"
            << "<table class=\"tab\" border=\"0\" width=\"0%\" cellpadding=\"0\" cellspacing=\"0\">";
        for (content* item : side_) {
            out << "<tr><td>";
            renderCompact(item, out, state, style);
            out << "</td></tr>";
        }
        out << "</table>" << "</td><td valign=\"middle\" align=\"left\" class=\"sel_mr\">";
        writeImage(out, images::selectionEdge);
        out << "</td>" << "</tr>" << "<tr>" << "<td valign=\"top\" class=\"sel_bm\">";
        writeImage(out, images::selectionEdge);
        out << "</td>" << "<td valign=\"bottom\" align=\"right\" width=\"4\" height=\"4\">";
        writeImage(out, images::selectionBottomRight);
        out << "</td>" << "</tr>" << "</table>" << "</td></tr></table>" << newline(state);
    }
}

// ---- alert tables ----

AlertTable::Row* AlertTable::Row::setTitle(content* widget) {
    title_ = widget;
    return this;
}

AlertTable::Row* AlertTable::Row::setState(content* widget) {
    state_ = widget;
    return this;
}

// Lines sit in a deque, so the returned reference stays valid while more lines are added at the
// end.
AlertTable::Line& AlertTable::Row::addLine() {
    lines_.emplace_back();
    return lines_.back();
}

AlertTable::Line& AlertTable::Row::addTextCell(Line& line, const std::string& text) {
    line.push_back(new textfield(text, 0));
    return line;
}

// On an empty table row(3) makes rows 0 to 3. Rows that never get a line write nothing in the body
// pass.
AlertTable::Row& AlertTable::row(std::size_t index) {
    while (rows_.size() <= index) rows_.emplace_back();
    return rows_[index];
}

AlertTable* AlertTable::setActions(MultiSelectionActionBox* box, content* selectAll) {
    actionBox_ = box;
    selectAll_ = selectAll;
    return this;
}

// In the body pass the table tag is written only when the first line of any row turns up, which
// the flag any records. If none does, a message table is opened instead, and both cases share the
// closing tag at the end.
void AlertTable::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        for (Row& row : rows_) {
            renderCompact(row.state_, out, state, style);
            renderCompact(row.title_, out, state, style);
            for (const Line& line : row.lines_) {
                for (content* cell : line) renderCompact(cell, out, state, style);
            }
        }
        return;
    }
    bool any = false;
    std::size_t w = 1;
    bool firstRow = true;
    for (Row& row : rows_) {
        bool rowStarted = false;
        for (std::size_t l = 0; l < row.lines_.size(); ++l) {
            const Line& line = row.lines_[l];
            const std::size_t n = line.size();
            if (!any) {
                any = true;
                out << "<table class='alerttable' ";
                writeAttribute(out, "class", cssClass);
                writeAttribute(out, "id", id);
                out << '>' << newline(state);
            }
            out << "<tr>";
            const std::string rowId = kvml::escapeHtml(row.id);
            if (l == 0) {
                if (!firstRow) {
                    // The tr opened just above is used up by this blank separator row, so a new
                    // one has to be opened for the title.
                    out << "<td class='alerttableblank' colspan='" << (n + 1) << "'></td></tr><tr>"
                        << newline(state);
                }
                // One column for the state cell plus the n cells of the first line. Each row with
                // lines overwrites w, so the action row below gets its colspan from the last such
                // row.
                w = n + 1;
                // The state cell spans the title's table row and one more for each line: two lines
                // give a rowspan of 3. With three cells in the first line the title spans 3
                // columns and the separator, which also covers the state column, 4.
                out << "<td rowspan=\"" << (row.lines_.size() + 1) << "\" id=\"atstate" << rowId
                    << "\">";
                renderCompact(row.state_, out, state, style);
                out << "</td>" << "<td id='attitle" << rowId << "' colspan='" << n << "'>";
                renderCompact(row.title_, out, state, style);
                // The title's table row ends here; the one that gets the athead id holds the cells
                // of the first line.
                out << "</td>" << "</tr>" << newline(state) << "<tr id=\"athead" << rowId << "\">";
                rowStarted = true;
            }
            const bool lastLine = l + 1 == row.lines_.size();
            for (std::size_t c = 0; c < n; ++c) {
                content* cell = line[c];
                if (c + 1 == n) {
                    out << "<td width=\"1\" style=\"text-align: center\" class=\"s \">";
                } else {
                    out << "<td class=\"" << (cell ? "hascont" : "") << (lastLine ? " last" : "")
                        << "\">";
                }
                if (cell) {
                    renderCompact(cell, out, state, style);
                } else {
                    out << "&nbsp;";
                }
                out << "</td>";
            }
            out << "</tr>" << newline(state);
        }
        // A row without lines leaves firstRow set, so the first visible row gets no separator
        // above it.
        if (rowStarted) firstRow = false;
    }
    if (!any) {
        out << "<table border='0'>" << newline(state) << "<tr><td id='alertlistingallfine'>"
            << (nothingToShow_ ? "Nothing to show" : "Everything is fine") << "</td></tr>"
            << newline(state);
    } else if (actionBox_) {
        MultiSelectionActionBoxSplitter splitter(5, 0, 1, 3, 0);
        splitter.writeJoinRow(out);
        splitter.writeTopRow(out);
        out << "<tr class='selbox'><td colspan='2'></td>" << "<td>Select all: ";
        renderCompact(selectAll_, out, state, style);
        out << "</td>" << "<td class='alertlistactions' colspan='" << w << "'>";
        // Must come before render, which reads the flag for its first row. The flag stays off on
        // the box afterwards.
        actionBox_->setTopRow(false);
        actionBox_->render(out, state, style);
        out << "</td></tr>" << newline(state);
    }
    out << "</table>" << newline(state);
}

// ---- divs ----

void div::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        // Scripts and hidden copies of what the div holds still reach the
        // page.
        forward(inner_, out, state, style);
        return;
    }
    // The div's own tags already sit one level below the caller, and renderDeeper adds another for
    // the child: at depth 0 that is 2 blanks and 4. align, in contrast, writes its tags at the
    // caller's depth.
    DeeperScope deeper(state);
    out << indent(state) << "<div";
    writeAttribute(out, "id", id);
    writeAttribute(out, "class", cssClass);
    out << '>' << newline(state);
    renderDeeper(inner_, out, state, style);
    out << indent(state) << "</div>" << newline(state);
}

}  // namespace cgi
