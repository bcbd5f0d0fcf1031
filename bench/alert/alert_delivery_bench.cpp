// 100 status jobs of 100 nodes on one plain-text mail path, made in the real
// kelvun-dbms beforehand with one due time, delivered by the real
// kelvun-alert through kelvun-alert-worker to an aiosmtpd sink on loopback,
// timed from the due time to the hundredth mail at the sink; beside the
// worker alone delivering 100 such mails one after another in the same run.
// kelvun-alert starts after the jobs are made and before they fall due, so
// that they come with its first select and the subscription's evaluation
// interval stays out.
//                                        target: alert <= 1.5 x worker
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/alert/worker_run.h"
#include "common/logging.h"
#include "tests/server/alert/alert_server.h"

namespace {

constexpr int kJobs = 100;
// Seconds from the first job made to the due time: room for making the
// jobs and for kelvun-alert's start.
constexpr int kLead = 3;

void BM_AlertDelivers(benchmark::State& state) {
    setLogMask(0);
    for (auto _ : state) {
        alerttest::AlertServer s;
        s.d.config.log_mask = 0;
        if (!s.startSink()) {
            state.SkipWithError("the SMTP sink did not start");
            break;
        }
        const int64_t due = utime_now().sec + kLead;
        const tql::id_t path = s.makePath(s.makeUser("anna"), 4, "anna@example.org", "mail");
        for (int k = 0; k < kJobs; ++k)
            s.statusJob(path, 4, s.makeNode("node " + std::to_string(k)), due);
        if (!s.startAlert()) {
            state.SkipWithError("kelvun-alert did not start");
            break;
        }
        if (utime_now().sec >= due) {
            state.SkipWithError("the jobs fell due before kelvun-alert was up");
            break;
        }
        const bool done = s.d.runUntil(
            [&] { return s.sunkMails() == kJobs || s.d.children[alerttest::kAlert].ended; }, 120);
        const utime end = utime_now();
        if (!done || s.sunkMails() != kJobs) {
            std::fprintf(stderr, "%d of %d mails at the sink: %s\n", s.sunkMails(), kJobs,
                         s.d.stderrText(alerttest::kAlert).c_str());
            state.SkipWithError("not every job was delivered");
            break;
        }
        state.SetIterationTime(utime2double(utime_diff(end, utime(due, 0))));
        s.d.send(queues::event_of<queues::SYS_EXIT>(alerttest::kAlert, 0));
        s.d.exitCode(alerttest::kAlert);
        s.d.stop();
    }
}

// A mail as kelvun-alert composes it for such a job.
alert::Mailer_Mail_Data composed(int k, const std::string& server) {
    alert::Mailer_Mail_Data m;
    m.dest = "anna@example.org";
    m.subject = "OK: node " + std::to_string(k);
    m.text_body =
        "Node node " + std::to_string(k) + " changed to OK.\n\nKind regards,\n    The Kelvun.\n";
    m.x_headers = {{"KV_NODE_LABEL", "node " + std::to_string(k)}, {"KV_TYPE", "ok"}};
    m.mail_server = server;
    m.mail_from = "kelvun@example.org";
    return m;
}

void BM_WorkerAlone(benchmark::State& state) {
    const std::string worker = std::string(KELVUN_BIN_DIR) + "/kelvun-alert-worker";
    alerttest::AlertServer s;
    if (!s.startSink()) {
        state.SkipWithError("the SMTP sink did not start");
        return;
    }
    for (auto _ : state) {
        const utime start = utime_now();
        for (int k = 0; k < kJobs; ++k) {
            const queues::event_of<queues::MAILER_MAIL> e(-1, 0,
                                                          composed(k, s.d.config.mail_server));
            if (alertbench::mailThroughWorker(worker, e) != 0)
                state.SkipWithError("the worker did not deliver");
        }
        state.SetIterationTime(utime2double(utime_diff(utime_now(), start)));
    }
    s.d.stop();
}

}  // namespace

BENCHMARK(BM_AlertDelivers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WorkerAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_MAIN();
