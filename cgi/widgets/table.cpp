/*
 * Writes HTML tables from rows that draw themselves, in several passes over the same objects. A
 * table asks its rows for their widths, takes the largest and hands it back to each row's render,
 * so that a row can stretch a lone cell. In the head pass the rows first write the script that
 * ties row groups to their first rows, and only then render their contents; the body pass writes
 * the markup, and in other passes rows at most forward to their children. Ids ensured by that
 * script appear on ordinary and header rows in the body pass, so the head pass has to come first.
 */
#include "cgi/widgets/table.h"

#include <algorithm>

#include "cgi/widgets/images.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {

// An image tag: "<img " + the source with " border=\"0\"" + ">".
void writeImage(std::ostream& out, const ImageDescriptor& image) {
    out << "<img ";
    writeImageSource(out, image);
    out << '>';
}

// Null children are skipped, so the list may hold gaps.
void renderAll(const std::vector<content*>& children, std::ostream& out, RenderState& state,
               const Style& style) {
    for (content* child : children) {
        if (child) child->render(out, state, style);
    }
}

}  // namespace

// ---- rows and holders ----

unsigned tablinebase::groupScript(std::ostream& out, RenderState& state,
                                  std::list<RowGroup*>& openGroups) {
    // Every group still waiting for its first row gets this one, outermost first, and leaves the
    // list, so the next row finds nothing to claim. If group G starts with group H, the first row
    // of H is written for both. The row's own id is ensured just when a group waits for it.
    while (!openGroups.empty()) {
        ensureId(id);
        RowGroup* group = openGroups.front();
        ensureId(group->id);
        out << indent(state) << "group_first[" << quoteScript(group->id) << "] = "
            << quoteScript(id) << ';' << newline(state);
        openGroups.pop_front();
    }
    return 1;
}

// Deletes none of the rows: the holders keep plain pointers, and the one row deleted in this code
// is the empty one that addLine replaces.
tablinecontainer::~tablinecontainer() = default;

void tablinecontainer::newLine() {
    std::vector<tablinebase*>& rows = rowList();
    // An empty last row is reused, so calling this twice leaves no blank row behind. Empty means
    // that columns() is 0; full-width rows, label rows and row groups report at least 1 and are
    // therefore never taken for empty.
    if (rows.empty() || (rows.back() && rows.back()->columns() != 0)) rows.push_back(new tabline);
}

void tablinecontainer::addText(const std::string& text, int32_t alignment,
                               const std::string& width, const std::string& cssClass) {
    // Kind 0 without id or classes is written as bare escaped text, so the cell gets no extra
    // element.
    add(new textfield(text, 0), alignment, width, cssClass);
}

void tablinecontainer::add(content* child, int32_t alignment, const std::string& width,
                           const std::string& cssClass) {
    // The first cell creates its own row, so callers need no newLine before it. Later cells go to
    // whichever row is last: ordinary and header rows append them, a splitter ignores them, and
    // full-width rows, label rows and row groups treat them as an error. After one of those three,
    // call newLine before adding cells.
    if (rowList().empty()) newLine();
    rowList().back()->addCell(child, alignment, width, cssClass);
}

void tablinecontainer::addLine(tablinebase* row) {
    if (!row) return;
    std::vector<tablinebase*>& rows = rowList();
    // An empty last row gives up its place, so newLine followed by addLine leaves no gap. The old
    // row is deleted, which makes any pointer to it that a caller still holds invalid.
    if (!rows.empty() && rows.back() && rows.back()->columns() == 0) {
        delete rows.back();
        rows.back() = row;
    } else {
        rows.push_back(row);
    }
}

// ---- the table ----

tabular::tabular(bool border, std::string width) : border_(border), width_(std::move(width)) {}

tabular* tabular::setSpacing(int32_t cellspacing, int32_t cellpadding) {
    cellspacing_ = cellspacing;
    cellpadding_ = cellpadding;
    return this;
}

tabular* tabular::setWidth(const std::string& width) {
    width_ = width;
    return this;
}

unsigned tabular::columns() const {
    // Nothing is cached, so cells added to a row after it joined the table still count.
    unsigned c = 0;
    for (const tablinebase* row : rows_) {
        if (row) c = std::max(c, row->columns());
    }
    return c;
}

void tabular::render(std::ostream& out, RenderState& state, const Style& style) {
    if (rows_.empty()) return;
    const unsigned c = columns();
    // A table whose rows all report 0 columns writes nothing in any pass, and its children are not
    // rendered either. A row group reports at least 1, so a table with just an empty group gets
    // past this check and its script is written.
    if (c == 0) return;
    if (state.pass == kHeadPass) {
        // The list starts empty for each table, so groups of a table nested in a cell are matched
        // with that table's rows alone. A group settles its own entry before its groupScript
        // returns, so the list is empty again between the rows walked here.
        std::list<RowGroup*> open;
        for (tablinebase* row : rows_) {
            if (row) row->groupScript(out, state, open);
        }
        for (tablinebase* row : rows_) {
            if (row) row->render(out, state, c, style);
        }
        return;
    }
    if (state.pass != kBodyPass) {
        for (tablinebase* row : rows_) {
            if (row) row->render(out, state, c, style);
        }
        return;
    }
    out << indent(state) << "<table border=\"" << (border_ ? "1\"" : "0\"");
    writeAttribute(out, "id", id);
    writeAttribute(out, "width", width_);
    writeAttribute(out, "class", cssClass);
    // Spacing is written just for tables without a border; with one, setSpacing has no effect. A
    // negative value leaves its attribute out, so the browser's default applies, while 0 is
    // written as a real value.
    if (!border_) {
        if (cellspacing_ >= 0) out << " cellspacing=\"" << cellspacing_ << '"';
        if (cellpadding_ >= 0) out << " cellpadding=\"" << cellpadding_ << '"';
    }
    out << '>' << newline(state);
    {
        DeeperScope deeper(state);
        for (tablinebase* row : rows_) {
            if (row) row->render(out, state, c, style);
        }
    }
    out << indent(state) << "</table>" << newline(state);
}

// ---- ordinary rows ----

tabline::tabline(content* child, int32_t alignment) {
    cells_.push_back(Cell{child, 1, alignment, 0, "", ""});
}

tabline* tabline::add(content* child, int32_t colspan, int32_t alignment, int32_t nowrap,
                      const std::string& width, const std::string& cssClass) {
    cells_.push_back(Cell{child, colspan, alignment, nowrap, width, cssClass});
    return this;
}

tabline* tabline::add(content* child, int32_t alignment, const std::string& width,
                      const std::string& cssClass) {
    // Colspan 1 is the value that lets render stretch the cell if it stays alone in its row.
    cells_.push_back(Cell{child, 1, alignment, 0, width, cssClass});
    return this;
}

void tabline::addCell(content* child, int32_t alignment, const std::string& width,
                      const std::string& cssClass) {
    add(child, alignment, width, cssClass);
}

unsigned tabline::columns() const {
    // Summed in 64 bits so that large colspans cannot overflow. A sum of 0 or less becomes 0,
    // which newLine and addLine read as an empty row.
    int64_t sum = 0;
    for (const Cell& cell : cells_) sum += cell.colspan;
    return sum > 0 ? static_cast<unsigned>(sum) : 0;
}

void tabline::render(std::ostream& out, RenderState& state, unsigned columns,
                     const Style& style) {
    // Row markup belongs to the body pass alone, but the children still need their turn in the
    // others: a nested table with row groups, for instance, writes its script in the head pass.
    if (state.pass != kBodyPass) {
        for (const Cell& cell : cells_) {
            if (cell.child) cell.child->render(out, state, style);
        }
        return;
    }
    out << indent(state) << "<tr";
    writeAttribute(out, "class", cssClass);
    writeAttribute(out, "id", id);
    out << '>' << newline(state);
    {
        DeeperScope row(state);
        for (const Cell& cell : cells_) {
            out << indent(state) << "<td";
            if (!cell.width.empty()) out << " width=\"" << kvml::escapeHtml(cell.width) << '"';
            if (style.kind != 1 && cell.nowrap == 1) out << " nowrap=\"nowrap\"";
            // An explicit colspan wins. Otherwise a lone cell is stretched to the table's width:
            // in a table of 5 columns it gets colspan 5, while two cells of colspan 1 stay as they
            // are and leave the rest of the row unfilled.
            if (cell.colspan != 1) {
                out << " colspan=\"" << cell.colspan << '"';
            } else if (cells_.size() == 1 && columns != 1) {
                out << " colspan=\"" << columns << '"';
            }
            // This has to run while the td tag is still open, as it gets the stream together with
            // the alignment code. Its return value, not cell.child, is what is rendered below.
            content* inside = writeCellAlignment(out, cell.alignment, cell.child, false);
            if (!cell.cssClass.empty()) out << " class=\"" << kvml::escapeHtml(cell.cssClass) << '"';
            out << '>' << newline(state);
            {
                DeeperScope cellDepth(state);
                if (inside) inside->render(out, state, style);
            }
            out << indent(state) << "</td>" << newline(state);
        }
    }
    out << indent(state) << "</tr>" << newline(state);
}

// ---- header rows ----

tabheader* tabheader::add(content* child, const std::string& cssClass) {
    cells_.push_back(Cell{child, cssClass});
    return this;
}

void tabheader::addCell(content* child, int32_t, const std::string&,
                        const std::string& cssClass) {
    // Alignment and width are dropped, because render sets the alignment of header cells itself;
    // just the class gets through from the holder's add.
    add(child, cssClass);
}

void tabheader::render(std::ostream& out, RenderState& state, unsigned columns,
                       const Style& style) {
    if (state.pass != kBodyPass) {
        for (const Cell& cell : cells_) {
            if (cell.child) cell.child->render(out, state, style);
        }
        return;
    }
    // Read before the scope below is entered, so that this row sees the depth around it and not
    // its own. Corners are drawn at depth 0; header rows of tables inside these cells come out
    // without them.
    const bool outermost = state.tableDepth == 0;
    TableDepthScope nested(state);
    out << indent(state) << "<tr";
    writeAttribute(out, "class", cssClass);
    writeAttribute(out, "id", id);
    out << '>' << newline(state);
    // A header row without cells can still get here when another row gives the table its columns;
    // it counts as a programming error.
    if (cells_.empty()) error::assertFail("Empty tabheader");
    {
        DeeperScope deeper(state);
        // A lone header cell spans the table and carries both corner images, in an inner table of
        // three cells: left corner, content, right corner. With several cells, the first takes the
        // left corner and the last the right one.
        if (cells_.size() == 1) {
            const Cell& cell = cells_.front();
            out << indent(state) << "<th valign=\"top\"";
            writeAttribute(out, "class", cell.cssClass);
            out << " colspan=\"" << columns << "\">";
            if (outermost) {
                out << "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
                    << "<th class='tabheader' align=\"left\" valign=\"top\">";
                writeImage(out, images::leftTopCorner);
                out << "</th><th class='tabheader' align=\"center\">";
            }
            renderCompact(cell.child, out, state, style);
            if (outermost) {
                out << "</th><th class='tabheader' align=\"right\" valign=\"top\">";
                writeImage(out, images::rightTopCorner);
                out << "</th></tr></table>";
            }
            out << "</th>" << newline(state);
        } else {
            // With two cells just the first and last branches run; the middle one needs at least
            // three. Each branch leaves its outer th open for the shared closing tag at the end of
            // the loop.
            for (std::size_t i = 0; i < cells_.size(); ++i) {
                const Cell& cell = cells_[i];
                // The leading space lets the extra class follow the fixed ones: "wide" on the
                // first cell gives "padded wide", and an empty class adds nothing.
                const std::string s = cell.cssClass.empty() ? "" : " " + kvml::escapeHtml(cell.cssClass);
                out << indent(state);
                if (i == 0) {
                    out << "<th valign=\"top\" class=\"padded" << s << "\">";
                    if (outermost) {
                        out << "<table width=\"100%\" cellpadding=\"0\" "
                            << "cellspacing=\"0\"><tr><th class='tabheader' "
                            << "align=\"left\" valign=\"top\">";
                        writeImage(out, images::leftTopCorner);
                        out << "</th><th class='tabheader' valign=\"middle\" "
                            << "nowrap=\"nowrap\" align=\"center\">";
                    }
                    renderCompact(cell.child, out, state, style);
                    if (outermost) out << "</th></tr></table>";
                } else if (i + 1 == cells_.size()) {
                    out << "<th valign=\"top\" class=\"leftbordered lpadded" << s << "\">";
                    if (outermost) {
                        out << "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\">"
                            << "<tr><th class='tabheader' nowrap=\"nowrap\" "
                            << "valign=\"middle\" align=\"center\">";
                    }
                    renderCompact(cell.child, out, state, style);
                    if (outermost) {
                        out << "</th><th class='tabheader' align=\"right\" valign=\"top\">";
                        writeImage(out, images::rightTopCorner);
                        out << "</th></tr></table>";
                    }
                } else {
                    out << "<th valign=\"middle\" align=\"center\" "
                        << "nowrap=\"nowrap\" "
                        << "class=\"leftbordered padded lpadded" << s << "\">";
                    renderCompact(cell.child, out, state, style);
                }
                out << "</th>" << newline(state);
            }
        }
    }
    out << indent(state) << "</tr>" << newline(state);
}

// ---- full-width rows ----

fullline* fullline::setAlignment(int32_t code) {
    alignment_ = code;
    return this;
}

fullline* fullline::setClass(const std::string& cssClass) {
    cssClass_ = cssClass;
    return this;
}

void fullline::addCell(content*, int32_t, const std::string&, const std::string&) {
    // The single child comes from the constructor, so a holder's add must not reach this row.
    error::assertFail("add called on fullline");
}

void fullline::render(std::ostream& out, RenderState& state, unsigned columns,
                      const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    const char* tag = header_ ? "th" : "td";
    out << indent(state) << "<tr><" << tag << " width=\"100%\"";
    if (columns > 1) out << " colspan=\"" << columns << '"';
    // In the header form the content sits in an inner table between two corner images. The middle
    // th is left open here, so the alignment and class written next land on it; without the header
    // form they land on the outer td. Unlike in tabheader, the corners do not depend on the table
    // depth.
    if (header_) {
        out << " class=\"blank\" align=\"left\" valign=\"top\">"
            << "<table border=\"0\" width=\"100%\" cellpadding=\"0\" "
            << "cellspacing=\"0\"><tr><th align=\"left\" valign=\"top\">";
        writeImage(out, images::leftTopCorner);
        out << "</th><th ";
    }
    content* inside = writeCellAlignment(out, alignment_, child_, false);
    if (!cssClass_.empty()) out << " class=\"" << kvml::escapeHtml(cssClass_) << '"';
    out << '>';
    renderCompact(inside, out, state, style);
    if (header_) {
        out << "</th><th align=\"right\" valign=\"top\">";
        writeImage(out, images::rightTopCorner);
        out << "</th></tr></table>";
    }
    out << "</" << tag << "></tr>" << newline(state);
}

// ---- label rows ----

headerline* headerline::addItem(content* item) {
    items_.push_back(item);
    return this;
}

void headerline::addCell(content*, int32_t, const std::string&, const std::string&) {
    // Contents of a label row come in through addItem; a holder's add that reaches this row ends
    // in the exception.
    throw error::EFatal("headerline::add() called");
}

void headerline::render(std::ostream& out, RenderState& state, unsigned columns,
                        const Style& style) {
    if (state.pass != kBodyPass) {
        renderAll(items_, out, state, style);
        return;
    }
    out << indent(state) << "<tr>" << newline(state);
    {
        DeeperScope deeper(state);
        // One label row stands for several HTML rows. The label cell is written once and spans
        // them all, in the tr opened above; the loop opens a tr from the second item on. Three
        // items give rowspan 3 and three tr elements, the first with two cells and the others with
        // one.
        out << indent(state) << "<td rowspan=\"" << items_.size() << "\" class=\"headerline\">"
            << kvml::escapeHtml(label_) << "</td>" << newline(state);
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i != 0) out << indent(state) << "<tr>" << newline(state);
        {
            DeeperScope deeper(state);
            out << indent(state) << "<td";
            // The label fills one column and the item the rest: colspan 4 in a table of 5. The
            // count is unsigned, so 0 is kept out of the subtraction, where it would wrap to a
            // huge number.
            if (columns != 0) out << " colspan=\"" << (columns - 1) << '"';
            if (style.kind != 1) out << " nowrap=\"nowrap\"";
            out << '>' << newline(state);
            renderDeeper(items_[i], out, state, style);
            out << indent(state) << "</td>" << newline(state);
        }
        out << indent(state) << "</tr>" << newline(state);
    }
}

// ---- row groups ----

RowGroup::RowGroup() : rows_(new tabular(true, "")) {}

std::vector<tablinebase*>& RowGroup::rowList() {
    // The rowList of tabular is protected and out of reach here, so the public read-only view is
    // cast back. The table was created non-const, which makes changing its rows through this
    // reference valid.
    return const_cast<std::vector<tablinebase*>&>(rows_->rows());
}

void RowGroup::addCell(content*, int32_t, const std::string&, const std::string&) {
    error::assertFail("add called on RowGroup");
}

// At least 1 even when empty; with 0, addLine would delete an empty group that is last in its
// holder, and rows added to it later would be lost.
unsigned RowGroup::columns() const { return std::max(1u, rows_->columns()); }

void RowGroup::render(std::ostream& out, RenderState& state, unsigned columns,
                      const Style& style) {
    const std::vector<tablinebase*>& rows = rows_->rows();
    if (state.pass == kBodyPass && rows.empty()) return;
    // The group writes no element of its own. Its rows become rows of the surrounding table and
    // get that table's column count, so a lone cell spans the full width inside a group too.
    for (tablinebase* row : rows) {
        if (row) row->render(out, state, columns, style);
    }
}

unsigned RowGroup::groupScript(std::ostream& out, RenderState& state,
                               std::list<RowGroup*>& openGroups) {
    // The group joins the list before its rows are walked, so the first row found, even one inside
    // a nested group, claims it. Rows are counted through all levels: a nested group of 2 rows
    // followed by 1 plain row gives 2 for the nested group and 3 for this one.
    openGroups.push_back(this);
    unsigned rows = 0;
    for (tablinebase* row : rows_->rows()) {
        if (row) rows += row->groupScript(out, state, openGroups);
    }
    // Groups still open had no row after them inside this group: they are
    // empty (this one and the empty groups nested last in it).
    while (!openGroups.empty()) {
        RowGroup* last = openGroups.back();
        ensureId(last->id);
        out << indent(state) << "group_first[" << quoteScript(last->id) << "] = null;"
            << newline(state);
        openGroups.pop_back();
        // Groups before this one in the list enclose it and may still find their first row further
        // on, so they stay. An empty group followed by row R in the same outer group gets null,
        // and the outer group gets R.
        if (last == this) break;
    }
    ensureId(id);
    out << indent(state) << "group_rows[" << quoteScript(id) << "] = " << rows << ';'
        << newline(state);
    return rows;
}

// ---- splitter rows ----

MultiSelectionActionBoxSplitter::MultiSelectionActionBoxSplitter(int32_t leftColumns,
                                                                 int32_t rightColumns,
                                                                 int32_t selectionColumns,
                                                                 int32_t leftBoxOffset,
                                                                 int32_t rightBoxGap)
    : left_(leftColumns),
      right_(rightColumns),
      selection_(selectionColumns),
      leftBoxOffset_(leftBoxOffset),
      rightBoxGap_(rightBoxGap) {}

unsigned MultiSelectionActionBoxSplitter::columns() const {
    const int64_t sum = int64_t{left_} + right_ + selection_;
    return sum > 0 ? static_cast<unsigned>(sum) : 0;
}

void MultiSelectionActionBoxSplitter::render(std::ostream& out, RenderState& state, unsigned,
                                             const Style&) {
    // There are no children to forward other passes to. The table's column count is ignored as
    // well: the widths come from the constructor and have to match the list above.
    if (state.pass != kBodyPass) return;
    writeJoinRow(out);
    writeTopRow(out);
}

void MultiSelectionActionBoxSplitter::writeJoinRow(std::ostream& out) {
    out << "<tr class='selbox'><td colspan=\"" << left_
        << "\" valign=\"bottom\" align=\"right\" class=\"optiontreemultiselectpretop\">";
    writeImage(out, images::selectionBendLeft);
    out << "</td>";
    // Without columns to the right, the selection cell ends the row and is marked lastsel, and the
    // cell with the right bend is left out.
    out << "<td class=\"" << (right_ == 0 ? "s lastsel" : "s") << "\" colspan=\"" << selection_
        << "\"></td>";
    if (right_ != 0) {
        out << "<td colspan=\"" << right_ << "\" valign=\"bottom\" align=\"left\">";
        writeImage(out, images::selectionBendRight);
        out << "</td>";
    }
    out << "</tr>";
}

namespace {
const char* const kBoxTableStart =
    "<table class=\"roundedbox\" border=\"0\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\">";

// A box top is a small table: two corner cells of 4 by 4 and an edge cell between them. The two
// callers differ just in the corner images: the side next to the selection column gets a bend, the
// outer side a corner.
void writeBoxTop(std::ostream& out, const ImageDescriptor& leftCorner,
                 const ImageDescriptor& rightCorner) {
    out << kBoxTableStart << "<tr>"
        << "<td valign=\"top\" align=\"left\" width=\"4\" height=\"4\">";
    writeImage(out, leftCorner);
    out << "</td>" << "<td valign=\"bottom\" class=\"sel_tm\">";
    writeImage(out, images::selectionEdge);
    out << "</td>" << "<td valign=\"top\" align=\"right\" width=\"4\" height=\"4\">";
    writeImage(out, rightCorner);
    out << "</td>" << "</tr></table>";
}
}  // namespace

void writeLeftBoxTop(std::ostream& out) {
    writeBoxTop(out, images::selectionTopLeft, images::selectionBendLeftBottom);
}

void writeRightBoxTop(std::ostream& out) {
    writeBoxTop(out, images::selectionBendRightBottom, images::selectionTopRight);
}

void MultiSelectionActionBoxSplitter::writeTopRow(std::ostream& out) {
    // With left 3, offset 1, selection 1, right 4 and gap 1 the cells span 1 (empty), 2 (left
    // box), 1 (selection), 3 (right box) and 1 (empty), together the 8 that columns() reports.
    out << "<tr class='selbox'>";
    if (leftBoxOffset_ != left_) out << "<td colspan=\"" << leftBoxOffset_ << "\"></td>";
    out << "<td colspan=\"" << (left_ - leftBoxOffset_) << "\" class=\"optiontreemultiselecttop\">";
    writeLeftBoxTop(out);
    out << "</td>";
    out << "<td class=\"" << (right_ == rightBoxGap_ ? "s lastsel" : "s") << "\" colspan=\""
        << selection_ << "\"></td>";
    if (right_ != rightBoxGap_) {
        out << "<td colspan=\"" << (right_ - rightBoxGap_)
            << "\" class=\"optiontreemultiselecttop\">";
        writeRightBoxTop(out);
        out << "</td>";
    }
    // A gap as wide as the right side means that no right box was written; the row then ends at
    // the selection cell, already marked lastsel.
    if (rightBoxGap_ != 0 && rightBoxGap_ < right_) {
        out << "<td colspan=\"" << rightBoxGap_ << "\"></td>";
    }
    out << "</tr>";
}

}  // namespace cgi
