// The real kelvun-tsdb of the build tree on a message pool of the test's
// own (the scheduler's harness), with a time-series file in a directory of
// the test's own. The test process is the daemon and the requester at once:
// requests go from queue 0, and their answers come back to it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "queues/messages.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/scheduler/scheduler_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/small_file_system.h"

namespace tsdbtest {

constexpr queues::queue_t kTsdb = 20;

// A directory with an empty time-series file.
struct TsdbFiles {
    explicit TsdbFiles(uint32_t estimatedChecks = 4) {
        dir = testsupport::scratchDirectory("kelvun-tsdb-test");
        store = dir + "/tsdb.db";
        tsdb::createEmptyStore(store, {1024, 2, estimatedChecks}, 0x5eed);
    }
    ~TsdbFiles() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    TsdbFiles(const TsdbFiles&) = delete;
    TsdbFiles& operator=(const TsdbFiles&) = delete;

    std::string dir;
    std::string store;
};

using testsupport::SmallFileSystem;

// The configuration the daemon would send: the daemon's defaults of the
// write buffers.
inline control::Server_Configuration_Fields tsdbConfig(const std::string& store,
                                                       int32_t logMask = 0) {
    control::Server_Configuration_Fields c;
    c.log_mask = logMask;
    c.dbms_tsdb_file_path = store;
    c.tsdb_buffer_entries = 64;
    c.tsdb_buffer_write_min = 16;
    c.tsdb_buffer_age_max = 600;
    c.tsdb_buffer_flush_batch = 8;
    return c;
}

// The raw values of a series from start to end, as the tests read them back.
inline queues::event_of<queues::GET_DATA> rawRange(uint32_t handle, int64_t start, int64_t end) {
    queues::event_of<queues::GET_DATA> g(kTsdb, 0);
    g.payload.handle = handle;
    g.payload.data_type = 5;
    g.payload.raw = true;
    g.payload.start = start;
    g.payload.end = end;
    return g;
}

// The program, started at construction.
class RunningTsdb {
  public:
    // program: the build tree's kelvun-tsdb, or a path to another copy.
    explicit RunningTsdb(const control::Server_Configuration_Fields& config,
                         const std::string& program = "kelvun-tsdb")
        : h(config, program) {}

    // Waits for INIT_OK.
    bool up() {
        return h.runUntil([&] {
            for (const auto& e : h.events)
                if (e->type == queues::INIT_OK) return true;
            return false;
        });
    }

    // Sends the request under a serial of its own and waits for the event
    // that answers it; null when none comes.
    const queues::event* ask(queues::event& request) {
        request.dest = kTsdb;
        request.inresponse = ++serial_;
        h.send(request);
        return answerTo(serial_);
    }
    // Sends without waiting; the serial it went under.
    int32_t post(queues::event& request) {
        request.dest = kTsdb;
        request.inresponse = ++serial_;
        h.send(request);
        return serial_;
    }
    const queues::event* answerTo(int32_t serial) {
        const queues::event* found = nullptr;
        h.runUntil([&] {
            for (const auto& e : h.events)
                if (e->inresponse == serial && e->type != queues::SYSTEM_LOG_REQUEST) {
                    found = e.get();
                    return true;
                }
            return false;
        });
        return found;
    }

    template <queues::event_t N>
    static const typename queues::message<N>::data* payloadOf(const queues::event* e) {
        if (e == nullptr || e->type != N) return nullptr;
        return &static_cast<const queues::event_of<N>&>(*e).payload;
    }

    // The uint64 value of a metric; -1 when it does not come.
    int64_t metric(std::vector<std::string> path) {
        queues::event_of<queues::GET_METRIC> m(kTsdb, 0);
        m.payload.id = std::move(path);
        const auto* v = payloadOf<queues::RETURN_METRIC_UINT64>(ask(m));
        return v == nullptr ? -1 : int64_t(*v);
    }

    // SYS_EXIT, then the program's exit code.
    int stop() {
        queues::event_of<queues::SYS_EXIT> e(kTsdb, 0);
        h.send(e);
        return h.exitCode();
    }

    scheduler::test::Harness h;

  private:
    int32_t serial_ = 100;
};

}  // namespace tsdbtest
