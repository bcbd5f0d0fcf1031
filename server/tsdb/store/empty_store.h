// The writer of an empty time-series file, as the database creation tool
// makes it: N blocks (C estimated checks sized at 1 MiB each, rounded up to
// whole words of the block bitmap), the header, and for every replica r and
// kind k one run of c = ceil(C / ((B - 16) / 4)) zeroed pointer blocks with a
// valid slot of counter 0. On a fresh file the runs lie in the order Head #0,
// Tail #0, LBlock #0, Check #0, Head #1, ...: kind k of replica r starts at
// block 1 + (4r + k) * c.
//
// The steps are separate so that the tool can report its progress between
// them; writeEmptyStore runs them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/tsdb/store/pointer_chain.h"

namespace tsdb {

struct EmptyStoreLayout {
    uint32_t blockSize = 8192;      // B
    uint32_t chainCount = 3;        // n, the replicas of each kind
    uint32_t estimatedChecks = 10;  // C
};

class EmptyStoreWriter final : public ChainHost {
  public:
    explicit EmptyStoreWriter(mdb::FileOpener& opener = mdb::posixFileOpener(),
                              VolumeSpace& volume = statvfsVolumeSpace());

    // Opens the existing file as the backing store with block size B.
    void open(const std::string& path, uint32_t blockSize);
    // Sizes the bitmap for at least that many blocks; returns the blocks it
    // covers (a multiple of 32).
    uint32_t sizeAllocationMap(uint32_t blocks);
    // Sizes the bitmap for C checks and appends the N zeroed blocks, or
    // zeroes the blocks the file has when the volume has no free block.
    // error_dbnospace, before anything is written, when the volume has free
    // space but less than the N blocks.
    void initialize(uint32_t estimatedChecks);
    // The header in memory and as block 0; block 0 marked used.
    void writeTimeSeriesHeader(uint32_t blockSize, uint32_t blockCount, uint32_t replicas,
                               uint32_t creationTime);
    // One replica of one kind, with room for C entries of 4 bytes, and its
    // slot in the header copy.
    void createPointerChain(ChainKind kind, uint32_t replica, uint32_t estimatedChecks);
    // The header copy as block 0 again, with the slots filled.
    void writeHeaderBlock();
    void zeroAllBlocks();
    void flush() { io_.flush(); }

    // floor(C * 1 MiB / B), before the rounding of sizeAllocationMap.
    static uint64_t blocksFor(uint32_t estimatedChecks, uint32_t blockSize);
    uint32_t blockCount() const { return blockCount_; }

    BackingStore& backingStore() override { return io_; }
    BlockBitmap& bitmap() override { return bitmap_; }
    uint8_t* header() override { return header_.data(); }
    uint32_t replicas() const override { return replicas_; }
    void growStore(uint32_t wanted) override;
    bool tracing(uint32_t) const override { return false; }
    void trace(const std::string&) override {}

  private:
    BackingStore io_;
    BlockBitmap bitmap_;
    std::vector<uint8_t> header_;
    uint32_t replicas_ = 0;
    uint32_t blockCount_ = 0;
    std::vector<std::unique_ptr<ChainBase>> chains_;
};

// Writes an empty store into an existing empty file and flushes it.
void writeEmptyStore(const std::string& path, const EmptyStoreLayout& layout, uint32_t creationTime,
                     mdb::FileOpener& opener = mdb::posixFileOpener(),
                     VolumeSpace& volume = statvfsVolumeSpace());

// Creates the file (mode 0600; an existing file raises
// error::EFileExistsError, other failures error::ESystemError) and writes an
// empty store in it; the file and its directory are synced.
void createEmptyStore(const std::string& path, const EmptyStoreLayout& layout,
                      uint32_t creationTime);

}  // namespace tsdb
