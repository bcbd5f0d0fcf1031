// An exclusive flock(2) on a lock file, held for the life of the object.
// The file is opened without following a symbolic link and without
// blocking on it, must be a regular file and must belong to our user or
// root. A lock of one user's own files is opened read-write and created
// 0600; a lock that every user's servers share is opened read-only (flock
// needs no more) and created readable by all whatever the file-creation
// mask. In a sticky world-writable directory a shared lock that another
// user made cannot be replaced by anyone but that user or root, and that
// user could take it away from everyone else (by its mode or by holding
// it): such a lock is refused with a text that names its owner and says to
// remove it. A lock made for root ahead of every server (systemd-tmpfiles)
// serves every user.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

class FileLock {
  public:
    enum class Sharing { ownUser, allUsers };

    // Why the lock is not held: the errno, and either the system's text for
    // it (system) or "not a regular file", "owned by another user" (a lock
    // of our own files), "owned by user <name> (uid <n>), not by root or by
    // this user: remove it" (a shared one) or "held by another process".
    struct Refusal {
        int code = 0;
        std::string reason;
        bool system = false;
    };

    // Waits for the lock as long as it takes, or at most waitSeconds when
    // that is not negative (then a lock held longer is refused as held by
    // another process).
    FileLock(std::string path, Sharing sharing, int waitSeconds = -1);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return refusal_.code == 0; }
    const Refusal& refusal() const { return refusal_; }
    const std::string& path() const { return path_; }

  private:
    int open(Sharing sharing);
    void refuse(int code);
    void refuse(int code, std::string reason);
    // The refusal of a file that belongs to uid, which is neither ours nor
    // root's.
    void refuseOwner(Sharing sharing, uid_t uid);

    std::string path_;
    int fd_ = -1;
    Refusal refusal_;
};

}  // namespace platform
