// The storage engine of the object database: one block file with its
// journal, one buffer cache and the transaction stack. The database server
// has one engine for the whole process (engine()); the functions below act
// on it in the engine's own vocabulary. Tests build engines of their own on
// files of their own.
//
// Start-up: setBufferCacheCapacity, openBlockFile, readHeader, checkStorage
// (optional: initStorage runs it), initStorage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/database/mdb/allocator.h"
#include "server/database/mdb/block_file.h"
#include "server/database/mdb/buffer_cache.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/file.h"
#include "server/database/mdb/journal.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/serialization_cache.h"
#include "server/database/mdb/transaction.h"

namespace mdb {

// Installed by the object cache: called with a record's reference (and the
// asynchronous flag of a delete) before the record is changed; it ends the
// process when it still holds an object at that reference.
using ObjectHook = std::function<void(ObjectRef r, bool asynchronous)>;
// Brings the indexes in step with a record's change from one image to the
// other (an empty image: no record).
using IndexUpdater = std::function<void(const ObjectImage& before, const ObjectImage& after)>;

class Engine {
  public:
    explicit Engine(FileOpener& opener = posixFileOpener(), Clock clock = systemClock);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // What initStorage checks before it writes anything, writing nothing:
    // the journal's header and index records, and the block map as the
    // journal's replay leaves it. Once passed, initStorage does not run it
    // again.
    void checkStorage();
    // Brings the storage into service after the header is read: the checks,
    // journal recovery, the allocator's scan of the map, then the raw access
    // buffer.
    void initStorage();
    // Open all three steps at once (what the server's start-up does).
    void open(const std::string& path, const char* journalPathOverride = nullptr);

    // A copy of the cached block with the open transaction's updates laid
    // over it.
    std::unique_ptr<uint8_t[]> readBlockCopy(uint32_t n);
    void copyCachedBlock(uint8_t* destination, uint32_t n);
    // Journals the header buffer inside the open transaction: the bytes
    // that are the header's own on disk, never what lies behind block 0.
    void journalHeader();

    BlockFile file;
    BufferCache cache;
    Journal journal;
    Transactions transactions;
    Allocator allocator;
    SerializationCache serializationCache;
    ObjectHook objectHook;
    IndexUpdater indexUpdater;
    // Run when a flush of the journal fails, after the entries not yet
    // durable are taken back and before the process ends; it must not throw.
    std::function<void()> journalSyncFailure;

  private:
    void checkIndexRoots(const std::vector<MapUpdate>& updates, uint64_t replayEnd,
                         bool anyInUse);
    bool checked_ = false;
};

// A view of a cached block, valid until the next call into the cache.
struct CachedBlock {
    explicit CachedBlock(uint32_t n);
    uint32_t block;
    const uint8_t* data;
};

// The process's engine.
Engine& engine();
// The files the process's engine is to open, named before its first use
// (a test's program puts a file of its own behind the engine); the real
// ones unless one is named.
void useFileOpener(FileOpener& opener);
// Commits made so far, and how many of them are durable.
uint64_t commitsMade();
uint64_t commitsDurable();
// What the process does when a flush of the journal fails, just before it
// ends (the engine has taken back what was not durable then).
void setJournalSyncFailure(std::function<void()> f);

// Block addressing of the process's block file: the file offset of a
// block, and the block that holds an offset.
uint64_t blockOffset(uint32_t block);
uint32_t blockOfOffset(uint64_t offset);

void setBufferCacheCapacity(uint32_t blocks);
void openBlockFile(const std::string& path);
void readHeader(const char* journalPathOverride);
void checkStorage();
void initStorage();

bool blockExists(uint32_t n);
void readBlocks(uint8_t* buf, uint32_t n, uint32_t count);
void writeBlocks(const uint8_t* buf, uint32_t n, uint32_t count);
void readBytes(void* buf, uint64_t pos, uint64_t len);
void writeBytes(const void* buf, uint64_t pos, uint64_t len, bool unchecked);
void syncBlockFile();
void ensureBlock(uint32_t n);
void checkIndexNumber(uint32_t i, const std::string& message);
void setIndexCount(uint32_t n);

uint64_t journalFree();
void checkpoint();
void checkpointIfNeeded();
// Makes every transaction ended so far durable now: the journal flush that
// an asynchronous end leaves for later.
void flushJournal();
void closingCheckpoint();
void refreshCache();
void overlayCommitted(uint8_t* buf, uint64_t length, uint64_t pos);
void overlayPending(uint8_t* buf, uint64_t length, uint64_t pos);

void copyCachedBlock(uint8_t* destination, uint32_t n);
std::unique_ptr<uint8_t[]> readBlockCopy(uint32_t n);

void beginTransaction();
void journalWrite(const void* data, uint64_t length, uint64_t position);
void endTransaction(bool asynchronous);
void abortTransaction();
bool inTransaction();
void setAbortHook(AbortHook hook);
void setCommitHook(CommitHook hook);

void initAllocator(uint32_t mapStart, uint32_t mapBlocks);
uint8_t blockMark(uint32_t n);
uint8_t queryBlockMark(uint32_t n);
void setBlockMark(uint32_t n, uint8_t m);
void markBlock(uint32_t n, uint8_t m);
ChunkHandle allocateSpace(uint32_t hint, uint32_t size);
uint32_t allocateEmptyBlock(uint32_t start, bool any);
uint32_t allocateFreshBlock(uint32_t start);
bool findChunkInBlock(ChunkHandle& h, uint32_t size, bool& nearlyFull);
void clearMapFlags();

void initSerializationCache();
void setObjectHook(ObjectHook hook);
void setIndexUpdater(IndexUpdater updater);

}  // namespace mdb

// Records that the open transaction changed an object (nothing outside one).
void noteChanged(uint64_t objectId);
