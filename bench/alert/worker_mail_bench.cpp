// kelvun-alert-worker's mail mode beside its yardstick, in the same run:
//
//   worker      200 runs of the program, each delivering one HTML mail with
//               three inline images to an aiosmtpd sink on loopback (start,
//               job, dialogue, status, exit)
//   smtplib     200 runs of python3 sending the same message with smtplib to
//               the same sink (start, dialogue, exit)
//                                        target: worker <= 0.8 x smtplib
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/alert/worker_run.h"
#include "bench/mdb/bench_dir.h"
#include "server/alert_worker/worker.h"
#include "tests/server/netcheck/services.h"

namespace {

const std::string kSource = KELVUN_SOURCE_DIR;
const std::string kWorker = std::string(KELVUN_BIN_DIR) + "/kelvun-alert-worker";
constexpr int kRuns = 200;

struct Sink {
    netchecktest::ServiceProcess process{
        {"/usr/bin/python3", kSource + "/tests/render/email/mail_sink.py", "-", "--drop"}};
    uint16_t port = netchecktest::trailingPort(process.waitForLine("listening on port"));
};

Sink& sink() {
    static Sink s;
    return s;
}

// An alert mail as kelvun-alert composes it: text, HTML and three graphs.
alert::Mailer_Mail_Data job() {
    alert::Mailer_Mail_Data m;
    m.dest = "admin@example.org";
    m.subject = "Alert: HTTP on web1";
    std::string text, html = "<html><body>";
    for (int i = 0; i < 20; ++i) {
        text += "Check HTTP on web1 changed to Alert at 12:00:00, response time 1200 ms.\n";
        html += "<p>Check <b>HTTP</b> on web1 changed to Alert at 12:00:00.</p>\n";
    }
    for (const char* name : {"graph1", "graph2", "logo.gif"}) {
        html += std::string("<img src=\"cid:") + name + "\">";
        std::string image(12 * 1024, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 % 251);
        m.html_images[name] = image;
    }
    m.text_body = text;
    m.html_body = html + "</body></html>";
    m.x_headers = {{"node_name", "web1"}, {"check_name", "HTTP"}, {"alert_id", "42"}};
    m.mail_server = "127.0.0.1:" + std::to_string(sink().port);
    m.mail_from = "bench.example.org";
    m.reply_mail_to = "kelvun@example.org";
    return m;
}

void BM_WorkerMail(benchmark::State& state) {
    const queues::event_of<queues::MAILER_MAIL> e(-1, 0, job());
    for (auto _ : state) {
        if (alertbench::mailThroughWorker(kWorker, e) != 0)
            state.SkipWithError("the worker did not deliver");
    }
}

void BM_SmtplibMail(benchmark::State& state) {
    alert::Mailer_Mail_Data m = job();
    std::ostringstream bytes;
    alertworker::composeMail(m)->write(bytes);
    // The message lies in a directory of the run's own (KELVUN_BENCH_DIR's,
    // else a fresh one that goes with what is in it at the end), never by a
    // fixed name in a shared directory.
    const mdbbench::BenchDir dir("worker-mail-bench");
    const std::string path = (dir.path / "worker-mail.eml").string();
    std::ofstream(path, std::ios::binary) << bytes.str();
    const std::string command = "/usr/bin/python3 " + kSource + "/bench/render/smtplib_send.py " +
                                std::to_string(sink().port) + " " + path + " 1";
    for (auto _ : state) {
        FILE* p = ::popen(command.c_str(), "r");
        double seconds = 0;
        if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("smtplib");
        if (p != nullptr) ::pclose(p);
    }
}

}  // namespace

BENCHMARK(BM_WorkerMail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_SmtplibMail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK_MAIN();
