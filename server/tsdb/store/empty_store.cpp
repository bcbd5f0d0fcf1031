/*
 * Builds an empty store through the block layer, with a bitmap that lives only as long as the
 * writer. The steps depend on each other: opening sets the block size, initializing sizes the
 * bitmap and the file, the header step takes block 0 and sets the replica count, and each pointer
 * chain then takes its run from the bitmap and records it in the header copy. Those slots reach
 * the file only when block 0 is written a second time. Creating a store from nothing wraps this in
 * an exclusive create and two syncs.
 */
#include "server/tsdb/store/empty_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "server/database/mdb/errors.h"
#include "server/tsdb/store/errors.h"

namespace tsdb {

using namespace format;

EmptyStoreWriter::EmptyStoreWriter(mdb::FileOpener& opener, VolumeSpace& volume)
    : io_(opener, volume) {}

void EmptyStoreWriter::open(const std::string& path, uint32_t blockSize) {
    io_.open(path);
    io_.setBlockSize(blockSize);
}

// 10 checks at 8192 bytes a block give 10 * 1048576 / 8192 = 1280 blocks. The product is taken in
// 64 bits, as 4096 checks already pass 32.
uint64_t EmptyStoreWriter::blocksFor(uint32_t estimatedChecks, uint32_t blockSize) {
    return uint64_t(estimatedChecks) * 1048576 / blockSize;
}

uint32_t EmptyStoreWriter::sizeAllocationMap(uint32_t blocks) {
    // Rounds up to whole bitmap words: 1281 blocks become 41 * 32 = 1312.
    uint32_t rounded = uint32_t((uint64_t(blocks) + 31) / 32 * 32);
    bitmap_.reset(rounded);
    return rounded;
}

void EmptyStoreWriter::initialize(uint32_t estimatedChecks) {
    uint64_t wanted = blocksFor(estimatedChecks, io_.blockSize());
    // The margin of 31 keeps the rounding up to a multiple of 32 within 32-bit block numbers.
    if (wanted > 0xFFFFFFFFu - 31)
        throw error_dbspacewrap("Growing the database with " + std::to_string(wanted) +
                                " blocks will make it exceed internal limits for TSDB size");
    const uint64_t free = io_.freeBytes();
    // With less than one block free nothing can be appended, so the blocks already in the file are
    // overwritten instead.
    if (free < io_.blockSize()) {
        blockCount_ = sizeAllocationMap(uint32_t(wanted));
        zeroAllBlocks();
        return;
    }
    // A large estimate would zero-fill until the disk is full and leave a
    // file that fills it: the whole growth is checked before it begins (and
    // before the bitmap for it is made).
    const uint64_t needed = (wanted + 31) / 32 * 32 * io_.blockSize();
    // Compares the rounded size, the one appendBlocks is given: 1280 blocks of 8192 bytes need
    // 10485760 bytes.
    if (needed > free)
        throw error_dbnospace(
            "Not enough free space for the time-series file: " + mdb::grouped(needed) +
            " bytes needed, " + mdb::grouped(free) + " bytes free");
    blockCount_ = sizeAllocationMap(uint32_t(wanted));
    io_.appendBlocks(blockCount_);
}

void EmptyStoreWriter::zeroAllBlocks() {
    std::vector<uint8_t> zeros(io_.blockSize());
    for (uint32_t b = 0; b < io_.blockCount(); ++b) io_.writeBlocks(b, zeros.data(), 1);
}

void EmptyStoreWriter::writeTimeSeriesHeader(uint32_t blockSize, uint32_t blockCount,
                                             uint32_t replicas, uint32_t creationTime) {
    if (!validBlockSize(blockSize))
        throw error_fubar("Unsupported block size (" + std::to_string(blockSize) + ")");
    if (!validReplicaCount(replicas))
        throw error_fubar("Invalid number of chains: " + std::to_string(replicas));
    blockCount_ = blockCount;
    replicas_ = replicas;
    header_.assign(blockSize, 0);
    put32(header_.data() + kMagicAt, kMagic);
    put32(header_.data() + kVersionAt, kVersion);
    put32(header_.data() + kBlockSizeAt, blockSize);
    put32(header_.data() + kReservedAt, 0);
    put32(header_.data() + kCreationTimeAt, creationTime);
    put32(header_.data() + kReplicaCountAt, replicas);
    // Block 0 goes out here with its slots still zero; they are filled as the chains are made.
    writeHeaderBlock();
    // Must come before any chain is allocated. It needs a sized bitmap, and raises error_dcalloc
    // if block 0 is already marked.
    bitmap_.markAllocated(0, 1);
    chains_.clear();
    chains_.resize(kKinds * replicas);
}

void EmptyStoreWriter::createPointerChain(ChainKind kind, uint32_t replica,
                                          uint32_t estimatedChecks) {
    uint32_t perBlock = (io_.blockSize() - uint32_t(kBlockEntriesAt)) / 4;
    // Rounds up: with 2044 entries a block, 2044 checks take one block and 2045 take two.
    uint32_t blocks = uint32_t((uint64_t(estimatedChecks) + perBlock - 1) / perBlock);
    uint32_t first = bitmap_.allocate(blocks);
    if (first == 0) throw error_dbnospace("No space available for pointer chain allocation");
    auto chain = std::make_unique<ChainBase>(*this, kind, replica);
    chain->create(first, blocks);
    // The slot is set after the chain's blocks are created, and in the memory copy only.
    putSlot(header_.data(), slotOffset(kind, replica, replicas_), 0, first);
    // Grouped by kind: with 3 replicas, kind 2 of replica 1 is at 2 * 3 + 1 = 7.
    chains_[size_t(kind) * replicas_ + replica] = std::move(chain);
}

void EmptyStoreWriter::writeHeaderBlock() { io_.writeBlocks(0, header_.data(), 1); }

// The size is fixed by initialize, so a request to grow ends the creation.
void EmptyStoreWriter::growStore(uint32_t) { throw error_internal("Cannot grow a volume"); }

void writeEmptyStore(const std::string& path, const EmptyStoreLayout& layout, uint32_t creationTime,
                     mdb::FileOpener& opener, VolumeSpace& volume) {
    EmptyStoreWriter writer(opener, volume);
    writer.open(path, layout.blockSize);
    writer.initialize(layout.estimatedChecks);
    writer.writeTimeSeriesHeader(layout.blockSize, writer.blockCount(), layout.chainCount,
                                 creationTime);
    // Replicas outside, kinds inside: on a fresh bitmap this nesting gives the order of the runs
    // in the file.
    for (uint32_t r = 0; r < layout.chainCount; ++r)
        for (ChainKind kind : kKindOrder)
            writer.createPointerChain(kind, r, layout.estimatedChecks);
    writer.writeHeaderBlock();
    writer.flush();
}

namespace {

void syncPath(const std::string& path, int flags) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) error::throwErrno("Unable to open " + mdb::quoted(path));
    int rc = ::fsync(fd);
    // Saved before the close, which may overwrite errno.
    int code = errno;
    ::close(fd);
    if (rc != 0) error::throwWindowsError(code, "Unable to sync " + mdb::quoted(path));
}

}  // namespace

void createEmptyStore(const std::string& path, const EmptyStoreLayout& layout,
                      uint32_t creationTime) {
    int fd;
    // O_EXCL makes an existing file an error, so a store is never overwritten here. The descriptor
    // is closed at once because the writer opens the path itself.
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) error::throwErrno("Unable to create file " + mdb::quoted(path));
    ::close(fd);
    writeEmptyStore(path, layout, creationTime);
    syncPath(path, O_RDONLY);
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A new file's name is durable only once its directory is synced; a bare file name has its
    // entry in the current directory.
    syncPath(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace tsdb
