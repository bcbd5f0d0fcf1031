// What every status box of the view pages rests on besides the box widget
// itself (cgi::ViewBox): the state-filter test, the grid into which the
// display lays its boxes, and the radio-style mode link of its side bar.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

// Whether the page's state filter shows a box of the status: "No checks"
// and "Yet unknown" only when no state is off, Unknown with the yellow
// toggle. A status outside 0..13 is error::EFatal.
bool shouldDisplayBox(const pagepath& path, int32_t status);

// The boxes of a view by rows of a fixed number of columns; a null box is
// an empty place, which a collapsing grid drops.
class ViewBoxGrid {
  public:
    ViewBoxGrid(int32_t columns, bool collapse);
    void add(content* box);

    int32_t columns() const { return columns_; }
    bool collapse() const { return collapse_; }
    // Whether column i holds at least one box.
    bool columnUsed(int32_t column) const { return used_[static_cast<size_t>(column)]; }
    // Every row but the last holds one place per column.
    const std::vector<std::vector<content*>>& rows() const { return rows_; }

  private:
    int32_t columns_;
    bool collapse_;
    std::vector<bool> used_;
    std::vector<std::vector<content*>> rows_;
};

// The selected choice as a lit radio image, any other as a link that sets
// the parameter to its value; default tells which is selected while the
// path lacks the parameter.
content* viewModeLink(const pagepath& path, const std::string& name, const std::string& value,
                      const std::string& label, bool selectedByDefault);

// The full-screen switch of the view editors and the graphical display: a
// right-aligned row whose link sets "viewdisabletop" to yes, or drops it
// when it is set already.
content* viewFullscreenToggle(const pagepath& path);

}  // namespace cgi::views
