#include "win32config/entries.h"

#include <cerrno>
#include <cstdlib>

#include "common/errors.h"
#include "common/port_number.h"
#include "common/text.h"
#include "platform/named_event.h"
#include "win32config/config_description.h"
#include "win32config/discovery.h"

namespace kvconfig {

namespace {

// The pickers start from at most this much of the edit's text.
constexpr std::size_t kMaxPathStart = 259;

}  // namespace

std::optional<std::string> integerText(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 0);
    if (end == begin) return std::nullopt;
    // "%i" stores into an int: what does not fit keeps its low bits.
    return std::to_string(static_cast<int>(static_cast<unsigned long>(value)));
}

void BaseEntry::create() {
    panel_.emplace();
    panel_->title = name_;
    panel_->help = help_;
    createControls(*panel_);
}

void BaseEntry::select(Ui& ui) {
    if (shown_) {
        ui.errorLine("Double selection!");
        return;
    }
    create();
    shown_ = true;
    showValue();
}

void BaseEntry::deselect(Ui& ui) {
    if (!shown_) {
        ui.errorLine("Double deselection!");
        return;
    }
    takeValue();
    destroy();
    shown_ = false;
}

void BaseEntry::controlEdited(Ui&, std::size_t) {}
void BaseEntry::buttonPressed(Ui&, std::size_t) {}

void EditEntry::createControls(Panel& panel) {
    panel.controls.push_back(Control{Control::Kind::edit, "", "", false, true, {}, -1});
}

void EditEntry::showValue() {
    if (panel() != nullptr) control(0).text = value();
}

void EditEntry::takeValue() {
    if (panel() != nullptr) setValue(cutText(control(0).text));
}

void EditEntry::controlEdited(Ui& ui, std::size_t index) {
    if (index == 0) ui.postChange();
}

void IntegerEntry::createControls(Panel& panel) {
    panel.controls.push_back(Control{Control::Kind::digits, "", "", false, true, {}, -1});
}

void IntegerEntry::showValue() {
    if (panel() != nullptr) control(0).text = integerText(value()).value_or("");
}

void IntegerEntry::takeValue() {
    if (panel() != nullptr) setValue(integerText(cutText(control(0).text)).value_or(""));
}

void BooleanEntry::createControls(Panel& panel) {
    panel.controls.push_back(Control{Control::Kind::check, "Enabled", "", false, true, {}, -1});
}

void BooleanEntry::showValue() {
    if (panel() != nullptr) control(0).ticked = toLower(value()) == "true";
}

void BooleanEntry::takeValue() {
    if (panel() != nullptr) setValue(control(0).ticked ? "true" : "false");
}

void BooleanEntry::controlEdited(Ui& ui, std::size_t index) {
    if (index == 0) ui.postChange();
}

void OptionEntry::createControls(Panel& panel) {
    Control list{Control::Kind::dropdown, "", "", false, true, {}, -1};
    byIndex_.clear();
    byOption_.clear();
    for (const std::string& option : options_) {
        std::string text = cutText(option);
        const int index = static_cast<int>(list.items.size());
        list.items.push_back(text);
        byIndex_[index] = text;
        byOption_[text] = index;
    }
    panel.controls.push_back(std::move(list));
}

void OptionEntry::showValue() {
    if (panel() == nullptr) return;
    const auto found = byOption_.find(value());
    if (found != byOption_.end()) control(0).selected = found->second;
}

void OptionEntry::takeValue() {
    if (panel() == nullptr || control(0).selected < 0) return;
    const auto found = byIndex_.find(control(0).selected);
    if (found == byIndex_.end()) throw error::EFatal("Lookup of selval failed");
    setValue(found->second);
}

void OptionEntry::controlEdited(Ui& ui, std::size_t index) {
    if (index == 0) ui.postChange();
}

void DeleteKey::createControls(Panel& panel) {
    panel.controls.push_back(Control{Control::Kind::check, "Delete", "", false, true, {}, -1});
}

void DeleteKey::showValue() {
    if (panel() == nullptr) return;
    control(0).enabled = exists();
    control(0).ticked = exists() && marked();
}

void DeleteKey::takeValue() {
    if (panel() != nullptr && exists()) setMarked(control(0).ticked);
}

void DeleteKey::controlEdited(Ui& ui, std::size_t index) {
    if (index == 0) ui.postChange();
}

void DirectorySelector::createControls(Panel& panel) {
    EditEntry::createControls(panel);
    panel.controls.push_back(Control{Control::Kind::button, "...", "", false, true, {}, -1});
}

void DirectorySelector::buttonPressed(Ui& ui, std::size_t index) {
    if (index != 1 || panel() == nullptr) return;
    const std::string start = control(0).text.substr(0, kMaxPathStart);
    if (std::optional<std::string> path = ui.pickFolder(start)) {
        setValue(*path);
        showValue();
        ui.postChange();
    }
}

void FileSelector::createControls(Panel& panel) {
    EditEntry::createControls(panel);
    panel.controls.push_back(Control{Control::Kind::button, "...", "", false, true, {}, -1});
}

void FileSelector::buttonPressed(Ui& ui, std::size_t index) {
    if (index != 1 || panel() == nullptr) return;
    const std::string start = control(0).text.substr(0, kMaxPathStart);
    if (std::optional<std::string> path =
            ui.pickFile(start, extension_.empty() ? "*" : extension_)) {
        setValue(*path);
        showValue();
        ui.postChange();
    }
}

void ServerListEntry::createControls(Panel& panel) {
    EditEntry::createControls(panel);
    panel.controls.push_back(Control{Control::Kind::button, "Scan", "", false, true, {}, -1});
}

void ServerListEntry::buttonPressed(Ui& ui, std::size_t index) {
    if (index != 1 || panel() == nullptr) return;
    const int32_t number = desc_.intByTitle("Port");
    const std::optional<uint16_t> port = ports::portOf(number);
    if (!port) {
        ui.messageBox(ports::notAPortText(number) + ": please correct the Port before scanning.",
                      "Error scanning for servers", Icon::exclamation);
        return;
    }
    const std::vector<std::string> found = scanServers(ui, *port);
    if (found.empty()) {
        ui.messageBox("No Kelvun Servers found at port " + std::to_string(*port),
                      "No Kelvun Servers Found", Icon::information);
        return;
    }
    std::string joined;
    for (const std::string& address : found) {
        if (!joined.empty()) joined += ',';
        joined += address;
    }
    setValue(joined);
    showValue();
    ui.postChange();
}

void SignalEvent::createControls(Panel& panel) {
    panel.controls.push_back(Control{Control::Kind::button, "Execute", "", false, true, {}, -1});
}

void SignalEvent::buttonPressed(Ui& ui, std::size_t index) {
    if (index != 0) return;
    // Joining the event makes it exist; with no other holder the set is then
    // heard by nobody, as an event nobody waits on.
    platform::NamedEvent event;
    int code = event.open(eventName_, platform::NamedEvent::Mode::CreateOrOpen);
    if (code == 0) code = event.set();
    if (code != 0) {
        try {
            error::throwWindowsError(code, "Couldn't signal event");
        } catch (const error::Exception& e) {
            ui.messageBox(e.text(), "Error", Icon::stop);
        }
        return;
    }
    event.close();
    ui.messageBox("The action has been taken.", "Action taken", Icon::information);
}

}  // namespace kvconfig
