// Index tests: an engine on simulated disks with a stand-in for the block
// allocator, and a check of a whole tree's structure.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "server/database/mdb/index.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {

// Marks kept in memory; free blocks handed out lowest first from near on.
class MemoryBlockSource final : public mdb::IndexBlockSource {
  public:
    explicit MemoryBlockSource(mdb::Engine& e) : engine_(e) {}
    uint32_t allocateFreshBlock(uint32_t near) override {
        uint32_t first = engine_.file.dataStart();
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t b = std::max(near, first); b < kLimit; ++b)
                if (blockMark(b) == 0) {
                    engine_.file.ensureBlock(b);
                    return b;
                }
            near = 0;
        }
        throw mdb::error_dbnospace("No empty blocks in meta database");
    }
    uint8_t blockMark(uint32_t n) override { return n < marks.size() ? marks[n] : 0; }
    void setBlockMark(uint32_t n, uint8_t m) override {
        if (n >= marks.size()) marks.resize(n + 1);
        marks[n] = m;
    }
    uint32_t blockLimit() override { return uint32_t(marks.size()); }
    size_t count(uint8_t m) const {
        size_t c = 0;
        for (uint8_t x : marks) c += x == m;
        return c;
    }
    static constexpr uint32_t kLimit = 1u << 20;
    std::vector<uint8_t> marks;

  private:
    mdb::Engine& engine_;
};

struct Entry {
    mdb::NodeId key;
    mdb::ObjectRef value;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Walks the tree below root and fails the test on any broken rule: magic
// and marks, key order inside blocks and against the separators above,
// capacities, one depth for all leaves, the leaf chain in both directions,
// and no empty leaf unless it is the only one. Returns the entries in order.
std::vector<Entry> checkTree(mdb::IndexStore& store, mdb::IndexBlockSource* marks, uint32_t root,
                             bool unique);

struct IndexFixture {
    explicit IndexFixture(uint32_t blockSize = 256) : db(shapeFor(blockSize)) {
        e = &db.open();
        source = std::make_unique<MemoryBlockSource>(*e);
        store = std::make_unique<mdb::IndexStore>(*e, *source);
        // A table of six roots, as the creation tool and the set-up leave it.
        uint32_t first = e->file.dataStart();
        for (uint32_t i = 0; i < 6; ++i) {
            uint32_t root = first + i;
            source->setBlockMark(root, 0);
            e->file.ensureBlock(root);
        }
        e->transactions.beginTransaction();
        e->file.setIndexCount(6);
        uint32_t d = e->file.descriptorLength();
        for (uint32_t i = 0; i < 6; ++i)
            mdb::format::put32(e->file.header() + mdb::format::indexRootAt(d, i), first + i);
        e->journalHeader();
        e->transactions.endTransaction(false);
        store->initIndexes();
        for (uint32_t i = 2; i < 6; ++i) store->initOptionalIndex(i);
    }
    static DbShape shapeFor(uint32_t blockSize) {
        DbShape s;
        s.blockSize = blockSize;
        s.journalBlocks = (blockSize >= 8192 ? 512 : 2048);
        return s;
    }
    void begin() { e->transactions.beginTransaction(); }
    void end() { e->transactions.endTransaction(true); }

    SimDb db;
    mdb::Engine* e = nullptr;
    std::unique_ptr<MemoryBlockSource> source;
    std::unique_ptr<mdb::IndexStore> store;
};

}  // namespace mdbtest
