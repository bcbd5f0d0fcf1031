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

// Why a link on the way to a name may not be followed: the owner of the
// link or of the directory that holds it may point it anywhere, and so may
// whoever may write that directory when it is not sticky; a link of more
// than one name may have been put there by anyone who could make one.
std::string linkRefusal(const std::string& shown, const struct stat& link,
                        const struct stat& holder) {
    const uid_t me = ::geteuid();
    if (link.st_uid != me && link.st_uid != 0)
        return shown + " is owned by user " + userName(link.st_uid) + ": not written";
    if (link.st_nlink > 1) return shown + " has more than one link: not written";
    if (holder.st_uid != me && holder.st_uid != 0)
        return shown + " lies in a directory of user " + userName(holder.st_uid) + ": not written";
    if ((holder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (holder.st_mode & S_ISVTX) == 0)
        return shown + " lies in a directory others may write: not written";
    return {};
}

// Opens the directory a path names, one part at a time from the
// descriptor of the part before (the root's, or from's for a relative
// path), never following a link by name: a link on the way is read and
// its target walked the same way, once linkRefusal lets it be. A part that
// changes between its look and its open is looked at again. -1 with `why`.
int walkDirectory(int from, const std::string& path, const std::string& shownBase, int depth,
                  std::string& why) {
    // As many links as the system follows in one name.
    constexpr int kMostLinks = 40;
    int fd = path.starts_with('/') ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                   : ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        why = shownBase + ": " + error::systemErrorText(errno);
        return -1;
    }
    std::string shown = path.starts_with('/') ? "/" : shownBase;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        const std::string holderShown = shown;
        shown += (shown.empty() || shown.back() == '/' ? "" : "/") + part;
        int next = -1;
        for (int look = 0; look < 3 && next < 0; ++look) {
            struct stat st {};
            if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                why = shown + ": " + error::systemErrorText(errno);
                break;
            }
            if (S_ISLNK(st.st_mode)) {
                struct stat holder {};
                if (::fstat(fd, &holder) != 0) {
                    why = shown + ": " + error::systemErrorText(errno);
                    break;
                }
                why = linkRefusal(shown, st, holder);
                if (why.empty() && depth >= kMostLinks)
                    why = shown + ": " + error::systemErrorText(ELOOP);
                if (!why.empty()) break;
                std::vector<char> target(PATH_MAX);
                const ssize_t n = ::readlinkat(fd, part.c_str(), target.data(), target.size());
                struct stat again {};
                // The link read must be the one looked at.
                if (n <= 0 || static_cast<std::size_t>(n) >= target.size() ||
                    ::fstatat(fd, part.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
                    again.st_ino != st.st_ino || again.st_dev != st.st_dev)
                    continue;
                next = walkDirectory(fd, std::string(target.data(), static_cast<std::size_t>(n)),
                                     holderShown, depth + 1, why);
                if (next < 0) break;
                continue;
            }
            next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Not a directory, or a link put there since the look.
            if (next < 0 && errno != ENOTDIR && errno != ELOOP) {
                why = shown + ": " + error::systemErrorText(errno);
                break;
            }
            if (next < 0 && !S_ISDIR(st.st_mode)) {
                why = shown + ": " + error::systemErrorText(ENOTDIR);
                break;
            }
        }
        ::close(fd);
        if (next < 0) {
            if (why.empty()) why = shown + " changed while it was opened: not written";
            return -1;
        }
        fd = next;
    }
    return fd;
}

// The directory of a name, opened once by walkDirectory: every later step
// goes by the descriptor, so that a link put on the way meanwhile leads
// nowhere else.
int openParent(const std::string& path, std::string& name, std::string& why) {
    auto [dir, last] = splitName(path);
    name = last;
    if (last.empty() || last == "." || last == "..") {
        why = path + ": " + error::systemErrorText(EISDIR);
        return -1;
    }
    why.clear();
    const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) {
        why = path + ": " + error::systemErrorText(errno);
        return -1;
    }
    const int fd = walkDirectory(here, dir == "." ? "" : dir, "", 0, why);
    ::close(here);
    // A part that is missing, or no directory, is the name's failure, as an
    // open of the whole name tells it; a refusal names the link.
    if (fd < 0 && !why.ends_with(": not written")) {
        const std::size_t colon = why.rfind(": ");
        why = path + (colon == std::string::npos ? ": " + why : why.substr(colon));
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
// that end a run: its directory's descriptor and its name (never longer
// than a directory takes), complete before the flag is set; the flag is
// cleared before they change.
int gInWritingDir = -1;
char gInWriting[NAME_MAX + 1];
volatile sig_atomic_t gWriting = 0;

void holdInWriting(int dirFd, const std::string& name) {
    gWriting = 0;
    if (name.size() >= sizeof gInWriting) return;
    std::memcpy(gInWriting, name.c_str(), name.size() + 1);
    gInWritingDir = dirFd;
    gWriting = 1;
}

}  // namespace

void removeFileInWriting() noexcept {
    if (gWriting != 0) ::unlinkat(gInWritingDir, gInWriting, 0);
}

std::string outputRefusal(const std::string& path) {
    std::string name, why;
    const int dirFd = openParent(path, name, why);
    if (dirFd < 0) {
        // A refusal of the way; a way that is missing the open tells.
        if (why.ends_with(": not written")) return why;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return {};
        return refusalOf(path, st);
    }
    why = refusalAt(dirFd, name, path);
    ::close(dirFd);
    return why;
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
                           const std::function<void(const std::string&)>& made, bool heldForStop) {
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
    if (fd >= 0 && heldForStop) holdInWriting(dirFd, temporary);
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
    if (gWriting != 0 && gInWritingDir == dirFd_ && temporaryName_ == gInWriting) gWriting = 0;
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = -1;
    temporary_.clear();
    temporaryName_.clear();
}

}  // namespace platform
