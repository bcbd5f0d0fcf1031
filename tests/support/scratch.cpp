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

// Short, because the tests bind local sockets below their run directory
// and a socket's whole path is held to 107 bytes.
constexpr const char* kRunPrefix = "kvtest.";
// How earlier checkouts named their run directories: still swept.
constexpr const char* kEarlierRunPrefix = "kelvun-test-run.";

// The pid a run directory's name carries, or 0 when the name is not one: the
// prefix, the pid, then the six characters mkdtemp chose after a dot (or,
// under the earlier prefix, nothing).
pid_t runOwner(const std::string& name) {
    std::string prefix = kRunPrefix;
    bool bare = false;
    if (name.compare(0, prefix.size(), prefix) != 0) {
        prefix = kEarlierRunPrefix;
        bare = true;
        if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    }
    pid_t pid = 0;
    std::size_t i = prefix.size();
    for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
        if (pid > 100000000) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    if (i == prefix.size()) return 0;
    if (i == name.size()) return bare ? pid : 0;
    if (name[i] != '.' || name.size() - i - 1 != 6) return 0;
    for (++i; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return 0;
    return pid;
}

// Whether path is a directory of this user's (a link is not), and, with
// closed, one that no other user may write in. (Tests that hand a directory
// to another user open the run directory to be entered: 0711.)
bool ownDirectory(const std::string& path, bool closed) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return !closed || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The run directories of processes that have ended. Only this user's go:
// in a shared directory another account may have made any of these names,
// as a directory of its own or as a link to one of ours.
void removeStaleRuns(const std::string& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const pid_t owner = runOwner(entry.path().filename().string());
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        if (!ownDirectory(entry.path().string(), false)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

struct RunDirectory {
    std::string path;
    pid_t owner = 0;
    // Those made before path by this process, which it no longer used.
    std::vector<std::string> earlier;
};

RunDirectory& run() {
    static RunDirectory dir;
    return dir;
}

// Only the process that made the run directory removes it: a forked child
// (a death test's, say) that exits runs the same handler. An earlier one
// goes too while it is still this user's.
void removeRun() {
    RunDirectory& dir = run();
    if (dir.path.empty() || dir.owner != ::getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir.path, ec);
    for (const std::string& path : dir.earlier)
        if (ownDirectory(path, false)) std::filesystem::remove_all(path, ec);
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
    // A forked child makes a run directory of its own; one that is no
    // longer what was made (gone with a stale sweep of another process that
    // took this pid for a dead one's) is made anew.
    if (!dir.path.empty() && dir.owner == ::getpid() && ownDirectory(dir.path, true))
        return dir.path;
    const std::string base = temporaryDirectory();
    removeStaleRuns(base);
    // The name carries the pid, for the sweep, but mkdtemp makes it: a name
    // that another account made first at this pid is never taken.
    std::string path = base + "/" + kRunPrefix + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return "";
    const bool first = dir.owner == 0;
    if (dir.owner == ::getpid())
        dir.earlier.push_back(dir.path);
    else
        dir.earlier.clear();
    dir.path = path;
    dir.owner = ::getpid();
    if (first) std::atexit(removeRun);
    return dir.path;
}

std::string scratchDirectory(const std::string& prefix) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string parent = runDirectory();
        if (parent.empty()) return "";
        std::string templ = parent + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) return templ;
        // The run directory went between the check and the mkdtemp: the
        // second turn makes a new one.
    }
    return "";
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
