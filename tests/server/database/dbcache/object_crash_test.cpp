// The object model through crashes: a child process creates, changes,
// moves and deletes objects and stores series data on its own database
// file and is killed at random points; after each kill the database must
// hold exactly what the steps that returned committed (or one step more,
// the one that was running), with the counts, mark lists and series
// blocks that belong to it, and nothing of an aborted or half-done step.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <random>
#include <string>

#include "tests/server/database/mdb/crash_channel.h"
#include "tests/server/database/mdb/test_db.h"

namespace {

int runToEnd(mdbtest::Child& child) {
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return status;
}

class ObjectModelKill : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ObjectModelKill, CommittedStepsSurviveAndNothingHalfDoneShows) {
    const uint64_t seed = GetParam();
    mdbtest::TempDir dir;
    const std::string path = dir.file("main.odb");
    mdbtest::Child init = mdbtest::spawnChild({DBCACHE_CRASH_CHILD, "init", path});
    const int made = runToEnd(init);
    ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 0) << "status " << made;
    std::mt19937_64 rng(seed);
    uint64_t k0 = 0;
    for (int round = 0; round < 12; ++round) {
        mdbtest::Child worker = mdbtest::spawnChild(
            {DBCACHE_CRASH_CHILD, "work", path, std::to_string(seed), std::to_string(k0)});
        const uint64_t target = round % 6 == 0 ? 0 : 1 + rng() % 120;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                     ": SIGKILL after " + std::to_string(target) + " reports");
        const auto [lastReturned, status] = mdbtest::killAfter(worker, target, k0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "worker ended by itself, status " << status;

        mdbtest::Child verifier =
            mdbtest::spawnChild({DBCACHE_CRASH_CHILD, "verify", path, std::to_string(seed),
                                 std::to_string(lastReturned)});
        uint64_t found = 0;
        const bool reported = mdbtest::readReport(verifier.out, found);
        const int checked = runToEnd(verifier);
        ASSERT_TRUE(reported && WIFEXITED(checked) && WEXITSTATUS(checked) == 0)
            << "the database does not hold the state after step " << lastReturned
            << " (standard error above), status " << checked;
        k0 = found;
    }
    EXPECT_GT(k0, 200u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ObjectModelKill, ::testing::Values(1, 2),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
