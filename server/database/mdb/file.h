// The storage engine's only road to the operating system's files. The engine
// reads and writes the block file with pread/pwrite, flushes it with
// fdatasync, and stores journal entries into a shared mapping that only
// msync makes durable. Tests put their own File behind the engine to fail or
// stop at any operation and to model what a power loss keeps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mdb {

class File {
  public:
    virtual ~File() = default;

    // As pread(2)/pwrite(2): the number of bytes moved, or -1 with errno set.
    virtual ssize_t pread(void* buf, size_t len, uint64_t pos) = 0;
    virtual ssize_t pwrite(const void* buf, size_t len, uint64_t pos) = 0;
    // 0, or -1 with errno set.
    virtual int fdatasync() = 0;
    // Writes the file's changed pages to the disk and waits for them, so
    // that the next fdatasync has only what changed since to write: it is
    // an fdatasync of a description of its own, so what it made durable
    // only was durable sooner than a caller asked (nothing may depend on
    // it), and an error of those writes is still the next fdatasync's: 0,
    // or -1 with errno set. One caller at a time. A file with no pages of
    // its own to write does nothing.
    virtual int writeBack() { return 0; }
    // The file's length in bytes, or -1 with errno set.
    virtual int64_t size() = 0;
    // Makes every byte of [pos, pos + len) allocated on disk, growing the file
    // when needed and never shrinking it or changing a byte that is there
    // (0, or -1 with errno set).
    virtual int extend(uint64_t pos, uint64_t len) = 0;
    // A shared, writable mapping of [pos, pos + len) (nullptr with errno set
    // on failure); the file keeps it until it is destroyed. One per file.
    virtual uint8_t* map(uint64_t pos, uint64_t len) = 0;
    // Writes back the part [pos, pos + len) of the mapping and waits for the
    // disk (positions in the file; 0, or -1 with errno set).
    virtual int msync(uint64_t pos, uint64_t len) = 0;
    // Sets the last-write time to now (0, or -1 with errno set).
    virtual int touch() = 0;
};

// Opens the engine's files. Every file is opened for reading and writing,
// existing regular files only, and locked for this process alone.
class FileOpener {
  public:
    struct Result {
        std::unique_ptr<File> file;
        int error = 0;             // errno when file is null
        bool lockRefused = false;  // opened, but another process holds it
        // The type (S_IFMT bits) of what the path names when it is no
        // regular file: nothing was opened, nothing read.
        mode_t notRegular = 0;
    };
    virtual ~FileOpener() = default;
    virtual Result open(const std::string& path) = 0;
};

// The real files: open(2) with O_CLOEXEC, the random-access hint and one
// flock(LOCK_EX | LOCK_NB) per file. The path's type is looked at before the
// open (a symlink is followed, as the open follows it), and the descriptor's
// again after it: a FIFO, a device or a directory is never opened for use,
// and the open cannot block on one put there meanwhile.
FileOpener& posixFileOpener();

// How a refusal names a file type: "a FIFO", "a directory" ...
std::string fileTypeText(mode_t type);

}  // namespace mdb
