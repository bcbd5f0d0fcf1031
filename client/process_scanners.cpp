#include "client/process_scanners.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <sstream>

#include "client/agent_log.h"
#include "client/commands.h"
#include "client/host_sources.h"
#include "common/errors.h"
#include "platform/spawn.h"
#include "platform/systemctl.h"

namespace agent {

namespace {

using devnode_list = std::vector<std::unique_ptr<devnode>>;

constexpr std::size_t kMaxPids = 4096;
constexpr std::size_t kPidTableBytes = kMaxPids * 4;
constexpr const char* kDeletedSuffix = " (deleted)";

struct dir_closer {
    void operator()(DIR* d) const { ::closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// The pid of a /proc entry, or 0 for an entry that is no process.
uint32_t pid_of(const char* name) {
    if (*name < '1' || *name > '9') return 0;
    uint64_t pid = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        pid = pid * 10 + static_cast<uint64_t>(*p - '0');
        if (pid > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(pid);
}

// The base name of the exe link of the entry below the /proc directory; a
// program whose file was replaced while it runs keeps its name.
bool exe_name(int proc, const char* entry, std::string& name) {
    char link[PATH_MAX];
    const std::string path = std::string(entry) + "/exe";
    const ssize_t n = ::readlinkat(proc, path.c_str(), link, sizeof link);
    if (n <= 0) return false;
    std::string target(link, static_cast<std::size_t>(n));
    const std::size_t suffix = std::strlen(kDeletedSuffix);
    if (target.size() > suffix &&
        target.compare(target.size() - suffix, suffix, kDeletedSuffix) == 0)
        target.resize(target.size() - suffix);
    const std::size_t slash = target.rfind('/');
    name = slash == std::string::npos ? target : target.substr(slash + 1);
    return !name.empty();
}

bool comm_name(int proc, const char* entry, std::string& name) {
    const std::string path = std::string(entry) + "/comm";
    const int fd = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return false;
    name.assign(buffer, static_cast<std::size_t>(n));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return true;
}

bool process_name(int proc, const char* entry, std::string& name) {
    return exe_name(proc, entry, name) || comm_name(proc, entry, name);
}

dir_ptr open_proc() { return dir_ptr(::opendir(source_path("/proc").c_str())); }

bool use_psapi(const check_context& context) {
    return context.conf != nullptr && context.conf->use_psapi;
}

std::unique_ptr<devnode> process_node(const std::string& name) {
    std::unique_ptr<devnode> node = alloc_devnode();
    node->id = name;
    node->name = name;
    node->comment = "";
    node->type = kProcessPresence;
    node->unit = "";
    node->description = 8;
    return node;
}

void set_presence(resnode* result, bool found) {
    result->comment = found ? "Available" : "Missing";
    result->value = found ? 1 : 0;
}

// What a failed run says: systemctl's first line when it wrote one, else
// the system text of its exit.
std::string failure_text(const platform::SystemctlRun& run) {
    std::string line = run.output.substr(0, run.output.find('\n'));
    if (!line.empty()) return line;
    return format_message("systemctl ended with exit code %d", run.exitCode);
}

struct unit_row {
    std::string name;
    std::string active;
    std::string description;
};

// The rows of "list-units --plain --no-legend": unit, load, active, sub
// state, then the description to the end of the line.
std::vector<unit_row> parse_units(const std::string& text) {
    std::vector<unit_row> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        unit_row row;
        std::string load, sub;
        if (!(fields >> row.name >> load >> row.active >> sub)) continue;
        const std::string suffix = ".service";
        if (row.name.size() <= suffix.size() ||
            row.name.compare(row.name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::getline(fields, row.description);
        const std::size_t begin = row.description.find_first_not_of(" \t");
        row.description = begin == std::string::npos ? "" : row.description.substr(begin);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The value of "Key=value" in the output of show, or none.
// Runs systemctl with the arguments in the environment of the agent's
// commands; the errno of a failed start (start set), or of a failed run, in
// error.
bool run_systemctl(const std::vector<std::string>& arguments, platform::SystemctlRun& run,
                   int& error, bool& started) {
    const bool ran = platform::runSystemctl(arguments, command_environment(), run);
    error = run.error;
    started = run.started;
    return ran;
}

std::optional<std::string> property(const std::string& text, const std::string& key) {
    return platform::systemctlProperty(text, key);
}

}  // namespace

bool get_pid_table(std::vector<uint32_t>& pids) {
    log(-1, "In get_pid_table");
    log(-1, "Allocating %d bytes of memory in get_pid_table", static_cast<int>(kPidTableBytes));
    pids.clear();
    dir_ptr proc = open_proc();
    if (!proc) {
        log(2, "EnumProcesses() call failed in scan_processes");
        return false;
    }
    while (const struct dirent* e = ::readdir(proc.get()))
        if (uint32_t pid = pid_of(e->d_name)) pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    if (pids.size() > kMaxPids) pids.resize(kMaxPids);
    return true;
}

std::optional<std::string> get_pid_name(uint32_t pid) {
    log(-1, "In get_pid_name");
    std::string name;
    if (!exe_name(AT_FDCWD, (source_path("/proc/") + std::to_string(pid)).c_str(), name)) {
        if (pid != 0) log(2, "Warning: Unable to open pid %u", pid);
        return std::nullopt;
    }
    log(-1, "Returning processname %s", name.c_str());
    return name;
}

error_text scan_processes(devtree& root, check_context& context) {
    if (use_psapi(context)) return scan_processes_old(root, context);
    log(-1, "In scan_processes");
    dir_ptr proc = open_proc();
    if (!proc)
        return format_message("Error calling QuerySystemInformation: %s", system_message(errno));
    std::vector<std::pair<uint32_t, std::string>> found;
    std::string name;
    while (const struct dirent* e = ::readdir(proc.get())) {
        const uint32_t pid = pid_of(e->d_name);
        if (pid != 0 && process_name(::dirfd(proc.get()), e->d_name, name))
            found.emplace_back(pid, name);
    }
    std::sort(found.begin(), found.end());
    devnode_list list;
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        list.push_back(process_node(it->second));
    return offer_devnodes(root, "proc", "Process Presence", "", std::move(list));
}

check_outcome check_process(devnode& node, resnode* result, check_context& context) {
    if (use_psapi(context)) return check_process_old(node, result, context);
    dir_ptr proc = open_proc();
    if (!proc) return check_process_old(node, result, context);
    const int fd = ::dirfd(proc.get());
    std::string name;
    bool found = false;
    while (const struct dirent* e = ::readdir(proc.get())) {
        if (pid_of(e->d_name) == 0 || !process_name(fd, e->d_name, name)) continue;
        if (::strcasecmp(name.c_str(), node.id.c_str()) == 0) {
            found = true;
            break;
        }
    }
    set_presence(result, found);
    return check_outcome::done();
}

error_text scan_processes_old(devtree& root, check_context&) {
    log(-1, "In scan_processes_old");
    std::vector<uint32_t> pids;
    if (!get_pid_table(pids)) return "Error reading process list";
    devnode_list list;
    for (uint32_t pid : pids) {
        std::optional<std::string> name = get_pid_name(pid);
        if (!name) continue;
        log(-1, "Got process to monitor (%s)", name->c_str());
        list.insert(list.begin(), process_node(*name));
    }
    if (list.empty()) return std::nullopt;
    return offer_devnodes(root, "proc", "Process Presence", "", std::move(list));
}

check_outcome check_process_old(devnode& node, resnode* result, check_context&) {
    std::vector<uint32_t> pids;
    if (!get_pid_table(pids)) return check_outcome::failed("Error reading process list");
    bool found = false;
    for (uint32_t pid : pids) {
        if (pid == 0) continue;
        std::optional<std::string> name = get_pid_name(pid);
        if (name && ::strcasecmp(name->c_str(), node.id.c_str()) == 0) {
            found = true;
            break;
        }
    }
    set_presence(result, found);
    return check_outcome::done();
}

int32_t service_state_of(const std::string& active_state) {
    if (active_state == "inactive" || active_state == "failed") return 1;
    if (active_state == "activating") return 2;
    if (active_state == "deactivating") return 3;
    if (active_state == "active" || active_state == "reloading") return 4;
    return 0;
}

std::string service_state_text(int32_t state) {
    switch (state) {
        case 1:
            return "The service is stopped";
        case 2:
            return "The service is starting";
        case 3:
            return "The service is stopping";
        case 4:
            return "The service is running";
        case 5:
            return "The service is continuing";
        case 6:
            return "The service is pausing";
        case 7:
            return "The service is paused";
        default:
            return "Unknown service state";
    }
}

error_text scan_services(devtree& root, check_context&) {
    log(-1, "In scan_services");
    log(-1, "Calling EnumServicesStatus");
    platform::SystemctlRun run;
    int error = 0;
    bool started = false;
    if (!run_systemctl({"list-units", "--type=service", "--all", "--plain", "--no-legend",
                        "--no-pager", "--full"},
                       run, error, started)) {
        if (!started)
            return format_message("Error opening the Service Control Manager: %s",
                                  system_message(error));
        return format_message("Error retriveing list of services: %s", system_message(error));
    }
    if (run.exitCode != 0)
        return format_message("Error retriveing list of services: %s", failure_text(run).c_str());
    devnode_list list;
    for (const unit_row& row : parse_units(run.output)) {
        log(-1, "Reporting service %s", row.name.c_str());
        std::unique_ptr<devnode> node = alloc_devnode();
        node->id = row.name;
        node->name = row.description;
        node->comment = service_state_text(service_state_of(row.active));
        node->type = kProcessPresence;
        node->unit = "";
        node->description = 18;
        list.insert(list.begin(), std::move(node));
    }
    if (list.empty()) return std::nullopt;
    return offer_devnodes(root, "scm", "Services", "Service %0r", std::move(list));
}

check_outcome check_service(devnode& node, resnode* result, check_context&) {
    platform::SystemctlRun run;
    int error = 0;
    bool started = false;
    // The unit's name comes from the server: after "--" it is never taken
    // for an option.
    if (!run_systemctl({"show", "--property=LoadState,ActiveState", "--", node.id}, run, error,
                       started)) {
        if (!started)
            return check_outcome::failed(format_message(
                "Error opening the Service Control Manager: %s", system_message(error)));
        return check_outcome::failed(
            format_message("Error getting service status: %s", system_message(error)));
    }
    if (run.exitCode != 0)
        return check_outcome::failed(
            format_message("Error opening the service: %s", failure_text(run).c_str()));
    const std::optional<std::string> load = property(run.output, "LoadState");
    if (load == "not-found" || !load)
        return check_outcome::failed(
            format_message("Error opening the service: %s",
                           "The specified service does not exist as an installed service."));
    const std::optional<std::string> active = property(run.output, "ActiveState");
    if (!active)
        return check_outcome::failed(
            format_message("Error getting service status: %s", failure_text(run).c_str()));
    const int32_t state = service_state_of(*active);
    result->value = state == 4 ? 1 : 0;
    result->comment = service_state_text(state);
    return check_outcome::done();
}

}  // namespace agent
