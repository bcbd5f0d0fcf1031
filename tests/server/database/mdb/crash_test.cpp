// The workload in a child process, killed with SIGKILL at random points
// (the page cache and the shared mapping survive, as after any crash of
// the database server): every commit that returned must be there at the
// next open, and each transaction wholly or not at all.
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
#include "tests/server/database/mdb/test_db.h"
#include "tests/server/database/mdb/workload.h"

namespace mdbtest {
namespace {

class KillCrash : public ::testing::TestWithParam<bool> {};

TEST_P(KillCrash, EveryReturnedCommitSurvivesSigkill) {
    TempDir dir;
    DbShape shape;
    shape.external = GetParam();
    shape.journalBlocks = 8;
    shape.journalBytes = 64 * 1024;
    shape.journalPath = dir.file("main.odbj");
    std::string path = dir.file("main.odb");
    createDatabaseFiles(path, shape);
    WorkloadConfig cfg;
    cfg.seed = GetParam() ? 21 : 22;
    cfg.areaFirstBlock = shape.dataStart();
    cfg.areaBlocks = 12;
    std::mt19937_64 rng(cfg.seed);
    std::vector<uint8_t> expected(cfg.areaBytes());
    uint64_t k0 = 0;
    for (int round = 0; round < 16; ++round) {
        Child child = spawnChild({MDB_CRASH_CHILD, path, std::to_string(cfg.seed), "2",
                                  std::to_string(cfg.areaFirstBlock),
                                  std::to_string(cfg.areaBlocks), std::to_string(rng())});
        // 0: kill at once (often inside the recovery); else after n reports.
        uint64_t target = round % 4 == 0 ? 0 : 1 + rng() % 2000;
        SCOPED_TRACE("seed " + std::to_string(cfg.seed) + ", round " + std::to_string(round) +
                     ": SIGKILL after " + std::to_string(target) + " reports");
        const auto [lastReturned, status] = killAfter(child, target, k0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

        mdb::Engine engine;
        ASSERT_NO_THROW(engine.open(path)) << "round " << round;
        std::vector<uint8_t> area = readArea(engine, cfg);
        uint64_t found = counterOf(area);
        ASSERT_GE(found, lastReturned) << "round " << round;
        ASSERT_GE(found, k0) << "round " << round;
        ASSERT_LE(found, lastReturned + 1) << "round " << round;
        for (uint64_t k = k0 + 1; k <= found; ++k) applyTransaction(cfg, k, expected);
        k0 = found;
        ASSERT_EQ(firstDifference(area, expected), -1)
            << "round " << round << " at transaction " << found;
    }
    EXPECT_GT(k0, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Placement, KillCrash, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "external" : "internal"; });

}  // namespace
}  // namespace mdbtest
