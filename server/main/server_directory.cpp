#include "server/main/server_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/errors.h"

namespace kelvund {

namespace {

// Whether dir is a directory of ours that nobody else may use.
bool isPrivateDirectory(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void removeDeadServers(const std::string& runDir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("server.", 0) != 0) continue;
        const std::string dir = entry.path().string();
        if (!isPrivateDirectory(dir)) continue;
        int fd = ::open((dir + "/lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // A live server holds its lock; only a dead one's can be taken.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove_all(dir, ec);
        ::close(fd);
    }
}

// Makes the run directory private to the server's user: created 0700
// whatever the file-creation mask, and one of ours that others may enter is
// brought to 0700. One that is there already may have been made by someone
// else: a symbolic link (which could lead anywhere), something that is no
// directory or another user's directory (whose owner could read and replace
// what the server keeps there) is refused by name.
void makeRunDirectory(const std::string& runDir) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(runDir).parent_path(), ec);
    if (::mkdir(runDir.c_str(), 0700) == 0 || errno != EEXIST) return;
    struct stat st;
    if (::lstat(runDir.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode))
        error::throwSystemError("Run directory " + runDir + " is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        error::throwSystemError("Run directory " + runDir + " is not a directory");
    if (st.st_uid != ::geteuid())
        error::throwSystemError("Run directory " + runDir + " is owned by another user (uid " +
                                std::to_string(st.st_uid) + ")");
    if ((st.st_mode & 077) != 0) ::chmod(runDir.c_str(), 0700);
}

}  // namespace

std::string runDirectory() {
    std::string dir;
    if (const char* r = std::getenv("RUNTIME_DIRECTORY"); r != nullptr && *r != 0)
        dir = r;
    else if (const char* k = std::getenv("KELVUN_RUN_DIR"); k != nullptr && *k != 0)
        dir = k;
    else
        dir = "run";
    return std::filesystem::absolute(dir).lexically_normal().string();
}

ServerDirectory::ServerDirectory(const std::string& runDir) {
    makeRunDirectory(runDir);
    removeDeadServers(runDir);
    path_ = runDir + "/server." + std::to_string(::getpid());
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST)
        error::throwErrno("Cannot create server directory " + path_);
    if (!isPrivateDirectory(path_)) error::throwWindowsError(EPERM, "Cannot create anonymous pipe");
    lock_ = ::open((path_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0)
        error::throwErrno("Cannot lock server directory " + path_);
}

ServerDirectory::~ServerDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (lock_ >= 0) ::close(lock_);
}

}  // namespace kelvund
