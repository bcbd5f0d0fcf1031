// The open time-series file seen as an array of blocks: whole-block and
// byte-range transfers by block number and offset, the free space of the
// volume in blocks, growth by blocks that read as zeros and the flush. The store reaches
// the file only through here, and the file only through mdb::File, so that
// tests can put a simulated disk beneath it.
//
// A failed flush is never retried: Linux drops the dirty pages after an
// error of fdatasync, so a later flush could "succeed" over lost blocks. The
// first failure is kept; every later write, growth or flush raises it again
// without touching the file. The store treats a failed write of block 0 the
// same way (poison): what reached the slots is unknown.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "server/database/mdb/file.h"
#include "server/tsdb/store/errors.h"

namespace tsdb {

// The free space of a volume, as the store's process may use it.
class VolumeSpace {
  public:
    virtual ~VolumeSpace() = default;
    // The free bytes of the volume holding the directory, or -1 with errno set.
    virtual int freeBytes(const std::string& directory, uint64_t& bytes) = 0;
};

// statvfs(3): f_bavail * f_frsize.
VolumeSpace& statvfsVolumeSpace();

class BackingStore {
  public:
    explicit BackingStore(mdb::FileOpener& opener = mdb::posixFileOpener(),
                          VolumeSpace& volume = statvfsVolumeSpace());

    // Opens the existing file for reading and writing, locked for this
    // process alone; the file is never created here. A path that names no
    // regular file (a FIFO, a device, a directory) is refused unread.
    void open(const std::string& path);
    // Refuses, naming the file, a file shorter than its header and its
    // pointer chains need: block 0, every pointer block of every replica
    // and every lblock of the consistent LBlock chain (the one the open
    // picks) must lie wholly in it. A longer file, as growth cut short
    // leaves it, passes. A header that is not a store's own passes too:
    // the open's own checks name what is wrong with it. Reads only the
    // header and the pointer blocks; sets the block size to the header's.
    void requireWholeStore();
    // Sets the block size and counts the blocks for that size.
    void setBlockSize(uint32_t blockSize);
    // One line naming a file that ends inside a block of the block size
    // set (cut, or its growth ended part-way); empty for a file of whole
    // blocks.
    std::string partBlockNote();

    uint32_t blockSize() const { return blockSize_; }
    // Every byte written to the file since it was opened.
    uint64_t bytesWritten() const { return bytesWritten_; }
    uint32_t blockCount() const { return blockCount_; }
    // The file as it was opened.
    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }

    // True when block b's first byte is in the file.
    bool canReadBlock(uint32_t block);
    void readBlocks(uint8_t* buffer, uint32_t first, uint32_t count);
    void readAt(uint8_t* buffer, uint32_t block, uint32_t offset, uint32_t length);
    // The same, but the end of the file ends the read early: returns the
    // bytes read. Only a failed read raises.
    uint32_t readUpTo(uint8_t* buffer, uint32_t block, uint32_t offset, uint32_t length);
    void writeBlocks(uint32_t first, const uint8_t* buffer, uint32_t count);
    void writeAt(uint32_t block, uint32_t offset, const uint8_t* buffer, uint32_t length);
    // The free bytes of the volume that holds the file.
    uint64_t freeBytes();
    // Whole blocks of free space; a volume with 2^32 blocks or more free
    // counts as 2^32 - 1.
    uint32_t freeBlocks();
    // Appends count blocks that read as zeros, reserved on the disk in one
    // go; a failure (a full disk) leaves the file and the count as they were.
    void appendBlocks(uint32_t count);
    void flush();
    // Writes what the file holds changed and waits for it, the file
    // system's record of where it went included, so that the commit's
    // flush has only what changed since to write. What it makes durable is
    // only durable sooner: nothing is committed until block 0 says so. It
    // changes no failure and raises nothing: an error of those writes is
    // the next flush's. It reads nothing but the open file, so another
    // thread may call it while the store is open (one at a time).
    void writeBack();
    // Raises the kept failure, if there is one.
    void requireWritable() const;
    // Whether a failure is kept: the server ends then.
    bool failed() const { return bool(failure_); }
    // Keeps this failure for every later write, growth and flush.
    void poison(std::exception_ptr failure) { failure_ = std::move(failure); }

    // The directory part of a path, "" when it has none.
    static std::string directoryOf(const std::string& path);

  private:
    enum class Op { read, readAt, write, writeAt };
    // The bytes transferred: all of them, or fewer at the end of the file
    // when endOk is set.
    uint64_t transfer(Op op, uint8_t* buffer, uint64_t length, uint32_t block, uint32_t offset,
                      bool endOk = false);

    mdb::FileOpener& opener_;
    VolumeSpace& volume_;
    std::unique_ptr<mdb::File> file_;
    std::string path_;
    std::string directory_;
    uint32_t blockSize_ = 0;
    uint32_t blockCount_ = 0;
    uint64_t bytesWritten_ = 0;
    std::exception_ptr failure_;
};

}  // namespace tsdb
