// Creating the default time-series file (10 checks, 3 chains of 8192-byte
// blocks: 10 MiB) against writing 10 MiB of zeros with write to the same
// directory, both ending with one fdatasync. Target: at most 1.5 times the
// plain write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "server/database/createdb/create_files.h"

namespace {

// Both benchmarks write into this one directory, so their files lie on the same file system. It is
// made on the first call, and main removes it after the run.
std::string benchDir() {
    static std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "tsfile-bench.XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs the writable buffer of t, which then
        // holds the real path.
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        return t;
    }();
    return dir;
}

void BM_CreateTimeSeriesFile(benchmark::State& state) {
    createdb::CreationSettings s = createdb::defaultSettings(benchDir());
    std::ostringstream progress;
    for (auto _ : state) {
        createdb::createTimeSeriesDatabase(s, 0, progress);
        int fd = ::open(s.tsdbPath.c_str(), O_RDONLY);
        ::fdatasync(fd);
        ::close(fd);
        // Off the clock, the file goes away and the progress text is dropped, so that it does not
        // pile up over the iterations.
        state.PauseTiming();
        std::filesystem::remove(s.tsdbPath);
        progress.str("");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateTimeSeriesFile)->Unit(benchmark::kMillisecond);

void BM_WriteZeros(benchmark::State& state) {
    const std::string path = benchDir() + "/zeros";
    std::vector<char> zeros(8192);
    for (auto _ : state) {
        // O_EXCL fails on an existing file, so the removal below must come before the next open.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // 1280 blocks of 8192 bytes are 10485760 bytes, the 10 MiB.
        for (int i = 0; i < 1280; ++i)
            if (::write(fd, zeros.data(), zeros.size()) != ssize_t(zeros.size())) std::abort();
        ::fdatasync(fd);
        ::close(fd);
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WriteZeros)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(benchDir());
    return 0;
}
