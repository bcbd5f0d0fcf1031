// The process check for one name among the host's processes (every /proc
// entry's program or comm compared without case, ending at the first
// match), beside a run of "pgrep -x" for the same name, which is what an
// administrator would type for the same question. Two names: one that no
// process has (every process is read) and "sleep", a child the benchmark
// starts, so that it is among the newest processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "client/agent_log.h"
#include "client/device_tree.h"
#include "client/process_scanners.h"

extern char** environ;

namespace {

// A "sleep" that runs while the benchmarks do.
struct Sleeper {
    pid_t pid = 0;
    Sleeper() {
        const char* argv[] = {"sleep", "3600", nullptr};
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = 0;
    }
    ~Sleeper() {
        if (pid == 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

std::string name_of(int64_t which) {
    static Sleeper sleeper;
    return which == 0 ? "kelvun-no-such" : "sleep";
}

void BM_CheckProcess(benchmark::State& state) {
    agent::log_set_level(3);
    agent::agent_conf conf;
    agent::check_context context;
    context.conf = &conf;
    std::unique_ptr<agent::devnode> node = agent::alloc_devnode();
    node->id = name_of(state.range(0));
    // The check reads /proc at every call, so nothing of it can be dropped;
    // the values are summed (DoNotOptimize on the written integer left it
    // undefined with this compiler and library).
    int64_t found = 0;
    for (auto _ : state) {
        agent::resnode result = agent::alloc_resnode();
        agent::check_process(*node, &result, context);
        found += result.value;
    }
    state.SetLabel(node->id + (found == state.iterations() ? " found" : " missing"));
}
BENCHMARK(BM_CheckProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Pgrep(benchmark::State& state) {
    const std::string name = name_of(state.range(0));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int status = 0;
    for (auto _ : state) {
        const char* argv[] = {"pgrep", "-x", name.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "pgrep", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            state.SkipWithError("pgrep cannot be started");
            break;
        }
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetLabel(name + (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? " found" : " missing"));
}
BENCHMARK(BM_Pgrep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
