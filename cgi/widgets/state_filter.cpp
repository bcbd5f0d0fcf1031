/*
 * Draws a box of show/hide links for state filters and computes which states those links leave
 * enabled. The filter settings live only in the URL parameters: a click loads the same path with
 * one parameter flipped, and enabledStates() reads the same parameters back. Both sides run
 * through one table, which ties a parameter name to its bit and its two pictures.
 */
#include "cgi/widgets/state_filter.h"

#include <string>

#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace cgi {

namespace {

struct Toggle {
    // Serves both as the URL parameter and as the start of the picture's alt text.
    const char* name;
    int32_t bit;
    const ImageDescriptor& shown;
    const ImageDescriptor& hidden;
};

// The order here is the order on screen.
const Toggle kStateFilterTable[] = {
    {"green", kFilterGreen, images::filterGreenShown, images::filterGreenHidden},
    {"yellow", kFilterYellow, images::filterYellowShown, images::filterYellowHidden},
    {"red", kFilterRed, images::filterRedShown, images::filterRedHidden},
    {"reports", kFilterReports, images::filterReportsShown, images::filterReportsHidden},
    {"downtime", kFilterDowntime, images::filterDowntimeShown, images::filterDowntimeHidden},
    {"dependent", kFilterDependent, images::filterDependentShown, images::filterDependentHidden},
};

// Only the value "off" hides a state, so a missing parameter counts as shown. The picture tells
// the current state, while the link leads to the opposite one. The path is copied first, so its
// other parameters survive.
content* toggleLink(const pagepath& path, const Toggle& toggle) {
    const std::string name = toggle.name;
    const bool hidden = path.getParameter(name) == "off";
    pagepath target = path;
    target.setParameter(name, hidden ? "on" : "off");
    auto* picture = hidden ? new image(toggle.hidden, name + " hidden")
                           : new image(toggle.shown, name + " shown");
    return new link(target, picture);
}

}  // namespace

RygChooser* RygChooser::add(content* widget) {
    widgets_.push_back(widget);
    return this;
}

void RygChooser::render(std::ostream& out, RenderState& state, const Style& style) {
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    // The small layout puts all toggles in one table and leaves out the box, its heading and the
    // added widgets.
    if (style.pda()) {
        for (const Toggle& toggle : kStateFilterTable) {
            if ((mask_ & toggle.bit) != 0) table->add(toggleLink(path_, toggle), 0);
        }
        table->render(out, state, style);
        return;
    }
    // Three toggles to a row, each row a table of its own.
    int placed = 0;
    tabular* row = nullptr;
    for (const Toggle& toggle : kStateFilterTable) {
        if ((mask_ & toggle.bit) == 0) continue;
        // Counts only the toggles that the mask lets through, so rows fill up without gaps. As
        // placed starts at 0, row is set before its first use.
        if (placed % 3 == 0) {
            table->newLine();
            row = new tabular(false, "");
            row->setSpacing(0, 2);
            table->add(row, 1);
        }
        row->add(toggleLink(path_, toggle), 0);
        ++placed;
    }
    for (content* widget : widgets_) {
        table->newLine();
        table->add(widget, 1);
    }
    leftBox(new textfield("Filter"), table)->render(out, state, style);
}

// Starts with all bits set and clears those that are switched off or not offered by the mask; bits
// outside the table stay set. Clearing a bit of value 4, for example, turns 255 into 251.
uint8_t RygChooser::enabledStates(const pagepath& path, int32_t mask) {
    uint8_t states = 255;
    for (const Toggle& toggle : kStateFilterTable) {
        if ((mask & toggle.bit) == 0 || path.getParameter(toggle.name) == "off") {
            states = static_cast<uint8_t>(states & ~toggle.bit);
        }
    }
    return states;
}

// Stacks a full-width heading line over the body. The result is only built here; the caller has to
// render it.
content* leftBox(content* header, content* body) {
    auto* box = new tabular(false, "100%");
    box->setSpacing(0, 2);
    box->cssClass = "leftboxes";
    box->addLine((new fullline(header, false))->setClass("leftboxheader"));
    box->newLine();
    box->add(body, 0);
    return box;
}

}  // namespace cgi
