/*
 * Reads one description file into groups of entries, offers them through a tree and writes changed
 * values around a service's stop and start. The constructor loads the whole file and parses it
 * from memory, with groupStep and parseEntries taking turns on one Reader. groups_ owns the
 * entries; itemMap_, shown_ and pending_ only point to them, so an entry must not be destroyed
 * while one of these holds it. What the user typed in the shown entry counts only after takeValue,
 * so selectItem, isChanged and apply call that before they ask changed.
 */
#include "win32config/config_description.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "common/errors.h"
#include "common/port_number.h"
#include "common/text_parse.h"
#include "win32config/registry_bindings.h"

namespace kvconfig {

namespace {

// The stop's wait: passes of 10 ms, the status asked every 100th.
constexpr int kStopPasses = 6000;
// 6000 passes of 10 ms bound the wait at about a minute, with a status query about once a second,
// when each pass takes its full time.
constexpr int kPassMs = 10;
constexpr int kStatusEvery = 100;

// Takes an int so that the result of peek fits unconverted; EOF is neither mark and gives false.
bool marksLine(int c) { return c == '!' || c == '$'; }

std::string stripLeadingBackslashes(std::string path) {
    // A path that is empty or all backslashes gives npos here, and erase then leaves an empty
    // string.
    path.erase(0, path.find_first_not_of('\\'));
    return path;
}

// Why a description file that kelvunconfig, running as root, opened is not
// read: one that another user owns or may write chooses the keys root
// writes and the units root restarts. Empty when it may be read.
std::string unsafeForRoot(const std::string& path, const struct stat& st) {
    if (::geteuid() != 0) return {};
    if (st.st_uid != 0) return "Unsafe file " + path + ": not owned by root";
    // Mode 0664 leaves the group's write bit and is refused; 0644 leaves nothing and passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "Unsafe file " + path + ": writable by group or others";
    return {};
}

// The whole file, when it is a regular one: a FIFO or a device planted in
// its place is not waited on. A file refused to root gives its reason.
bool readRegularFile(const std::string& path, std::string& content, std::string& unsafe) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The checks use the open descriptor, not the path, so the file they judge is the one read
    // below even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Asked only of a regular file: one that is missing or of another kind leaves unsafe empty,
    // and the constructor then reports nothing.
    if (ok) unsafe = unsafeForRoot(path, st);
    ok = ok && unsafe.empty();
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read broken off by a signal is repeated. Other errors end the loop with false, the end
        // of the file (0) with ok still true.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // On false, content may hold the part read before an error and must not be used.
    return ok;
}

}  // namespace

// The handle is the item's index: the first item gets 0. Items are only appended, so a handle
// stays valid for the tree's life.
int Tree::insert(int parent, std::string text) {
    items_.push_back(Item{std::move(text), parent});
    return static_cast<int>(items_.size()) - 1;
}

// The file's lines, read as a text stream reads them: a line ending in LF
// leaves the stream good, the end of the data does not until a read or a
// look ahead meets it.
class ConfigDescription::Reader {
  public:
    explicit Reader(std::istream& in) : in_(in) {}
    bool good() const { return in_.good(); }
    // The first character of the next line, or EOF (which ends the stream).
    int peek() { return in_.peek(); }
    // The end of the data counts as a mark, so that a line that may be left out is not looked for
    // there.
    bool nextMarks() {
        const int c = peek();
        return c == std::char_traits<char>::eof() || marksLine(c);
    }
    bool line(std::string& text) {
        // Fails only when there is nothing left to read. An empty line succeeds with empty text,
        // and so does a last line without LF, after which good() is false.
        if (!std::getline(in_, text)) return false;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return true;
    }

  private:
    std::istream& in_;
};

ConfigDescription::ConfigDescription(Ui& ui, const std::string& fallbackTitle,
                                     const std::string& path)
    : ui_(ui) {
    std::string content;
    std::string unsafe;
    if (!readRegularFile(path, content, unsafe)) {
        if (!unsafe.empty()) {
            // Said on the screen too: the window it leaves empty is what the
            // user sees, and standard error is written only once it closes.
            ui.messageBox(unsafe + " (description not read)", "Error", Icon::stop);
            ui.errorLine(unsafe + " (description not read)");
        }
        return;
    }
    std::istringstream file(content);
    Reader in(file);
    std::string line;
    in.line(line);
    keyPath_ = stripLeadingBackslashes(line);
    if (marksLine(in.peek())) {
        title_ = fallbackTitle;
        while (in.good()) groupStep(in, true);
    } else {
        in.line(title_);
        while (in.good()) groupStep(in, false);
    }
}

// Handles one piece at group level: a group with its entries, the service name or an empty line,
// which is skipped. The constructor repeats it while the stream is good.
void ConfigDescription::groupStep(Reader& in, bool oldForm) {
    // Entries ahead of a group line go into a group without a title. parseEntries stops before the
    // line that is not an entry, and the code below then reads that line in the same step.
    if (oldForm && in.peek() == '$') {
        groups_.emplace_back();
        parseEntries(in, groups_.back(), true);
    }
    std::string line;
    if (!in.line(line) || line.empty()) return;
    if (line[0] == '!') {
        groups_.emplace_back();
        groups_.back().title = line.substr(1);
        parseEntries(in, groups_.back(), oldForm);
    } else if (serviceName_.empty()) {
        serviceName_ = line;
    } else {
        throw error::EFatal("Parse error: line \"" + line + "\" not group start");
    }
}

void ConfigDescription::parseEntries(Reader& in, SpecGroup& group, bool oldForm) {
    // The peek decides without consuming, so the line that ends the entries is left for groupStep.
    while (in.good() && in.peek() == '$') {
        std::string name;
        std::string valueName;
        std::string help;
        std::string type;
        in.line(name);
        name.erase(0, 1);
        in.line(valueName);
        in.line(help);
        // In the old form, a mark or the end right after the help text means that the type was
        // left out. Reading a line here would swallow the next entry's name.
        if (oldForm && in.nextMarks()) {
            type = "Integer";
        } else {
            in.line(type);
        }
        std::unique_ptr<BaseEntry> entry;
        if (type == "String" || type == "string") {
            entry = std::make_unique<StringEntry>(name, help, keyPath_, valueName);
        } else if (type == "Integer") {
            entry = std::make_unique<IntegerEntry>(name, help, keyPath_, valueName);
        } else if (type == "Boolean") {
            entry = std::make_unique<BooleanEntry>(name, help, keyPath_, valueName);
        } else if (type == "Options") {
            std::vector<std::string> options;
            // Only a mark or the end of the data closes the list, so an empty line is taken as an
            // option too.
            std::string option;
            while (in.good() && !in.nextMarks() && in.line(option)) options.push_back(option);
            entry = std::make_unique<OptionEntry>(name, help, keyPath_, valueName, options);
        } else if (type == "COM") {
            // The ports are listed once, while the file is parsed; a device plugged in later is
            // not among the options.
            entry = std::make_unique<OptionEntry>(name, help, keyPath_, valueName, serialPorts());
        } else if (type == "Directory") {
            entry = std::make_unique<DirectorySelector>(name, help, keyPath_, valueName);
        } else if (type == "File") {
            std::string extension;
            if (in.good() && !in.nextMarks()) in.line(extension);
            entry = std::make_unique<FileSelector>(name, help, keyPath_, valueName, extension);
        } else if (type == "ServerList") {
            entry = std::make_unique<ServerListEntry>(name, help, keyPath_, valueName, *this);
        } else if (type == "RemoveKey") {
            // The value name line holds a subkey here: key path "SOFTWARE\A" and line "B" give
            // "SOFTWARE\A\B".
            entry = std::make_unique<DeleteKey>(name, help, keyPath_ + "\\" + valueName);
        } else if (type == "SignalEvent") {
            entry = std::make_unique<SignalEvent>(name, help, valueName);
        } else if (type == "ConnectionTest") {
            // This type makes no entry and adds nothing to the group. Its four titles are looked
            // up only when the test runs, so they may name entries that come later in the file.
            hasConnectionTest_ = true;
            in.line(agentNameTitle_);
            in.line(agentDomainTitle_);
            in.line(serverListTitle_);
            in.line(defaultPortTitle_);
        } else {
            ui_.messageBox("Unknown type: \"" + type + "\", for subspec " + name, "Error",
                           Icon::stop);
        }
        if (!entry) continue;
        // Only entries bound to a value need the key, so a description without such entries never
        // opens it.
        if (auto* bound = dynamic_cast<CommonRegKey*>(entry.get())) bound->readFrom(key());
        group.entries.push_back(std::move(entry));
    }
}

const platform::Registry::Key& ConfigDescription::key() {
    if (!key_) {
        platform::Registry::Key opened;
        if (const platform::Registry::Status s =
                platform::Registry::open(platform::RegistryRoot::LocalMachine, keyPath_, opened);
            !s.ok())
            throw error::EFatal("Cannot open path \"" + keyPath_ + "\" for reading" +
                                refusalText(s));
        // Stored only after a successful open, so key_ is either empty or usable, and later
        // entries share the one handle.
        key_ = std::move(opened);
    }
    return *key_;
}

void ConfigDescription::fillTree(Tree& tree) {
    if (groups_.empty()) return;
    itemMap_.clear();
    const int root = tree.insert(-1, title_);
    structureItems_.insert(root);
    for (const SpecGroup& group : groups_) {
        int parent = root;
        // Entries of a group without a title hang directly under the description's root item.
        if (!group.title.empty()) {
            parent = tree.insert(root, group.title);
            structureItems_.insert(parent);
        }
        for (const auto& entry : group.entries)
            itemMap_[tree.insert(parent, entry->name())] = entry.get();
    }
}

// Runs for every selection, also for an item of another description, because the entry shown so
// far must be taken down first. pending_ keeps the changed entries that are not shown.
bool ConfigDescription::selectItem(Ui& ui, int item) {
    if (shown_ != nullptr) {
        shown_->takeValue();
        if (shown_->changed()) {
            pending_.insert(shown_);
        } else {
            pending_.erase(shown_);
        }
        shown_->deselect(ui);
        shown_ = nullptr;
    }
    const auto found = itemMap_.find(item);
    if (found != itemMap_.end()) {
        shown_ = found->second;
        shown_->select(ui);
        // While shown, the entry is judged by its own changed(). Left in pending_, it would still
        // count as changed after the user had put the old value back.
        pending_.erase(shown_);
        return true;
    }
    // A title or group item has no panel but still belongs to this description, which the caller
    // needs to know.
    return structureItems_.count(item) != 0;
}

void ConfigDescription::takeShown() {
    if (shown_ != nullptr) shown_->takeValue();
}

bool ConfigDescription::isChanged() {
    takeShown();
    return (shown_ != nullptr && shown_->changed()) || !pending_.empty();
}

std::string ConfigDescription::valueByTitle(const std::string& title) const {
    for (const SpecGroup& group : groups_) {
        for (const auto& entry : group.entries) {
            // The search goes in file order and ends at the first match, even when that one has no
            // value to give and throws.
            if (entry->name() != title) continue;
            const auto* bound = dynamic_cast<const CommonRegKey*>(entry.get());
            if (bound == nullptr) throw error::EFatal("Found title, but it is not a CommonRegKey");
            return bound->value();
        }
    }
    throw error::EFatal("Did not find anything with the title \"" + title + "\"");
}

int32_t ConfigDescription::intByTitle(const std::string& title) const {
    const std::string text = valueByTitle(title);
    try {
        return parseInt(text);
    } catch (const error::EParseError& e) {
        // Turned into EFatal so that callers meet the same error type as for a missing title.
        throw error::EFatal("Error reading value: " + e.text());
    }
}

ConnectionTestParameters ConfigDescription::connectionTestParameters() {
    // valueByTitle does not take the shown entry's input itself; without this call the test would
    // use the value from before the typing.
    takeShown();
    ConnectionTestParameters p;
    p.agentName = valueByTitle(agentNameTitle_);
    p.agentDomain = valueByTitle(agentDomainTitle_);
    p.serverList = valueByTitle(serverListTitle_);
    // An empty Port is none (0), as the agent reads it; any other number
    // must be a port, since one cut to 16 bits would test another.
    const int32_t number = intByTitle(defaultPortTitle_);
    // Cut to 16 bits, 70000 would become port 4464.
    const std::optional<uint16_t> port = ports::portOf(number);
    if (number != 0 && !port)
        throw error::EFatal("Error reading value: " + ports::notAPortText(number));
    p.port = port.value_or(0);
    return p;
}

// Works in three stages: ask and stop, write, start. The writes happen whatever the first stage
// brought, and serviceOpen decides whether the last one is reached.
void ConfigDescription::apply(Ui& ui, ServiceControl& service) {
    const std::string& t = title_;
    const std::string manualRestart =
        "You have changed the configuration of the " + t + ". In order for these changes " +
        "to be effectuated, you will have to restart the " + t + " service manually.";
    bool managerOpen = false;
    bool serviceOpen = false;
    bool firstStatusRead = false;
    bool restartAgreed = false;
    if (!serviceName_.empty()) {
        takeShown();
        const bool anyChange = (shown_ != nullptr && shown_->changed()) || !pending_.empty();
        // Without a change the service is not even looked up, serviceOpen stays false and no start
        // is offered.
        if (anyChange) {
            managerOpen = service.openManager();
            if (managerOpen) serviceOpen = service.openService(serviceName_);
            if (managerOpen && !serviceOpen) ui.errorLine("Unable to find agent service");
            std::optional<bool> stopped;
            if (serviceOpen) stopped = service.queryStopped();
            if (!serviceOpen || !stopped) {
                ui.messageBox(manualRestart, "Service must be restarted manually",
                              Icon::exclamation);
                // Without a status nothing is offered after the writes.
                serviceOpen = false;
            } else {
                firstStatusRead = true;
                if (!*stopped) {
                    restartAgreed = ui.askYesNo(
                        "The " + t +
                            " Service is currently started. In order for the changes to be "
                            "effectuated, the service will have to be restarted. Do you wish to "
                            "do this now?",
                        "Restart " + t + " Service?");
                    if (restartAgreed) {
                        ui.errorLine("Stopping service");
                        const int window =
                            ui.showServiceWindow("Please wait while stopping service....");
                        bool failed = !service.stop();
                        if (!failed) {
                            bool done = false;
                            // 6000 is itself a multiple of 100, so the first query follows the
                            // first pass and the next ones come at 5900, 5800 and so on down to
                            // 100.
                            for (int left = kStopPasses; left > 0 && !done; --left) {
                                ui.pumpOne(kPassMs);
                                if (left % kStatusEvery != 0) continue;
                                const std::optional<bool> now = service.queryStopped();
                                // A status that cannot be read ends the wait as a failure at once.
                                if (!now) {
                                    failed = true;
                                    done = true;
                                } else if (*now) {
                                    done = true;
                                }
                            }
                            if (!done) failed = true;
                        }
                        ui.closeServiceWindow(window);
                        if (failed)
                            ui.messageBox(
                                "Failed to stop service. You will have to restart the service "
                                "manually, in order to effectuate the changes",
                                "Stopping service failed", Icon::stop);
                    }
                }
            }
        }
    }
    // What is being typed is written too (the change notices keep it taken
    // already; without a service nothing else would take it).
    takeShown();
    // Goes through all entries instead of pending_, since the shown entry is not in that set.
    for (SpecGroup& group : groups_)
        for (auto& entry : group.entries)
            if (entry->changed()) entry->write();
    pending_.clear();
    if (!serviceOpen) return;
    // Asked again because the answer from before the stop no longer holds.
    const std::optional<bool> stopped = service.queryStopped();
    if (stopped && *stopped) {
        // Whoever agreed to the restart is not asked a second time.
        if (!restartAgreed &&
            !ui.askYesNo("The " + t + " service is stopped. Do you want to start it?",
                         "Start " + t + " service?"))
            return;
        const int window = ui.showServiceWindow("Please wait while starting service....");
        const bool started = service.start();
        ui.closeServiceWindow(window);
        if (!started)
            ui.messageBox(
                "The service could not be started. Please start the " + t + " service manually.",
                "Error starting service", Icon::stop);
    } else if (firstStatusRead) {
        ui.messageBox("The service could not be automatically restarted. Please start the " + t +
                          " service manually.",
                      "Error restarting service", Icon::stop);
    }
}

std::vector<std::string> serialPorts(const std::string& ttyClassDirectory) {
    std::vector<std::string> ports;
    DIR* dir = ::opendir(ttyClassDirectory.c_str());
    if (dir == nullptr) return ports;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // rfind with position 0 tests for a prefix: "ttyS0" passes, "tty1" does not.
        if (name.rfind("ttyS", 0) != 0 && name.rfind("ttyUSB", 0) != 0 &&
            name.rfind("ttyACM", 0) != 0)
            continue;
        // Every ttyS line has a class entry; only those with a device behind
        // them are ports.
        const std::string device = ttyClassDirectory + "/" + name + "/device";
        if (::access(device.c_str(), F_OK) != 0) continue;
        ports.push_back("/dev/" + name);
    }
    ::closedir(dir);
    // readdir gives no particular order. Sorting by bytes puts /dev/ttyS10 before /dev/ttyS2.
    std::sort(ports.begin(), ports.end());
    return ports;
}

}  // namespace kvconfig
