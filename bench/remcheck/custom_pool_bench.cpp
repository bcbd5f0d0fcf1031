// The custom check pool running /bin/true 200 times, 20 programs at a time
// (the default limit), beside a bare loop that keeps 20 children of
// /bin/true going with posix_spawn and waitid until it has started 200,
// measured in the same run.
//
// The pool runs in its own event loop with a definition source in memory
// (no database); each reported result submits the next check, so no check
// waits in the queue. The bare loop gives the children the same
// environment and no pipes.
//
// Reported: runs_per_s for both. Target: the pool takes at most 1.5 times
// as long as the bare loop for its runs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/logging.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "server/remcheck/custom_pool.h"

namespace {

constexpr int kRuns = 200;
constexpr uint32_t kLimit = 20;

class Runner : public remcheck::ResultSink {
  public:
    Runner() : pool(loop, *this, config(), [](const std::string&) {
                   return dbms::Return_NetCheck_Info_Data{"/bin/true", "x"};
               }) {}

    static const control::Server_Configuration_Fields& config() {
        static control::Server_Configuration_Fields c = [] {
            control::Server_Configuration_Fields f;
            f.remcheck_limit_children = kLimit;
            return f;
        }();
        return c;
    }

    void check_returned(const services::remcheck_stat&) override {
        ++done;
        submitNext();
    }
    void checkTimedOut(const tql::id_t&) override {
        ++done;
        ++timedOut;
        submitNext();
    }

    // Runs n checks; the number that timed out.
    int run(int n) {
        done = 0;
        timedOut = 0;
        left = n;
        for (uint32_t i = 0; i < kLimit; ++i) submitNext();
        while (done < n) {
            auto [ready, handler] = loop.wait();
            handler->handleEvent(ready);
        }
        return timedOut;
    }

  private:
    void submitNext() {
        if (left == 0) return;
        --left;
        remcheck::remcheck_conf c;
        c.host = "localhost";
        c.id = tql::id_t{1, static_cast<uint32_t>(++number)};
        c.service = 15;
        c.warnIfAbove = -1;
        c.alertIfAbove = -1;
        c.properties[532] = tql::property_string_t::create(532, "true");
        pool.submit(c);
    }

    remcheck::Loop loop;
    remcheck::CustomCheckPool pool;
    int done = 0;
    int timedOut = 0;
    int left = 0;
    uint32_t number = 0;
};

void BM_CustomPool(benchmark::State& state) {
    platform::initProcess();
    // The pool's debug lines are not built; a line of category 0 would go
    // to standard error (there is no parent).
    setLogMask(0);
    Runner runner;
    int64_t runs = 0;
    int failed = 0;
    for (auto _ : state) {
        failed += runner.run(kRuns);
        runs += kRuns;
    }
    state.counters["runs_per_s"] =
        benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}

// The floor: posix_spawn and waitid, kLimit children at a time.
int bareRound(int n, const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char program[] = "/bin/true";
    char host[] = "localhost";
    char* argv[] = {program, host, nullptr};
    int started = 0;
    int running = 0;
    int failed = 0;
    while (started < n || running > 0) {
        while (started < n && running < static_cast<int>(kLimit)) {
            pid_t pid;
            if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) ++failed;
            else ++running;
            ++started;
        }
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED) == 0) --running;
    }
    return failed;
}

void BM_BareSpawn(benchmark::State& state) {
    const std::vector<std::string> environment = platform::commandEnvironment();
    int64_t runs = 0;
    int failed = 0;
    for (auto _ : state) {
        failed += bareRound(kRuns, environment);
        runs += kRuns;
    }
    state.counters["runs_per_s"] =
        benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}

}  // namespace

BENCHMARK(BM_CustomPool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
