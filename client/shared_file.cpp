#include "client/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/agent_log.h"

namespace agent {

namespace {

constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool trusted_user(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Nobody but root and our own user can add, remove or replace its entries.
bool directory_is_ours(const std::string& directory) {
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return trusted_user(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

shared_file refuse(int fd, shared_file::refusal why, int error = 0) {
    if (fd >= 0) ::close(fd);
    shared_file f;
    f.refused = why;
    f.error = error;
    return f;
}

}  // namespace

std::string shared_file::reason() const {
    switch (refused) {
        case refusal::none:
            return std::string();
        case refusal::system:
            return std::strerror(error);
        case refusal::link:
            return "symbolic link in a directory that others may write";
        case refusal::not_regular:
            return "not a regular file";
        case refusal::owner:
            return "writable by others or owned by another user";
    }
    return std::string();
}

shared_file open_shared_file(const std::string& path, file_owner_rule owner) {
    int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        // ELOOP also comes from a loop further up the path: only a link at
        // the path itself is judged by its directory.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return refuse(-1, shared_file::refusal::system, ELOOP);
        if (!directory_is_ours(directory_of(path))) {
            log(2, "Not following symbolic link \"%s\": its directory may be written by others",
                path.c_str());
            return refuse(-1, shared_file::refusal::link);
        }
        // Nobody else can replace the link between the look and the open.
        fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0) return refuse(-1, shared_file::refusal::system, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(fd, shared_file::refusal::system, errno);
    if (!S_ISREG(st.st_mode)) return refuse(fd, shared_file::refusal::not_regular);
    if (owner == file_owner_rule::trusted &&
        ((st.st_mode & S_IWOTH) != 0 || !trusted_user(st.st_uid)))
        return refuse(fd, shared_file::refusal::owner);
    shared_file f;
    f.fd = fd;
    return f;
}

}  // namespace agent
