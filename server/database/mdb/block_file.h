// The block file: its header, whole-block and byte-range reads and writes,
// growth, flushing, and the mapping of the journal (inside the block file or
// in a file of its own). Layout in format.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/database/mdb/file.h"
#include "server/database/mdb/format.h"

namespace mdb {

// The timing metric "sync" of the group "journal", "Time spent sync'ing
// journal", in microseconds.
struct SyncTiming {
    uint64_t count = 0;
    uint64_t total = 0;
    double sumOfSquares = 0;
    uint64_t minimum = UINT64_MAX;
    uint64_t maximum = 0;
    void add(uint64_t us);
};

class BlockFile;

// Byte writes to the block file gathered per block, so that a replay or an
// apply of many small updates moves whole runs of bytes: the result is that
// of the writes made one by one in their order. Bytes between two updates
// of one block are read from the file first.
class WriteBatch {
  public:
    explicit WriteBatch(BlockFile& file) : file_(file) {}
    void add(const uint8_t* data, uint64_t pos, uint64_t length);
    // Writes everything gathered (unchecked byte writes, in block order).
    void flush();

  private:
    struct Run {
        uint64_t lo = 0;
        uint64_t hi = 0;
        std::vector<uint8_t> bytes;  // the bytes [lo, hi)
    };
    void fill(uint8_t* into, uint64_t from, uint64_t to);

    BlockFile& file_;
    std::map<uint64_t, Run> runs_;  // by block number
};

class BlockFile {
  public:
    explicit BlockFile(FileOpener& opener);
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;
    ~BlockFile();

    // Remembers the path and opens the block file.
    void openBlockFile(const std::string& path);
    void openBackingStore(const std::string& path);
    // Reads and checks the header and maps the journal; a non-null override
    // replaces the path of an external journal.
    void readHeader(const char* journalPathOverride);
    // Reads the header again (after a replay may have changed it).
    void rereadHeader();

    bool blockExists(uint32_t n) const {
        return length_ >= uint64_t(blockSize_) * (uint64_t(n) + 1);
    }
    void readBlocks(uint8_t* buf, uint32_t n, uint32_t count);
    void writeBlocks(const uint8_t* buf, uint32_t n, uint32_t count);
    void readBytes(void* buf, uint64_t pos, uint64_t len);
    void writeBytes(const void* buf, uint64_t pos, uint64_t len, bool unchecked);
    void seekTo(uint64_t pos);
    void syncBlockFile();
    void growBlockFile(uint32_t n);
    void ensureBlock(uint32_t n);
    // Offset of the last readable byte (0 when there is none).
    uint64_t probeFileSize(File& file);
    // Sets the length from the file itself.
    void refreshLength();
    // The file's length in bytes as the system has it.
    uint64_t fileSize();

    // Maps the journal for reading, writing nothing: one shorter than its
    // header is refused before it is mapped.
    void openJournal(const std::string& path, uint64_t offset, uint64_t length, bool external);
    // Readies the mapped journal for writes (its pages allocated on disk):
    // the first change of a start, made once its checks have passed.
    void prepareJournal();
    // Writes journal bytes at an offset of the journal; the mapping shows
    // them at once. (Stores into a shared mapping would make every flush a
    // file-system journal commit, many times the cost of a written page.)
    void writeJournal(uint64_t offset, const void* data, uint64_t length);
    void syncJournal();
    // Run when the flush of syncJournal fails, just before the process ends
    // (fatalSyncError): the last chance to take back what is not durable
    // and to say so. It must not throw.
    void setJournalSyncFailure(std::function<void()> f) { journalSyncFailure_ = std::move(f); }
    // Writes back the journal's header page only.
    void syncJournalHeader();

    void checkIndexNumber(uint32_t i, const std::string& message) const;
    void setIndexCount(uint32_t n);
    void initRawAccess();

    uint32_t blockSize() const { return blockSize_; }
    uint64_t length() const { return length_; }
    const std::string& path() const { return path_; }
    uint8_t* header() { return header_.get(); }
    // The bytes of the header that are the header's own on disk: its 1024
    // bytes, or all of block 0 when blocks are smaller (the bytes behind
    // block 0 belong to the journal or the map, and a header write that
    // reached them would put back what they held when the header was
    // read). The header buffer holds zeros behind them.
    uint32_t headerExtent() const;
    const uint8_t* header() const { return header_.get(); }
    // D: the length of the journal descriptor behind offset 20.
    uint32_t descriptorLength() const;
    uint32_t indexCount() const;
    uint32_t indexRoot(uint32_t i) const;
    uint32_t mapStart() const;
    uint32_t dataStart() const;
    uint32_t firstDataBlock() const { return firstDataBlock_; }
    uint8_t* rawBuffer() { return raw_.get(); }

    bool journalMapped() const { return journal_ != nullptr; }
    uint8_t* journalBase() { return journal_; }
    const uint8_t* journalBase() const { return journal_; }
    uint64_t journalLength() const { return journalLength_; }
    // The file the journal lies in, and where in it it begins.
    const std::string& journalPath() const { return journalPath_; }
    // The journal as a message names it: its file, or the block file it
    // lies in.
    std::string journalName() const {
        return journalPath_ != path() ? journalPath_ : "the journal in " + path();
    }
    uint64_t journalOffset() const { return journalOffset_; }
    const SyncTiming& syncTiming() const { return syncTiming_; }

  private:
    std::function<void()> journalSyncFailure_;
    friend class WriteBatch;
    void checkHeaderLayout() const;
    void clipHeader(uint8_t* header) const;
    // Refuses, naming the file, one shorter than need bytes.
    void requireLength(uint64_t need, const char* needs);

    FileOpener& opener_;
    std::string path_;
    std::unique_ptr<File> file_;
    uint64_t length_ = 0;
    bool cannotGrow_ = false;
    uint32_t blockSize_ = 0;
    std::unique_ptr<uint8_t[]> header_;
    uint32_t firstDataBlock_ = 0;
    std::unique_ptr<uint8_t[]> raw_;

    // The journal's file: the block file itself, or an external one.
    std::unique_ptr<File> externalJournal_;
    File* journalFile_ = nullptr;
    uint64_t journalOffset_ = 0;
    std::string journalPath_;
    uint8_t* journal_ = nullptr;
    uint64_t journalLength_ = 0;
    bool journalPrepared_ = false;
    uint64_t dirtyFrom_ = UINT64_MAX;  // journal bytes written since the last flush
    uint64_t dirtyTo_ = 0;
    SyncTiming syncTiming_;
};

}  // namespace mdb
