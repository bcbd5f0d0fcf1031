// Index changes cut by crashes and power losses on simulated disks: after
// each one the engine opens, every tree is whole (structure, leaf chain,
// marks, no index block lost or leaked), and the indexes hold exactly the
// transactions up to the last one found, which is at least the last one
// that returned (the last synchronous one after a power loss).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "server/database/mdb/index.h"
#include "server/database/mdb/property.h"
#include "tests/server/database/mdb/index_fixture.h"

namespace mdbtest {
namespace {

using namespace mdb;

// Put in each transaction as its last change, with the transaction number as the value's block, so
// one lookup after a crash tells which transactions survived. The keys drawn below have first part
// 0, so this one sorts behind them and comes last in the tree.
constexpr NodeId kCounter{0xFFFFFFFF, 0xFFFFFFFF};

struct Op {
    bool unique;
    bool insert;
    NodeId key;
    ObjectRef ref;
};

// What the two indexes should hold. Both sides are multimaps; index 0 stays free of duplicates
// only because the test skips an insert whose key is already there.
struct Model {
    std::multimap<NodeId, ObjectRef> entries[2];  // index 0 (without the counter), index 3
    void apply(const Op& op) {
        auto& m = entries[op.unique ? 0 : 1];
        if (op.insert) {
            m.insert({op.key, op.ref});
            return;
        }
        // Several refs can share a key in index 3, so erasing by key would drop them all; only the
        // one pair with this ref goes.
        auto [lo, hi] = m.equal_range(op.key);
        for (auto j = lo; j != hi; ++j)
            if (j->second == op.ref) {
                m.erase(j);
                return;
            }
    }
};

std::vector<Entry> contents(const std::multimap<NodeId, ObjectRef>& m) {
    std::vector<Entry> v;
    for (auto& [k, r] : m) v.push_back({k, r});
    return v;
}

// Members are built in declaration order: the engine is open before the block source takes it, and
// both exist before the store. An Opened must be gone before its SimDb is closed, since it refers
// to the engine.
struct Opened {
    explicit Opened(SimDb& db, bool publishEmpty = true)
        : e(db.open()), blocks(e), store(e, blocks) {
        // A count of 0 means the set-up has not been committed, on a new database or after a crash
        // undid it. The two fixed indexes get the first two data blocks as roots, committed
        // synchronously.
        if (e.file.indexCount() == 0) {
            e.transactions.beginTransaction();
            e.file.setIndexCount(2);
            uint32_t d = e.file.descriptorLength();
            format::put32(e.file.header() + format::indexRootAt(d, 0), e.file.dataStart());
            format::put32(e.file.header() + format::indexRootAt(d, 1), e.file.dataStart() + 1);
            e.journalHeader();
            e.transactions.endTransaction(false);
        }
        store.initIndexes();
        // Publishing at once gives the optional indexes an empty tree that the header names, which
        // suits a test without a rebuild. With publishEmpty false the root stays 0, so that a cut
        // build still shows as one to do.
        for (uint32_t i = 2; i < 6; ++i) {
            toBuild[i] = store.initOptionalIndex(i);
            if (toBuild[i] && publishEmpty) store.publishIndexRoot(i);
        }
    }
    bool toBuild[6] = {};
    Engine& e;
    AllocatorBlockSource blocks;
    IndexStore store;
};

class IndexCrash : public ::testing::TestWithParam<uint64_t> {};

TEST_P(IndexCrash, TreesStayWholeAndHoldWhatWasCommitted) {
    DbShape shape;
    shape.blockSize = 512;
    shape.journalBlocks = 128;
    SimDb db(shape);
    std::mt19937_64 rng(GetParam());
    Model model;                          // after transactions 1 .. k0
    std::vector<std::vector<Op>> log(1);  // the ops of each transaction
    uint64_t k0 = 0;
    for (int round = 0; round < 25; ++round) {
        uint64_t lastReturned = k0, lastSync = k0;
        db.opener.plan = FaultPlan{};
        db.opener.plan.rng = &rng;
        uint64_t stopAt = 0;
        // Half of the rounds crash inside the disk simulation; the others stop between two
        // operations of a transaction still open. A round has at most 60 * 6 = 360 operations, so
        // a stopAt of, say, 500 is not reached and the round commits all its transactions.
        if (rng() % 2) {
            db.opener.plan.crashAt = 1 + rng() % 400;
            db.opener.plan.tearCrashWrite = rng() % 2 == 0;
        } else {
            stopAt = 1 + rng() % 600;
        }
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", round " + std::to_string(round) +
                     ": " + db.opener.plan.describe() +
                     (stopAt != 0 ? ", stop at step " + std::to_string(stopAt) : std::string()));
        Model run = model;
        try {
            Opened o(db);
            uint64_t steps = 0;
            for (uint64_t k = k0 + 1; k <= k0 + 60; ++k) {
                // Numbers behind the last transaction found are used again. If a round got to 40
                // and 37 was found, the next one starts at 38: the resize drops 39 and 40, and the
                // clear empties the lost 38.
                log.resize(k + 1);
                log[k].clear();
                o.e.transactions.beginTransaction();
                int n = 1 + int(rng() % 6);
                for (int j = 0; j < n; ++j) {
                    bool unique = rng() % 2;
                    auto& m = run.entries[unique ? 0 : 1];
                    // Below 30 entries each operation inserts, so the modulo by m.size() in the
                    // erase branch never sees 0. From there on about 65 of 100 insert.
                    Op op{unique, m.size() < 30 || rng() % 100 < 65, {}, {}};
                    if (op.insert) {
                        op.key = {0, uint32_t(rng() % (unique ? 100000 : 60))};
                        op.ref = {uint32_t(k), uint32_t(j)};
                        if (unique && m.count(op.key)) continue;
                    } else {
                        auto it = m.begin();
                        std::advance(it, rng() % m.size());
                        op.key = it->first;
                        op.ref = it->second;
                    }
                    if (unique && op.insert) o.store.uniquePut(0, op.key, op.ref, false);
                    if (unique && !op.insert) o.store.uniqueErase(0, op.key);
                    if (!unique && op.insert) o.store.nonUniqueInsert(3, op.key, op.ref);
                    if (!unique && !op.insert) o.store.nonUniqueErase(3, op.key, op.ref);
                    run.apply(op);
                    log[k].push_back(op);
                    // Thrown before the counter put and the commit, so transaction k must not be
                    // found afterwards.
                    if (stopAt != 0 && ++steps == stopAt) throw SimCrash{};
                }
                // Only transaction 1 creates the counter, later ones replace it. If transaction 1
                // is lost, k0 stays 0 and the next round creates it again.
                bool first = k == 1;
                o.store.uniquePut(0, kCounter, {uint32_t(k), 0}, !first);
                bool sync = rng() % 4 == 0;
                o.e.transactions.endTransaction(!sync);
                lastReturned = k;
                if (sync) lastSync = k;
            }
        } catch (const SimCrash&) {
        }
        db.close();
        bool power = rng() % 3 != 0;
        if (power)
            for (auto& [path, disk] : db.opener.disks) disk->powerLoss(rng, 0.5, 0.5);
        db.opener.plan = FaultPlan{};
        std::unique_ptr<Opened> v;
        ASSERT_NO_THROW(v = std::make_unique<Opened>(db)) << "round " << round;
        uint64_t found = 0;
        try {
            found = v->store.uniqueLookup(0, kCounter).block;
        } catch (const error_nomatch&) {
        }
        // With the last synchronous commit at 12, the last returned at 15 and a crash while
        // committing 16, a power loss may leave 12 to 16, a plain crash 15 or 16.
        ASSERT_GE(found, power ? lastSync : lastReturned) << "round " << round;
        ASSERT_GE(found, k0) << "round " << round;
        ASSERT_LE(found, lastReturned + 1) << "round " << round;
        // The model moves on by the logged operations of the transactions found; what the cut run
        // did beyond them stays in run and is dropped.
        for (uint64_t k = k0 + 1; k <= found; ++k)
            for (const Op& op : log[k]) model.apply(op);
        k0 = found;
        auto unique = checkTree(v->store, &v->blocks, v->store.root(0), true);
        if (!unique.empty() && unique.back().key == kCounter) unique.pop_back();
        ASSERT_EQ(unique, contents(model.entries[0])) << "round " << round;
        ASSERT_EQ(checkTree(v->store, &v->blocks, v->store.root(3), false),
                  contents(model.entries[1]))
            << "round " << round;
        // Every marked index block is reached from a root.
        ASSERT_EQ(v->store.freeUnreachableIndexBlocks(), 0u) << "round " << round;
        // checkTree reports by EXPECT too, which does not stop the test, so later rounds would go
        // on from a broken tree.
        if (::testing::Test::HasFailure()) FAIL() << "round " << round;
        v.reset();
        db.close();
    }
    EXPECT_GT(k0, 100u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexCrash, ::testing::Range<uint64_t>(1, 13),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                             return "seed" + std::to_string(info.param);
                         });

// Records made up for the rebuild: id, parent and the active flag.
std::vector<uint8_t> record(NodeId id, NodeId parent, bool active) {
    // Entries start at 4, 28 and 52, behind the total size. Each has 12 bytes of number, length
    // and type before its value; 12 + 8 for a node id pads to 24, 12 + 1 for the flag to 16.
    std::vector<uint8_t> r(4 + 24 + 24 + 16);
    format::put32(r.data(), uint32_t(r.size()));
    auto nodeId = [&](uint32_t at, uint32_t number, NodeId v) {
        format::put32(r.data() + at, number);
        format::put32(r.data() + at + 4, 24);
        format::put32(r.data() + at + 8, PropertyNodeId::kCode);
        format::put32(r.data() + at + 12, v.first);
        format::put32(r.data() + at + 16, v.second);
    };
    nodeId(4, 0, id);
    nodeId(28, 2, parent);
    format::put32(r.data() + 52, 502);
    format::put32(r.data() + 56, 16);
    format::put32(r.data() + 60, PropertyBool::kCode);
    r[64] = active ? 1 : 0;
    return r;
}

// A rebuild of index 2 cut at a random write or sync: the next start finds
// root 0, frees what the cut build left, builds again and ends with the
// right entries and no leaked block.
void interruptedRebuild(uint64_t seed, bool powerLoss) {
    DbShape shape;
    shape.blockSize = 512;
    shape.journalBlocks = 128;
    SimDb db(shape);
    std::mt19937_64 rng(seed);
    std::map<ObjectRef, std::vector<uint8_t>> records;
    std::multimap<NodeId, ObjectRef> active;
    ObjectRef rootRef{1000, 0};
    {
        Opened o(db);
        records[rootRef] = record({0, 1}, {0, 0}, true);
        active.insert({{0, 0}, rootRef});
        std::vector<NodeId> ids{{0, 1}};
        for (uint32_t i = 1; i < 300; ++i) {
            // Parents come from ids already made, so a walk from rootRef can reach all 300
            // records. Inactive objects enter index 1 but not the expected set, and their children
            // must still be found.
            NodeId id{0, i + 1}, parent = ids[rng() % ids.size()];
            ObjectRef ref{1000 + i, 0};
            bool on = rng() % 3 != 0;
            records[ref] = record(id, parent, on);
            if (on) active.insert({parent, ref});
            ids.push_back(id);
            o.e.transactions.beginTransaction();
            o.store.nonUniqueInsert(1, parent, ref);
            o.e.transactions.endTransaction(false);
        }
    }
    db.close();
    RecordLoader load = [&](ObjectRef r) { return records.at(r); };
    auto entries = [](IndexStore& s) {
        std::multiset<std::pair<NodeId, ObjectRef>> m;
        for (FullIndexIterator it = s.beginFullIndex(2); !it.atEnd(); ++it)
            m.insert({it.key(), it.value()});
        return m;
    };
    std::multiset<std::pair<NodeId, ObjectRef>> want(active.begin(), active.end());
    int cut = 0;
    for (int round = 0; round < 12; ++round) {
        std::optional<::testing::ScopedTrace> trace;  // the plan of this round, once made
        {
            Opened o(db);
            o.store.dropIndex(2, true);
            ASSERT_TRUE(o.store.initOptionalIndex(2));
            // Set after the drop, so only the rebuild can be cut; a large crashAt may let it
            // finish.
            db.opener.plan = FaultPlan{};
            db.opener.plan.rng = &rng;
            db.opener.plan.crashAt = 1 + rng() % 300;
            db.opener.plan.tearCrashWrite = rng() % 2 == 0;
            trace.emplace(__FILE__, __LINE__,
                          "seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                              ": " + db.opener.plan.describe());
            try {
                o.store.rebuildIndex(2, rootRef, load);
            } catch (const SimCrash&) {
                ++cut;
            }
        }
        db.close();
        if (powerLoss && rng() % 2)
            for (auto& [path, disk] : db.opener.disks) disk->powerLoss(rng, 0.5, 0.5);
        db.opener.plan = FaultPlan{};
        // Publishing empty roots here would make the cut build look finished.
        Opened v(db, false);
        if (v.toBuild[2]) v.store.rebuildIndex(2, rootRef, load);
        ASSERT_EQ(entries(v.store), want)
            << "round " << round << " built " << v.toBuild[2] << " size " << entries(v.store).size()
            << " of " << want.size();
        checkTree(v.store, &v.blocks, v.store.root(2), false);
        ASSERT_EQ(v.store.freeUnreachableIndexBlocks(), 0u) << "round " << round;
        db.close();
    }
    EXPECT_GT(cut, 3);
}

// Rounds whose rebuild is cut and finished at the next start, between rounds
// whose drop and rebuild complete in one run. (With blocks smaller than the
// header, a header write once carried the journal's own header back to an
// older state: the next start replayed an old half over the newer tree.)
TEST(IndexRebuildCrash, AnInterruptedRebuildIsFinishedAtTheNextStart) {
    for (uint64_t seed : {17u, 18u, 19u}) interruptedRebuild(seed, false);
}

TEST(IndexRebuildCrash, AnInterruptedRebuildIsFinishedAfterAPowerLoss) {
    for (uint64_t seed : {17u, 18u, 19u}) interruptedRebuild(seed, true);
}

}  // namespace
}  // namespace mdbtest
