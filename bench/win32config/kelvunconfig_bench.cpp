// Reading a description of 5000 entries beside reading its lines with
// std::getline alone: the parser builds an entry for every four lines and
// reads each entry's value from the key, which the description opens once.
//
// Target: the description within 15 times the bare line reading.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "win32config/config_description.h"

namespace {

constexpr int kEntries = 5000;

struct QuietUi : kvconfig::Ui {
    void messageBox(const std::string&, const std::string&, kvconfig::Icon) override {}
    bool askYesNo(const std::string&, const std::string&) override { return false; }
    int showServiceWindow(const std::string&) override { return -1; }
    void closeServiceWindow(int) override {}
    void pumpOne(int) override {}
    std::optional<std::string> pickFolder(const std::string&) override { return std::nullopt; }
    std::optional<std::string> pickFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void postChange() override {}
    void errorLine(const std::string&) override {}
};

// A hive with the key and a few values, and the description file; both in
// a directory of their own below TMPDIR.
struct Fixture {
    std::string dir;
    std::string file;
    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        char name[] = "/kvconfig-bench-XXXXXX";
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + name;
        dir = ::mkdtemp(pattern.data());
        ::setenv("KELVUN_REGISTRY_DIR", dir.c_str(), 1);
        ::mkdir((dir + "/machine").c_str(), 0700);
        std::ofstream(dir + "/machine/KVAgent.ini")
            << "[SOFTWARE\\Kelvun\\KVAgent]\nv0 = sz:1\nv1 = sz:text\nv2 = sz:true\n";
        file = dir + "/big.cfg";
        std::ofstream out(file);
        out << "SOFTWARE\\Kelvun\\KVAgent\nBig\nkvagent.service\n";
        for (int i = 0; i < kEntries; ++i) {
            if (i % 100 == 0) out << "!Group " << i / 100 << "\n";
            const char* types[] = {"Integer", "String", "Boolean"};
            out << "$Entry " << i << "\nv" << i % 3 << "\nThe help text of entry " << i
                << ".\n" << types[i % 3] << "\n";
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ParseDescription(benchmark::State& state) {
    QuietUi ui;
    for (auto _ : state) {
        kvconfig::ConfigDescription desc(ui, "Big", fixture().file);
        benchmark::DoNotOptimize(desc.groups().size());
    }
}

void BM_GetlineOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::ifstream in(fixture().file);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) n += line.size();
        benchmark::DoNotOptimize(n);
    }
}

BENCHMARK(BM_ParseDescription)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetlineOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
