// One "block" check of each of the 13 counters of a disk, every one a second
// sample of its kept counter, beside one read and sscanf parse of the same
// /proc/diskstats. The host tree is recorded below a temporary directory as
// a run of samples whose counts and uptime grow, so that every check forms
// a rate; the benchmark steps to the next sample before each round. The
// target: a counter's check costs at most twice the single parse.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/agent_log.h"
#include "client/device_checks.h"
#include "client/device_tree.h"
#include "client/host_sources.h"
#include "client/net_disk_scanners.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSamples = 256;
constexpr const char* kCounters[] = {"read_io",   "read_bytes",         "read_queue_length",
                                     "write_io",  "write_bytes",        "write_queue_length",
                                     "idle",      "total_queue_length", "pct_read",
                                     "pct_write", "sec_read",           "sec_write",
                                     "split_io"};

// The recorded tree: sample i at <dir>/<i>, a disk "sda" among others.
struct Tree {
    fs::path dir;
    Tree() {
        char pattern[] = "/tmp/kelvun-block-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        for (int i = 0; i < kSamples; ++i) {
            const fs::path root = dir / std::to_string(i);
            fs::create_directories(root / "proc");
            fs::create_directories(root / "sys/block/sda/device");
            std::ofstream(root / "proc/uptime") << 1000 + i << ".00 4000.00\n";
            std::ofstream stats(root / "proc/diskstats");
            for (const char* name : {"loop0", "loop1", "nvme0n1", "sda"}) {
                const long n = 1000L * (i + 1);
                stats << "   8       0 " << name << ' ' << n << " 10 " << 8 * n << ' ' << n / 2
                      << ' ' << n << " 20 " << 8 * n << ' ' << n / 3 << " 0 " << n / 4 << ' ' << n
                      << " 0 0 0 0 0 0\n";
            }
        }
    }
    ~Tree() { fs::remove_all(dir); }
    std::string sample(int i) const { return (dir / std::to_string(i)).string(); }
};

const Tree& tree() {
    static Tree t;
    return t;
}

void BM_BlockCheckAllCounters(benchmark::State& state) {
    agent::log_set_level(3);
    agent::reset_host_sources();
    int sample = 0;
    agent::sources().root = tree().sample(sample);
    agent::sources().pause = [&](int) {
        agent::sources().root = tree().sample(++sample % kSamples);
    };
    agent::agent_conf conf;
    agent::check_context context;
    context.conf = &conf;
    agent::devtree group;
    group.name = "0";
    std::vector<std::unique_ptr<agent::devnode>> nodes;
    for (const char* id : kCounters) {
        nodes.push_back(agent::alloc_devnode());
        nodes.back()->id = id;
        nodes.back()->type = agent::kRealContinuous;
        nodes.back()->group = &group;
    }
    // The first check of each makes its counter and takes its two samples.
    for (auto& node : nodes) {
        agent::resnode r = agent::alloc_resnode();
        agent::check_block_device(*node, &r, context);
    }
    int failed = 0;
    double sum = 0;
    for (auto _ : state) {
        agent::sources().root = tree().sample(++sample % kSamples);
        for (auto& node : nodes) {
            agent::resnode r = agent::alloc_resnode();
            if (agent::check_block_device(*node, &r, context).what !=
                agent::check_outcome::kind::done)
                ++failed;
            sum += r.real_value;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.counters["per_counter"] =
        benchmark::Counter(static_cast<double>(std::size(kCounters)) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["failed"] = failed;
    agent::reset_host_sources();
}
BENCHMARK(BM_BlockCheckAllCounters)->Unit(benchmark::kMicrosecond);

// A plain read of the file and a sscanf of each of its lines.
void BM_ParseDiskstats(benchmark::State& state) {
    const std::string path = tree().sample(0) + "/proc/diskstats";
    double sum = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) {
            state.SkipWithError("no diskstats");
            break;
        }
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned major = 0, minor = 0;
            char name[64];
            double v[11] = {};
            if (std::sscanf(line, "%u %u %63s %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &major,
                            &minor, name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                            &v[8], &v[9], &v[10]) == 14)
                sum += v[0];
        }
        std::fclose(f);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ParseDiskstats)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
