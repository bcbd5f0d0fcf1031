// How the agent opens a file for reading at a path that others may be able
// to write: the watched log files, the log-check list and the definition
// files of custom checks and actions. The agent often runs as root, so what
// it reads there must neither stall it nor hand it another file's contents.
//
// - The file is opened without blocking: a FIFO planted at the path never
//   holds the agent in open.
// - It must be a regular file: a device (a link to /dev/zero), a FIFO, a
//   socket or a directory is refused.
// - A symbolic link at the path is followed only when the directory that
//   holds it can be written by nobody but root and the agent's own user
//   (owned by one of them, no write permission for group or others), and
//   then only to a regular file. A link anywhere else is refused, with a
//   level 2 line naming the path: whoever can write that directory could
//   point it at a file that only root may read.
// - Asked for, the file itself must be writable by nobody else and belong
//   to the agent's user or root (files that name programs to run or files
//   to read).
#pragma once

#include <string>

namespace agent {

enum class file_owner_rule { any, trusted };

struct shared_file {
    enum class refusal { none, system, link, not_regular, owner };
    int fd = -1;
    refusal refused = refusal::none;
    int error = 0;  // the errno of a refusal by the system

    explicit operator bool() const { return fd >= 0; }
    // Why the file was refused: the system's text for its error, "not a
    // regular file", "symbolic link in a directory that others may write",
    // "writable by others or owned by another user".
    std::string reason() const;
};

// Opens path for reading (close-on-exec, non-blocking) under the rules
// above; the caller owns the descriptor.
shared_file open_shared_file(const std::string& path, file_owner_rule owner = file_owner_rule::any);

}  // namespace agent
