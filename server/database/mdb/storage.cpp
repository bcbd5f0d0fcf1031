#include "server/database/mdb/storage.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mdb {

Engine::Engine(FileOpener& opener, Clock clock)
    : file(opener),
      cache(file),
      journal(file, cache, std::move(clock)),
      transactions(journal),
      allocator(*this) {
    cache.setJournal(&journal);
    transactions.setObserver(&allocator);
    journal.setFlipHook([this] { allocator.journalFlipped(); });
    file.setJournalSyncFailure([this] {
        journal.takeBackUndurable();
        if (journalSyncFailure) journalSyncFailure();
    });
}

void Engine::checkStorage() {
    if (checked_) return;
    // The map lies where the header as found says: a replay changes the
    // index table in the header, never where the map is.
    if (file.dataStart() < file.mapStart()) throw error_fubar("MDB header is damaged");
    std::vector<MapUpdate> updates;
    uint64_t replayEnd = 0;
    journal.checkJournal([&](const uint8_t* data, uint64_t position, uint32_t n) {
        updates.push_back({data, position, n});
        replayEnd = std::max(replayEnd, position + n);
    });
    const bool anyInUse = allocator.checkMap(file.mapStart(), file.dataStart() - file.mapStart(),
                                             updates, replayEnd);
    checkIndexRoots(updates, replayEnd, anyInUse);
    checked_ = true;
}

namespace {

const char* markName(uint8_t m) {
    switch (m) {
        case mark::kEmpty: return "free";
        case mark::kUsed:
        case mark::kFull: return "a data block";
        case mark::kIndexInner: return "an inner index block";
        case mark::kIndexLeaf: return "an index leaf";
        case mark::kLob: return "a large object's block";
        default: return "of no known kind";
    }
}

}  // namespace

// An index's root is marked in the map before the header names it: one the
// header names that the map calls free would be made anew, empty, and the
// objects it indexed lost from it. Only a database whose map marks no block
// in use yet, before its first open, names roots not made: their blocks all
// zero. A root outside the data blocks is the header's damage.
void Engine::checkIndexRoots(const std::vector<MapUpdate>& updates, uint64_t replayEnd,
                             bool anyInUse) {
    const uint32_t b = file.blockSize();
    const uint64_t size = file.fileSize();
    // Bytes as the replay leaves them; what lies behind the end reads as 0.
    auto replayed = [&](uint64_t pos, uint64_t n) {
        std::vector<uint8_t> bytes(n, 0);
        if (pos < size) file.readBytes(bytes.data(), pos, std::min(n, size - pos));
        for (const MapUpdate& u : updates)
            overlayUpdate(bytes.data(), n, pos, u.data, u.n, u.position);
        return bytes;
    };
    const uint32_t d = file.descriptorLength();
    const std::vector<uint8_t> header = replayed(0, format::kHeaderSize);
    const uint32_t count = std::min(format::get32(header.data() + format::indexCountAt(d)),
                                    format::kMaxIndexes);
    const uint64_t mapAt = uint64_t(file.mapStart()) * b;
    const uint64_t covered = (uint64_t(file.dataStart()) - file.mapStart()) * b;
    const uint64_t fileBlocks = std::max(size, replayEnd) / b;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t root = format::get32(header.data() + format::indexRootAt(d, i));
        const std::string damaged =
            damagedByteText("the header", format::indexRootAt(d, i), b, updates, file.journalName());
        // An optional index not built yet has none; the first two are made
        // with the database.
        if (root == 0 && i >= format::kRequiredIndexes) continue;
        if (root == 0)
            throw error_consistency("The header of " + file.path() + " names no root for index " +
                                    std::to_string(i) + ", which every database has: " + damaged);
        const std::string names = "The header of " + file.path() + " names block " +
                                  grouped(root) + " as the root of index " + std::to_string(i);
        if (root < file.dataStart())
            throw error_consistency(names + ", which lies before its data blocks (from block " +
                                    grouped(file.dataStart()) + "): " + damaged);
        if (root >= covered)
            throw error_consistency(names + ", past the " + grouped(covered) +
                                    " blocks its block map covers: " + damaged);
        const uint8_t m = replayed(mapAt + root, 1)[0];
        if (m == mark::kIndexRoot) continue;
        // A root behind the file's end was never made: the map's mark
        // there is no fault, the header's number is.
        if (anyInUse && root >= fileBlocks)
            throw error_consistency(names + ", behind the end of the file (its " +
                                    grouped(fileBlocks) + " blocks): " + damaged);
        if (m == mark::kEmpty && !anyInUse) {
            const std::vector<uint8_t> block = replayed(uint64_t(root) * b, b);
            if (std::all_of(block.begin(), block.end(), [](uint8_t c) { return c == 0; }))
                continue;
        }
        throw error_consistency(
            "The root block " + grouped(root) + " of index " + std::to_string(i) +
            " is marked " + markName(m) + " (" + std::to_string(m) + "): " +
            damagedByteText("the block map of " + file.path(), mapAt + root, b, updates,
                            file.journalName()));
    }
}

void Engine::initStorage() {
    // Before the journal starts, which writes to the file even when it has
    // nothing to replay: a file refused is left as it was found.
    checkStorage();
    journal.startJournal();
    uint32_t mapStart = file.mapStart();
    uint32_t dataStart = file.dataStart();
    if (dataStart < mapStart) throw error_fubar("MDB header is damaged");
    allocator.initAllocator(mapStart, dataStart - mapStart);
    serializationCache.init(file.blockSize());
    file.initRawAccess();
}

void Engine::open(const std::string& path, const char* journalPathOverride) {
    file.openBlockFile(path);
    file.readHeader(journalPathOverride);
    initStorage();
}

std::unique_ptr<uint8_t[]> Engine::readBlockCopy(uint32_t n) {
    uint32_t b = file.blockSize();
    auto copy = std::make_unique_for_overwrite<uint8_t[]>(b);
    std::memcpy(copy.get(), cache.get(n), b);
    journal.overlayPending(copy.get(), b, uint64_t(n) * b);
    return copy;
}

void Engine::copyCachedBlock(uint8_t* destination, uint32_t n) {
    std::memcpy(destination, cache.get(n), file.blockSize());
}

// Only the header's own bytes go through the journal: min(block size, 1024).
// With blocks smaller than 1024 bytes the rest of the 1024 belongs to the
// journal or the map, and an apply of them would put back what those bytes
// held when the header was read. An index table that does not fit in block 0
// is therefore a damaged header (checkHeaderLayout).
void Engine::journalHeader() { transactions.journalWrite(file.header(), file.headerExtent(), 0); }

CachedBlock::CachedBlock(uint32_t n) : block(n), data(engine().cache.get(n)) {}

namespace {
FileOpener* processOpener = nullptr;
}  // namespace

void useFileOpener(FileOpener& opener) { processOpener = &opener; }

Engine& engine() {
    static Engine e(processOpener != nullptr ? *processOpener : posixFileOpener());
    return e;
}

uint64_t blockOffset(uint32_t block) { return uint64_t(block) * engine().file.blockSize(); }
uint32_t blockOfOffset(uint64_t offset) { return uint32_t(offset / engine().file.blockSize()); }

void setBufferCacheCapacity(uint32_t blocks) { engine().cache.setCapacity(blocks); }
void openBlockFile(const std::string& path) { engine().file.openBlockFile(path); }
void readHeader(const char* journalPathOverride) { engine().file.readHeader(journalPathOverride); }
void checkStorage() { engine().checkStorage(); }
void initStorage() { engine().initStorage(); }

bool blockExists(uint32_t n) { return engine().file.blockExists(n); }
void readBlocks(uint8_t* buf, uint32_t n, uint32_t count) {
    engine().file.readBlocks(buf, n, count);
}
void writeBlocks(const uint8_t* buf, uint32_t n, uint32_t count) {
    engine().file.writeBlocks(buf, n, count);
}
void readBytes(void* buf, uint64_t pos, uint64_t len) { engine().file.readBytes(buf, pos, len); }
void writeBytes(const void* buf, uint64_t pos, uint64_t len, bool unchecked) {
    engine().file.writeBytes(buf, pos, len, unchecked);
}
void syncBlockFile() { engine().file.syncBlockFile(); }
void ensureBlock(uint32_t n) { engine().file.ensureBlock(n); }
void checkIndexNumber(uint32_t i, const std::string& message) {
    engine().file.checkIndexNumber(i, message);
}
void setIndexCount(uint32_t n) { engine().file.setIndexCount(n); }

uint64_t journalFree() { return engine().journal.journalFree(); }
void checkpoint() { engine().journal.checkpoint(); }
void checkpointIfNeeded() { engine().journal.checkpointIfNeeded(); }
void closingCheckpoint() { engine().journal.closingCheckpoint(); }
void refreshCache() { engine().journal.refreshCache(); }
void overlayCommitted(uint8_t* buf, uint64_t length, uint64_t pos) {
    engine().journal.overlayCommitted(buf, length, pos);
}
void overlayPending(uint8_t* buf, uint64_t length, uint64_t pos) {
    engine().journal.overlayPending(buf, length, pos);
}

void copyCachedBlock(uint8_t* destination, uint32_t n) { engine().copyCachedBlock(destination, n); }
std::unique_ptr<uint8_t[]> readBlockCopy(uint32_t n) { return engine().readBlockCopy(n); }

void beginTransaction() { engine().transactions.beginTransaction(); }
void journalWrite(const void* data, uint64_t length, uint64_t position) {
    engine().transactions.journalWrite(data, length, position);
}
uint64_t commitsMade() { return engine().journal.commitsMade(); }
uint64_t commitsDurable() { return engine().journal.commitsDurable(); }
void setJournalSyncFailure(std::function<void()> f) { engine().journalSyncFailure = std::move(f); }
void flushJournal() { engine().journal.flushIfDue(true); }
void endTransaction(bool asynchronous) { engine().transactions.endTransaction(asynchronous); }
void abortTransaction() { engine().transactions.abortTransaction(); }
bool inTransaction() { return engine().transactions.inTransaction(); }
void setAbortHook(AbortHook hook) { engine().transactions.setAbortHook(std::move(hook)); }
void setCommitHook(CommitHook hook) { engine().transactions.setCommitHook(std::move(hook)); }

void initAllocator(uint32_t mapStart, uint32_t mapBlocks) {
    engine().allocator.initAllocator(mapStart, mapBlocks);
}
uint8_t blockMark(uint32_t n) { return engine().allocator.blockMark(n); }
uint8_t queryBlockMark(uint32_t n) { return engine().allocator.queryBlockMark(n); }
void setBlockMark(uint32_t n, uint8_t m) { engine().allocator.setBlockMark(n, m); }
void markBlock(uint32_t n, uint8_t m) { engine().allocator.markBlock(n, m); }
ChunkHandle allocateSpace(uint32_t hint, uint32_t size) {
    return engine().allocator.allocateSpace(hint, size);
}
uint32_t allocateEmptyBlock(uint32_t start, bool any) {
    return engine().allocator.allocateEmptyBlock(start, any);
}
uint32_t allocateFreshBlock(uint32_t start) { return engine().allocator.allocateFreshBlock(start); }
bool findChunkInBlock(ChunkHandle& h, uint32_t size, bool& nearlyFull) {
    return engine().allocator.findChunkInBlock(h, size, nearlyFull);
}
void clearMapFlags() { engine().allocator.clearMapFlags(); }

void initSerializationCache() { engine().serializationCache.init(engine().file.blockSize()); }
void setObjectHook(ObjectHook hook) { engine().objectHook = std::move(hook); }
void setIndexUpdater(IndexUpdater updater) { engine().indexUpdater = std::move(updater); }

}  // namespace mdb

void noteChanged(uint64_t objectId) { mdb::engine().transactions.noteChanged(objectId); }
