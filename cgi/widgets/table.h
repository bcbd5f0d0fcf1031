// Layout tables: cgi::tabular with its rows (ordinary rows of cells, header
// rows with rounded corners, full-width rows, label rows, collapsible row
// groups and the splitter rows that join a column of selection check boxes
// to the action boxes below a list). The table takes its column count from
// its rows and hands it to every row, so that a lone cell spans the width.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cgi/widgets/content.h"

namespace cgi {

class RowGroup;

// A table row. Rows are not widgets: only tables and row groups render them.
class tablinebase : public Identifiable, public PageOwned {
  public:
    tablinebase() = default;
    tablinebase(const tablinebase&) = delete;
    tablinebase& operator=(const tablinebase&) = delete;
    virtual unsigned columns() const = 0;
    virtual void render(std::ostream& out, RenderState& state, unsigned columns,
                        const Style& style) = 0;
    // Head-pass script of row groups: names this row as the first row of
    // every group that opened just before it. Returns the rows it stands
    // for.
    virtual unsigned groupScript(std::ostream& out, RenderState& state,
                                 std::list<RowGroup*>& openGroups);
    // The row's cell slot, which the holder's add reaches on its last row;
    // what it does depends on the kind of row.
    virtual void addCell(content* child, int32_t alignment, const std::string& width,
                         const std::string& cssClass) = 0;
};

// Anything that holds rows.
class tablinecontainer {
  public:
    virtual ~tablinecontainer();
    virtual void newLine();
    virtual void addText(const std::string& text, int32_t alignment = 0,
                         const std::string& width = "", const std::string& cssClass = "");
    virtual void add(content* child, int32_t alignment = 0, const std::string& width = "",
                     const std::string& cssClass = "");
    virtual void addLine(tablinebase* row);

  protected:
    virtual std::vector<tablinebase*>& rowList() = 0;
};

class tabular : public content, public tablinecontainer, public Identifiable {
  public:
    tabular(bool border, std::string width);
    tabular* setSpacing(int32_t cellspacing, int32_t cellpadding);
    tabular* setWidth(const std::string& width);
    void render(std::ostream& out, RenderState& state, const Style& style) override;
    const std::vector<tablinebase*>& rows() const { return rows_; }
    // The largest column count of the rows.
    unsigned columns() const;

  protected:
    std::vector<tablinebase*>& rowList() override { return rows_; }

  private:
    int32_t cellspacing_ = 4;
    int32_t cellpadding_ = 0;
    bool border_;
    std::string width_;
    std::vector<tablinebase*> rows_;
};

class tabline : public tablinebase {
  public:
    struct Cell {
        content* child;
        int32_t colspan;
        int32_t alignment;
        int32_t nowrap;
        std::string width;
        std::string cssClass;
    };

    tabline() = default;
    tabline(content* child, int32_t alignment);
    tabline* add(content* child, int32_t colspan, int32_t alignment, int32_t nowrap,
                 const std::string& width, const std::string& cssClass);
    tabline* add(content* child, int32_t alignment = 0, const std::string& width = "",
                 const std::string& cssClass = "");
    void addCell(content* child, int32_t alignment, const std::string& width,
                 const std::string& cssClass) override;
    unsigned columns() const override;
    void render(std::ostream& out, RenderState& state, unsigned columns,
                const Style& style) override;

  private:
    std::vector<Cell> cells_;
};

class tabheader : public tablinebase {
  public:
    tabheader* add(content* child, const std::string& cssClass = "");
    void addCell(content* child, int32_t alignment, const std::string& width,
                 const std::string& cssClass) override;
    unsigned columns() const override { return static_cast<unsigned>(cells_.size()); }
    void render(std::ostream& out, RenderState& state, unsigned columns,
                const Style& style) override;

  private:
    struct Cell {
        content* child;
        std::string cssClass;
    };
    std::vector<Cell> cells_;
};

class fullline : public tablinebase {
  public:
    fullline(content* child, bool header) : child_(child), header_(header) {}
    fullline* setAlignment(int32_t code);
    fullline* setClass(const std::string& cssClass);
    void addCell(content* child, int32_t alignment, const std::string& width,
                 const std::string& cssClass) override;
    unsigned columns() const override { return 1; }
    void render(std::ostream& out, RenderState& state, unsigned columns,
                const Style& style) override;

  private:
    content* child_;
    int32_t alignment_ = 9;
    std::string cssClass_;
    bool header_;
};

class headerline : public tablinebase {
  public:
    explicit headerline(std::string label) : label_(std::move(label)) {}
    headerline* addItem(content* item);
    void addCell(content* child, int32_t alignment, const std::string& width,
                 const std::string& cssClass) override;
    unsigned columns() const override { return 2; }
    void render(std::ostream& out, RenderState& state, unsigned columns,
                const Style& style) override;

  private:
    std::string label_;
    std::vector<content*> items_;
};

class RowGroup : public tablinebase, public tablinecontainer {
  public:
    RowGroup();
    void addCell(content* child, int32_t alignment, const std::string& width,
                 const std::string& cssClass) override;
    unsigned columns() const override;
    void render(std::ostream& out, RenderState& state, unsigned columns,
                const Style& style) override;
    unsigned groupScript(std::ostream& out, RenderState& state,
                         std::list<RowGroup*>& openGroups) override;

  protected:
    std::vector<tablinebase*>& rowList() override;

  private:
    tabular* rows_;
};

// The top edges of the rounded boxes that a selection column bends into:
// the left box (corner, edge, bend) and the right box (bend, edge, corner).
void writeLeftBoxTop(std::ostream& out);
void writeRightBoxTop(std::ostream& out);

class MultiSelectionActionBoxSplitter : public tablinebase {
  public:
    MultiSelectionActionBoxSplitter(int32_t leftColumns, int32_t rightColumns,
                                    int32_t selectionColumns, int32_t leftBoxOffset,
                                    int32_t rightBoxGap);
    void addCell(content*, int32_t, const std::string&, const std::string&) override {}
    unsigned columns() const override;
    void render(std::ostream& out, RenderState& state, unsigned columns,
                const Style& style) override;
    void writeJoinRow(std::ostream& out);
    void writeTopRow(std::ostream& out);

  private:
    int32_t left_;
    int32_t right_;
    int32_t selection_;
    int32_t leftBoxOffset_;
    int32_t rightBoxGap_;
};

}  // namespace cgi
