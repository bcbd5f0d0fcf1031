// The lock of one server's data: a file "kelvund.lock" in each directory
// the server writes into (the object database's, the log's and the
// time-series file's), locked for the daemon's life and holding its pid, so
// that a second daemon sharing any of them is refused before it opens the
// log (and writes into the running server's) or starts a program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelvund {

// The directory the lock lies in: that of the object database's path,
// made absolute from the daemon's working directory (from which the
// programs take it too).
std::string dataDirectory(const std::string& objectDatabasePath);
// A directory made absolute the same way; empty for an empty path.
std::string absoluteDirectory(const std::string& directory);

class DataLock {
  public:
    // Takes the lock of directory + "/kelvund.lock" and writes the own pid
    // into it. The file is never opened through a symbolic link and must be
    // a regular file of the process's user ("... is not a regular file",
    // "... is owned by another user (uid <n>)"). Held by another process:
    // "Kelvun is already running on the data in <directory> (pid <n>)".
    // Failure: error::ESystemError.
    explicit DataLock(const std::string& directory);
    ~DataLock();
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// The locks of the directories of one server: the first is locked as
// DataLock does; each of the others when it exists (a missing one fails
// where the server opens its file there) and is not one already locked
// (the same directory by a link or a bind mount: locking it twice would
// refuse the daemon itself). Empty paths are passed over. The first refusal
// raises, the locks taken before it released.
class DataLocks {
  public:
    DataLocks(const std::string& first, const std::vector<std::string>& others);

    const std::vector<std::unique_ptr<DataLock>>& locks() const { return locks_; }

  private:
    std::vector<std::unique_ptr<DataLock>> locks_;
};

}  // namespace kelvund
