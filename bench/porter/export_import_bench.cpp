// kelvun-exporter and kelvun-importer over 20 000 objects on loopback, each
// beside the bare client work it cannot do without in the same run: the
// export against one plain Select of the same objects, the import against
// the same number of Create requests (targets: at most 3 times each).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/porter/served_bench.h"
#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "tests/kvtools/served_tools.h"
#include "tql/value_codec.h"

namespace {

using namespace servedtools;

constexpr int kObjects = 20000;
constexpr int kBatch = 200;

// The server, holding a domain of kObjects nodes.
struct Server : porterbench::ServedBench {
    Server() {
        domain = create(session->domainId(), "Domain", {text("name", "Bulk")});
        createNodes(domain, "n");
    }

    // kObjects Create requests, kBatch in flight at a time.
    void createNodes(const std::string& parent, const std::string& prefix) {
        for (int i = 0; i < kObjects; i += kBatch) {
            std::vector<tqlquery::Create*> batch;
            for (int k = i; k < i + kBatch && k < kObjects; ++k) {
                batch.push_back(new tqlquery::Create(parent, "Node",
                                                     {text("name", prefix + std::to_string(k))}));
                session->send(*batch.back());
            }
            for (tqlquery::Create* c : batch) {
                session->await(*c);
                c->release();
            }
        }
    }

    std::string domain;
};

void BM_SelectBaseline(benchmark::State& state) {
    Server& s = porterbench::served<Server>();
    for (auto _ : state) {
        // What the export needs of each object, the names of the Nodes; all
        // their properties at once would pass the largest message there is.
        auto* select = new tqlquery::Select(s.domain, ".! > Node[name, siblingName]", 0);
        s.session->send(*select);
        try {
            s.session->await(*select);
        } catch (const protocol::EBer& e) {
            state.SkipWithError(e.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(select->results().size());
        select->release();
    }
}

void BM_Export(benchmark::State& state) {
    Server& s = porterbench::served<Server>();
    std::vector<std::string> words = s.login();
    words.insert(words.end(), {"-c", "-e", "Bulk", "-f", "bulk.xml"});
    for (auto _ : state) {
        const ProgramRun r = runProgram(s.d.dir(), "kelvun-exporter", words);
        if (r.status != 0) state.SkipWithError(r.errors.c_str());
    }
}

void BM_CreateBaseline(benchmark::State& state) {
    Server& s = porterbench::served<Server>();
    s.reconnect();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = s.create(s.session->domainId(), "Domain",
                                            {text("name", "Raw" + std::to_string(round))});
        state.ResumeTiming();
        s.createNodes(target, "c");
        ++round;
    }
}

void BM_Import(benchmark::State& state) {
    Server& s = porterbench::served<Server>();
    s.reconnect();
    // The document of the export benchmark, under a fresh domain each time.
    std::vector<std::string> words = s.login();
    words.insert(words.end(), {"-c", "-e", "Bulk", "-f", "bulk.xml"});
    runProgram(s.d.dir(), "kelvun-exporter", words);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "Into" + std::to_string(round++);
        s.create(s.session->domainId(), "Domain", {text("name", name)});
        std::vector<std::string> in = s.login();
        in.insert(in.end(), {"-m", "-i", name, "-f", "bulk.xml"});
        state.ResumeTiming();
        const ProgramRun r = runProgram(s.d.dir(), "kelvun-importer", in);
        if (r.status != 0) state.SkipWithError(r.errors.substr(0, 200).c_str());
    }
}

BENCHMARK(BM_SelectBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CreateBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
