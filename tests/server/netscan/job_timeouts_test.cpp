// The time-outs of the scan jobs on a clock of the test: a service whose
// check child never answers ends 4 s after its request, one that answers
// at once, a TCP probe that
// the shared child never answers 20 s after it; a millisecond before, the
// job still waits. The clock stands still while the jobs' children talk.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fake_dbms.h"
#include "io/socket.h"
#include "log_capture.h"
#include "server/netscan/multi_job_process.h"
#include "server/netscan/netcheck_job.h"
#include "server/netscan/scan_context.h"

namespace netscan {
namespace {

// The check stand-in: for an address ending in 5 it answers 9 and reads on
// until its input ends, for 8 it never answers; it leaves a TCP scan
// request unanswered.
const std::string kStub = std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck-scanstub";
const tql::id_t kNode{4, 9};
const utime kStart{1'000'000, 0};

struct JobTimeouts : ::testing::Test {
    netscan_test::FakeDbms db;
    ScanSelector selector;
    std::unique_ptr<ScanContext> context;
    utime now = kStart;

    JobTimeouts() {
        resolve_fn none = [](const std::string& n) -> uint32_t { throw io::EResolv(n); };
        context = std::make_unique<ScanContext>(tql::id_t{3, 5}, selector, db.link, none,
                                                [](uint32_t) -> std::string { return "x"; });
        context->clock = [this] { return now; };
        context->gentcpProgram = kStub;
    }
    ~JobTimeouts() override { context->endSharedChildren(); }

    // Hands the job its ready selectables until settled holds; the clock
    // stands still meanwhile, so only the child's doings come.
    void runUntil(ScanJob* job, const std::function<bool()>& settled) {
        job->isDone();
        while (!settled()) {
            auto [ready, handler] = selector.wait();
            ASSERT_EQ(handler, job) << ready->name();
            handler->handle(ready);
        }
    }
    // Hands the job its time-out if that is ready now, without a wait.
    bool timerDue() {
        auto ready = selector.tryPoll();
        if (!ready) return false;
        EXPECT_EQ(ready->first->name(), "ClockTimer");
        ready->second->handle(ready->first);
        return true;
    }
};

TEST_F(JobTimeouts, AServiceCheckEndsFourSecondsAfterItsRequest) {
    netscan_test::LogCapture log;
    uint32_t address = 0;
    inet_pton(AF_INET, "127.0.0.8", &address);
    auto* job = new NetcheckScanJob(*context, address, kNode, kStub, 1, 80, false);
    // The child is alive but never answers; the job waits for its deadline.
    runUntil(job, [&] { return log.has("Child: netcheck is alive"); });
    now = utime_add(kStart, utime{3, 999'000});
    EXPECT_FALSE(selector.tryPoll()) << "a millisecond before the deadline";
    EXPECT_FALSE(log.has("timeout"));
    now = utime_add(kStart, utime{4, 0});
    ASSERT_TRUE(timerDue());
    EXPECT_TRUE(log.has("kelvun-netcheck-scanstub checking 127.0.0.8:80 timeout")) << log.all();
    // The killed child's end finishes the job.
    runUntil(job, [&] { return job->isDone(); });
    context->deleteJob(job);
    EXPECT_TRUE(context->jobs.empty());
}

// An answered check ends with its answer: the clock never moves, and the
// child, which would read on, ends once its input is closed.
TEST_F(JobTimeouts, AnAnsweredServiceCheckEndsWithoutWaitingForItsDeadline) {
    netscan_test::LogCapture log;
    uint32_t address = 0;
    inet_pton(AF_INET, "127.0.0.5", &address);
    auto* job = new NetcheckScanJob(*context, address, kNode, kStub, 1, 80, false);
    runUntil(job, [&] { return job->isDone(); });
    EXPECT_EQ(context->nodeRecords[kNode].services.count(80), 1u);
    EXPECT_FALSE(log.has("timeout")) << log.all();
    context->deleteJob(job);
    EXPECT_TRUE(context->jobs.empty());
}

TEST_F(JobTimeouts, AnUnansweredTcpProbeEndsTwentySecondsAfterItsRequest) {
    uint32_t address = 0;
    inet_pton(AF_INET, "127.0.0.1", &address);
    auto* job = new GentcpScanJob(*context, address, kNode, 22, 1);
    job->isDone();
    now = utime_add(kStart, utime{19, 999'000});
    EXPECT_FALSE(selector.tryPoll()) << "a millisecond before the deadline";
    EXPECT_FALSE(job->isDone());
    now = utime_add(kStart, utime{20, 0});
    ASSERT_TRUE(timerDue());
    EXPECT_TRUE(job->isDone());
    context->deleteJob(job);
    EXPECT_TRUE(context->jobs.empty());
    EXPECT_EQ(context->nodeRecords[kNode].services.count(22), 0u);
}

}  // namespace
}  // namespace netscan
