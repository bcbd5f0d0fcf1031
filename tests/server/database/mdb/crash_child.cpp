// The workload of the SIGKILL crash test, run in a process of its own on
// real files: opens the database (recovering it), continues with the
// transaction after the last one found, and reports every commit that
// returned on standard output as 8 bytes (the number, bit 63 set for a
// synchronous end) until it is killed.
//
//   mdb_crash_child <block file> <seed> <sync percent> <area block> <area blocks> <run seed>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/database/mdb/storage.h"
#include "tests/server/database/mdb/crash_channel.h"
#include "tests/server/database/mdb/workload.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s db seed sync%% block blocks runseed\n", argv[0]);
        return 2;
    }
    try {
        mdb::Engine engine;
        engine.open(argv[1]);
        mdbtest::WorkloadConfig cfg;
        cfg.seed = std::stoull(argv[2]);
        cfg.syncPercent = std::stoi(argv[3]);
        cfg.areaFirstBlock = uint32_t(std::stoul(argv[4]));
        cfg.areaBlocks = uint32_t(std::stoul(argv[5]));
        std::vector<uint8_t> committed = mdbtest::readArea(engine, cfg);
        uint64_t k = mdbtest::counterOf(committed);
        mdbtest::report(0);  // open and recovered
        mdbtest::Workload w(engine, cfg, std::move(committed), std::stoull(argv[6]));
        for (;;) {
            ++k;
            bool sync = w.commit(k);
            mdbtest::report(k | (sync ? 1ull << 63 : 0));
        }
    } catch (const mdbtest::WorkloadError& e) {
        std::fprintf(stderr, "workload: %s\n", e.what());
        return 3;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "engine: %s\n", e.message().c_str());
        return 4;
    }
}
