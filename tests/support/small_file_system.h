// A full disk for a test: a small file system of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A file system of the test's own, only as large as it is given, in a mount
// namespace of the test process (the program it starts shares it); it goes
// with the namespace. Needs the right to make one (root); mounted() tells.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::string& dir, size_t bytes) : dir_(dir) {
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0,
                           ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Fills what is left with one file; its size.
    static uint64_t fill(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        const std::vector<char> block(4096, 'x');
        uint64_t written = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n <= 0) break;
            written += uint64_t(n);
        }
        ::close(fd);
        return written;
    }

    // Leaves the bytes free (a whole number of pages), the rest taken by
    // the file at path, made anew; false when less than that was free.
    static bool leaveFree(const std::string& path, uint64_t bytes) {
        ::unlink(path.c_str());
        const uint64_t all = fill(path);
        return all >= bytes && ::truncate(path.c_str(), off_t(all - bytes)) == 0;
    }

  private:
    std::string dir_;
    bool mounted_ = false;
};

}  // namespace testsupport
