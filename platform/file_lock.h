// An exclusive flock(2) on a lock file, held for the life of the object.
// The file is opened without following a symbolic link and without
// blocking on it, and must be a regular file. A lock of one user's own
// files is opened read-write, created 0600 and must belong to our user or
// root; a lock that every user's servers share is opened read-only (flock
// needs no more), created readable by all whatever the file-creation mask,
// and may belong to anyone: in a sticky world-writable directory another
// user's lock file can be opened but not created again.
#pragma once

#include <string>

namespace platform {

class FileLock {
  public:
    enum class Sharing { ownUser, allUsers };

    // Why the lock is not held: the errno, and either the system's text for
    // it (system) or "not a regular file", "owned by another user" or "held
    // by another process".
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
    void refuse(int code, const char* reason);

    std::string path_;
    int fd_ = -1;
    Refusal refusal_;
};

}  // namespace platform
