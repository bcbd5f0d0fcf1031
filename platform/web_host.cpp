/*
 * Gives a file server its system calls: opening regular files, reading them whole or in pieces,
 * sending from memory or straight from a file, and watching for changes through inotify. An open
 * file and a path are described by the same values (device, inode, change time, modification time,
 * size), so a caller can compare the two. File lookups and transfers report a failure as an errno
 * in their result. The watcher counts the uses of each watch and empties the kernel's queue on
 * each read.
 */
#include "platform/web_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/inotify.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// "www/a.html" gives "www" and "a.html" gives "."; "/a.html" needs its own case, since cutting at
// the slash would leave an empty string.
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Links in the directory are trusted when only its owner, root or we, can
// write it.
bool trustedDirectory(const std::string& directory) {
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
int64_t changeTimeNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 +
           static_cast<int64_t>(st.st_ctim.tv_nsec);
}

// One call, made again while a signal interrupts it; any other errno (EAGAIN
// included) is the caller's to read.
template <typename Call>
IoResult retried(Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n < 0 && errno == EINTR);
    IoResult r;
    if (n < 0) {
        r.error = errno;
    } else {
        r.count = static_cast<std::size_t>(n);
    }
    return r;
}

}  // namespace

ServedFile openServedFile(const std::string& path) {
    ServedFile f;
    // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP, and only then is its
    // directory checked. O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the
    // type check below can refuse it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        if (!trustedDirectory(directoryOf(path))) {
            f.error = ELOOP;
            f.why = "a symbolic link in a directory others may write";
            return f;
        }
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        f.error = errno;
        return f;
    }
    // Asks about the file that was opened, so the type and identity hold for fd even if the path
    // is renamed meanwhile.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        f.error = errno;
        ::close(fd);
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        if (!S_ISDIR(st.st_mode)) f.why = "not a regular file";
        ::close(fd);
        return f;
    }
    // From here the descriptor belongs to the caller; the failures above have closed it.
    f.fd = fd;
    f.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec);
    f.size = static_cast<uint64_t>(st.st_size);
    f.device = static_cast<uint64_t>(st.st_dev);
    f.inode = static_cast<uint64_t>(st.st_ino);
    f.changedNs = changeTimeNs(st);
    return f;
}

PathStatus pathStatus(const std::string& path) {
    PathStatus p;
    struct stat st;
    // lstat describes a link itself, so a link is not regular here and its inode differs from that
    // of the target, which openServedFile reports.
    if (::lstat(path.c_str(), &st) != 0) {
        p.error = errno;
        return p;
    }
    p.regular = S_ISREG(st.st_mode);
    p.device = static_cast<uint64_t>(st.st_dev);
    p.inode = static_cast<uint64_t>(st.st_ino);
    p.changedNs = changeTimeNs(st);
    p.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec);
    p.size = static_cast<uint64_t>(st.st_size);
    return p;
}

FileContents readWholeFile(int fd, uint64_t size) {
    FileContents c;
    c.bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < c.bytes.size()) {
        const IoResult r = retried([&] {
            return ::pread(fd, c.bytes.data() + got, c.bytes.size() - got, static_cast<off_t>(got));
        });
        if (r.error != 0) {
            c.error = r.error;
            return c;
        }
        // Shorter than its status said: it changed meanwhile.
        if (r.count == 0) {
            c.error = EAGAIN;
            return c;
        }
        got += r.count;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        c.error = errno;
        return c;
    }
    // Growth does not stop the loop above: with size 100 and a file now 150 long, 100 bytes are
    // read and EAGAIN is reported here. A rewrite of equal length passes, and changedNs lets the
    // caller notice it.
    if (static_cast<uint64_t>(st.st_size) != size) c.error = EAGAIN;
    c.changedNs = changeTimeNs(st);
    return c;
}

int64_t realTimeNs() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// When this fails fd_ is negative: add then returns -1, and read reports a change with notices
// lost.
ChangeNotices::ChangeNotices() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ChangeNotices::~ChangeNotices() {
    if (fd_ >= 0) ::close(fd_);
}

int ChangeNotices::add(const std::string& path, uint32_t mask) {
    if (fd_ < 0) return -1;
    const int id = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (id < 0) return -1;
    // inotify gives the same id again for an inode it already watches, so a repeated add is
    // counted instead of listed twice.
    for (auto& [known, count] : counts_) {
        if (known == id) {
            ++count;
            return id;
        }
    }
    counts_.emplace_back(id, 1);
    return id;
}

int ChangeNotices::watchOpenFile(int fd) {
    // The link of the descriptor names the open file itself, not whatever
    // its path names by now.
    return add("/proc/self/fd/" + std::to_string(fd),
               IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_CLOSE_WRITE);
}

int ChangeNotices::watchDirectoryOf(const std::string& path) {
    return add(directoryOf(path), IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_CLOSE_WRITE |
                                      IN_ONLYDIR);
}

void ChangeNotices::unwatch(int id) {
    if (id < 0) return;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i].first != id) continue;
        // The kernel's watch goes with its last use: after two adds that gave the same id, the
        // first unwatch only lowers the count to 1.
        if (--counts_[i].second == 0) {
            ::inotify_rm_watch(fd_, id);
            counts_.erase(counts_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
}

// This empties the queue as read does, so the notices seen here are gone for a later read.
bool ChangeNotices::changed() {
    std::vector<Notice> notices;
    bool lost = false;
    return read(notices, lost);
}

bool ChangeNotices::read(std::vector<Notice>& out, bool& lost) {
    out.clear();
    lost = false;
    // Without a descriptor no change can be seen, so the caller is told to assume one.
    if (fd_ < 0) {
        lost = true;
        return true;
    }
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            // Events lie back to back, each a fixed header followed by e.len bytes of name. With a
            // 16-byte header and e.len 16, an event at 0 puts the next at 32.
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event e;
                std::memcpy(&e, buffer + at, sizeof e);
                const ssize_t next = at + static_cast<ssize_t>(sizeof e + e.len);
                if (next > n) break;
                if ((e.mask & IN_Q_OVERFLOW) != 0) lost = true;
                // The name is padded with NULs to its length.
                const char* name = buffer + at + sizeof e;
                out.push_back(Notice{
                    e.wd, e.len == 0 ? std::string() : std::string(name, ::strnlen(name, e.len))});
                at = next;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: all read. Another failure: nothing can be trusted.
        if (n < 0 && errno != EAGAIN) {
            any = true;
            lost = true;
        }
        return any;
    }
}

// The copy shares the open file description, and with it the file offset and status flags.
int duplicateHandle(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// MSG_MORE tells the kernel that more follows, so it may hold back a partial segment; the last
// piece should be sent without it.
IoResult sendMore(int socket, const void* buffer, std::size_t size) {
    return retried(
        [&] { return ::send(socket, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE); });
}

// The count covers both parts together: with aSize 100, a count of 130 means all of a and 30 bytes
// of b went out.
IoResult sendTwo(int socket, const void* a, std::size_t aSize, const void* b, std::size_t bSize) {
    iovec parts[2] = {{const_cast<void*>(a), aSize}, {const_cast<void*>(b), bSize}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    return retried([&] { return ::sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

IoResult sendFileAt(int socket, int fd, uint64_t offset, std::size_t count) {
    // sendfile advances this local copy and leaves the descriptor's own offset alone, so callers
    // sharing fd do not disturb each other and must add the count themselves.
    off_t at = static_cast<off_t>(offset);
    return retried([&] { return ::sendfile(socket, fd, &at, count); });
}

IoResult readAt(int fd, void* buffer, std::size_t size, uint64_t offset) {
    return retried([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

// The address is in network byte order; 0 stands for a failure or another family, and also for a
// socket bound to the wildcard address.
uint32_t localAddressOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return 0;
    return a.sin_addr.s_addr;
}

int setNoDelay(int fd) {
    const int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : errno;
}

std::string hostName() {
    char name[256];
    if (::gethostname(name, sizeof name) != 0) return "";
    // A name cut to fit may come without its terminator.
    name[sizeof name - 1] = '\0';
    return name;
}

}  // namespace platform
