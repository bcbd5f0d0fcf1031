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

#include "tests/server/database/mdb/test_db.h"
#include "tests/server/database/mdb/workload.h"

extern char** environ;

namespace mdbtest {
namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawnChild(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    int rc = posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn: " + std::to_string(rc));
    c.out = fds[0];
    return c;
}

// Reads one report; false at the end of the stream. Fails after a deadline.
bool readReport(int fd, uint64_t& value) {
    uint8_t b[8];
    size_t got = 0;
    while (got < 8) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) throw std::runtime_error("child silent for 20 s");
        ssize_t n = ::read(fd, b + got, 8 - got);
        if (n <= 0) return false;
        got += size_t(n);
    }
    value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | b[i];
    return true;
}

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
        uint64_t reports = 0;
        uint64_t lastReturned = k0;
        uint64_t value;
        bool ended = false;
        while (target != 0 && reports <= target) {
            if (!readReport(child.out, value)) {
                ended = true;
                break;
            }
            ++reports;
            if ((value & ~(1ull << 63)) != 0) lastReturned = value & ~(1ull << 63);
        }
        ::kill(child.pid, SIGKILL);
        // What the child wrote before it died also returned.
        while (!ended && readReport(child.out, value))
            if ((value & ~(1ull << 63)) != 0) lastReturned = value & ~(1ull << 63);
        ::close(child.out);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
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
