// One log-check run over 64 MiB of appended 100-byte lines with a newline
// separator and one rule (the check-in never due), beside a bare loop that
// reads the same file in 16384-byte pieces and applies regexec for the
// separator and for the rule to every line. The file lies in /tmp and is
// removed at the end.
#include <benchmark/benchmark.h>
#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/agent_log.h"
#include "client/log_checks.h"
#include "client/log_conditions.h"
#include "client/log_config.h"
#include "client/log_list.h"
#include "client/variables.h"

namespace {

constexpr std::size_t kFileSize = 64u << 20;
// Length of a line with its newline, so the text before it has 99 bytes.
constexpr std::size_t kLine = 100;

struct LogFile {
    std::string path;
    LogFile() {
        char name[] = "/tmp/kelvun-logcheck-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        std::string block;
        for (std::size_t i = 0; i < 1000; ++i) {
            std::string line = i == 500 ? "ERROR in request " : "request served ";
            // The dots fill what the prefix and the number leave of 99 bytes: for i = 7 that is 99
            // - 15 - 1 = 83, for i = 500 it is 99 - 17 - 3 = 79. One line in each block of 1000
            // holds ERROR.
            line += std::string(kLine - 1 - line.size() - std::to_string(i).size(), '.');
            block += line + std::to_string(i) + "\n";
        }
        // Only whole blocks of 100000 bytes are written, so the loop ends after 672 of them, at
        // 67200000 bytes and on a line end.
        for (std::size_t written = 0; written < kFileSize; written += block.size())
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                break;
        ::close(fd);
    }
    ~LogFile() { ::unlink(path.c_str()); }
};

// The file is created at the first call and then shared, so both benchmarks read the same bytes;
// it is unlinked when the static is destroyed at exit.
LogFile& file() {
    static LogFile f;
    return f;
}

void BM_LogCheckRun(benchmark::State& state) {
    agent::log_set_level(3);
    agent::variable_store vars{[] { return int64_t(1000); }};
    agent::check_context context;
    context.vars = &vars;
    context.clock = [] { return int64_t(1000); };
    context.checkin_due = [] { return false; };
    agent::devtree root;
    agent::scan_log_checks(root, {*agent::parse_log_check_line(file().path)});
    agent::devtree_list tree = agent::take_top_groups(root);
    agent::devnode* node = nullptr;
    // Leaves node at the last device node met, a group's own nodes before those of its children.
    // It is a std::function because a lambda cannot call itself by name.
    const std::function<void(agent::devtree&)> walk = [&](agent::devtree& g) {
        for (auto& n : g.devnodes) node = n.get();
        for (auto& c : g.children) walk(*c);
    };
    walk(*tree.front());
    agent::lognode& conf = agent::attach_lognode(*node);
    ::regcomp(&conf.separator, "\n", REG_EXTENDED);
    conf.has_separator = true;
    agent::logrule rule;
    std::unique_ptr<agent::log_check_cond> condition;
    agent::parse_condition("'ERROR'", condition);
    rule.tree = std::move(condition);
    rule.status = 2;
    conf.rules.push_back(std::move(rule));
    std::size_t results = 0;
    for (auto _ : state) {
        // State and stored value are reset before every run, so that no run carries on from where
        // the previous one ended.
        agent::release_state(node->state);
        vars.set(agent::device_path(*node), "0");
        agent::log_check(*node, nullptr, context);
        results += node->results.size();
        // Without this, the sum above would count the results of earlier runs again.
        node->results.clear();
    }
    benchmark::DoNotOptimize(results);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_BareRegexecLoop(benchmark::State& state) {
    regex_t separator, rule;
    ::regcomp(&separator, "\n", REG_EXTENDED);
    ::regcomp(&rule, "ERROR", REG_EXTENDED | REG_NOSUB);
    std::size_t matched = 0;
    std::string buffer(16384, '\0');
    for (auto _ : state) {
        std::FILE* in = std::fopen(file().path.c_str(), "rb");
        std::size_t length = 0;
        for (;;) {
            // Reads in behind the unfinished line kept from the last round. A full buffer holds
            // 163 lines (16300 bytes) and leaves 84 bytes, so the next read asks for 16300.
            const std::size_t n = std::fread(buffer.data() + length, 1, buffer.size() - length, in);
            length += n;
            std::size_t p = 0;
            for (;;) {
                // With REG_STARTEND this is input as well as output: it bounds the search, so the
                // buffer needs no terminating zero. regexec overwrites it with the match, hence a
                // new one for each line.
                regmatch_t m{0, static_cast<regoff_t>(length - p)};
                if (::regexec(&separator, buffer.data() + p, 1, &m, REG_STARTEND) != 0) break;
                regmatch_t line{0, m.rm_eo};
                if (::regexec(&rule, buffer.data() + p, 1, &line, REG_STARTEND) == 0) ++matched;
                p += static_cast<std::size_t>(m.rm_eo);
            }
            std::memmove(buffer.data(), buffer.data() + p, length - p);
            length -= p;
            // Tested only after the buffer has been searched; n is also 0 when an unfinished line
            // fills the whole buffer, which 100-byte lines cannot do.
            if (n == 0) break;
        }
        std::fclose(in);
    }
    benchmark::DoNotOptimize(matched);
    ::regfree(&separator);
    ::regfree(&rule);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_LogCheckRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareRegexecLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
