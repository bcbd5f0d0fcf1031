/*
 * Checks that a system record is saved, overwritten and loaded through index 0 on a real engine
 * over simulated disks. Each test opens a SimDb, wraps the engine's allocator as the block source
 * of an IndexStore, and calls initTwoIndexes() before it stores anything. From then on the
 * engine's indexUpdater passes each change of a record to the store, which is how later lookups by
 * id find it.
 */
#include "server/database/mdb/system_record.h"

#include <gtest/gtest.h>

#include "server/database/mdb/object.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

// Index blocks from the engine's own allocator.
class AllocatorSource final : public mdb::IndexBlockSource {
  public:
    explicit AllocatorSource(mdb::Engine& e) : e_(e) {}
    uint32_t allocateFreshBlock(uint32_t near) override {
        return e_.allocator.allocateFreshBlock(near);
    }
    uint8_t blockMark(uint32_t n) override { return e_.allocator.blockMark(n); }
    void setBlockMark(uint32_t n, uint8_t m) override { e_.allocator.setBlockMark(n, m); }
    // One map block covers as many blocks as it has bytes, so a single one of 8192 bytes gives a
    // limit of 8192.
    uint32_t blockLimit() override { return e_.allocator.mapBlocks() * e_.file.blockSize(); }

  private:
    mdb::Engine& e_;
};

// The two required indexes on a fresh engine, kept in step with every
// stored record.
void initTwoIndexes(mdb::Engine& e, mdb::IndexStore& store) {
    // The roots take the first two data blocks. In the default image these are 18 and 19, and the
    // image ends after 18, hence ensureBlock for both.
    uint32_t first = e.file.dataStart();
    e.transactions.beginTransaction();
    for (uint32_t i = 0; i < 2; ++i) e.file.ensureBlock(first + i);
    e.file.setIndexCount(2);
    uint32_t d = e.file.descriptorLength();
    for (uint32_t i = 0; i < 2; ++i)
        mdb::format::put32(e.file.header() + mdb::format::indexRootAt(d, i), first + i);
    e.journalHeader();
    e.transactions.endTransaction(false);
    store.initIndexes();
    // Holds store by reference, so store must outlive the last record stored through this engine.
    e.indexUpdater = [&](const mdb::ObjectImage& before, const mdb::ObjectImage& after) {
        store.updateIndexes(before, after);
    };
}

TEST(SystemRecord, SavedOverTheRecordThatIndexZeroNames) {
    SimDb db;
    mdb::Engine& e = db.open();
    AllocatorSource source(e);
    mdb::IndexStore store(e, source);
    initTwoIndexes(e, store);

    mdb::SystemRecord rec;
    rec.id = {0, 9};
    // Needs more than 32 bits: if the second save replaced only the low half, the value would read
    // back as 0x100000007 and not 7.
    rec.lastInstalledSeq = 0x100000002ull;
    mdb::ObjectRef r = mdb::saveSystemRecord(store, rec);
    EXPECT_EQ(store.uniqueLookup(0, rec.id), r);
    rec.lastInstalledSeq = 7;
    rec.formatLevel = 13;
    // The same reference as before shows that the record was replaced, not added a second time.
    EXPECT_EQ(mdb::saveSystemRecord(store, rec), r);
    mdb::ObjectBuffer o = mdb::ObjectBuffer::load(r, e);
    mdb::PropertySomething64<uint64_t, 11> seq(mdb::SystemRecord::kLastInstalledSeq);
    seq.load(o);
    EXPECT_EQ(seq.value, 7u);
    mdb::PropertySomething32<unsigned int, 1> level(mdb::SystemRecord::kFormatLevel);
    level.load(o);
    EXPECT_EQ(level.value, 13u);
    mdb::PropertyNodeId id(0);
    id.load(o);
    EXPECT_EQ(id.value, rec.id);
}

TEST(SystemRecord, LoadsWhatWasSavedAndKeepsDefaultsForMissingValues) {
    SimDb db;
    mdb::Engine& e = db.open();
    AllocatorSource source(e);
    mdb::IndexStore store(e, source);
    initTwoIndexes(e, store);

    mdb::SystemRecord missing;
    missing.id = {0, 4};
    EXPECT_THROW(mdb::loadSystemRecord(store, missing), mdb::error_nomatch);

    mdb::SystemRecord saved;
    saved.id = {0, 4};
    saved.lastInstalledSeq = 41;
    saved.formatLevel = 6;
    mdb::saveSystemRecord(store, saved);
    mdb::SystemRecord loaded;
    loaded.id = {0, 4};
    mdb::loadSystemRecord(store, loaded);
    EXPECT_EQ(loaded.lastInstalledSeq, 41u);
    EXPECT_EQ(loaded.formatLevel, 6u);

    // A record with its id alone: both values keep what the caller set.
    mdb::SerializationCache& cache = e.serializationCache;
    // The record is built by hand in the engine's own cache, so the cache is emptied first. The
    // empty reference below asks for a new record, which indexUpdater then enters in the indexes.
    cache.reset();
    mdb::PropertyNodeId(0, mdb::NodeId{0, 7}).serialize(cache);
    mdb::storeSerialized(mdb::ObjectRef{}, e);
    mdb::SystemRecord bare;
    bare.id = {0, 7};
    bare.lastInstalledSeq = 3;
    mdb::loadSystemRecord(store, bare);
    EXPECT_EQ(bare.lastInstalledSeq, 3u);
    EXPECT_EQ(bare.formatLevel, mdb::SystemRecord::kDefaultFormatLevel);
}

}  // namespace
}  // namespace mdbtest
