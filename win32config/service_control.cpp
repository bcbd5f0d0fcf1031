#include "win32config/service_control.h"

#include <unistd.h>

#include <vector>

#include "platform/systemctl.h"

extern char** environ;

namespace kvconfig {

namespace {

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
    return environment;
}

bool run(std::vector<std::string> arguments, platform::SystemctlRun& result) {
    arguments.insert(arguments.begin(), "--no-ask-password");
    return platform::runSystemctl(arguments, ownEnvironment(), result) && result.exitCode == 0;
}

// LoadState and ActiveState of the unit; false when they cannot be read.
bool show(const std::string& unit, std::string& load, std::string& active) {
    platform::SystemctlRun result;
    // The unit's name comes from a description file: after "--" it is never
    // taken for an option.
    if (!run({"show", "-p", "ActiveState,LoadState", "--", unit}, result)) return false;
    const std::optional<std::string> l = platform::systemctlProperty(result.output, "LoadState");
    const std::optional<std::string> a = platform::systemctlProperty(result.output, "ActiveState");
    if (!l || !a) return false;
    load = *l;
    active = *a;
    return true;
}

}  // namespace

bool SystemdControl::openManager() {
    if (::geteuid() != 0) return false;
    platform::SystemctlRun result;
    return run({"--version"}, result);
}

bool SystemdControl::openService(const std::string& name) {
    std::string load;
    std::string active;
    if (!show(name, load, active) || load == "not-found") return false;
    unit_ = name;
    return true;
}

std::optional<bool> SystemdControl::queryStopped() {
    std::string load;
    std::string active;
    if (!show(unit_, load, active)) return std::nullopt;
    return active == "inactive" || active == "failed";
}

bool SystemdControl::stop() {
    platform::SystemctlRun result;
    return run({"--no-block", "stop", "--", unit_}, result);
}

bool SystemdControl::start() {
    platform::SystemctlRun result;
    return run({"start", "--", unit_}, result);
}

}  // namespace kvconfig
