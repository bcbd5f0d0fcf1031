// An exclusive flock(2) on a lock file, held for the life of the object.
// The file is opened read-write without following a symbolic link and
// without blocking on it, created 0600, and must be a regular file. A lock
// of one user's own files (ownUser) must belong to our user or root. A lock
// of one user's alone in a directory that every user writes
// (ownUserInSharedDirectory) must belong to our user itself, have no other
// link and be open to nobody else: flock needs only a read descriptor, so a
// lock file that another user can open is one that user can hold against
// us, and in a sticky directory another user may have made the name first.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

class FileLock {
  public:
    enum class Sharing { ownUser, ownUserInSharedDirectory };

    // Why the lock is not held: the errno, and either the system's text for
    // it (system) or "not a regular file", "owned by another user" (a lock
    // of our own files), "owned by user <name> (uid <n>), not by this user"
    // ("owned by uid <n>, ..." for a uid without a name),
    // "linked under another name too", "open to other users" (a lock in a
    // shared directory) or "held by another process".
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
    int open();
    void refuse(int code);
    void refuse(int code, std::string reason);
    // The refusal of a file that belongs to uid, which the sharing does not
    // accept.
    void refuseOwner(Sharing sharing, uid_t uid);

    std::string path_;
    int fd_ = -1;
    Refusal refusal_;
};

}  // namespace platform
