// CPU and memory of a server made of many processes, for the comparison peer
// of the whole-server benchmark: samples the process trees below the given
// pids until it is sent SIGTERM or SIGINT, then prints per kind of process
//
//   <kind> TAB <cpu seconds> TAB <peak resident KiB> TAB <processes>
//
// and a last line for all of them, kind "total".
//
// CPU is utime + stime from /proc/<pid>/stat, counted from the first sample
// (from zero for a process that started later). Peak memory is the highest
// sampled sum of private resident memory (RssAnon + RssFile) plus the shared
// memory once (the largest RssShmem of any process of that tree): every
// process of such a server maps the same caches, so adding up VmHWM would
// count them once per process. A kind's peak is taken the same way over its
// own processes.
//
// Database sessions opened as the cluster's owner (the benchmark's own
// read-back queries, "postgres: postgres ...") are left out.
#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopped = 0;

void onStop(int) { stopped = 1; }

struct Sample {
    int pid = 0;
    int ppid = 0;
    uint64_t ticks = 0;
    uint64_t privateKb = 0;
    uint64_t shmemKb = 0;
    std::string cmdline;
};

bool readSample(int pid, Sample& s) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name in parentheses may hold blanks; the fields after it do not.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 13) return false;
    s.pid = pid;
    s.ppid = std::atoi(f[1].c_str());
    s.ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);

    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    std::ifstream status(path);
    s.privateKb = 0;
    s.shmemKb = 0;
    while (std::getline(status, line)) {
        auto value = [&]() {
            return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        };
        if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssFile:", 0) == 0)
            s.privateKb += value();
        if (line.rfind("RssShmem:", 0) == 0) s.shmemKb = value();
    }

    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    std::ifstream cmd(path);
    std::getline(cmd, s.cmdline, '\0');
    return true;
}

// The kind of a process from the title it gives itself.
std::string kindOf(const std::string& title) {
    static const char* const kBackground[] = {"checkpointer",      "background writer",
                                              "walwriter",         "autovacuum launcher",
                                              "autovacuum worker", "logical replication launcher",
                                              "archiver",          "startup"};
    const std::string zabbix = "zabbix_server: ";
    const std::string postgres = "postgres: ";
    // Its children name themselves "<argv0>: <kind> #<n> [<activity>]".
    if (size_t at = title.find(zabbix); at != std::string::npos) {
        std::string rest = title.substr(at + zabbix.size());
        size_t cut = rest.find_first_of("#[");
        rest = rest.substr(0, cut);
        while (!rest.empty() && rest.back() == ' ') rest.pop_back();
        return "zabbix_server: " + rest;
    }
    if (title.rfind(postgres, 0) == 0) {
        std::string rest = title.substr(postgres.size());
        for (const char* b : kBackground) {
            if (rest.rfind(b, 0) == 0) return "postgres: " + std::string(b);
        }
        if (rest.find("[local]") != std::string::npos) {
            if (rest.rfind("postgres ", 0) == 0) return "";  // the benchmark's own session
            return "postgres: backend";
        }
        return "postgres: other";
    }
    if (title.find("zabbix_server") != std::string::npos) return "zabbix_server: main";
    if (title.find("postgres") != std::string::npos) return "postgres: postmaster";
    return "other";
}

struct Tracked {
    std::string kind;
    uint64_t firstTicks = 0;
    uint64_t lastTicks = 0;
};

class Sampler {
  public:
    explicit Sampler(std::vector<int> roots) : roots_(std::move(roots)) {}

    void sample(bool first) {
        std::map<int, Sample> all;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return;
        while (dirent* e = readdir(proc)) {
            int pid = std::atoi(e->d_name);
            Sample s;
            if (pid > 0 && readSample(pid, s)) all[pid] = s;
        }
        closedir(proc);

        std::map<std::string, uint64_t> privateKb;
        std::map<std::string, uint64_t> shmemKb;
        std::map<int, uint64_t> treeShmemKb;
        uint64_t totalPrivate = 0;
        for (const auto& [pid, s] : all) {
            int root = rootOf(all, pid);
            if (root == 0) continue;
            std::string kind = kindOf(s.cmdline);
            if (kind.empty()) continue;
            auto [it, fresh] = tracked_.try_emplace(pid);
            Tracked& t = it->second;
            if (fresh) {
                t.kind = kind;
                t.firstTicks = first ? s.ticks : 0;
            }
            t.lastTicks = s.ticks;
            privateKb[t.kind] += s.privateKb;
            shmemKb[t.kind] = std::max(shmemKb[t.kind], s.shmemKb);
            treeShmemKb[root] = std::max(treeShmemKb[root], s.shmemKb);
            totalPrivate += s.privateKb;
        }
        for (const auto& [kind, kb] : privateKb) {
            peakKb_[kind] = std::max(peakKb_[kind], kb + shmemKb[kind]);
        }
        uint64_t total = totalPrivate;
        for (const auto& [root, kb] : treeShmemKb) total += kb;
        peakTotalKb_ = std::max(peakTotalKb_, total);
    }

    void print() const {
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        std::map<std::string, uint64_t> ticks;
        std::map<std::string, int> count;
        uint64_t totalTicks = 0;
        for (const auto& [pid, t] : tracked_) {
            ticks[t.kind] += t.lastTicks - t.firstTicks;
            ++count[t.kind];
            totalTicks += t.lastTicks - t.firstTicks;
        }
        for (const auto& [kind, n] : count) {
            std::printf("%s\t%.2f\t%llu\t%d\n", kind.c_str(),
                        static_cast<double>(ticks.at(kind)) / tick,
                        static_cast<unsigned long long>(peakKb_.at(kind)), n);
        }
        std::printf("total\t%.2f\t%llu\t%zu\n", static_cast<double>(totalTicks) / tick,
                    static_cast<unsigned long long>(peakTotalKb_), tracked_.size());
    }

  private:
    // The root pid a process descends from, or 0.
    int rootOf(const std::map<int, Sample>& all, int pid) const {
        for (int depth = 0; pid > 1 && depth < 16; ++depth) {
            for (int r : roots_) {
                if (pid == r) return r;
            }
            auto it = all.find(pid);
            if (it == all.end()) return 0;
            pid = it->second.ppid;
        }
        return 0;
    }

    std::vector<int> roots_;
    std::map<int, Tracked> tracked_;
    std::map<std::string, uint64_t> peakKb_;
    uint64_t peakTotalKb_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: proc_sample <interval_ms> <root-pid>... (stops at SIGTERM)\n");
        return 2;
    }
    int intervalMs = std::atoi(argv[1]);
    std::vector<int> roots;
    for (int i = 2; i < argc; ++i) roots.push_back(std::atoi(argv[i]));
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    Sampler sampler(roots);
    sampler.sample(true);
    const timespec pause{intervalMs / 1000, (intervalMs % 1000) * 1000000L};
    while (!stopped) {
        nanosleep(&pause, nullptr);  // a signal ends the pause early
        sampler.sample(false);
    }
    sampler.print();
    return 0;
}
