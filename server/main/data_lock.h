// The lock of one server's data: a file "kelvund.lock" in the directory of
// the object database, locked for the daemon's life and holding its pid, so
// that a second daemon on the same data is refused before it opens the log
// (and writes into the running server's) or starts a program.
#pragma once

#include <string>

namespace kelvund {

// The directory the lock lies in: that of the object database's path,
// made absolute from the daemon's working directory (from which the
// programs take it too).
std::string dataDirectory(const std::string& objectDatabasePath);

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

}  // namespace kelvund
