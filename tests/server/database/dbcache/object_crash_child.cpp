// The object-model workload of the SIGKILL crash test in a process of its
// own, on its own database file:
//
//   dbcache_crash_child init <block file>
//       makes the database with the top domain and ends;
//   dbcache_crash_child work <block file> <seed> <k>
//       opens (recovering) the database that holds the state after step k,
//       reports 0, then runs steps k+1, k+2, ... and reports each as 8 bytes
//       on standard output once it returned, until it is killed;
//   dbcache_crash_child verify <block file> <seed> <k>
//       reports the step whose state the database holds, k or k+1 (the
//       step that was running may have committed), and ends with 0; any
//       other state goes to standard error and ends it with 1.
#include <cstdio>
#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/object_crash_workload.h"
#include "tests/server/database/mdb/crash_channel.h"
#include "tests/server/database/mdb/test_db.h"

namespace {

// The object model's log lines would only fill the test's output.
class Silent : public logging::ParentLog {
  public:
    void logToParent(const std::string&, int32_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (!(mode == "init" && argc == 3) && !((mode == "work" || mode == "verify") && argc == 5)) {
        std::fprintf(stderr, "usage: %s init db | work db seed k | verify db seed k\n", argv[0]);
        return 2;
    }
    const std::string path = argv[2];
    Silent silent;
    logging::setParentLog(&silent);
    try {
        if (mode == "init") {
            mdbtest::DbShape shape;
            shape.journalBlocks = 64;
            mdbtest::createDatabaseFiles(path, shape);
            dbtest::openDatabaseFile(path, true);
            objtest::openCrashWorld();
            return 0;
        }
        const uint64_t seed = std::stoull(argv[3]);
        uint64_t k = std::stoull(argv[4]);
        dbtest::openDatabaseFile(path, false);
        objtest::openCrashWorld();
        objtest::CrashModel model = objtest::modelAfter(seed, k);
        if (mode == "verify") {
            const std::string diff = objtest::compareWithModel(model);
            if (diff.empty()) {
                mdbtest::report(k);
                return 0;
            }
            objtest::applyToModel(model, objtest::crashStep(model, seed, k + 1), k + 1);
            if (objtest::compareWithModel(model).empty()) {
                mdbtest::report(k + 1);
                return 0;
            }
            std::fprintf(stderr, "after step %llu:\n%s", (unsigned long long)k, diff.c_str());
            return 1;
        }
        mdbtest::report(0);
        for (;;) {
            ++k;
            const objtest::CrashStep step = objtest::crashStep(model, seed, k);
            objtest::runStep(step, k);
            objtest::applyToModel(model, step, k);
            mdbtest::report(k);
        }
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 4;
    }
}
