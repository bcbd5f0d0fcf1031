#include "platform/file_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace platform {

namespace {

bool ownedByUsOrRoot(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace

FileLock::FileLock(std::string path, Sharing sharing, int waitSeconds) : path_(std::move(path)) {
    fd_ = open(sharing);
    struct stat st;
    if (fd_ < 0) {
        const int code = errno;
        // Another user's lock that we may not even read.
        if (code == EACCES && ::lstat(path_.c_str(), &st) == 0 && !ownedByUsOrRoot(st.st_uid)) {
            refuseOwner(sharing, st.st_uid);
            return;
        }
        refuse(code);
        return;
    }
    if (::fstat(fd_, &st) != 0) {
        refuse(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(EINVAL, "not a regular file");
        return;
    }
    if (!ownedByUsOrRoot(st.st_uid)) {
        refuseOwner(sharing, st.st_uid);
        return;
    }
    if (waitSeconds < 0) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                refuse(errno);
                return;
            }
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            refuse(errno);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            refuse(EWOULDBLOCK, "held by another process");
            return;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

int FileLock::open(Sharing sharing) {
    if (sharing == Sharing::ownUser)
        return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        // Another user's file can be opened but not created again.
        fd = ::open(path_.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);
            break;
        }
        if (errno != EEXIST) break;
    }
    return fd;
}

void FileLock::refuse(int code) {
    const char* text = ::strerrordesc_np(code);
    refusal_ = Refusal{code, text != nullptr ? text : std::to_string(code), true};
}

void FileLock::refuse(int code, std::string reason) {
    refusal_ = Refusal{code, std::move(reason), false};
}

void FileLock::refuseOwner(Sharing sharing, uid_t uid) {
    if (sharing == Sharing::ownUser) {
        refuse(EPERM, "owned by another user");
        return;
    }
    std::string name = std::to_string(uid);
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        name = found->pw_name;
    refuse(EPERM, "owned by user " + name + " (uid " + std::to_string(uid) +
                      "), not by root or by this user: remove it");
}

}  // namespace platform
