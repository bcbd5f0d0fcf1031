// One run of systemctl, as the agent's service checks and the configuration
// program's service control use it: the program by its absolute path, its
// standard output and error gathered, its end awaited for at most a
// deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// How long systemctl may take to answer.
inline constexpr int64_t kSystemctlTimeoutMs = 10000;

// The program run. The configuration program runs as root: a program found
// through PATH would be whatever the caller's PATH names.
inline constexpr char kSystemctlProgram[] = "/usr/bin/systemctl";

// Runs path in place of kSystemctlProgram from now on in this process, for
// tests of the callers; the empty path restores it. Nothing outside the
// process can change it.
void setSystemctlProgram(const std::string& path);

struct SystemctlRun {
    // What it wrote, standard output and error together.
    std::string output;
    int exitCode = 0;
    // The errno of a run that failed; started tells whether the program ran.
    int error = 0;
    bool started = false;
};

// Runs systemctl with the arguments and the environment ("name=value"
// entries), its input the null device. True when it ran to its end (its
// exit code in run.exitCode); false with run.error set when it could not
// be started (run.started false), or failed or outlived the deadline (its
// process group is then killed).
bool runSystemctl(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, SystemctlRun& run);

// The value of the line "name=..." in systemctl show's output.
std::optional<std::string> systemctlProperty(const std::string& output, const std::string& name);

}  // namespace platform
