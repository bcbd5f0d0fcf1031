/*
 * Builds the buttons that act on the checks selected in a list, and packs them either as a table
 * inside a multi-selection box or as a plain joined row. Both packers fill a local vector through
 * add_selection_buttons, which only appends, so a caller with its own vector can add the same
 * buttons to others it already holds. Both return null when no button was added, so their callers
 * must test the result.
 */
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"

namespace cgi::status {

namespace {

// Whether the user may manage checks or acknowledge; every right without a
// user object. capAck is read only when capChecks is false.
bool mayActOnChecks() {
    const tqlquery::Object* user = current_user();
    if (!user) return true;
    return user->get_bool("capChecks") || user->get_bool("capAck");
}

void addButton(SelectionCheckBox* selection, std::vector<content*>& buttons, const char* name,
               const ImageDescriptor& image, const char* label) {
    auto* button = new GenericButton(name, &image, label);
    button->setOkButton();
    buttons.push_back(button);
    // Without a selection the button is registered nowhere here and stays disabled.
    button->setDisabled(true);
    if (selection) selection->addDependentButton(button, true);
}

}  // namespace

void add_selection_buttons(SelectionCheckBox* selection, std::vector<content*>& buttons,
                           bool showGraphs) {
    // Neither right and showGraphs false is the one case that adds no button, and so makes the
    // packers below return null.
    if (mayActOnChecks()) {
        addButton(selection, buttons, "ack_sel", images::acknowledgeButton, "Acknowledge");
        addButton(selection, buttons, "reset_sel", images::resetScoresButton, "Reset scores");
        addButton(selection, buttons, "down_sel", images::downtimeButton, "Downtime");
    }
    if (showGraphs) {
        addButton(selection, buttons, "show_graphs", images::showGraphsButton, "Show Graphs");
    }
}

MultiSelectionActionBox* selection_action_box(SelectionCheckBox* selection, bool showGraphs) {
    std::vector<content*> buttons;
    add_selection_buttons(selection, buttons, showGraphs);
    // Tested before the table is allocated, so no empty box is built.
    if (buttons.empty()) return nullptr;
    auto* table = new tabular(false, "");
    table->cssClass = "selbuttons";
    for (content* button : buttons) table->add(button, 0, "", "");
    auto* box = new MultiSelectionActionBox(table);
    box->setTopRow(true);
    return box;
}

joined* selection_buttons_joined(SelectionCheckBox* selection, bool showGraphs) {
    std::vector<content*> buttons;
    add_selection_buttons(selection, buttons, showGraphs);
    if (buttons.empty()) return nullptr;
    auto* row = new joined();
    for (content* button : buttons) row->add(button);
    return row;
}

}  // namespace cgi::status
