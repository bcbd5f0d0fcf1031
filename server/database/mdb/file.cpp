#include "server/database/mdb/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace mdb {

namespace {

uint64_t pageSize() {
    static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
}

class PosixFile final : public File {
  public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override {
        if (map_ != nullptr) ::munmap(map_, mapLength_);
        if (writebackFd_ >= 0) ::close(writebackFd_);
        ::close(fd_);
    }

    ssize_t pread(void* buf, size_t len, uint64_t pos) override {
        ssize_t n;
        do n = ::pread(fd_, buf, len, off_t(pos));
        while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t pwrite(const void* buf, size_t len, uint64_t pos) override {
        ssize_t n;
        do n = ::pwrite(fd_, buf, len, off_t(pos));
        while (n < 0 && errno == EINTR);
        return n;
    }
    int fdatasync() override { return ::fdatasync(fd_); }
    int writeBack() override {
        // On an open file description of its own: a wait takes the write
        // errors it reports off the description it waits on, and fdatasync
        // on fd_ must still report every one of them.
        if (writebackFd_ < 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            writebackFd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
            if (writebackFd_ < 0) return -1;
        }
        // fdatasync rather than sync_file_range: pages written into space
        // the file had reserved leave their extents to be recorded by the
        // file system's own journal, and committing that, not the pages,
        // is what made the next fdatasync slow.
        return ::fdatasync(writebackFd_);
    }
    int64_t size() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return -1;
        return st.st_size;
    }
    int extend(uint64_t pos, uint64_t len) override {
        if (len == 0) return 0;
        const int64_t before = size();
        int rc = ::posix_fallocate(fd_, off_t(pos), off_t(len));
        if (rc == 0) return 0;
        if (rc != EOPNOTSUPP && rc != EINVAL) {
            // A reservation that ran out of space part-way may have moved the
            // end of the file already: it goes back, so that a failed
            // extension changes nothing.
            if (before >= 0 && size() > before) {
                int r;
                do r = ::ftruncate(fd_, off_t(before));
                while (r != 0 && errno == EINTR);
            }
            errno = rc;
            return -1;
        }
        // No fallocate here: write zeros behind the current end.
        int64_t end = size();
        if (end < 0) return -1;
        std::vector<uint8_t> zeros(64 * 1024);
        for (uint64_t at = std::max<uint64_t>(uint64_t(end), pos); at < pos + len;) {
            size_t chunk = size_t(std::min<uint64_t>(zeros.size(), pos + len - at));
            ssize_t n = pwrite(zeros.data(), chunk, at);
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return -1;
            }
            at += uint64_t(n);
        }
        return 0;
    }
    uint8_t* map(uint64_t pos, uint64_t len) override {
        if (map_ != nullptr) {
            errno = EBUSY;
            return nullptr;
        }
        uint64_t aligned = pos & ~(pageSize() - 1);
        size_t length = size_t(pos - aligned + len);
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off_t(aligned));
        if (p == MAP_FAILED) return nullptr;
        map_ = static_cast<uint8_t*>(p);
        mapLength_ = length;
        mapPos_ = aligned;
        return map_ + (pos - aligned);
    }
    int msync(uint64_t pos, uint64_t len) override {
        if (map_ == nullptr || pos < mapPos_ || pos + len > mapPos_ + mapLength_) {
            errno = EINVAL;
            return -1;
        }
        uint64_t from = pos & ~(pageSize() - 1);
        return ::msync(map_ + (from - mapPos_), size_t(pos + len - from), MS_SYNC);
    }
    int touch() override { return ::futimens(fd_, nullptr); }

  private:
    int fd_;
    int writebackFd_ = -1;
    uint8_t* map_ = nullptr;
    size_t mapLength_ = 0;
    uint64_t mapPos_ = 0;
};

class PosixFileOpener final : public FileOpener {
  public:
    Result open(const std::string& path) override {
        Result r;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            r.notRegular = st.st_mode & S_IFMT;
            return r;
        }
        int fd;
        do fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            r.error = errno;
            if (r.error == EISDIR) r.notRegular = S_IFDIR;
            return r;
        }
        if (::fstat(fd, &st) != 0) {
            r.error = errno;
            ::close(fd);
            return r;
        }
        if (!S_ISREG(st.st_mode)) {
            r.notRegular = st.st_mode & S_IFMT;
            ::close(fd);
            return r;
        }
        // O_NONBLOCK only kept the open from waiting on what was swapped in.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int lock;
        do lock = ::flock(fd, LOCK_EX | LOCK_NB);
        while (lock != 0 && errno == EINTR);
        if (lock != 0) {
            r.error = errno;
            r.lockRefused = true;
            ::close(fd);
            return r;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        r.file = std::make_unique<PosixFile>(fd);
        return r;
    }
};

}  // namespace

FileOpener& posixFileOpener() {
    static PosixFileOpener opener;
    return opener;
}

std::string fileTypeText(mode_t type) {
    switch (type & S_IFMT) {
        case S_IFIFO:
            return "a FIFO";
        case S_IFDIR:
            return "a directory";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        case S_IFLNK:
            return "a symbolic link";
    }
    return "not a regular file";
}

}  // namespace mdb
