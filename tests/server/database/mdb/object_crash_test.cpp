// Object records and large objects through crashes. Large objects are
// written straight to the block file, so a block that the journal half in
// use still names (a record block emptied by a delete, a zeroed index leaf,
// a large object freed by a commit that may not be durable yet) must never
// carry one: a replay would write over it, or a lost commit would leave the
// old object pointing at new bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/server/database/mdb/crash_channel.h"
#include "tests/server/database/mdb/object_workload.h"
#include "tests/server/database/mdb/sim_db.h"
#include "tests/server/database/mdb/test_db.h"

namespace mdbtest {
namespace {

DbShape objectShape(bool external) {
    DbShape shape;
    shape.external = external;
    shape.journalBlocks = 64;
    shape.journalBytes = 512 * 1024;
    return shape;
}

class ObjectKillCrash : public ::testing::TestWithParam<bool> {};

TEST_P(ObjectKillCrash, RecordsAndLargeObjectsSurviveSigkill) {
    TempDir dir;
    DbShape shape = objectShape(GetParam());
    shape.journalPath = dir.file("main.odbj");
    std::string path = dir.file("main.odb");
    createDatabaseFiles(path, shape);
    ObjectWorkloadConfig cfg;
    cfg.seed = GetParam() ? 31 : 32;
    cfg.syncPercent = 2;
    cfg.directoryBlock = shape.dataStart();
    std::mt19937_64 rng(cfg.seed);
    uint64_t k0 = 0;
    for (int round = 0; round < 10; ++round) {
        Child child =
            spawnChild({MDB_OBJECT_CRASH_CHILD, path, std::to_string(cfg.seed),
                        std::to_string(cfg.syncPercent), std::to_string(cfg.directoryBlock)});
        uint64_t target = round % 5 == 0 ? 0 : 1 + rng() % 400;
        SCOPED_TRACE("seed " + std::to_string(cfg.seed) + ", round " + std::to_string(round) +
                     ": SIGKILL after " + std::to_string(target) + " reports");
        const auto [lastReturned, status] = killAfter(child, target, k0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

        mdb::Engine engine;
        ASSERT_NO_THROW(engine.open(path)) << "round " << round;
        uint64_t found = objectCounter(engine, cfg);
        ASSERT_GE(found, lastReturned) << "round " << round;
        ASSERT_LE(found, lastReturned + 1) << "round " << round;
        ASSERT_EQ(verifyObjects(engine, cfg, found), "") << "round " << round << " at " << found;
        k0 = found;
    }
    EXPECT_GT(k0, 300u);
}

INSTANTIATE_TEST_SUITE_P(Placement, ObjectKillCrash, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "external" : "internal"; });

// Power losses with the clock standing still: asynchronous commits (a
// delete of an object with a large object, then a new one written within
// the same second) are durable only at the next synchronous end or
// checkpoint.
struct ObjectPowerCase {
    const char* name;
    bool external;
    uint64_t seed;
};

class ObjectPowerLoss : public ::testing::TestWithParam<ObjectPowerCase> {};

TEST_P(ObjectPowerLoss, EverySynchronousCommitSurvivesWithItsObjects) {
    const ObjectPowerCase& c = GetParam();
    DbShape shape = objectShape(c.external);
    SimDb db(shape);
    auto big = std::make_shared<SimDisk>(32 << 20);
    big->setContent(db.blockDisk().data);
    db.opener.disk(db.path) = big;
    ObjectWorkloadConfig cfg;
    cfg.seed = c.seed;
    cfg.syncPercent = 10;
    cfg.directoryBlock = shape.dataStart();
    std::mt19937_64 rng(c.seed * 7919);
    uint64_t k0 = 0;
    for (int round = 0; round < 16; ++round) {
        uint64_t lastReturned = k0;
        uint64_t lastSync = k0;
        db.opener.plan = FaultPlan{};
        uint64_t stopAt = 1 + rng() % 1500;
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", round " + std::to_string(round) +
                     ": stop at step " + std::to_string(stopAt));
        try {
            mdb::Engine& e = db.open();
            ObjectWorkload w(e, cfg);
            uint64_t k = w.start();
            ASSERT_EQ(k, k0);
            if (k == 0) lastSync = 0;
            uint64_t steps = 0;
            w.step = [&] {
                if (++steps == stopAt) throw SimCrash{};
            };
            for (++k; k <= k0 + 150; ++k) {
                bool sync = w.commit(k);
                lastReturned = k;
                if (sync) lastSync = k;
            }
        } catch (const SimCrash&) {
        }
        db.close();
        static const double keep[] = {0.0, 0.5, 1.0};
        double keepWrites = keep[rng() % 3];
        double keepMapped = keep[rng() % 3];
        for (auto& [path, disk] : db.opener.disks) disk->powerLoss(rng, keepWrites, keepMapped);
        mdb::Engine* v = nullptr;
        ASSERT_NO_THROW(v = &db.open()) << "round " << round;
        uint64_t found = objectCounter(*v, cfg);
        ASSERT_GE(found, lastSync) << "round " << round;
        ASSERT_LE(found, lastReturned + 1) << "round " << round;
        ASSERT_EQ(verifyObjects(*v, cfg, found), "") << "round " << round << " at " << found;
        k0 = found;
        db.close();
    }
    EXPECT_GT(k0, 100u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ObjectPowerLoss,
                         ::testing::Values(ObjectPowerCase{"internal1", false, 1},
                                           ObjectPowerCase{"internal2", false, 2},
                                           ObjectPowerCase{"external1", true, 3},
                                           ObjectPowerCase{"external2", true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mdbtest
