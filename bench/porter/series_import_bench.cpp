// kelvun-importer given a document of one enum series of 1,000,000 rows of
// a minute each, on loopback into a real server: the rows imported a
// second and the importer's peak resident size (the child's ru_maxrss),
// which stays far below the document's size however long the series.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/porter/served_bench.h"
#include "porter/xml_format.h"
#include "tests/kvtools/served_tools.h"

namespace {

using namespace servedtools;

constexpr int kRows = 1000000;
constexpr int32_t kStart = 1048551903;  // 2003-03-25 00:25:03 UTC

// The server, and the document: an export of a domain "Bulk" whose node's
// enum check holds kRows rows.
struct Server : porterbench::ServedBench {
    Server() {
        const std::string bulk = create(session->domainId(), "Domain", {text("name", "Bulk")});
        const std::string node = create(bulk, "Node", {text("name", "n0")});
        const std::string group =
            create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
        const std::string check = create(group, "Check", agentCheck("en", 2));
        // One row, for the export to write the series' element.
        dataquery::PutData::Intervals one;
        one.emplace_back(new protocol::DataInterval);
        dataquery::setEnum(*one.front(), kStart, kStart + 60, 0x29u, 1, 0);
        auto* put = new dataquery::PutData(check, "tsdbIndex", 3, std::move(one));
        session->send(*put);
        if (session->await(*put) != 0) std::abort();
        put->release();
        std::vector<std::string> words = login();
        words.insert(words.end(), {"-e", "Bulk", "-f", d.dir() + "/one.xml"});
        if (runProgram(d.dir(), "kelvun-exporter", words).status != 0) std::abort();
        const std::string exported = servedstack::readFile(d.dir() + "/one.xml");
        const std::size_t series = exported.find("datatype=\"enum\">\n");
        if (series == std::string::npos) std::abort();
        const std::size_t row = exported.find('\n', series) + 1;
        const std::string pad = exported.substr(row, exported.find('<', row) - row);
        std::ofstream out(d.dir() + "/long.xml", std::ios::binary);
        out << exported.substr(0, row);
        for (int i = 0; i < kRows; ++i)
            out << pad << "<Data start=\"" << porter::iso_time2str(kStart + 60 * i) << "\" end=\""
                << porter::iso_time2str(kStart + 60 * i + 60)
                << "\" mask=\"0.3.5\" ngood=\"1\" nbad=\"0\"/>\n";
        out << exported.substr(exported.find('\n', row) + 1);
        if (!out) std::abort();
    }
};

void BM_ImportLongSeries(benchmark::State& state) {
    Server& s = porterbench::served<Server>();
    long peak = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh domain each time, so that every row is new to the series.
        const std::string name = "Into" + std::to_string(round++);
        s.reconnect();
        s.create(s.session->domainId(), "Domain", {text("name", name)});
        std::vector<std::string> words = s.login();
        words.insert(words.end(), {"-m", "-i", name, "-f", s.d.dir() + "/long.xml"});
        const std::string err = s.d.dir() + "/long.err";
        state.ResumeTiming();
        const pid_t pid = servedstack::startProgram(s.d.dir(), "kelvun-importer", words,
                                                    s.d.dir() + "/long.out", err);
        int status = 0;
        struct rusage usage {};
        if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError(servedstack::readFile(err).substr(0, 300).c_str());
            break;
        }
        peak = std::max(peak, usage.ru_maxrss);
    }
    state.counters["rows"] =
        benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["importer_max_rss_kB"] = static_cast<double>(peak);
}

BENCHMARK(BM_ImportLongSeries)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
