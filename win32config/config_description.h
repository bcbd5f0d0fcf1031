// A configuration description: one registered file that names a registry
// key, a title, the service to restart after changes and groups of entries
// bound to the key's values, and optionally the entries that feed the
// connection test.
//
// The file is read line by line (a CR before the LF is dropped). Line 1 is
// the key path (leading backslashes removed). When line 2 begins with "!"
// or "$" the file has the old form, whose title is the registering value's
// name; otherwise line 2 is the title. Then, to the end of the file:
//
//   !<group title>          a group ("!" alone: entries under the root)
//   $<entry name>           an entry: value name, help text, type, and the
//   <value name>              lines its type takes (Options: one option a
//   <help text>               line up to the next "!" or "$" line; File:
//   <type>                    the extension unless a "!" or "$" line
//   ...                       follows; ConnectionTest: the four titles)
//   <service name>          one line at group level that is no group
//
// In the old form the type line may be left out ("Integer") before a "!" or
// "$" line or the end, and entries may precede the first group line. An
// empty line ends a group's entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win32config/entries.h"
#include "win32config/service_control.h"
#include "win32config/ui.h"

namespace kvconfig {

// The tree of descriptions, groups and entries as the front end shows it.
class Tree {
  public:
    struct Item {
        std::string text;
        int parent = -1;  // -1 at the top level
    };
    // The new item's handle.
    int insert(int parent, std::string text);
    const std::vector<Item>& items() const { return items_; }

  private:
    std::vector<Item> items_;
};

struct SpecGroup {
    std::string title;
    std::vector<std::unique_ptr<BaseEntry>> entries;
};

struct ConnectionTestParameters {
    std::string agentName;
    std::string agentDomain;
    std::string serverList;
    uint16_t port = 0;
};

class ConfigDescription {
  public:
    // Reads the file; one that cannot be opened gives an empty description.
    // Run as root, so does a file that is not root's or that its group or
    // others may write, with an error line naming it: whoever may change
    // it chooses the keys root writes and the service root restarts.
    // Parse errors and unreadable keys throw error::EFatal; an unknown type
    // shows its box and is skipped.
    ConfigDescription(Ui& ui, const std::string& fallbackTitle, const std::string& path);

    const std::string& keyPath() const { return keyPath_; }
    const std::string& title() const { return title_; }
    const std::string& serviceName() const { return serviceName_; }
    const std::vector<SpecGroup>& groups() const { return groups_; }
    bool hasConnectionTest() const { return hasConnectionTest_; }
    BaseEntry* shownEntry() const { return shown_; }

    // Adds the description to the tree (nothing without groups).
    void fillTree(Tree& tree);
    // Takes down the shown entry, shows the item's entry if it is one of
    // ours; whether the item belongs to this description.
    bool selectItem(Ui& ui, int item);
    bool isChanged();

    // The current value of the first entry with that name: "Did not find
    // anything with the title \"<title>\"", "Found title, but it is not a
    // CommonRegKey", and for intByTitle "Error reading value: <parse error>".
    std::string valueByTitle(const std::string& title) const;
    int32_t intByTitle(const std::string& title) const;
    ConnectionTestParameters connectionTestParameters();

    // Writes the changed entries around the stop and start of the service.
    void apply(Ui& ui, ServiceControl& service);

  private:
    class Reader;
    void groupStep(Reader& in, bool oldForm);
    void parseEntries(Reader& in, SpecGroup& group, bool oldForm);
    void takeShown();
    // The key, opened at the first entry that reads from it.
    const platform::Registry::Key& key();

    Ui& ui_;
    std::string keyPath_;
    std::string title_;
    std::string serviceName_;
    std::map<int, BaseEntry*> itemMap_;
    std::vector<SpecGroup> groups_;
    std::set<int> structureItems_;
    BaseEntry* shown_ = nullptr;
    std::set<BaseEntry*> pending_;
    bool hasConnectionTest_ = false;
    std::string agentNameTitle_;
    std::string agentDomainTitle_;
    std::string serverListTitle_;
    std::string defaultPortTitle_;
    std::optional<platform::Registry::Key> key_;
};

// The serial ports: "/dev/" and the names of the entries of the directory
// (normally /sys/class/tty) named ttyS*, ttyUSB* or ttyACM* that have a
// device, byte-wise ascending; empty when the directory cannot be read.
std::vector<std::string> serialPorts(const std::string& ttyClassDirectory = "/sys/class/tty");

}  // namespace kvconfig
