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

// Whether the owner of a lock file is one the sharing accepts: in a shared
// directory only our own, since root's file there would be one that we
// cannot open read-write, or one that others could open too.
bool acceptedOwner(FileLock::Sharing sharing, uid_t uid) {
    return sharing == FileLock::Sharing::ownUser ? ownedByUsOrRoot(uid) : uid == ::geteuid();
}

}  // namespace

FileLock::FileLock(std::string path, Sharing sharing, int waitSeconds) : path_(std::move(path)) {
    fd_ = open();
    struct stat st;
    if (fd_ < 0) {
        const int code = errno;
        // Another user's lock that we may not even open. In a shared
        // directory, whatever another user left under the name (a link, a
        // directory) is named by its owner too.
        const bool anyKind = sharing == Sharing::ownUserInSharedDirectory;
        if ((code == EACCES || anyKind) && ::lstat(path_.c_str(), &st) == 0 &&
            !acceptedOwner(sharing, st.st_uid)) {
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
    if (sharing == Sharing::ownUserInSharedDirectory && !acceptedOwner(sharing, st.st_uid)) {
        refuseOwner(sharing, st.st_uid);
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
    if (sharing == Sharing::ownUserInSharedDirectory) {
        // Another name of the file may lie where others can open it, and
        // bits for others let them open it here.
        if (st.st_nlink != 1) {
            refuse(EPERM, "linked under another name too");
            return;
        }
        if ((st.st_mode & 077) != 0) {
            refuse(EPERM, "open to other users");
            return;
        }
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

int FileLock::open() {
    return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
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
    // Root's file too: only our own processes may hold our lock.
    std::string owner = "uid " + std::to_string(uid);
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        owner = "user " + std::string(found->pw_name) + " (" + owner + ")";
    refuse(EPERM, "owned by " + owner + ", not by this user");
}

}  // namespace platform
