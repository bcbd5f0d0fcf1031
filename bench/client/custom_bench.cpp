// One custom check execution of a program that prints "Result: 1" (the
// definition read, the program started without a shell in its own process
// group, its output read line by line through the pattern, its end waited
// for and the value formed), beside the bare start of the same program with
// posix_spawn, a read of its output to the end and a waitpid. Both give the
// program the same environment, so that both start it the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/agent_log.h"
#include "client/commands.h"
#include "client/custom_checks.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "/bin/echo";
constexpr const char* kOutput = "Result: 1";

// A temporary directory with the definition file, scanned into a tree.
struct Definition {
    fs::path dir;
    agent::agent_conf conf;
    agent::check_context context;
    agent::devtree_list tree;

    Definition() {
        char pattern[] = "/tmp/kelvun-custom-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        const fs::path file = dir / "custom.conf";
        std::ofstream(file) << "[one]\ncommand=" << kProgram << " \"" << kOutput
                            << "\"\ntype=integer\n";
        ::chmod(file.c_str(), 0644);
        conf.custom_chk_conf = file.string();
        context.conf = &conf;
        agent::log_set_level(1);
        agent::devtree root;
        agent::custom_scan(root, context);
        tree = agent::take_top_groups(root);
    }
    ~Definition() { fs::remove_all(dir); }
    agent::devnode& node() { return *agent::find_top(tree, "custom")->devnodes.at(0); }
};

void BM_CustomCheckExecution(benchmark::State& state) {
    Definition definition;
    agent::devnode& node = definition.node();
    for (auto _ : state) {
        agent::resnode result;
        result.time = 1;
        agent::check_outcome outcome = agent::custom_execute(node, &result, definition.context);
        if (outcome.what != agent::check_outcome::kind::done || result.value != 1)
            state.SkipWithError("the check gave no value");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareSpawnReadWait(benchmark::State& state) {
    char* const argv[] = {const_cast<char*>(kProgram), const_cast<char*>(kOutput), nullptr};
    const std::vector<std::string> environment = agent::command_environment();
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char buffer[256];
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = -1;
        const int e = ::posix_spawn(&pid, kProgram, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (e != 0) std::abort();
        std::size_t total = 0;
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            total += static_cast<std::size_t>(n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (total == 0 || !WIFEXITED(status)) state.SkipWithError("the program gave no output");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CustomCheckExecution)->UseRealTime();
BENCHMARK(BM_BareSpawnReadWait)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
