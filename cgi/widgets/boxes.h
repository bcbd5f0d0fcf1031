// Boxes around lists and status displays: the rounded box of the actions on
// the selected rows of a list, one box of a box view with its status, the
// table of current alerts grouped in rows, and a plain div.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cgi/widgets/content.h"

namespace cgi {

class MultiSelectionActionBox : public content {
  public:
    explicit MultiSelectionActionBox(content* inner) : inner_(inner) {}
    MultiSelectionActionBox* setTopRow(bool flag);
    bool topRow() const { return topRow_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* inner_;
    bool topRow_ = true;
};

class ViewBox : public content {
  public:
    ViewBox(content* title, content* extra) : title_(title), extra_(extra) {}
    ViewBox(int32_t status, content* title, content* extra)
        : hasStatus_(true), status_(status), title_(title), extra_(extra) {}
    ViewBox* add(content* widget);
    ViewBox* addSideItem(content* widget);
    ViewBox* setAlertId(const std::string& id);
    ViewBox* setWidth(const std::string& width);
    ViewBox* setTitleWidth(const std::string& width);
    // The startup-script lines that announce the box's alert state.
    std::string alertStateScript() const;
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    int32_t level() const;

    bool hasStatus_ = false;
    int32_t status_ = 0;
    content* title_;
    content* extra_;
    std::vector<content*> body_;
    std::vector<content*> side_;
    std::string width_ = "100%";
    std::string titleWidth_;
    std::string alertId_;
};

class AlertTable : public content, public Identifiable {
  public:
    using Line = std::vector<content*>;

    class Row {
      public:
        Row* setTitle(content* widget);
        Row* setState(content* widget);
        Line& addLine();
        Line& addTextCell(Line& line, const std::string& text);
        std::string id;

      private:
        friend class AlertTable;
        std::deque<Line> lines_;
        content* state_ = nullptr;
        content* title_ = nullptr;
    };

    explicit AlertTable(bool nothingToShow) : nothingToShow_(nothingToShow) {}
    // The row of that index, the table grown to it; rows stay where they
    // are when it grows.
    Row& row(std::size_t index);
    AlertTable* setActions(MultiSelectionActionBox* box, content* selectAll);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::deque<Row> rows_;
    MultiSelectionActionBox* actionBox_ = nullptr;
    content* selectAll_ = nullptr;
    bool nothingToShow_;
};

class div : public content, public Identifiable {
  public:
    explicit div(content* inner) : inner_(inner) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* inner_;
};

}  // namespace cgi
