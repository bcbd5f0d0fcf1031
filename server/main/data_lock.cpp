#include "server/main/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/errors.h"

namespace kelvund {

namespace {

// The pid the holder wrote, as text; "unknown" when the file holds none.
std::string holderPid(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return "unknown";
    char* end = nullptr;
    const long pid = std::strtol(buffer, &end, 10);
    if (end == buffer || pid <= 0) return "unknown";
    return std::to_string(pid);
}

}  // namespace

std::string dataDirectory(const std::string& objectDatabasePath) {
    std::filesystem::path dir = std::filesystem::path(objectDatabasePath).parent_path();
    if (dir.empty()) dir = ".";
    return absoluteDirectory(dir.string());
}

std::string absoluteDirectory(const std::string& directory) {
    if (directory.empty()) return "";
    const std::filesystem::path dir(directory);
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    std::string normal = ec ? dir.string() : absolute.lexically_normal().string();
    // "." ends in a separator once normalised.
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

DataLock::DataLock(const std::string& directory) : path_(directory + "/kelvund.lock") {
    // Whatever was planted at the path is not followed (a link) and not
    // waited on (a FIFO opens at once without a writer and is refused).
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                 0600);
    if (fd_ < 0) error::throwErrno("Cannot open the data lock " + path_);
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        const int code = errno;
        ::close(fd_);
        fd_ = -1;
        error::throwWindowsError(code, "Cannot open the data lock " + path_);
    }
    std::string refusal;
    if (!S_ISREG(st.st_mode))
        refusal = "Data lock " + path_ + " is not a regular file";
    else if (st.st_uid != ::geteuid())
        refusal = "Data lock " + path_ + " is owned by another user (uid " +
                  std::to_string(st.st_uid) + ")";
    else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
        refusal = errno == EWOULDBLOCK
                      ? "Kelvun is already running on the data in " + directory + " (pid " +
                            holderPid(fd_) + ")"
                      : "Cannot lock the data lock " + path_ + ": " + error::systemErrorText(errno);
    if (!refusal.empty()) {
        ::close(fd_);
        fd_ = -1;
        error::throwSystemError(refusal);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The pid is a help for the one refused; the lock holds without it.
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd_, pid.data(), pid.size(), 0);
    }
}

DataLocks::DataLocks(const std::string& first, const std::vector<std::string>& others) {
    // The directories locked, by what they are rather than by their paths.
    std::vector<std::pair<dev_t, ino_t>> held;
    const auto identity = [](const std::string& dir, std::pair<dev_t, ino_t>& out) {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        out = {st.st_dev, st.st_ino};
        return true;
    };
    locks_.push_back(std::make_unique<DataLock>(first));
    if (std::pair<dev_t, ino_t> id; identity(first, id)) held.push_back(id);
    for (const std::string& dir : others) {
        std::pair<dev_t, ino_t> id;
        if (dir.empty() || !identity(dir, id)) continue;
        if (std::find(held.begin(), held.end(), id) != held.end()) continue;
        locks_.push_back(std::make_unique<DataLock>(dir));
        held.push_back(id);
    }
}

DataLock::~DataLock() {
    // The file stays: removing it would let a third daemon lock a new file
    // while a second still waits on the old one.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvund
