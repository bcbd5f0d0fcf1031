// The configuration program's main window without its drawing: the
// registered descriptions in title order, the tree they fill, the selection,
// the change state behind "OK" and "Cancel"/"Close", "Test Connection", and
// applying every description on "OK".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "win32config/config_description.h"
#include "win32config/service_control.h"
#include "win32config/ui.h"

namespace kvconfig {

// The key whose values register the description files.
inline constexpr const char* kRegistrationKey = "SOFTWARE\\Kelvun\\KVConfig";

class ConfigProgram {
  public:
    ConfigProgram(Ui& ui, ServiceControl& service) : ui_(ui), service_(service) {}

    // Reads the registrations (value name: fallback title; data: the file)
    // in value-name order and fills the tree; the first of two descriptions
    // with one title wins. "Cannot read out SOFTWARE\Kelvun\KVConfig" when
    // the key cannot be read.
    void load();

    const Tree& tree() const { return tree_; }
    const std::map<std::string, std::unique_ptr<ConfigDescription>>& descriptions() const {
        return descriptions_;
    }

    // A tree item was selected: every description takes down its entry and
    // the owner of the item shows it; "Test Connection" follows the owner.
    void selectItem(int item);
    // The entry whose panel is shown, if any.
    BaseEntry* shownEntry() const;

    // Recomputes the change state: "OK" enabled and "Cancel" while any
    // description has changes, else "OK" disabled and "Close".
    void updateButtons();
    bool okEnabled() const { return okEnabled_; }
    const std::string& discardLabel() const { return discardLabel_; }
    bool testVisible() const { return test_ != nullptr; }

    // "OK": every description applied in title order.
    void applyAll();
    // "Test Connection" with the test description's parameters.
    void testConnection();

  private:
    Ui& ui_;
    ServiceControl& service_;
    std::map<std::string, std::unique_ptr<ConfigDescription>> descriptions_;
    Tree tree_;
    ConfigDescription* test_ = nullptr;
    bool lastChangeState_ = true;
    bool okEnabled_ = true;
    std::string discardLabel_;
};

}  // namespace kvconfig
