/*
 * Reads, writes and grows the time-series file in blocks addressed by 32-bit numbers. After open,
 * a block size has to be set before any block is addressed, since each position is the block
 * number times that size; requireWholeStore sets it itself while checking that the file is as long
 * as its own pointers demand. Block reads and writes then meet in transfer, which turns short or
 * failed calls into a full result or an exception. A failed flush is remembered and makes later
 * writes, growth and flushes throw the same error, while reads go on.
 */
#include "server/tsdb/store/backing_store.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "server/database/mdb/errors.h"
#include "server/tsdb/store/format.h"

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
        // errno is left as statvfs set it, because BackingStore::freeBytes builds its error text
        // from it.
        if (rc != 0) return -1;
        // f_bavail counts what an unprivileged process may use, in units of f_frsize; both are
        // widened first so that the product is formed in 64 bits.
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

// The directory keeps its trailing separator: "/data/ts.db" gives "/data/" and "C:" gives "C:\". A
// slash separates only in a path without any backslash. A bare file name gives an empty string,
// which open refuses.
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

// The members change only once the opener has delivered a file, so a refused open leaves the
// earlier state. The block size is not set here.
void BackingStore::open(const std::string& path) {
    std::string directory = directoryOf(path);
    if (directory.empty()) throw error_io("Cannot give empty name to TSDB backing store");
    mdb::FileOpener::Result r = opener_.open(path);
    if (r.notRegular != 0)
        throw error_open(mdb::notRegularText(path, r.notRegular, "the time-series store"));
    if (!r.file)
        throw error_open("Unable to open " + quoted(path) + ": " + error::systemErrorText(r.error));
    file_ = std::move(r.file);
    path_ = path;
    directory_ = std::move(directory);
}

// Works out the greatest length that the header, the chains and the extents call for, and refuses
// a shorter file; a longer one passes. On success the block size is the one named in the header.
void BackingStore::requireWholeStore() {
    using namespace format;
    const int64_t length = file_->size();
    if (length < 0)
        throw error_io("Unable to get the size of " + quoted(path_) + ": " +
                       error::systemErrorText(errno));
    const uint64_t size = uint64_t(length);
    auto refuse = [&](uint64_t need, const char* needs) {
        throw error_consistency(mdb::cutShortText(path_, size, need, needs));
    };
    if (size < kProbeBlockSize) {
        // The header's block is as long as the block size it names: what
        // is left of it says how long, so that every cut of it is told the
        // same need.
        uint8_t head[kBlockSizeAt + 4];
        uint32_t need = kProbeBlockSize;
        if (size >= sizeof head && file_->pread(head, sizeof head, 0) == ssize_t(sizeof head) &&
            get32(head + kMagicAt) == kMagic && validBlockSize(get32(head + kBlockSizeAt)))
            need = std::max(need, get32(head + kBlockSizeAt));
        refuse(need, "its header needs");
    }
    std::vector<uint8_t> header(kProbeBlockSize);
    setBlockSize(kProbeBlockSize);
    readBlocks(header.data(), 0, 1);
    const uint8_t* h = header.data();
    const uint32_t b = get32(h + kBlockSizeAt);
    const uint32_t n = get32(h + kReplicaCountAt);
    // A header that is not recognised says nothing reliable about the length, so no refusal is
    // made here; the probe block size stays set.
    if (get32(h + kMagicAt) != kMagic || get32(h + kVersionAt) != kVersion || !validBlockSize(b) ||
        !validReplicaCount(n))
        return;
    setBlockSize(b);
    if (size < b) refuse(b, "its header needs");

    // The LBlock replica the open takes: the valid slot of the greatest
    // counter, the later replica on a tie.
    int64_t consistent = -1;
    for (uint32_t r = 0; r < n; ++r) {
        const size_t slot = slotOffset(ChainKind::LBlock, r, n);
        if (slotIsValid(h, slot) &&
            (consistent < 0 ||
             slotCounter(h, slot) >=
                 slotCounter(h, slotOffset(ChainKind::LBlock, uint32_t(consistent), n))))
            consistent = r;
    }
    uint64_t need = b;
    std::vector<uint8_t> block(b);
    for (ChainKind kind : kKindOrder)
        for (uint32_t r = 0; r < n; ++r) {
            // Only the chosen LBlock replica has its entries examined, so only its blocks are read
            // whole. For the other chains the start of the block, with magic and link, is enough.
            const bool lblocks = kind == ChainKind::LBlock && int64_t(r) == consistent;
            const uint32_t read = lblocks ? b : uint32_t(kBlockEntriesAt);
            // A chain never has more blocks than the file: one that links
            // back into itself ends there (the open says so).
            uint64_t steps = size / b;
            for (uint32_t p = slotFirstBlock(h, slotOffset(kind, r, n)); p != 0 && steps > 0;
                 --steps) {
                // The need is raised before the bounds test, so a link past the end counts
                // although its block cannot be read. With b = 8192, a link to block 10 needs 11 *
                // 8192 = 90,112 bytes.
                need = std::max(need, (uint64_t(p) + 1) * b);
                if ((uint64_t(p) + 1) * b > size) break;
                readAt(block.data(), p, 0, read);
                // A block with another magic is not part of this chain, so neither its entries nor
                // its link may add to the need.
                if (get32(block.data() + kBlockMagicAt) != info(kind).magic) break;
                for (uint32_t e = 0; lblocks && e < entriesPerBlock(kind, b); ++e) {
                    const uint8_t* entry =
                        block.data() + kBlockEntriesAt + size_t(e) * info(kind).width;
                    const uint32_t start = get32(entry);
                    const uint32_t count = get32(entry + 4);
                    // An extent with start 10 and count 5 covers blocks 10 to 14 and needs 15 * b
                    // bytes. A zero in either field names no blocks.
                    if (start != 0 && count != 0)
                        need = std::max(need, (uint64_t(start) + count) * b);
                }
                p = get32(block.data() + kBlockNextAt);
            }
        }
    if (size < need) refuse(need, "its pointer chains need");
}

// One byte is enough, so a last block that is only partly there counts as readable. A read error
// counts as not readable.
bool BackingStore::canReadBlock(uint32_t block) {
    uint8_t byte;
    return file_->pread(&byte, 1, uint64_t(block) * blockSize_) == 1;
}

// Also counts the file's blocks by probing. With 3000 blocks, 1024 and 2048 can be read and 4096
// cannot; bisecting ends at good = 2999 and bad = 3000, the count.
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
    // good is still 0 when block 1024 was not readable, which leaves open whether block 0 exists;
    // without this test an empty file would count as one block.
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

// For 10,000 bytes in blocks of 4096 the note names block 2, holding 1808 bytes. It is empty when
// the length is unknown, no block size is set or the blocks come out even.
std::string BackingStore::partBlockNote() {
    using mdb::grouped;
    const int64_t length = file_->size();
    if (length < 0 || blockSize_ == 0 || uint64_t(length) % blockSize_ == 0) return "";
    const uint64_t size = uint64_t(length);
    return path_ + " is " + grouped(size) + " bytes, not a whole number of its " +
           grouped(blockSize_) + "-byte blocks: its last block, " + grouped(size / blockSize_) +
           ", holds " + grouped(size % blockSize_) +
           " bytes; the file was cut or its growth ended part-way, and the store goes on with it";
}

// Repeats short transfers until length bytes are done. With endOk a read may stop at the end of
// the file and return fewer; any other zero or negative result throws.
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
            // Counted per call, so the part written before a later failure is included.
            if (!reading) bytesWritten_ += uint64_t(n);
            continue;
        }
        if (n == 0 && reading && endOk) break;
        std::string text = n == 0 ? (reading ? "Unexpected end of file" : "No bytes written")
                                  : error::systemErrorText(errno);
        // Indexed by the value of op, so the order has to match the enumerators of Op.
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

// Returns the bytes actually read, 0 at or past the end of the file; the rest of the buffer is
// left untouched.
uint32_t BackingStore::readUpTo(uint8_t* buffer, uint32_t block, uint32_t offset, uint32_t length) {
    return uint32_t(transfer(Op::readAt, buffer, length, block, offset, true));
}

void BackingStore::writeBlocks(uint32_t first, const uint8_t* buffer, uint32_t count) {
    requireWritable();
    // The cast only fits the buffer parameter shared with reading; for a write op transfer just
    // passes the bytes to pwrite.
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

// Rounds down to whole blocks and caps at the greatest 32-bit number, so a huge volume does not
// wrap to a small count.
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
    // Growth starts at the end of the last counted block, even if that block is only partly there.
    // blockCount_ moves only after success, so a failed call can be repeated from the same
    // position.
    if (file_->extend(uint64_t(blockCount_) * blockSize_, length) != 0) {
        const std::string text = error::systemErrorText(errno);
        throw error_read("Cannot seq. write " + std::to_string(length) + " bytes at block " +
                         std::to_string(blockCount_) + " offset 0: " + quoted(text));
    }
    blockCount_ += count;
}

// The result is dropped on purpose: this promises no durability, and only flush reports and
// remembers a failure.
void BackingStore::writeBack() {
    if (file_ != nullptr) (void)file_->writeBack();
}

void BackingStore::flush() {
    requireWritable();
    if (file_->fdatasync() != 0) {
        // The error is kept because the kernel may discard unwritten pages after a failed sync,
        // and a later fdatasync could then succeed without the data being on disk.
        failure_ = std::make_exception_ptr(
            error_io("flush failed with error: " + quoted(error::systemErrorText(errno))));
        std::rethrow_exception(failure_);
    }
}

}  // namespace tsdb
