// The sibling messenger between two processes, beside a plain pipe and a
// Unix-domain socket pair carrying the same bytes in the same run.
//
// One-way throughput for 64-byte and 64-KiB messages (messages/s and
// bytes/s), and the round trip of a 64-byte message. The benchmark process
// is the parent (sibling 0); its peers are copies of this program: sibling 1
// takes messages in, one a turn of its loop, and acknowledges them, sibling
// 2 sends every message back. The pipe and socket peers read (and echo) with plain blocking
// calls. Targets: 64-KiB messages faster than the socket pair (message
// bodies are never copied); the 64-byte round trip within 2x of the pipe
// (scripts/bench-ratios measures it pinned to one CPU, the median of many
// repetitions). The write system calls of a burst of 100 messages to one
// receiver: at most 5 (the signals of a loop turn leave together), and the
// receiver's writes for them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/io/peer_pool.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/spawn.h"
#include "tests/io/messenger_testing.h"

extern char** environ;

namespace {

constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 64 * 1024;

// ---- the messenger's peers (copies of this program) ----

int runPeer(int id, bool echo) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    io::SiblingMessenger sm(id, "smem");
    io::setTurnsEndInWaits(true);
    io::SiblingMessenger::SiblingRef parent = sm.getSibling(0);
    io::IStream& in = parent.istream();
    io::OStream& out = parent.ostream();
    if (!echo) {
        // The sink takes one message a turn from its loop, as a server
        // program's loop takes one event a turn.
        io::Selector<int> loop;
        loop.add(&sm.someSibling(), 0);
        for (;;) {
            loop.wait();
            const char* data = nullptr;
            in.readCommit(in.readBegin(data));
        }
    }
    for (;;) {
        io::waitReady(&in);
        const char* data = nullptr;
        std::size_t n = in.readBegin(data);
        if (echo) {
            std::size_t done = 0;
            while (done < n) {
                io::waitReady(&out);
                char* area = nullptr;
                std::size_t room = out.writeBegin(area);
                std::size_t k = std::min(room, n - done);
                std::memcpy(area, data + done, k);
                out.writeCommit(k);
                done += k;
            }
        }
        in.readCommit(n);
    }
}

struct MessengerSide {
    benchpeers::PeerPool pool;
    io::SiblingMessenger::SiblingRef sink, echo;

    bool start() {
        if (!pool.start("kelvun-smem-bench", "--smem-peer", {1, 2})) return false;
        io::setTurnsEndInWaits(true);
        sink = pool.sm->getSibling(1);
        echo = pool.sm->getSibling(2);
        return true;
    }

    // Until every message written so far has come back acknowledged.
    void drain() {
        io::Selector<int> sel;
        sel.add(&pool.sm->someSibling(), 0);
        while (!io::inside(*pool.sm).unacked().empty()) {
            io::Timer tick(utime_add(utime_now(), utime(0, 1000)));
            sel.add(&tick, 1);
            sel.wait();
            sel.remove(&tick);
        }
        sel.remove(&pool.sm->someSibling());
    }
};

MessengerSide& messenger() {
    static MessengerSide side;
    static bool ok = side.start();
    if (!ok) std::abort();
    return side;
}

// Writes size bytes from src as one message (or more, when the free block
// at the end of the area is smaller).
void sendMessage(io::OStream& out, const char* src, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (!out.isReady()) io::waitReady(&out);
        char* area = nullptr;
        std::size_t room = out.writeBegin(area);
        std::size_t k = std::min(room, size - done);
        std::memcpy(area, src + done, k);
        out.writeCommit(k);
        done += k;
    }
}

void BM_MessengerOneWay(benchmark::State& state) {
    MessengerSide& m = messenger();
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<char> src(size, 'x');
    io::OStream& out = m.sink.ostream();
    for (auto _ : state) sendMessage(out, src.data(), size);
    m.drain();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_MessengerRoundTrip(benchmark::State& state) {
    MessengerSide& m = messenger();
    std::vector<char> src(kSmall, 'e');
    io::OStream& out = m.echo.ostream();
    io::IStream& in = m.echo.istream();
    for (auto _ : state) {
        sendMessage(out, src.data(), kSmall);
        std::size_t got = 0;
        while (got < kSmall) {
            io::waitReady(&in);
            const char* data = nullptr;
            std::size_t n = in.readBegin(data);
            got += n;
            in.readCommit(n);
        }
    }
    m.drain();
    state.SetItemsProcessed(state.iterations());
}

// The write system calls a process made so far, as the kernel counts them
// (/proc/<pid>/io, "syscw"); -1 when the kernel does not say.
long long writeCalls(const char* process = "self") {
    const std::string path = std::string("/proc/") + process + "/io";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[128];
    long long n = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "syscw: %lld", &n) == 1) break;
    }
    std::fclose(f);
    return n;
}

// A burst of 100 small messages to one receiver in one turn of the loop,
// then the end of the turn (a wait that only looks): the write system calls
// the sender made for it. Target: at most 5 per 100 messages. Beside it the
// receiver's writes for the burst (its acknowledgements, until the last has
// arrived).
void BM_MessengerBurstWrites(benchmark::State& state) {
    MessengerSide& m = messenger();
    std::vector<char> src(kSmall, 'b');
    io::OStream& out = m.sink.ostream();
    io::Timer never(utime_add(utime_now(), utime(3600, 0)));
    const std::string receiver = std::to_string(m.pool.pid(0));
    long long calls = 0;
    long long acks = 0;
    for (auto _ : state) {
        const long long receiverBefore = writeCalls(receiver.c_str());
        const long long before = writeCalls();
        for (int i = 0; i < 100; ++i) sendMessage(out, src.data(), kSmall);
        try {
            io::waitReady(&never, utime(0, 0));
        } catch (const io::ETimeout&) {
        }
        const long long after = writeCalls();
        if (before < 0 || after < 0) {
            state.SkipWithError("no write count in /proc/self/io");
            break;
        }
        calls += after - before;
        state.PauseTiming();
        m.drain();
        const long long receiverAfter = writeCalls(receiver.c_str());
        state.ResumeTiming();
        if (receiverBefore < 0 || receiverAfter < 0) {
            state.SkipWithError("no write count of the receiver");
            break;
        }
        acks += receiverAfter - receiverBefore;
    }
    state.counters["writes_per_100"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    state.counters["receiver_writes_per_100"] =
        benchmark::Counter(static_cast<double>(acks), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * 100);
}

// ---- plain pipes and socket pairs ----

struct Channel {
    int to = -1;    // parent writes
    int from = -1;  // parent reads (echo only)
};

bool readFull(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool writeFull(int fd, const char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, buf + done, n - done);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// A forked peer: sink reads everything, echo sends every 64 bytes back.
Channel forkPeer(bool socket, bool echo) {
    int a[2], b[2];
    if (socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0) std::abort();
        b[0] = a[0];
        b[1] = a[1];
    } else {
        if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) std::abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = socket ? a[1] : a[0];
        int out = socket ? a[1] : b[1];
        std::vector<char> buf(kLarge);
        for (;;) {
            if (echo) {
                if (!readFull(in, buf.data(), kSmall) || !writeFull(out, buf.data(), kSmall))
                    _exit(0);
            } else if (read(in, buf.data(), buf.size()) <= 0) {
                _exit(0);
            }
        }
    }
    Channel c;
    if (socket) {
        close(a[1]);
        c.to = c.from = a[0];
    } else {
        close(a[0]);
        close(b[1]);
        c.to = a[1];
        c.from = b[0];
    }
    return c;
}

Channel& channel(bool socket, bool echo) {
    static std::map<int, Channel> channels;
    int key = (socket ? 2 : 0) + (echo ? 1 : 0);
    auto it = channels.find(key);
    if (it == channels.end()) it = channels.emplace(key, forkPeer(socket, echo)).first;
    return it->second;
}

void oneWay(benchmark::State& state, bool socket) {
    Channel& c = channel(socket, false);
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<char> src(size, 'x');
    for (auto _ : state) {
        if (!writeFull(c.to, src.data(), size)) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void roundTrip(benchmark::State& state, bool socket) {
    Channel& c = channel(socket, true);
    char buf[kSmall];
    std::memset(buf, 'e', sizeof buf);
    for (auto _ : state) {
        if (!writeFull(c.to, buf, kSmall) || !readFull(c.from, buf, kSmall))
            state.SkipWithError("echo failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PipeOneWay(benchmark::State& state) { oneWay(state, false); }
void BM_SocketPairOneWay(benchmark::State& state) { oneWay(state, true); }
void BM_PipeRoundTrip(benchmark::State& state) { roundTrip(state, false); }
void BM_SocketPairRoundTrip(benchmark::State& state) { roundTrip(state, true); }

BENCHMARK(BM_MessengerOneWay)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_PipeOneWay)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_SocketPairOneWay)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_MessengerRoundTrip);
BENCHMARK(BM_MessengerBurstWrites);
BENCHMARK(BM_PipeRoundTrip);
BENCHMARK(BM_SocketPairRoundTrip);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--smem-peer") == 0) {
        int id = std::atoi(argv[2]);
        return runPeer(id, id == 2);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
