#include "platform/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace platform {

namespace {

std::string userName(uid_t uid) {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// Why what the name holds may not be written; empty when it may.
std::string refusalOf(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link: not written";
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file: not written";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return path + " is owned by user " + userName(st.st_uid) + ": not written";
    return {};
}

// The directory part of a name ("." for none, "/" for the root) and its
// last part (empty for a name that ends in "/").
std::pair<std::string, std::string> splitName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Why a directory may not be gone through to the name: a link on the way
// (the directory itself, a directory above it, or one a link on the way
// leads through) that a user other than the caller or root owns, who may
// point it anywhere. Empty when none is there; a part that is missing is
// left for the open to tell.
std::string linkRefusal(const std::string& dir, int depth = 0) {
    // As many links as the system follows in one name.
    constexpr int kMostLinks = 40;
    std::string walked = dir.starts_with('/') ? "/" : "";
    std::size_t at = 0;
    while (at < dir.size()) {
        std::size_t end = dir.find('/', at);
        if (end == std::string::npos) end = dir.size();
        const std::string part = dir.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        const std::string parent = walked.empty() ? "." : walked;
        walked += (walked.empty() || walked.back() == '/' ? "" : "/") + part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) return {};
        if (!S_ISLNK(st.st_mode)) continue;
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            return walked + " is owned by user " + userName(st.st_uid) + ": not written";
        if (depth >= kMostLinks) return walked + ": " + error::systemErrorText(ELOOP);
        std::vector<char> target(4096);
        const ssize_t n = ::readlink(walked.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
        std::string to(target.data(), static_cast<std::size_t>(n));
        if (!to.starts_with('/')) to = parent + "/" + to;
        if (std::string refused = linkRefusal(to, depth + 1); !refused.empty()) return refused;
    }
    return {};
}

// The directory of a name, opened once: every later step goes by the
// descriptor, so that a link put on the way meanwhile leads nowhere else.
// It is looked at for links of others once open, and must be what its name
// still leads to.
int openParent(const std::string& path, std::string& name, std::string& why) {
    auto [dir, last] = splitName(path);
    name = last;
    if (last.empty() || last == "." || last == "..") {
        why = path + ": " + error::systemErrorText(EISDIR);
        return -1;
    }
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        why = linkRefusal(dir);
        if (why.empty()) why = path + ": " + error::systemErrorText(code);
        return -1;
    }
    why = linkRefusal(dir);
    struct stat opened {
    }, named{};
    if (why.empty() && (::fstat(fd, &opened) != 0 || ::stat(dir.c_str(), &named) != 0 ||
                        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino))
        why = dir + " changed while it was opened: not written";
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The refusal of what the name in the directory holds; empty when it may be
// written or nothing is there.
std::string refusalAt(int dirFd, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return refusalOf(path, st);
}

// The name of a new file beside the name: the name, shortened to leave room
// within the longest name a directory takes, then a dot and six characters.
std::string temporaryName(const std::string& name) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[6];
    if (::getentropy(random, sizeof random) != 0)
        for (uint8_t& r : random) r = static_cast<uint8_t>(::rand());
    std::string out = name.substr(0, std::min<std::size_t>(name.size(), NAME_MAX - 7)) + ".";
    for (uint8_t r : random) out += kLetters[r % (sizeof kLetters - 1)];
    return out;
}

// The new file of a replacement being written, for a handler of the signals
// that end a run: the name is complete before the flag is set, and the flag
// cleared before the name changes.
char gInWriting[4096];
volatile sig_atomic_t gWriting = 0;

}  // namespace

void holdFileInWriting(const std::string& path) {
    gWriting = 0;
    if (path.size() >= sizeof gInWriting) return;
    std::memcpy(gInWriting, path.c_str(), path.size() + 1);
    gWriting = 1;
}

void releaseFileInWriting() { gWriting = 0; }

void removeFileInWriting() noexcept {
    if (gWriting != 0) ::unlink(gInWriting);
}

std::string outputRefusal(const std::string& path) {
    if (std::string refused = linkRefusal(splitName(path).first); !refused.empty()) return refused;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return refusalOf(path, st);
}

int openOutput(const std::string& path, int flags, mode_t mode, std::string& why) {
    std::string name;
    const int dirFd = openParent(path, name, why);
    if (dirFd < 0) {
        errno = EPERM;
        return -1;
    }
    // Never blocking on a FIFO planted at the name either; emptied only
    // once what was opened may be written.
    const int fd = ::openat(dirFd, name.c_str(),
                            (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        const int code = errno;
        why = refusalAt(dirFd, name, path);
        if (why.empty()) why = path + ": " + error::systemErrorText(code);
        ::close(dirFd);
        errno = code;
        return -1;
    }
    ::close(dirFd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = path + ": " + error::systemErrorText(errno);
    } else {
        why = refusalOf(path, st);
        // Another name of a file of root's, which whoever may write the
        // directory could have made where hard links to others' files are
        // allowed.
        if (why.empty() && ::geteuid() == 0 && st.st_nlink > 1)
            why = path + " has more than one link: not written";
    }
    if (why.empty() && ::fcntl(fd, F_SETFL, flags & ~(O_CREAT | O_EXCL | O_TRUNC)) != 0)
        why = path + ": " + error::systemErrorText(errno);
    if (why.empty() && (flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0)
        why = path + ": " + error::systemErrorText(errno);
    if (!why.empty()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open(const std::string& path, std::string& why,
                           const std::function<void(const std::string&)>& made) {
    discard();
    std::string name;
    const int dirFd = openParent(path, name, why);
    if (dirFd < 0) return false;
    why = refusalAt(dirFd, name, path);
    if (!why.empty()) {
        ::close(dirFd);
        return false;
    }
    const std::string dir = splitName(path).first;
    // No signal comes between the file's creation and its name told.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    int fd = -1, created = 0;
    std::string temporary;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(name);
        fd = ::openat(dirFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        created = errno;
        if (fd < 0 && created != EEXIST) break;
    }
    const std::string temporaryPath = (dir == "/" ? "" : dir) + "/" + temporary;
    if (fd >= 0 && made) made(temporaryPath);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        why = path + ": " + error::systemErrorText(created);
        ::close(dirFd);
        return false;
    }
    if (::fchmod(fd, 0600) != 0) {
        why = path + ": " + error::systemErrorText(errno);
        ::close(fd);
        ::unlinkat(dirFd, temporary.c_str(), 0);
        ::close(dirFd);
        return false;
    }
    fd_ = fd;
    dirFd_ = dirFd;
    path_ = path;
    name_ = name;
    temporaryName_ = temporary;
    temporary_ = temporaryPath;
    return true;
}

int ReplacementFile::releaseFd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool ReplacementFile::commit(std::string& why) {
    if (temporary_.empty()) {
        why = "no file to put in its place";
        return false;
    }
    const int closed = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    if (closed != 0) {
        why = error::systemErrorText(errno);
        discard();
        return false;
    }
    // Checked again: what was put at the name since is replaced only when
    // it may be.
    why = refusalAt(dirFd_, name_, path_);
    if (why.empty() && ::renameat(dirFd_, temporaryName_.c_str(), dirFd_, name_.c_str()) != 0)
        why = error::systemErrorText(errno);
    if (!why.empty()) {
        discard();
        return false;
    }
    forget();
    return true;
}

void ReplacementFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporaryName_.empty()) ::unlinkat(dirFd_, temporaryName_.c_str(), 0);
    forget();
}

void ReplacementFile::forget() {
    if (gWriting != 0 && temporary_ == gInWriting) gWriting = 0;
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = -1;
    temporary_.clear();
    temporaryName_.clear();
}

}  // namespace platform
