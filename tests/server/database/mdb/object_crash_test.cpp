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

#include "tests/server/database/mdb/object_workload.h"
#include "tests/server/database/mdb/sim_db.h"
#include "tests/server/database/mdb/test_db.h"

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
        while (!ended && readReport(child.out, value))
            if ((value & ~(1ull << 63)) != 0) lastReturned = value & ~(1ull << 63);
        ::close(child.out);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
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
