/*
 * Decides which status boxes the state filter lets through, arranges boxes in rows of fixed width,
 * and builds the mode and full-screen switches of the view pages. Filter and switches take their
 * state from parameters of the page path; a switch alters a copy of that path for its link, so the
 * current path stays as it is. The grid is filled one box at a time and keeps its last row open
 * for the next.
 */
#include "cgi/views/view_box.h"

#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/state_filter.h"
#include "cgi/widgets/table.h"
#include "common/errors.h"
#include "common/numbers.h"

namespace cgi::views {

namespace {

// The cell alignment that puts a widget at the right edge of its row.
constexpr int32_t kAlignRight = 3;

}  // namespace

bool shouldDisplayBox(const pagepath& path, int32_t status) {
    const uint8_t shown = RygChooser::enabledStates(path, 255);
    switch (status) {
        case 0:
        case 10:
            // Neither status has a toggle of its own, so all eight bits must be set: switching off
            // a single state hides these boxes.
            return shown == 255;
        case 1:
            return (shown & kFilterGreen) != 0;
        case 2:
        // From 2 to 9 the parity decides: even numbers follow the downtime toggle, odd ones the
        // dependent toggle, so 6 is downtime and 7 dependent.
        case 4:
        case 6:
        case 8:
            return (shown & kFilterDowntime) != 0;
        case 3:
        case 5:
        case 7:
        case 9:
            return (shown & kFilterDependent) != 0;
        case 11:
        case 12:
            return (shown & kFilterYellow) != 0;
        case 13:
            return (shown & kFilterRed) != 0;
        default:
            throw error::EFatal("Unknown enum status in shouldDisplayBox: " + int2str(status));
    }
}

// The grid starts with one empty row because add writes to the last row without checking that
// there is one. The column count must be at least 1.
ViewBoxGrid::ViewBoxGrid(int32_t columns, bool collapse)
    : columns_(columns),
      collapse_(collapse),
      used_(static_cast<size_t>(columns), false),
      rows_(1) {}

void ViewBoxGrid::add(content* box) {
    if (collapse_ && box == nullptr) return;
    std::vector<content*>& row = rows_.back();
    row.push_back(box);
    if (box != nullptr) used_[row.size() - 1] = true;
    // A full row opens the next at once. With three columns, the third box leaves two rows, the
    // last one empty, so readers of rows() must expect an empty last row.
    if (static_cast<int32_t>(row.size()) == columns_) rows_.emplace_back();
}

content* viewModeLink(const pagepath& path, const std::string& name, const std::string& value,
                      const std::string& label, bool selectedByDefault) {
    bool selected = selectedByDefault;
    // A parameter in the path overrides the default, even when its value matches none of the
    // choices.
    if (path.hasParameter(name)) selected = path.getParameter(name) == value;
    if (selected) return new image(images::radioOn, label);
    pagepath target = path;
    target.setParameter(name, value);
    return new link(target, new image(images::radioOff, label));
}

content* viewFullscreenToggle(const pagepath& path) {
    pagepath target = path;
    content* button = nullptr;
    if (path.getParameter("viewdisabletop") == "yes") {
        target.removeParameter("viewdisabletop");
        button = new MouseOverLink(target, &images::fullscreenOff, "No fullscreen");
    } else {
        target.setParameter("viewdisabletop", "yes");
        button = new MouseOverLink(target, &images::fullscreenOn, "Fullscreen");
    }
    auto* table = new tabular(false, "100%");
    table->newLine();
    table->add(new ToolTip(button, std::string("Toggle fullscreen")), kAlignRight);
    return table;
}

}  // namespace cgi::views
