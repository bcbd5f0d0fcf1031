// The locks this process holds, kept in a file beside the database as well
// as in memory. A lock's holder is not named in the database, so a lock of
// a run that ended (a crash, a kill) would stay held for good and its job
// would never be sent; the next run reads the file and releases what the
// ended run left.
//
// An entry is written before the locking update is sent (a run may die
// while it waits for the answer) and dropped once the lock is released or
// the race for it lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/identifiers.h"

namespace alert {

struct LockEntry {
    tql::id_t id;
    uint32_t class_id = 0;
    uint32_t property = 0;
};

// Where the entries go; an empty path keeps them in memory only. Opens
// nothing yet.
void setLockFile(const std::string& path);
const std::string& lockFile();

// The file each rewrite writes whole before it takes the lock file's name
// (while a directory that holds something stands there, a unique name
// beside it, "<path>.XXXXXX"); only the lock file itself is ever read.
std::string temporaryLockFile(const std::string& path);

// Adds or drops one entry and rewrites the file.
void recordLock(const tql::id_t& id, uint32_t class_id, uint32_t property);
void dropLock(const tql::id_t& id, uint32_t property);

// The entries a file holds: only a regular file, opened without following
// a symbolic link or waiting on a FIFO; lines that do not parse, and all
// beyond the first 64 KiB, are left out.
std::vector<LockEntry> readLockFile(const std::string& path);

// The entries of the current file, which is emptied; the entries in memory
// are forgotten.
std::vector<LockEntry> takeLeftLocks();

}  // namespace alert
