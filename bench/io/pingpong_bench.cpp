// Round trips of 64-byte messages between two processes over a pipe pair:
// once through the selector and the pipe streams on both sides, once with
// bare blocking read and write, in the same run. The selector's cost is the
// ratio of the two (target: at most 1.5).
//
// Each pair runs twice: with all three processes on one CPU (what the
// loop's own code costs: system calls and dispatch) and free to run on any
// CPU (adds the cross-CPU wake-ups of the machine, which on a virtual
// machine under load vary more than the loop costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "io/pipe_stream.h"
#include "io/selector.h"
#include "platform/process_init.h"

namespace {

constexpr std::size_t kMessage = 64;

struct Peer {
    pid_t pid = -1;
    int to = -1;    // parent writes here
    int from = -1;  // parent reads here
};

// [pinned][kind]: kind 0 bare, 1 selector.
Peer g_peers[2][2];
cpu_set_t g_all_cpus;
cpu_set_t g_one_cpu;

// Keeps the calling process on one CPU while a pinned benchmark runs.
class Pinning {
  public:
    explicit Pinning(bool pinned) : pinned_(pinned) {
        if (pinned_) ::sched_setaffinity(0, sizeof g_one_cpu, &g_one_cpu);
    }
    ~Pinning() {
        if (pinned_) ::sched_setaffinity(0, sizeof g_all_cpus, &g_all_cpus);
    }

  private:
    bool pinned_;
};

void readFully(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) _exit(r == 0 ? 0 : 1);
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

void writeFully(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r <= 0) _exit(1);
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

[[noreturn]] void bareEcho(int in, int out) {
    char msg[kMessage];
    for (;;) {
        readFully(in, msg, kMessage);
        writeFully(out, msg, kMessage);
    }
}

[[noreturn]] void selectorEcho(int in_fd, int out_fd) {
    io::PipeIStream in("echo", in_fd);
    io::PipeOStream out("echo", out_fd);
    io::Selector<int> sel;
    sel.add(&in, 0);
    for (;;) {
        sel.wait();
        const char* p = nullptr;
        std::size_t n = 0;
        try {
            n = in.readBegin(p);
        } catch (const io::EEndOfStream&) {
            _exit(0);
        }
        while (n > 0) {
            char* d = nullptr;
            std::size_t room = out.writeBegin(d);
            std::size_t k = n < room ? n : room;
            std::memcpy(d, p, k);
            out.writeCommit(k);
            in.readCommit(k);
            p += k;
            n -= k;
            if (!out.flush()) io::waitReady(&out);
        }
    }
}

Peer startPeer(bool selector) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // An echo process started earlier must see its end of file.
        for (auto& row : g_peers) {
            for (Peer& p : row) {
                if (p.pid > 0) {
                    ::close(p.to);
                    ::close(p.from);
                }
            }
        }
        if (selector) selectorEcho(down[0], up[1]);
        bareEcho(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    return Peer{pid, down[1], up[0]};
}

void stopPeer(Peer& p) {
    ::close(p.to);
    ::close(p.from);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
}

void BM_PingPongBare(benchmark::State& state) {
    bool pinned = state.range(0) != 0;
    Pinning pin(pinned);
    const Peer& peer = g_peers[pinned][0];
    char msg[kMessage];
    std::memset(msg, 'b', sizeof msg);
    int to = ::fcntl(peer.to, F_DUPFD_CLOEXEC, 0);
    int from = ::fcntl(peer.from, F_DUPFD_CLOEXEC, 0);
    for (auto _ : state) {
        writeFully(to, msg, kMessage);
        readFully(from, msg, kMessage);
    }
    ::close(to);
    ::close(from);
    state.SetItemsProcessed(state.iterations());
}

void BM_PingPongSelector(benchmark::State& state) {
    bool pinned = state.range(0) != 0;
    Pinning pin(pinned);
    const Peer& peer = g_peers[pinned][1];
    // The streams own their descriptors: give them copies.
    io::PipeOStream out("bench", ::fcntl(peer.to, F_DUPFD_CLOEXEC, 0));
    io::PipeIStream in("bench", ::fcntl(peer.from, F_DUPFD_CLOEXEC, 0));
    io::Selector<int> sel;
    sel.add(&in, 0);
    for (auto _ : state) {
        char* d = nullptr;
        out.writeBegin(d);
        std::memset(d, 's', kMessage);
        out.writeCommit(kMessage);
        if (!out.flush()) io::waitReady(&out);
        std::size_t got = 0;
        while (got < kMessage) {
            sel.wait();
            const char* p = nullptr;
            std::size_t n = in.readBegin(p);
            benchmark::DoNotOptimize(p);
            in.readCommit(n);
            got += n;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PingPongBare)
    ->ArgName("one_cpu")
    ->Arg(1)
    ->Arg(0)
    ->MinTime(0.3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PingPongSelector)
    ->ArgName("one_cpu")
    ->Arg(1)
    ->Arg(0)
    ->MinTime(0.3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    // The echo processes are started before this process makes any wait
    // set, so that none of them shares one.
    ::sched_getaffinity(0, sizeof g_all_cpus, &g_all_cpus);
    CPU_ZERO(&g_one_cpu);
    int cpu = ::sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &g_one_cpu);
    for (int pinned = 0; pinned < 2; ++pinned) {
        Pinning pin(pinned != 0);
        g_peers[pinned][0] = startPeer(false);
        g_peers[pinned][1] = startPeer(true);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& row : g_peers) {
        for (Peer& p : row) stopPeer(p);
    }
    return 0;
}
