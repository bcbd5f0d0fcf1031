// The real kelvun-scheduler of the build tree, started as sibling 1 of a
// message pool that this process owns in the daemon's place (sibling 0).
// The tests' harness and the benchmarks drive it through the pool's queue
// and loop; neither needs a test framework here.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/pool_daemon.h"

namespace scheduler::test {

class SchedulerPool : public testsupport::PoolDaemon {
  public:
    // Builds the pool (poolSize bytes, slice bytes for each sibling) in a
    // fresh scratch directory <prefix>-XXXXXX, with the program's named
    // events in its "events" directory.
    SchedulerPool(const std::string& prefix, uint32_t poolSize, uint64_t slice)
        : PoolDaemon(prefix, poolSize, slice) {
        std::filesystem::create_directories(eventDir());
        ::setenv("KELVUN_EVENT_DIR", eventDir().c_str(), 1);
    }

    std::string eventDir() const { return dir() + "/events"; }

    // Starts the program (another server program of the build tree when
    // one is named) with standard input and output on /dev/null and
    // standard error on stderrFd (-1: this process's own); the spawn's
    // result, 0 when it started.
    int start(int stderrFd = -1, const std::string& program = "kelvun-scheduler") {
        return spawn(kChild, program, {}, {}, stderrFd);
    }

    using PoolDaemon::child;
    platform::ChildProcess& child() { return child(kChild); }

  private:
    static constexpr int kChild = 1;
};

}  // namespace scheduler::test
