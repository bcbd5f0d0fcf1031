// The object workload of the SIGKILL crash test, run in a process of its
// own on real files: opens the database (recovering it), continues with the
// transaction after the last one found, and reports every commit that
// returned on standard output as 8 bytes (the number, bit 63 set for a
// synchronous end) until it is killed.
//
//   mdb_object_crash_child <block file> <seed> <sync percent> <directory block>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/database/mdb/storage.h"
#include "tests/server/database/mdb/crash_channel.h"
#include "tests/server/database/mdb/object_workload.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s db seed sync%% directory-block\n", argv[0]);
        return 2;
    }
    try {
        mdb::Engine engine;
        engine.open(argv[1]);
        mdbtest::ObjectWorkloadConfig cfg;
        cfg.seed = std::stoull(argv[2]);
        cfg.syncPercent = std::stoi(argv[3]);
        cfg.directoryBlock = uint32_t(std::stoul(argv[4]));
        mdbtest::ObjectWorkload w(engine, cfg);
        uint64_t k = w.start();
        mdbtest::report(0);  // open and recovered
        for (;;) {
            ++k;
            bool sync = w.commit(k);
            mdbtest::report(k | (sync ? 1ull << 63 : 0));
        }
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "engine: %s\n", e.message().c_str());
        return 4;
    }
}
