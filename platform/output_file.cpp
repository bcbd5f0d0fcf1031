#include "platform/output_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::string outputRefusal(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return refusalOf(path, st);
}

int openOutput(const std::string& path, int flags, mode_t mode, std::string& why) {
    // Never blocking on a FIFO planted at the name either; emptied only
    // once what was opened may be written.
    const int fd =
        ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        const int code = errno;
        why = outputRefusal(path);
        if (why.empty()) why = path + ": " + error::systemErrorText(code);
        errno = code;
        return -1;
    }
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
    why = outputRefusal(path);
    if (!why.empty()) return false;
    std::string name = path + ".XXXXXX";
    // No signal comes between the file's creation and its name told.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    const int created = errno;
    if (fd >= 0 && made) made(name);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        why = path + ": " + error::systemErrorText(created);
        return false;
    }
    if (::fchmod(fd, 0600) != 0) {
        why = path + ": " + error::systemErrorText(errno);
        ::close(fd);
        ::unlink(name.c_str());
        return false;
    }
    fd_ = fd;
    path_ = path;
    temporary_ = std::move(name);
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
    why = outputRefusal(path_);
    if (why.empty() && ::rename(temporary_.c_str(), path_.c_str()) != 0)
        why = error::systemErrorText(errno);
    if (!why.empty()) {
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void ReplacementFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace platform
