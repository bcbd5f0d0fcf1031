#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "platform/file_lock.h"

namespace platform {

namespace {

constexpr const char* kRunDirectory = "/run/kelvun-events";
constexpr const char* kTmpDirectory = "/tmp/kelvun-events";

// "user <name> (uid <n>)", or "uid <n>" where the user has no name.
std::string ownerText(uid_t uid) {
    std::vector<char> buffer(4096);
    struct passwd entry;
    struct passwd* found = nullptr;
    const std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return number;
    return "user " + std::string(found->pw_name) + " (" + number + ")";
}

// 0 when path is a directory (not a symbolic link) owned by root or by us.
// A directory of another user, or a link or file another user left under
// its name, is refused (EPERM) with a text that names it, its owner and the
// way out: in the sticky /tmp only its owner or root can remove it, and
// that user could take events away from everyone else.
int checkEventDirectory(const char* path, std::string* refusal = nullptr) {
    struct stat st;
    if (::lstat(path, &st) != 0) return errno;
    const bool others = st.st_uid != 0 && st.st_uid != ::geteuid();
    if (!S_ISDIR(st.st_mode) && !others) return ENOTDIR;
    if (others) {
        if (refusal != nullptr)
            *refusal = std::string(path) + " is owned by " + ownerText(st.st_uid) +
                       (S_ISDIR(st.st_mode) ? "" : ", and is no directory") +
                       ", not by root or by this user: its owner or root may remove it, or "
                       "KELVUN_EVENT_DIR may name a directory of this user's own";
        return EPERM;
    }
    return 0;
}

// The holder of the lock on the file st describes, from /proc/locks:
// "process <pid>", or "another process" when it is not listed there.
std::string holderOf(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:2a:1234 0 EOF"; a waiter's line
        // has "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, file;
        fields >> number >> kind >> advisory >> access >> pid >> file;
        unsigned devMajor = 0;
        unsigned devMinor = 0;
        unsigned long inode = 0;
        if (kind != "FLOCK" ||
            std::sscanf(file.c_str(), "%x:%x:%lu", &devMajor, &devMinor, &inode) != 3)
            continue;
        if (devMajor == major(st.st_dev) && devMinor == minor(st.st_dev) && inode == st.st_ino &&
            pid.find_first_not_of("0123456789") == std::string::npos && pid != "0")
            return "process " + pid;
    }
    return "another process";
}

// The lock of this user's own creations in the event directory,
// "<directory>/.lock-<uid>": a file of ours alone, so that no other user's
// process can hold it (flock needs only a read descriptor). It orders our
// user's probe, removal of a stale node and mkfifo. Across users no lock is
// needed: mkfifo fails with EEXIST on a name that another user took, and a
// node is only ever removed by its owner (the sticky directory stops the
// other users, and root passes over their nodes).
class CreationLock {
  public:
    CreationLock(const std::string& directory, int waitSeconds)
        : lock_(directory + "/.lock-" + std::to_string(::geteuid()),
                FileLock::Sharing::ownUserInSharedDirectory, waitSeconds) {}
    bool held() const { return lock_.held(); }
    // 0 while the lock is held; otherwise the errno, and a text naming the
    // lock file.
    int error() const { return lock_.refusal().code; }
    std::string text() const {
        const FileLock::Refusal& r = lock_.refusal();
        return lock_.path() + (r.system ? ": " : " is ") + r.reason;
    }
    // The line of a lock that cannot be had: its file, the file's owner,
    // what the creations do without it and the way out.
    std::string notice() const {
        const FileLock::Refusal& r = lock_.refusal();
        const std::string& path = lock_.path();
        struct stat st;
        const bool known = ::lstat(path.c_str(), &st) == 0;
        const bool ours = known && st.st_uid == ::geteuid();
        std::string what;
        std::string wayOut = "its owner or root removes it";
        if (known && !ours && !r.system) {
            // The reason names the owner.
            what = text();
        } else {
            what = path;
            if (known) what += ", a file of " + ownerText(st.st_uid) + ",";
            if (r.code == EWOULDBLOCK && known) {
                what += " is held by " + holderOf(st);
                wayOut = "that process lets it go";
            } else {
                what += (r.system ? " cannot be used: " : " is ") + r.reason;
                if (!known) wayOut = "it can be made";
            }
        }
        return what + ": events are made without it, and stale ones are left in place until " +
               wayOut;
    }

  private:
    FileLock lock_;
};

bool isFifo(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// "<path> is owned by <owner>", and what it is when it is no FIFO.
std::string othersNodeText(const std::string& path, const struct stat& st) {
    return path + " is owned by " + ownerText(st.st_uid) +
           (S_ISFIFO(st.st_mode) ? "" : ", and is no event");
}

// The holder's descriptor of an existing FIFO node, or -1 with errno set.
// A FIFO of another user than ours or root, or one that others may write,
// is no event of ours: EPERM, with the reason in refusal. A FIFO of another
// user, root's included, that we may not open (their servers make them 0600)
// is EPERM too, with othersNode set, and so is anything else another user
// left under the name in the shared directory (a link, a file): no user can
// take a fixed-name event away from another by planting a node.
int openHolder(const std::string& path, std::string& refusal, bool& othersNode) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0) {
        const int e = errno;
        if (e != ENOENT && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
            refusal = othersNodeText(path, st);
            othersNode = true;
            errno = EPERM;
            return -1;
        }
        errno = e;
        return -1;
    }
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        if (known && st.st_uid != ::geteuid()) {
            refusal = othersNodeText(path, st);
            othersNode = true;
            errno = EPERM;
            return -1;
        }
        errno = EEXIST;
        return -1;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        refusal = path + " is owned by " + ownerText(st.st_uid);
        othersNode = true;
    } else if ((st.st_mode & S_IWOTH) != 0) {
        refusal = path + " is writable by others";
    }
    if (!refusal.empty()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int writeByte(int fd) {
    const char byte = 1;
    for (;;) {
        if (::write(fd, &byte, 1) == 1) return 0;
        // A full FIFO holds unread sets already: the event is set.
        if (errno == EAGAIN) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

int eventDirectory(std::string& path) {
    std::string refusal;
    return eventDirectory(path, refusal);
}

int eventDirectory(std::string& path, std::string& refusal) {
    const char* fromEnvironment = std::getenv("KELVUN_EVENT_DIR");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        if (::mkdir(fromEnvironment, 0700) != 0 && errno != EEXIST) return errno;
        if (int e = checkEventDirectory(fromEnvironment, &refusal)) return e;
        path = fromEnvironment;
        return 0;
    }
    if (checkEventDirectory(kRunDirectory) == 0) {
        path = kRunDirectory;
        return 0;
    }
    if (::mkdir(kTmpDirectory, 01777) == 0) {
        // The umask took bits away from the mode given to mkdir.
        if (::chmod(kTmpDirectory, 01777) != 0) return errno;
    } else if (errno != EEXIST) {
        return errno;
    }
    if (int e = checkEventDirectory(kTmpDirectory, &refusal)) return e;
    path = kTmpDirectory;
    return 0;
}

bool validEventName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      lockNoted_(other.lockNoted_) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        lockNoted_ = other.lockNoted_;
    }
    return *this;
}

NamedEvent::~NamedEvent() { close(); }

void NamedEvent::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int NamedEvent::open(const std::string& name, Mode mode) {
    refusal_.clear();
    othersNode_ = false;
    othersDirectory_ = false;
    if (!validEventName(name)) return EINVAL;
    std::string directory;
    if (int e = eventDirectory(directory, refusal_)) {
        // Only another user's directory is named in the refusal.
        othersDirectory_ = !refusal_.empty();
        return e;
    }
    const std::string path = directory + "/" + name;
    int fd = -1;
    const int e =
        mode == Mode::CreateOrOpen ? openOrCreate(path, fd) : createNew(directory, path, fd);
    if (e != 0) return e;
    close();
    fd_ = fd;
    name_ = name;
    return 0;
}

int NamedEvent::createNew(const std::string& directory, const std::string& path, int& fd) {
    // Once this event has said that the lock cannot be had, its next names
    // try it once more without waiting, and say nothing again.
    const CreationLock lock(directory, lockNoted_ ? 0 : kEventLockWaitSeconds);
    if (!lock.held() && !lockNoted_) {
        log_message(lock.notice());
        lockNoted_ = true;
    }
    int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0) {
        ::close(probe);
        return EEXIST;
    }
    if (errno == ENXIO) {
        // Nobody holds it any more. Only its owner takes the name back, and
        // only under the lock, which keeps our other processes from taking
        // the same name back and making it anew between our probe and our
        // unlink. Without the lock, or for another user's node (root may
        // remove it, but that user's creations are not ordered by our
        // lock), the name stays taken.
        struct stat st;
        if (!lock.held() || ::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
            !S_ISFIFO(st.st_mode))
            return EEXIST;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    } else if (errno != ENOENT) {
        // Someone else's node, or not a FIFO: the name is taken.
        return EEXIST;
    }
    if (::mkfifo(path.c_str(), 0600) != 0) return errno;
    fd = openHolder(path, refusal_, othersNode_);
    return fd < 0 ? errno : 0;
}

int NamedEvent::openOrCreate(const std::string& path, int& fd) {
    // No lock: a fixed name is never removed as stale, and a node that
    // another process makes between our look and our mkfifo is joined, or
    // refused as another user's, like one that was there before.
    for (int attempt = 0; attempt < 3; ++attempt) {
        fd = openHolder(path, refusal_, othersNode_);
        if (fd >= 0) return 0;
        if (errno != ENOENT) return errno;
        if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return errno;
    }
    // Made and removed again each time.
    return ENOENT;
}

void NamedEvent::adopt(int fd, std::string name) {
    close();
    // Taking the sets must never block.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fd_ = fd;
    name_ = std::move(name);
}

int NamedEvent::set() {
    if (fd_ < 0) return EBADF;
    return writeByte(fd_);
}

bool NamedEvent::take() {
    if (fd_ < 0) return false;
    bool set = false;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            set = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return set;
    }
}

int NamedEvent::removeNode() {
    refusal_.clear();
    if (name_.empty()) return ENOENT;
    std::string directory;
    if (int e = eventDirectory(directory, refusal_)) return e;
    const std::string path = directory + "/" + name_;
    if (fd_ < 0) {
        const CreationLock lock(directory, kEventLockWaitSeconds);
        if (lock.error() != 0) {
            refusal_ = lock.text();
            return lock.error();
        }
        return ::unlink(path.c_str()) != 0 ? errno : 0;
    }
    // Our own node needs no lock: while we hold it no creator takes it for
    // stale, and no one but us removes it.
    struct stat own;
    struct stat node;
    if (::fstat(fd_, &own) != 0) return errno;
    if (::lstat(path.c_str(), &node) != 0) return errno;
    if (own.st_dev != node.st_dev || own.st_ino != node.st_ino) return ENOENT;
    return ::unlink(path.c_str()) != 0 ? errno : 0;
}

int NamedEvent::setByName(const std::string& name) {
    NamedEventSetter setter;
    if (int e = setter.open(name)) return e;
    return setter.set();
}

std::string NamedEvent::nameOf(int fd) {
    if (!isFifo(fd)) return std::string();
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    std::string path(target, static_cast<std::size_t>(n));
    // A pipe reads as "pipe:[inode]"; a removed node as its old path with
    // a mark.
    if (path[0] != '/' || path.ends_with(" (deleted)")) return std::string();
    std::string name = path.substr(path.rfind('/') + 1);
    return validEventName(name) ? name : std::string();
}

NamedEventSetter::~NamedEventSetter() { close(); }

int NamedEventSetter::open(const std::string& name) { return open(name, ::geteuid()); }

int NamedEventSetter::open(const std::string& name, uid_t serverOwner) {
    close();
    refusal_.clear();
    if (!validEventName(name)) return ENOENT;
    std::string directory;
    if (int e = eventDirectory(directory)) return e;
    const std::string path = directory + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? ENOENT : errno;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        return ENOENT;
    }
    // Root may open every FIFO: a name that another user's server took
    // after ours had gone would otherwise be set in our stead.
    const uid_t us = ::geteuid();
    if (st.st_uid != us && (us != 0 || st.st_uid != serverOwner)) {
        ::close(fd);
        refusal_ = path + " is owned by " + ownerText(st.st_uid) + ", not by this user";
        if (us == 0 && serverOwner != us) refusal_ += " or " + ownerText(serverOwner);
        return EPERM;
    }
    fd_ = fd;
    return 0;
}

int NamedEventSetter::set() {
    if (fd_ < 0) return EBADF;
    return writeByte(fd_);
}

void NamedEventSetter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UnnamedEvent::~UnnamedEvent() {
    if (fd_ >= 0) ::close(fd_);
}

int UnnamedEvent::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errno;
    adopt(fd);
    return 0;
}

void UnnamedEvent::adopt(int fd) {
    if (fd_ >= 0) ::close(fd_);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fd_ = fd;
}

void UnnamedEvent::set() const {
    const uint64_t one = 1;
    // A counter at its limit is set already; nothing else can fail here.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void UnnamedEvent::reset() const {
    uint64_t value;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool UnnamedEvent::isSet() const {
    struct pollfd p = {fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace platform
