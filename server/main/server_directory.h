// The directory of one running server: below the run directory, named by
// the daemon's process id, private to its user and locked for the daemon's
// life, so that two servers never share the message pool's files and the
// files of a server that died are removed at the next start.
#pragma once

#include <string>

namespace kelvund {

// $RUNTIME_DIRECTORY, else $KELVUN_RUN_DIR, else "run" below the working
// directory; made absolute.
std::string runDirectory();

class ServerDirectory {
  public:
    // Creates runDir/server.<pid> (0700) with its lock file held, after
    // removing the server directories under runDir whose lock is free.
    // A runDir that is there already must be a directory of our user, not a
    // symbolic link ("Run directory <runDir> is a symbolic link", "... is
    // not a directory", "... is owned by another user (uid <n>)").
    // Failure: error::ESystemError.
    explicit ServerDirectory(const std::string& runDir);
    ~ServerDirectory();
    ServerDirectory(const ServerDirectory&) = delete;
    ServerDirectory& operator=(const ServerDirectory&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int lock_ = -1;
};

}  // namespace kelvund
