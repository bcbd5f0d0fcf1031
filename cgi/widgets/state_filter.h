// The state filter of the overview, alert and view pages: toggles that hide
// or show objects by state, each a link to the same page with its parameter
// switched between "on" and "off" (absent counts as on); and the left-pane
// box that the frame's boxes share.
#pragma once

#include <cstdint>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

// Choice bits of the option mask.
inline constexpr int32_t kFilterRed = 1;
inline constexpr int32_t kFilterYellow = 2;
inline constexpr int32_t kFilterGreen = 4;
inline constexpr int32_t kFilterReports = 8;
inline constexpr int32_t kFilterDowntime = 16;
inline constexpr int32_t kFilterDependent = 32;

class RygChooser : public content {
  public:
    RygChooser(const pagepath& path, int32_t mask) : path_(path), mask_(mask) {}
    // Shown below the toggles in the box form, one row each.
    RygChooser* add(content* widget);
    // The box form, or in the handheld style all toggles in one row without
    // the extra widgets.
    void render(std::ostream& out, RenderState& state, const Style& style) override;

    // The states a page shows: a bit of the mask stays unless its parameter
    // is "off"; bits outside the mask are cleared, 64 and 128 stay set.
    static uint8_t enabledStates(const pagepath& path, int32_t mask);

  private:
    pagepath path_;
    int32_t mask_;
    std::vector<content*> widgets_;
};

// A left-pane box: the header in a full-width row above the content.
content* leftBox(content* header, content* body);

}  // namespace cgi
