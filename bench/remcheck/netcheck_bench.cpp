// One kelvun-netcheck child running 1000 generic TCP checks at once
// (connClose false: a check ends when its connection is made) against a
// loopback listener, beside a plain epoll loop that makes and closes the
// same 1000 connections, measured in the same run.
//
// The benchmark process is the child's parent: it writes 1000 CHECK_REQUEST
// events and reads the 1000 CHECK_RESULT events meanwhile. The listener is a
// thread that accepts and closes every connection. The plain loop starts
// 1000 non-blocking connects, waits in epoll for each to become writable,
// reads its outcome and closes it.
//
// Reported: checks_per_s for both. Target: the child reaches at least half
// the plain loop's checks per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/utime.h"
#include "io/process.h"
#include "io/selector.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace {

constexpr int kChecks = 1000;

// Accepts and closes connections on a loopback port until destroyed.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0) ::close(c);
            }
        });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Listener& listener() {
    static Listener l;
    return l;
}

// Collects what the codec writes.
class MemoryOut : public io::OStream {
  public:
    std::string name() const override { return "MemoryOut"; }
    bool isReady() override { return true; }
    std::size_t writeBegin(char*& p) override {
        area_.resize(4096);
        p = area_.data();
        return area_.size();
    }
    void writeCommit(std::size_t n) override { bytes.append(area_.data(), n); }
    void close() override {}
    std::string bytes;

  private:
    std::vector<char> area_;
};

class Child {
  public:
    Child() {
        io::ProcessDescription desc(std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck");
        desc.overlappedPipes = true;
        proc_ = std::make_unique<io::Process>(desc);
        stream_ = std::make_unique<protocol::ioprim>(&proc_->stdoutStream(), nullptr);
    }

    // Runs n checks at once; the number that succeeded. The requests are
    // written from a thread of their own while the results are read: the
    // child's answers and log lines outgrow a pipe's buffer before all the
    // requests are written.
    int run(int n, uint16_t port) {
        remcheck::remcheck_conf c;
        c.host = "localhost";
        c.addr.addr = htonl(INADDR_LOOPBACK);
        c.service = 6;
        c.port = port;
        c.properties[533] = tql::property_boolean_t::create(533, false);
        MemoryOut requests;
        {
            protocol::ioprim w(nullptr, &requests);
            for (int i = 0; i < n; ++i) {
                c.id = tql::id_t{1, static_cast<uint32_t>(i)};
                w << queues::event_of<queues::CHECK_REQUEST>(-1, 0, c);
            }
            w.flush();
        }
        const int fd = proc_->stdinStream().fd();
        std::thread writer([&] {
            std::size_t at = 0;
            while (at < requests.bytes.size()) {
                const ssize_t k =
                    ::write(fd, requests.bytes.data() + at, requests.bytes.size() - at);
                if (k > 0) {
                    at += static_cast<std::size_t>(k);
                } else {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 1000);
                }
            }
        });
        int good = 0;
        for (int got = 0; got < n;) {
            std::unique_ptr<queues::event> e;
            *stream_ >> e;
            if (e->type != queues::CHECK_RESULT) continue;
            ++got;
            good += static_cast<queues::event_of<queues::CHECK_RESULT>&>(*e).payload.result == 0;
        }
        writer.join();
        return good;
    }

  private:
    std::unique_ptr<io::Process> proc_;
    std::unique_ptr<protocol::ioprim> stream_;
};

void BM_NetcheckChild(benchmark::State& state) {
    Child child;
    const uint16_t port = listener().port();
    int64_t checks = 0;
    int failed = 0;
    for (auto _ : state) {
        failed += kChecks - child.run(kChecks, port);
        checks += kChecks;
    }
    state.counters["checks_per_s"] =
        benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}

// The floor: 1000 connects at once in one epoll loop.
int plainRound(int n, uint16_t port) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < n; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = s;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    }
    int good = 0;
    epoll_event events[256];
    for (int done = 0; done < n;) {
        const int k = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < k; ++i) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(events[i].data.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            good += err == 0;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            ::close(events[i].data.fd);
            ++done;
        }
    }
    ::close(ep);
    return good;
}

void BM_PlainEpoll(benchmark::State& state) {
    const uint16_t port = listener().port();
    int64_t checks = 0;
    int failed = 0;
    for (auto _ : state) {
        failed += kChecks - plainRound(kChecks, port);
        checks += kChecks;
    }
    state.counters["checks_per_s"] =
        benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}

}  // namespace

BENCHMARK(BM_NetcheckChild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PlainEpoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
