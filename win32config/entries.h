// The entries of a configuration description: one editable setting each, a
// tree item and, while that item is selected, a panel of controls titled with
// the entry's name and showing its help text.
//
// Every entry joins its panel side (BaseEntry) with one registry side
// through the virtual base DataManipulator. The panel exists only while the
// entry is shown; while it is, its controls are the authority, and
// takeValue brings the data up to date whenever the description asks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32config/registry_bindings.h"
#include "win32config/ui.h"

namespace kvconfig {

class ConfigDescription;

// One control of a panel, as the front end draws and edits it.
struct Control {
    enum class Kind {
        edit,      // a line of text
        digits,    // a line of text taking digits only
        check,     // a check box labelled with label
        dropdown,  // a list of items, one selected or none (-1)
        button,    // a push button labelled with label
    };
    Kind kind = Kind::edit;
    std::string label;
    std::string text;
    bool ticked = false;
    bool enabled = true;
    std::vector<std::string> items;
    int selected = -1;
};

// The group box of a shown entry: the entry's name as title, its help text
// and its controls.
struct Panel {
    std::string title;
    std::string help;
    std::vector<Control> controls;
};

class BaseEntry : public virtual DataManipulator {
  public:
    BaseEntry(std::string name, std::string help)
        : name_(std::move(name)), help_(std::move(help)) {}

    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    bool shown() const { return shown_; }
    // The panel while the entry is shown.
    Panel* panel() { return panel_ ? &*panel_ : nullptr; }

    // Builds the panel and shows the value; a second select only writes
    // "Double selection!".
    void select(Ui& ui);
    // Takes the value and takes the panel down; when not shown only
    // "Double deselection!".
    void deselect(Ui& ui);

    // The data into the controls, and the controls into the data.
    virtual void showValue() = 0;
    virtual void takeValue() = 0;

    // The front end edited control index: the edit notices, clicks and
    // selection changes that post the change message.
    virtual void controlEdited(Ui& ui, std::size_t index);
    // The front end pressed button index.
    virtual void buttonPressed(Ui& ui, std::size_t index);

  protected:
    void create();
    void destroy() { panel_.reset(); }
    // The class's controls, added to the panel after the help text.
    virtual void createControls(Panel& panel) = 0;
    Control& control(std::size_t index) { return panel_->controls.at(index); }

  private:
    std::string name_;
    std::string help_;
    bool shown_ = false;
    std::optional<Panel> panel_;
};

// An entry whose value is a text in an edit control (first control).
class EditEntry : public BaseEntry, public CommonRegKey {
  public:
    EditEntry(std::string name, std::string help, std::string keyPath, std::string valueName)
        : BaseEntry(std::move(name), std::move(help)),
          CommonRegKey(platform::RegistryRoot::LocalMachine, std::move(keyPath),
                       std::move(valueName), false) {}
    void showValue() override;
    void takeValue() override;
    void controlEdited(Ui& ui, std::size_t index) override;

  protected:
    void createControls(Panel& panel) override;
};

class StringEntry : public EditEntry {
  public:
    using EditEntry::EditEntry;
};

class IntegerEntry : public EditEntry {
  public:
    using EditEntry::EditEntry;
    void showValue() override;
    void takeValue() override;

  protected:
    void createControls(Panel& panel) override;
};

class BooleanEntry : public BaseEntry, public CommonRegKey {
  public:
    BooleanEntry(std::string name, std::string help, std::string keyPath, std::string valueName)
        : BaseEntry(std::move(name), std::move(help)),
          CommonRegKey(platform::RegistryRoot::LocalMachine, std::move(keyPath),
                       std::move(valueName), false) {}
    void showValue() override;
    void takeValue() override;
    void controlEdited(Ui& ui, std::size_t index) override;

  protected:
    void createControls(Panel& panel) override;
};

class OptionEntry : public BaseEntry, public CommonRegKey {
  public:
    OptionEntry(std::string name, std::string help, std::string keyPath, std::string valueName,
                std::vector<std::string> options)
        : BaseEntry(std::move(name), std::move(help)),
          CommonRegKey(platform::RegistryRoot::LocalMachine, std::move(keyPath),
                       std::move(valueName), false),
          options_(std::move(options)) {}
    void showValue() override;
    // "Lookup of selval failed" for a selected index without an option.
    void takeValue() override;
    void controlEdited(Ui& ui, std::size_t index) override;
    const std::vector<std::string>& options() const { return options_; }

  protected:
    void createControls(Panel& panel) override;

  private:
    std::vector<std::string> options_;
    std::map<int, std::string> byIndex_;
    std::map<std::string, int> byOption_;
};

class DeleteKey : public BaseEntry, public DeleteRegKey {
  public:
    DeleteKey(std::string name, std::string help, const std::string& keyPath)
        : BaseEntry(std::move(name), std::move(help)),
          DeleteRegKey(platform::RegistryRoot::LocalMachine, keyPath) {}
    void showValue() override;
    void takeValue() override;
    void controlEdited(Ui& ui, std::size_t index) override;

  protected:
    void createControls(Panel& panel) override;
};

// A folder path with a "..." button that opens the folder browser.
class DirectorySelector : public EditEntry {
  public:
    using EditEntry::EditEntry;
    void buttonPressed(Ui& ui, std::size_t index) override;

  protected:
    void createControls(Panel& panel) override;
};

// A file path with a "..." button that opens the file browser.
class FileSelector : public EditEntry {
  public:
    FileSelector(std::string name, std::string help, std::string keyPath, std::string valueName,
                 std::string extension)
        : EditEntry(std::move(name), std::move(help), std::move(keyPath), std::move(valueName)),
          extension_(std::move(extension)) {}
    void buttonPressed(Ui& ui, std::size_t index) override;
    const std::string& extension() const { return extension_; }

  protected:
    void createControls(Panel& panel) override;

  private:
    std::string extension_;
};

// Server addresses joined by ","; "Scan" fills them in from a broadcast at
// the port of the description's entry "Port".
class ServerListEntry : public EditEntry {
  public:
    ServerListEntry(std::string name, std::string help, std::string keyPath,
                    std::string valueName, const ConfigDescription& desc)
        : EditEntry(std::move(name), std::move(help), std::move(keyPath), std::move(valueName)),
          desc_(desc) {}
    void buttonPressed(Ui& ui, std::size_t index) override;

  protected:
    void createControls(Panel& panel) override;

  private:
    const ConfigDescription& desc_;
};

// "Execute" sets the named event at once; never counts as changed.
class SignalEvent : public BaseEntry, public NoDataManipulator {
  public:
    SignalEvent(std::string name, std::string help, std::string eventName)
        : BaseEntry(std::move(name), std::move(help)), eventName_(std::move(eventName)) {}
    void showValue() override {}
    void takeValue() override {}
    void buttonPressed(Ui& ui, std::size_t index) override;
    const std::string& eventName() const { return eventName_; }

  protected:
    void createControls(Panel& panel) override;

  private:
    std::string eventName_;
};

// Entries bound to a value are built unread: the description reads them
// all from its key once built.

// The value of a text as the C conversion "%i" reads it (white space, sign,
// "0x" hexadecimal, a leading "0" octal, trailing characters ignored), in
// decimal; nullopt when the text does not begin with a number.
std::optional<std::string> integerText(const std::string& text);

}  // namespace kvconfig
