// The mail library beside its yardsticks, in the same run.
//
//   smtpSend            a composed message of 1 MiB (quoted-printable text)
//                       to an aiosmtpd sink on loopback, beside Python's
//                       smtplib sending the same bytes to the same sink
//                                                   target <= 1.2 x baseline
//   kvml::toHtml        64 KiB of rich text, beside kvml::escapeHtml of the
//                       same text                   target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/mdb/bench_dir.h"
#include "render/email/smtp.h"
#include "render/kvml/kvml.h"
#include "tests/server/netcheck/services.h"

namespace {

const std::string kSource = KELVUN_SOURCE_DIR;

class TextBody : public email::UnstructuredMimeBody {
  public:
    explicit TextBody(const std::string& content)
        : UnstructuredMimeBody("text/plain", email::quotedPrintable, "", ""), content_(content) {}
    void writeContent(std::ostream& stream) override { stream << content_; }

  private:
    const std::string& content_;
};

const std::string& mailText() {
    static const std::string text = [] {
        std::string t;
        while (t.size() < (1u << 20)) t += "Check HTTP on web1 changed to Alert at 12:00:00.\n";
        return t;
    }();
    return text;
}

std::unique_ptr<email::Message> composed() {
    auto m = std::make_unique<email::Message>();
    m->setFrom(std::make_unique<email::Address>("kelvun@example.org"));
    m->addTo(std::make_unique<email::Address>("a@example.org"));
    m->setSubject("Benchmark");
    m->setBody(std::make_unique<TextBody>(mailText()));
    return m;
}

// A sink that reads each mail whole and drops it.
struct Sink {
    netchecktest::ServiceProcess process{
        {"/usr/bin/python3", kSource + "/tests/render/email/mail_sink.py", "-", "--drop"}};
    uint16_t port = netchecktest::trailingPort(process.waitForLine("listening on port"));
};

Sink& sink() {
    static Sink s;
    return s;
}

void BM_SmtpSend(benchmark::State& state) {
    const SmtpLogger quiet = [](const std::string&, bool) {};
    auto m = composed();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            smtpSend(SmtpServer("127.0.0.1:" + std::to_string(sink().port), "bench", quiet), *m));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mailText().size()));
}

void BM_SmtplibSend(benchmark::State& state) {
    auto m = composed();
    std::ostringstream bytes;
    m->write(bytes);
    // The message lies in a directory of the run's own (KELVUN_BENCH_DIR's,
    // else a fresh one that goes with what is in it at the end), never by a
    // fixed name in a shared directory.
    const mdbbench::BenchDir dir("render-mail-bench");
    const std::string path = (dir.path / "render-mail.eml").string();
    std::ofstream(path, std::ios::binary) << bytes.str();
    for (auto _ : state) {
        const std::string command = "/usr/bin/python3 " + kSource +
                                    "/bench/render/smtplib_send.py " + std::to_string(sink().port) +
                                    " " + path + " 1";
        FILE* p = ::popen(command.c_str(), "r");
        double seconds = 0;
        if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("smtplib");
        if (p != nullptr) ::pclose(p);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mailText().size()));
}

std::string richText() {
    std::string t;
    while (t.size() < 64 * 1024)
        t += "<b>web1</b> is <i>down</i> since 12:00 > see <link url='http://h/?a=1&b=2'>\r\n";
    return t;
}

void BM_KvmlToHtml(benchmark::State& state) {
    const std::string text = richText();
    for (auto _ : state) {
        std::string out;
        kvml::toHtml(out, text, "_blank");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_EscapeHtml(benchmark::State& state) {
    const std::string text = richText();
    for (auto _ : state) {
        std::string out = kvml::escapeHtml(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_SmtpSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmtplibSend)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_KvmlToHtml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EscapeHtml)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
