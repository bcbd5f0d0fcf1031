// What the web server asks of the system beside its sockets and children:
// the files it hands out, the local end of an accepted connection and the
// computer's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/transfer_io.h"

namespace platform {

// A file opened to be served to a client.
struct ServedFile {
    int fd = -1;
    // 0, or the errno of the refusal; why names a refusal that has no
    // system text ("a symbolic link in a directory others may write", "not
    // a regular file").
    int error = 0;
    std::string why;
    int64_t modified = 0;  // last write, seconds since 1970
    uint64_t size = 0;     // bytes when opened
    // What the file is and its last change of contents or status: a path
    // that still names the same file with the same change time names what
    // a new open would give.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changedNs = 0;
};

// What a path names now, its last symbolic link not followed.
struct PathStatus {
    int error = 0;  // 0, or the errno of the look-up
    bool regular = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changedNs = 0;
    int64_t modified = 0;  // last write, seconds since 1970
    uint64_t size = 0;
};
PathStatus pathStatus(const std::string& path);

// Opens path for reading, close-on-exec, without blocking on a FIFO, and
// keeps it only when it is a regular file. A symbolic link at path is
// followed only when the directory holding it can be written by no one but
// its owner, and that owner is root or the process's user: whoever else
// could plant one there could point it anywhere.
ServedFile openServedFile(const std::string& path);

// The whole of a regular file of size bytes, read from its start, and its
// change time once it was read: the contents are those of the file at that
// change time when it is the one the caller saw before the read.
struct FileContents {
    int error = 0;  // 0, or the errno of the read
    std::string bytes;
    int64_t changedNs = 0;
};
FileContents readWholeFile(int fd, uint64_t size);
// The system's clock, nanoseconds since 1970: the clock of files' times.
int64_t realTimeNs();

// Notices of changes to the files and directories watched, read without
// waiting: what changed a watched file's contents or status, or a watched
// directory's names, is noticed by the time the call that changed it has
// returned.
class ChangeNotices {
  public:
    ChangeNotices();
    ~ChangeNotices();
    ChangeNotices(const ChangeNotices&) = delete;
    ChangeNotices& operator=(const ChangeNotices&) = delete;

    // False when the system gave no notices (then nothing is watched).
    bool working() const { return fd_ >= 0; }
    // Watches the file open as fd, or the directory that holds the entry
    // path names; the watch's id, or -1. The same file watched twice has one
    // id, counted twice.
    int watchOpenFile(int fd);
    int watchDirectoryOf(const std::string& path);
    // Ends one count of the watch.
    void unwatch(int id);
    // Whether anything was noticed (or notices were lost) since the last
    // call.
    bool changed();
    // One notice: the watch it came from and, for a watched directory, the
    // name of the entry it is about (empty otherwise).
    struct Notice {
        int watch;
        std::string name;
    };
    // The notices since the last call, as changed() would read them; true
    // when anything was noticed, with lost set when notices were lost (or
    // the system gives none), so that any watch may have changed.
    bool read(std::vector<Notice>& out, bool& lost);
    // The descriptor that is readable while notices wait; -1 without them.
    int handle() const { return fd_; }

  private:
    int add(const std::string& path, uint32_t mask);
    int fd_ = -1;
    std::vector<std::pair<int, int>> counts_;  // id, count
};

// A second descriptor of the same open file, close-on-exec; -1 and errno
// on failure.
int duplicateHandle(int fd);

// One read of up to size bytes at offset of a regular file.
IoResult readAt(int fd, void* buffer, std::size_t size, uint64_t offset);

// Sends without waiting, telling the system that more follows at once (the
// head of an answer before its file), so that both can leave in one segment.
IoResult sendMore(int socket, const void* buffer, std::size_t size);
// Sends the bytes of a, then of b, in one call without waiting.
IoResult sendTwo(int socket, const void* a, std::size_t aSize, const void* b, std::size_t bSize);
// Sends up to count bytes of the file from offset to the socket without
// waiting and without a copy through the process.
IoResult sendFileAt(int socket, int fd, uint64_t offset, std::size_t count);

// The local address (network order) of a connected socket; 0 when it
// cannot be had.
uint32_t localAddressOf(int fd);

// Sends what a connected socket is given at once instead of holding a short
// last segment back until the peer acknowledges the one before (an answer
// is written in several pieces, and the client waits for the last).
// Returns 0 or the errno.
int setNoDelay(int fd);

// The computer's host name; empty when it cannot be had.
std::string hostName();

}  // namespace platform
