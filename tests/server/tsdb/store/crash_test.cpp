// The store under a random workload that a simulated disk stops or fails at
// its k-th write or flush, followed by a power loss that keeps a random
// choice of the 512-byte sectors written since the last flush. After every
// reopen the store must hold exactly its last committed state or the one
// whose commit was under way, down to the bytes of every committed lblock.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/tsdb/store/errors.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
using format::ChainKind;

// What a committed state holds.
struct State {
    std::vector<uint32_t> heads, tails;
    std::vector<LBlockEntry> lblocks;
    std::vector<CheckEntry> checks;
    // The bytes written to each live lblock, from ring offset 0 on.
    std::map<uint32_t, std::vector<uint8_t>> data;
};

template <class T>
T at(const std::vector<T>& v, size_t i) {
    return i < v.size() ? v[i] : T{};
}

class CrashRun {
  public:
    CrashRun(uint32_t replicas, uint64_t seed) : rng_(seed) {
        sim_.create(EmptyStoreLayout{1024, replicas, 1});
        // A short file, so that the workload grows it too.
        sim_.resize(64 * 1024);
        store_ = sim_.open();
        last_ = next_ = snapshot();
    }

    // Runs the workload until the disk stops it (or ops operations passed).
    void run(int ops) {
        try {
            for (int i = 0; i < ops; ++i) step();
            commit();
        } catch (const mdbtest::SimCrash&) {
        } catch (const error_generic&) {
            // A failed write or flush: the server would end here.
        }
        store_.reset();
    }

    void planFault(uint64_t k, bool fail) {
        mdbtest::FaultPlan& plan = sim_.opener.plan;
        plan.rng = &rng_;
        plan.tearCrashWrite = true;
        (fail ? plan.failAt : plan.crashAt) = plan.ops + k;
    }

    void powerLossAndReopen() {
        std::uniform_real_distribution<double> keep(0, 1);
        sim_.disk->powerLoss(rng_, keep(rng_), 0);
        mdbtest::FaultPlan& plan = sim_.opener.plan;
        plan.crashAt = plan.failAt = 0;
        store_ = sim_.open();
    }

    // The reopened store against the two states it may hold; the one it
    // holds becomes the last committed state.
    bool holdsLastOrNext(std::string& why) {
        State got = snapshot();
        if (matches(got, next_)) {
            last_ = next_;
        } else if (!matches(got, last_)) {
            why = "neither the last nor the next committed state";
            return false;
        }
        next_ = last_;
        data_ = last_.data;
        series_.clear();
        for (size_t c = 0; c < last_.checks.size(); ++c)
            if (last_.checks[c].datatype != 0)
                series_.push_back({uint32_t(c), last_.checks[c].firstLblock});
        return true;
    }

  private:
    struct Series {
        uint32_t check;
        uint32_t lblock;
    };

    State snapshot() {
        State s;
        s.heads = contentOf(store_->heads());
        s.tails = contentOf(store_->tails());
        s.lblocks = contentOf(store_->lblocks());
        s.checks = contentOf(store_->checks());
        s.data = data_;
        return s;
    }

    bool matches(const State& got, const State& want) {
        if (got.heads != want.heads || got.tails != want.tails || got.lblocks != want.lblocks ||
            got.checks != want.checks)
            return false;
        for (uint32_t i = 0; i < want.lblocks.size(); ++i) {
            LBlockEntry e = want.lblocks[i];
            if (e.startDblock == 0) continue;
            uint32_t head = at(want.heads, i), tail = at(want.tails, i);
            auto it = want.data.find(i);
            if (it == want.data.end() || it->second.size() < tail) return false;
            std::vector<uint8_t> bytes(tail - head);
            store_->backingStore().readAt(bytes.data(), e.startDblock + head / 1024, head % 1024,
                                          tail - head);
            if (!std::equal(bytes.begin(), bytes.end(), it->second.begin() + head)) return false;
        }
        return true;
    }

    void commit() {
        next_ = snapshot();
        store_->commit();
        last_ = next_;
    }

    uint32_t pick(size_t n) { return uint32_t(rng_() % n); }

    void step() {
        uint32_t what = pick(100);
        if (series_.empty() || what < 20) return create();
        Series& s = series_[pick(series_.size())];
        if (what < 26) return release(s);
        if (what < 31) return replace(s);
        if (what < 38) return commit();
        if (what < 46) {
            uint32_t head = store_->heads().entry(s.lblock);
            uint32_t tail = store_->tails().entry(s.lblock);
            store_->heads().setEntry(s.lblock, head + pick(tail - head + 1));
            return;
        }
        append(s);
    }

    // An lblock of 1 to 3 blocks (lblock 0 is never used); 0 when there is
    // no room.
    uint32_t newLblock() {
        LBlockChain& lb = store_->lblocks();
        uint64_t l = 1;
        while (l < lb.capacity() && lb.entry(l).startDblock != 0) ++l;
        if (l == lb.capacity()) lb.grow(1);
        while (store_->tails().capacity() < lb.capacity()) store_->tails().grow(1);
        while (store_->heads().capacity() < lb.capacity()) store_->heads().grow(1);
        uint32_t count = 1 + pick(3);
        uint32_t first = store_->bitmap().allocate(count);
        if (first == 0) {
            store_->growStore(count);
            first = store_->bitmap().allocate(count);
            if (first == 0) return 0;
        }
        lb.setEntry(l, {first, count, 0, 60});
        store_->heads().setEntry(l, 0);
        store_->tails().setEntry(l, 0);
        data_[uint32_t(l)].clear();
        return uint32_t(l);
    }

    // A new series; the check ID's allocation commits, and its result is
    // known beforehand.
    void create() {
        uint32_t l = newLblock();
        if (l == 0) return;
        int64_t id = store_->checks().firstFree();
        if (id < 0) id = int64_t(store_->checks().capacity());
        next_ = snapshot();
        if (next_.checks.size() <= size_t(id)) next_.checks.resize(size_t(id) + 1);
        next_.checks[size_t(id)] = {1, l};
        uint32_t got = store_->allocateCheckId(1, l);
        last_ = next_;
        ASSERT_EQ(got, uint32_t(id));
        series_.push_back({got, l});
    }

    // A series' content moves to a new lblock, written before the commit,
    // and the old one is released (as a merge does).
    void replace(Series& s) {
        uint32_t l = newLblock();
        if (l == 0) return;
        Series moved{s.check, l};
        append(moved);
        append(moved);
        store_->checks().setEntry(s.check, {1, l});
        store_->releaseLevelList(s.lblock);
        data_.erase(s.lblock);
        s = moved;
    }

    void release(Series& s) {
        store_->releaseLevelList(s.lblock);
        store_->releaseCheckId(s.check);
        data_.erase(s.lblock);
        s = series_.back();
        series_.pop_back();
    }

    // Bytes at the tail, straight to the file, as the level code writes.
    void append(const Series& s) {
        LBlockEntry e = store_->lblocks().entry(s.lblock);
        uint32_t size = e.dblockCount * 1024;
        uint32_t tail = store_->tails().entry(s.lblock);
        uint32_t n = 1 + pick(200);
        if (tail + n >= size) return;
        std::vector<uint8_t> bytes(n);
        for (uint8_t& b : bytes) b = uint8_t(rng_());
        store_->backingStore().writeAt(e.startDblock + tail / 1024, tail % 1024, bytes.data(), n);
        std::vector<uint8_t>& d = data_[s.lblock];
        d.resize(tail);
        d.insert(d.end(), bytes.begin(), bytes.end());
        store_->tails().setEntry(s.lblock, tail + n);
    }

    SimStore sim_;
    std::mt19937_64 rng_;
    std::unique_ptr<Store> store_;
    std::vector<Series> series_;
    std::map<uint32_t, std::vector<uint8_t>> data_;
    State last_, next_;
};

struct CrashCase {
    const char* label;
    uint32_t replicas;
    bool fail;  // an I/O error instead of a stop
};

class Crash : public testing::TestWithParam<CrashCase> {};

TEST_P(Crash, EveryReopenHoldsTheLastOrTheNextCommittedState) {
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        CrashRun run(GetParam().replicas, seed * 7919 + GetParam().replicas);
        std::string why;
        // Two crashes in a row, each followed by a reopen.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                         ": " + (GetParam().fail ? "fail" : "stop at") + " operation " +
                         std::to_string(1 + seed * 13 % 400) + " from the round's start");
            run.planFault(1 + seed * 13 % 400, GetParam().fail);
            run.run(300);
            ASSERT_NO_THROW(run.powerLossAndReopen()) << "seed " << seed << " round " << round;
            ASSERT_TRUE(run.holdsLastOrNext(why)) << why << ", seed " << seed << " round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Crash,
                         testing::Values(CrashCase{"two_replicas_stopped", 2, false},
                                         CrashCase{"three_replicas_stopped", 3, false},
                                         CrashCase{"two_replicas_failed", 2, true}),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                             return std::string(info.param.label);
                         });

// A chain's new run is on the disk before a replica links to it: a crash
// may keep the link of the uncommitted replica, which every open loads.
TEST(Crash, AReplicaNeverLinksToBlocksThatAreNotThere) {
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SimStore sim;
        sim.create(EmptyStoreLayout{1024, 2, 1});
        std::mt19937_64 rng(seed);
        {
            auto store = sim.open();
            // Both replicas, so that the commit has nothing to grow itself.
            for (ChainKind kind : format::kKindOrder) {
                store->chain(kind, 1).grow(1);
                store->chain(kind, 0).grow(1);
            }
            // The first flush, after the commit wrote each kind's changed
            // blocks (one apart from the others: the link to the new run).
            uint64_t writes = 0;
            for (ChainKind kind : format::kKindOrder)
                writes += store->chain(kind, store->workingIndex(kind)).blocksToWrite();
            mdbtest::FaultPlan& plan = sim.opener.plan;
            plan.crashAt = plan.ops + writes + 1;
            plan.crashKind = mdbtest::FaultPlan::kSync;
            EXPECT_THROW(store->commit(), mdbtest::SimCrash) << "seed " << seed;
        }
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     ": power lost after a crash at the first flush");
        sim.disk->powerLoss(rng, 0.5, 0);
        sim.opener.plan.crashAt = 0;
        ASSERT_NO_THROW(sim.open()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace tsdbtest
