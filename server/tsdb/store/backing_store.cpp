#include "server/tsdb/store/backing_store.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "server/database/mdb/errors.h"

namespace tsdb {

namespace {

using mdb::quoted;

class StatvfsVolumeSpace final : public VolumeSpace {
  public:
    int freeBytes(const std::string& directory, uint64_t& bytes) override {
        struct statvfs st;
        int rc;
        do rc = ::statvfs(directory.c_str(), &st);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return -1;
        bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
        return 0;
    }
};

constexpr uint64_t kMaxBlocks = 0xFFFFFFFFu;

}  // namespace

VolumeSpace& statvfsVolumeSpace() {
    static StatvfsVolumeSpace space;
    return space;
}

BackingStore::BackingStore(mdb::FileOpener& opener, VolumeSpace& volume)
    : opener_(opener), volume_(volume) {}

std::string BackingStore::directoryOf(const std::string& path) {
    if (path.empty()) return "";
    bool slash = path.find('/') != std::string::npos && path.find('\\') == std::string::npos;
    char sep = slash ? '/' : '\\';
    if (path.back() == ':') return path + sep;
    if (path.back() == sep) return path;
    size_t last = path.rfind(sep);
    if (last == std::string::npos) return "";
    return path.substr(0, last + 1);
}

void BackingStore::open(const std::string& path) {
    std::string directory = directoryOf(path);
    if (directory.empty()) throw error_io("Cannot give empty name to TSDB backing store");
    mdb::FileOpener::Result r = opener_.open(path);
    if (!r.file)
        throw error_open("Unable to open " + quoted(path) + ": " + error::systemErrorText(r.error));
    file_ = std::move(r.file);
    directory_ = std::move(directory);
}

bool BackingStore::canReadBlock(uint32_t block) {
    uint8_t byte;
    return file_->pread(&byte, 1, uint64_t(block) * blockSize_) == 1;
}

void BackingStore::setBlockSize(uint32_t blockSize) {
    blockSize_ = blockSize;
    // Double from block 1024 while the probe reads, then bisect between the
    // last block that was read and the first that was not. No count goes
    // past the greatest 32-bit block number.
    uint64_t good = 0;  // a block known to be readable (0: none tested yet)
    uint64_t bad = 1024;
    while (bad < kMaxBlocks && canReadBlock(uint32_t(bad))) {
        good = bad;
        bad *= 2;
    }
    if (bad > kMaxBlocks) bad = kMaxBlocks;
    if (good == 0 && !canReadBlock(0)) {
        blockCount_ = 0;
        return;
    }
    while (bad - good > 1) {
        uint64_t mid = good + (bad - good) / 2;
        if (canReadBlock(uint32_t(mid)))
            good = mid;
        else
            bad = mid;
    }
    blockCount_ = uint32_t(bad);
}

uint64_t BackingStore::transfer(Op op, uint8_t* buffer, uint64_t length, uint32_t block,
                                uint32_t offset, bool endOk) {
    uint64_t pos = uint64_t(block) * blockSize_ + offset;
    bool reading = op == Op::read || op == Op::readAt;
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = reading ? file_->pread(buffer + done, size_t(length - done), pos + done)
                            : file_->pwrite(buffer + done, size_t(length - done), pos + done);
        if (n > 0) {
            done += uint64_t(n);
            if (!reading) bytesWritten_ += uint64_t(n);
            continue;
        }
        if (n == 0 && reading && endOk) break;
        std::string text = n == 0 ? (reading ? "Unexpected end of file" : "No bytes written")
                                  : error::systemErrorText(errno);
        static const char* const verbs[] = {"Cannot seq. read ", "Cannot ofs. seq. read ",
                                            "Cannot seq. write ", "Cannot ofs. seq. write "};
        throw error_read(verbs[int(op)] + std::to_string(length) + " bytes at block " +
                         std::to_string(block) + " offset " + std::to_string(done) + ": " +
                         quoted(text));
    }
    return done;
}

void BackingStore::requireWritable() const {
    if (failure_) std::rethrow_exception(failure_);
}

void BackingStore::readBlocks(uint8_t* buffer, uint32_t first, uint32_t count) {
    transfer(Op::read, buffer, uint64_t(count) * blockSize_, first, 0);
}

void BackingStore::readAt(uint8_t* buffer, uint32_t block, uint32_t offset, uint32_t length) {
    transfer(Op::readAt, buffer, length, block, offset);
}

uint32_t BackingStore::readUpTo(uint8_t* buffer, uint32_t block, uint32_t offset, uint32_t length) {
    return uint32_t(transfer(Op::readAt, buffer, length, block, offset, true));
}

void BackingStore::writeBlocks(uint32_t first, const uint8_t* buffer, uint32_t count) {
    requireWritable();
    transfer(Op::write, const_cast<uint8_t*>(buffer), uint64_t(count) * blockSize_, first, 0);
}

void BackingStore::writeAt(uint32_t block, uint32_t offset, const uint8_t* buffer,
                           uint32_t length) {
    requireWritable();
    transfer(Op::writeAt, const_cast<uint8_t*>(buffer), length, block, offset);
}

uint64_t BackingStore::freeBytes() {
    uint64_t bytes = 0;
    if (volume_.freeBytes(directory_, bytes) != 0)
        throw error_io("Unable to get free space information from " + quoted(directory_) + ": " +
                       error::systemErrorText(errno));
    return bytes;
}

uint32_t BackingStore::freeBlocks() {
    uint64_t blocks = freeBytes() / blockSize_;
    return uint32_t(blocks > kMaxBlocks ? kMaxBlocks : blocks);
}

void BackingStore::appendBlocks(uint32_t count) {
    if (count == 0) return;
    requireWritable();
    // The new blocks are reserved, not written: they read as zeros, and the
    // disk does no work for them until the store puts data there. A
    // reservation that fails takes nothing.
    const uint64_t length = uint64_t(count) * blockSize_;
    if (file_->extend(uint64_t(blockCount_) * blockSize_, length) != 0) {
        const std::string text = error::systemErrorText(errno);
        throw error_read("Cannot seq. write " + std::to_string(length) + " bytes at block " +
                         std::to_string(blockCount_) + " offset 0: " + quoted(text));
    }
    blockCount_ += count;
}

void BackingStore::writeBack() {
    if (file_ != nullptr) (void)file_->writeBack();
}

void BackingStore::flush() {
    requireWritable();
    if (file_->fdatasync() != 0) {
        failure_ = std::make_exception_ptr(
            error_io("flush failed with error: " + quoted(error::systemErrorText(errno))));
        std::rethrow_exception(failure_);
    }
}

}  // namespace tsdb
