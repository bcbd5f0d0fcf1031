// Power losses and crashes at random points of a workload on simulated
// disks: after each one the engine must open, hold every commit that
// returned (every synchronous one after a power loss), and show each
// transaction wholly or not at all.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/server/database/mdb/sim_db.h"
#include "tests/server/database/mdb/workload.h"

namespace mdbtest {
namespace {

// One parameter set. equalSize also turns the workload's variety off and lets a power loss drop
// the journal's index record.
struct PowerLossCase {
    const char* name;
    bool external;
    uint64_t seed;
    bool equalSize;
};

class PowerLoss : public ::testing::TestWithParam<PowerLossCase> {};

// Runs 40 rounds on the same disks. Each round commits until a fault or 200 transactions, closes,
// perhaps loses power, reopens without faults and compares. expected holds the area as of
// transaction k0 and moves forward only after a reopen has shown how far the engine got.
TEST_P(PowerLoss, EveryReturnedCommitSurvives) {
    const PowerLossCase& c = GetParam();
    DbShape shape;
    shape.external = c.external;
    shape.journalBlocks = 8;
    shape.journalBytes = 64 * 1024;
    SimDb db(shape);
    WorkloadConfig cfg;
    cfg.seed = c.seed;
    cfg.areaFirstBlock = shape.dataStart();
    cfg.areaBlocks = 12;
    cfg.syncPercent = 25;
    cfg.equalSize = c.equalSize;
    cfg.variety = !c.equalSize;
    cfg.fakeNow = &db.now;
    // One generator drives the faults, the stops and the power losses, so a failing case runs
    // again from its seed.
    std::mt19937_64 rng(c.seed * 7919);
    std::vector<uint8_t> expected(cfg.areaBytes());
    uint64_t k0 = 0;
    // Each round writes other bytes for the same transaction numbers, so
    // that entries left from a lost round never pass for the new ones.
    std::vector<uint64_t> seedOf(1);
    auto replay = [&](uint64_t k) {
        // Applies k with the seed of the round that last wrote it, which may differ from the seed
        // now in cfg.
        WorkloadConfig at = cfg;
        at.seed = seedOf[k];
        applyTransaction(at, k, expected);
    };
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        cfg.seed = c.seed * 1000 + uint64_t(round);
        // Both bounds start at k0, because what the last reopen showed must not be lost by a later
        // round.
        uint64_t lastReturned = k0;
        uint64_t lastSync = k0;
        db.opener.plan = FaultPlan{};
        db.opener.plan.rng = &rng;
        // Three ways to stop: a disk fault at operation 1 to 300, perhaps with a torn write; a
        // throw between engine calls, at step 1 to 1500; or a disk fault within the first 8
        // operations.
        int mode = int(rng() % 3);
        uint64_t stopAt = 0;
        if (mode == 0) {
            db.opener.plan.crashAt = 1 + rng() % 300;
            db.opener.plan.tearCrashWrite = rng() % 2 == 0;
        } else if (mode == 1) {
            stopAt = 1 + rng() % 1500;
        } else {
            db.opener.plan.crashAt = 1 + rng() % 8;  // inside the recovery
        }
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", round " + std::to_string(round) + ": " +
                     db.opener.plan.describe() +
                     (stopAt != 0 ? ", stop at step " + std::to_string(stopAt) : std::string()));
        try {
            // Opening belongs inside the try, since an early crash point can strike before the
            // engine is ready.
            mdb::Engine& e = db.open();
            Workload w(e, cfg, expected, rng());
            uint64_t steps = 0;
            w.step = [&] {
                if (stopAt != 0 && ++steps == stopAt) throw SimCrash{};
            };
            for (uint64_t k = k0 + 1; k <= k0 + 200; ++k) {
                // The seed is noted before the commit, because a transaction that was interrupted
                // may still be found after the reopen. resize also cuts off entries of a longer
                // lost round: with k0 = 10 and old entries up to 50, the first commit leaves 0 to
                // 11.
                seedOf.resize(k + 1);
                seedOf[k] = cfg.seed;
                bool sync = w.commit(k);
                lastReturned = k;
                if (sync) lastSync = k;
            }
        } catch (const SimCrash&) {
        }
        db.close();
        // Three rounds in four lose power. In the others the process alone stops, so the disks
        // keep what they were given and the stricter bound applies.
        bool power = rng() % 4 != 0;
        if (power) {
            static const double keep[] = {0.0, 0.5, 1.0};
            double keepWrites = keep[rng() % 3];
            double keepMapped = keep[rng() % 3];
            // The flip's case: new entries kept, their index record lost.
            bool dropHeader = c.equalSize && rng() % 2 == 0;
            if (dropHeader) keepMapped = 1.0;
            for (auto& [path, disk] : db.opener.disks)
                disk->powerLoss(rng, keepWrites, keepMapped, dropHeader);
        }
        // Clears the faults so that the checking open can't be stopped by the round's plan.
        db.opener.plan = FaultPlan{};
        mdb::Engine* v = nullptr;
        ASSERT_NO_THROW(v = &db.open()) << "round " << round;
        std::vector<uint8_t> area = readArea(*v, cfg);
        uint64_t found = counterOf(area);
        // Suppose 11 to 30 returned and 27 was the last synchronous one. After a power loss 27 to
        // 31 may be found, after a crash 30 or 31. The upper bound is one past the last return
        // because a single transaction can be under way.
        ASSERT_GE(found, power ? lastSync : lastReturned)
            << "round " << round << (power ? " power" : " crash");
        ASSERT_GE(found, k0) << "round " << round;
        ASSERT_LE(found, lastReturned + 1) << "round " << round;
        // Brings expected from k0 up to the transaction found, and no further, before the areas
        // are compared.
        for (uint64_t k = k0 + 1; k <= found; ++k) replay(k);
        k0 = found;
        ASSERT_EQ(firstDifference(area, expected), -1)
            << "round " << round << " at transaction " << found;
        db.close();
    }
    // Guards against an empty success: if the rounds hardly got past their start, the checks above
    // would have shown little.
    EXPECT_GT(k0, 50u);
}

// The name becomes part of the test's name, so names have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Seeds, PowerLoss,
                         ::testing::Values(PowerLossCase{"internal1", false, 1, false},
                                           PowerLossCase{"internal2", false, 2, false},
                                           PowerLossCase{"internal3", false, 3, false},
                                           PowerLossCase{"external1", true, 4, false},
                                           PowerLossCase{"external2", true, 5, false},
                                           PowerLossCase{"external3", true, 6, false},
                                           PowerLossCase{"internal4", false, 9, false},
                                           PowerLossCase{"internal5", false, 10, false},
                                           PowerLossCase{"external4", true, 12, false},
                                           PowerLossCase{"external5", true, 13, false},
                                           PowerLossCase{"equalSizeInternal", false, 7, true},
                                           PowerLossCase{"equalSizeInternal2", false, 14, true},
                                           PowerLossCase{"equalSizeExternal2", true, 15, true},
                                           PowerLossCase{"equalSizeExternal", true, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flip whose index record is lost must not let the next start reuse the
// serial over entries already in the new half: with equal-size transactions
// the stale entries behind the new ones would parse as valid.
TEST(PowerLossFlip, EntriesInTheNewHalfNeverOutliveTheirIndexRecord) {
    for (bool external : {false, true}) {
        DbShape shape;
        shape.external = external;
        shape.journalBlocks = 8;
        shape.journalBytes = 64 * 1024;
        SimDb db(shape);
        WorkloadConfig cfg;
        cfg.seed = 11;
        cfg.areaFirstBlock = shape.dataStart();
        cfg.areaBlocks = 12;
        // With no synchronous commits, a power loss may take back everything since k0.
        cfg.syncPercent = 0;
        cfg.equalSize = true;
        cfg.variety = false;
        // The clock stands still: nothing but the checkpoint flushes.
        std::vector<uint8_t> expected(cfg.areaBytes());
        uint64_t k0 = 0;
        std::mt19937_64 rng(5);
        std::vector<uint64_t> seedOf(1);
        for (int round = 0; round < 12; ++round) {
            cfg.seed = 11 + uint64_t(round);
            mdb::Engine& e = db.open();
            Workload w(e, cfg, expected, round);
            // The count is taken after opening, so the loop below waits for a flip made by this
            // round's own commits.
            int flips = int(e.journal.metrics().flips);
            uint64_t k = k0;
            // Run into the next half, then a few transactions more.
            auto commit = [&] {
                ++k;
                seedOf.resize(k + 1);
                seedOf[k] = cfg.seed;
                w.commit(k);
            };
            while (int(e.journal.metrics().flips) == flips) commit();
            // 1 to 20 transactions put a varying number of entries into the new half before the
            // power goes.
            uint64_t extra = 1 + rng() % 20;
            SCOPED_TRACE(std::string(external ? "external" : "internal") +
                         " journal, seed 5, round " + std::to_string(round) + ": power lost " +
                         std::to_string(extra) + " transactions after the flip");
            for (uint64_t i = 0; i < extra; ++i) commit();
            db.close();
            // Half of the writes survive, all mapped entries do, and the index record is dropped:
            // the same case as dropHeader in the test above.
            for (auto& [path, disk] : db.opener.disks) disk->powerLoss(rng, 0.5, 1.0, true);
            mdb::Engine& v = db.open();
            std::vector<uint8_t> area = readArea(v, cfg);
            uint64_t found = counterOf(area);
            // Losing all of the round is allowed, but falling behind the previous round's result
            // is not, nor is showing a transaction that was not committed.
            ASSERT_GE(found, k0);
            ASSERT_LE(found, k);
            for (uint64_t j = k0 + 1; j <= found; ++j) {
                WorkloadConfig at = cfg;
                // Lost numbers are used again in the next round with another seed, so each has to
                // be applied with the seed of its latest writer.
                at.seed = seedOf[j];
                applyTransaction(at, j, expected);
            }
            k0 = found;
            ASSERT_EQ(firstDifference(area, expected), -1) << "round " << round;
            db.close();
        }
    }
}

}  // namespace
}  // namespace mdbtest
