#include "tests/support/scratch.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace testsupport {

namespace {

constexpr const char* kRunPrefix = "kelvun-test-run.";

// The pid a run directory's name carries, or 0 when the name is not one.
pid_t runOwner(const std::string& name) {
    const std::string prefix = kRunPrefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    pid_t pid = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
        if (pid > 100000000) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

void removeStaleRuns(const std::string& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const pid_t owner = runOwner(entry.path().filename().string());
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

struct RunDirectory {
    std::string path;
    pid_t owner = 0;
};

RunDirectory& run() {
    static RunDirectory dir;
    return dir;
}

// Only the process that made the run directory removes it: a forked child
// (a death test's, say) that exits runs the same handler.
void removeRun() {
    RunDirectory& dir = run();
    if (dir.path.empty() || dir.owner != ::getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir.path, ec);
}

}  // namespace

std::string temporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

std::vector<std::string> ownEnvironment(const std::string& home) {
    return {"HOME=" + home, "TMPDIR=" + temporaryDirectory(), "PATH=/usr/bin:/bin"};
}

std::string runDirectory() {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    RunDirectory& dir = run();
    // A forked child makes a run directory of its own.
    if (!dir.path.empty() && dir.owner == ::getpid()) return dir.path;
    const std::string base = temporaryDirectory();
    removeStaleRuns(base);
    const std::string path = base + "/" + kRunPrefix + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "";
    const bool first = dir.owner == 0;
    dir.path = path;
    dir.owner = ::getpid();
    if (first) std::atexit(removeRun);
    return dir.path;
}

std::string scratchDirectory(const std::string& prefix) {
    const std::string parent = runDirectory();
    if (parent.empty()) return "";
    std::string templ = parent + "/" + prefix + "-XXXXXX";
    // The run directory may have gone with a stale sweep of another process
    // that took this pid for a dead one's: make it again.
    if (::mkdtemp(templ.data()) == nullptr) {
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return "";
        templ = parent + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) return "";
    }
    return templ;
}

std::string ownCopy(const std::string& program) {
    const std::filesystem::path from(program);
    const std::string dir = scratchDirectory(from.filename().string());
    if (dir.empty()) return "";
    const std::filesystem::path to = std::filesystem::path(dir) / from.filename();
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to, ec);
    return ec ? "" : to.string();
}

std::string closedAncestor(const std::string& path) {
    std::filesystem::path walked;
    for (const auto& part : std::filesystem::absolute(path).parent_path()) {
        walked /= part;
        struct stat st;
        if (::stat(walked.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return walked.string();
    }
    return {};
}

}  // namespace testsupport
