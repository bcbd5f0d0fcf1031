#include "platform/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace platform {

namespace {

constexpr const char* kCreatedAttribute = "user.kelvun.created";

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

std::string generationPath(const std::string& path, int generation) {
    char buffer[4096 + 32];
    std::snprintf(buffer, sizeof buffer, "%s.%i.txt", path.c_str(), generation);
    return buffer;
}

int64_t plausibleOrNow(long long seconds) {
    if (seconds <= 0 || seconds > static_cast<long long>(UINT32_MAX)) return now();
    return seconds;
}

// The birth time the file system reports; known is false when it reports none.
long long birthTime(int fd, bool& known) {
    struct statx sx;
    known = false;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0) return 0;
    if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
    known = true;
    return sx.stx_btime.tv_sec;
}

}  // namespace

int openLogFile(const std::string& path, int& error, std::string& why) {
    // Never blocking on a FIFO planted in its place either.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st;
    error = 0;
    const uid_t self = ::geteuid();
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        why = "not a regular file";
    } else if (st.st_uid != self && st.st_uid != 0) {
        error = EPERM;
        why = "owned by another user";
    } else if (self == 0 && st.st_nlink > 1) {
        // Another name of a file of root's, which whoever may write the
        // directory could have made there where hard links to others'
        // files are allowed.
        error = EPERM;
        why = "has more than one link";
    } else if (self != 0 && (st.st_mode & 0007) != 0) {
        // Only a file of our own is narrowed; root's is not ours to change.
        // Root narrows none that was there: every file of root's passes as
        // its own, and the one at this path need not be a log.
        if (st.st_uid != self)
            error = EPERM;
        else if (::fchmod(fd, 0640) != 0)
            error = errno;
    }
    if (error == 0 && ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) error = errno;
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int openTraceFile(const std::string& path, std::string& why) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) {
        const int code = errno;
        // A FIFO without a reader (ENXIO) or a link (ELOOP) says little by
        // its errno alone.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            why = "a symbolic link";
        else if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            why = "not a regular file";
        else
            why = error::systemErrorText(code);
        return -1;
    }
    struct stat st;
    why.clear();
    if (::fstat(fd, &st) != 0)
        why = error::systemErrorText(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != ::geteuid() && st.st_uid != 0)
        why = "owned by another user";
    else if ((st.st_mode & 0137) != 0 && ::fchmod(fd, st.st_mode & 0640) != 0)
        why = error::systemErrorText(errno);
    else if (::ftruncate(fd, 0) != 0)
        why = error::systemErrorText(errno);
    else if (::fcntl(fd, F_SETFL, O_WRONLY) != 0)
        why = error::systemErrorText(errno);
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<int64_t> readCreationTime(int fd) {
    char buffer[32];
    const ssize_t n = ::fgetxattr(fd, kCreatedAttribute, buffer, sizeof buffer - 1);
    if (n > 0) {
        buffer[n] = '\0';
        char* end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(buffer, &end, 10);
        if (errno != 0 || end != buffer + n) return now();
        return plausibleOrNow(seconds);
    }
    bool known = false;
    const long long birth = birthTime(fd, known);
    if (known && birth != 0) return plausibleOrNow(birth);
    return std::nullopt;
}

bool setCreationTime(int fd, int64_t seconds) {
    const std::string text = std::to_string(seconds);
    return ::fsetxattr(fd, kCreatedAttribute, text.data(), text.size(), 0) == 0;
}

bool takeBackTail(int fd, uint64_t bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (bytes > size) {
        errno = EINVAL;
        return false;
    }
    while (::ftruncate(fd, static_cast<off_t>(size - bytes)) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool hasBirthTime(int fd) {
    bool known = false;
    birthTime(fd, known);
    return known;
}

int64_t file_creation_time(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    // Root records no time through a second name of a file, which may be
    // any file of root's (openLogFile refuses such a log).
    struct stat st;
    if (::geteuid() == 0 && (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink > 1))) {
        ::close(fd);
        return 0;
    }
    int64_t created = 0;
    if (const std::optional<int64_t> recorded = readCreationTime(fd)) {
        created = *recorded;
    } else {
        created = now();
        setCreationTime(fd, created);
    }
    ::close(fd);
    return created;
}

namespace {

// The generations below `below` that lie beside the log, highest first:
// what a rotation moves. A count of any size costs a look at the directory
// and one rename a file, not one a number up to the count.
std::vector<int> generationsBelow(const std::string& path, int below) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    std::vector<int> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - 4) != ".txt")
            continue;
        const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // As the generation's name writes it: no sign, no leading zero.
        if (digits.size() > 10 || digits[0] == '0' ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const long long g = std::stoll(std::string(digits));
        if (g >= 1 && g < below) found.push_back(static_cast<int>(g));
    }
    ::closedir(d);
    std::sort(found.rbegin(), found.rend());
    return found;
}

}  // namespace

std::optional<std::string> rotate_logs(const std::string& path, int count) {
    if (count < 2) return std::nullopt;
    ::unlink(generationPath(path, count).c_str());
    // Each generation moves up one, the highest first; a missing one leaves
    // its gap, which moves up with the rest.
    for (int g : generationsBelow(path, count))
        ::rename(generationPath(path, g).c_str(), generationPath(path, g + 1).c_str());
    if (::rename(path.c_str(), generationPath(path, 1).c_str()) != 0)
        return "Rename failed with error: " + error::systemErrorText(errno);
    return std::nullopt;
}

}  // namespace platform
