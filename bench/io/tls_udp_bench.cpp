// Two yardsticks of the network check child's sockets, each beside the
// bare form in the same run against the same peer:
// - a 1 MiB body fetched from nginx over HTTPS through io::SSLSocket and the
//   loop's waits, and through a blocking OpenSSL client (target: at most
//   1.5 times its time);
// - UDP echo round trips of 64-byte datagrams to an echo thread on loopback
//   through io::UDPClientSocket, and with bare sendto and recvfrom (target:
//   at most 1.3 times its time).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/io/tls_blocking_client.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/ssl_socket.h"
#include "io/udp_socket.h"

namespace {

// Must stay above zero: an empty datagram is what stops the echo thread.
constexpr std::size_t kDatagram = 64;

constexpr std::size_t kBody = 1 << 20;

// Starts a program and gives its process id; -1 when it cannot start.
pid_t start(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        // execv takes mutable pointers and a closing null. The pointers lead into argv's strings,
        // which live in the child's copy of memory until the program is replaced.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Only a failed fork gives -1 here. A program that cannot be executed still has a process id
    // and shows up as exit status 127, which run() turns into false.
    return pid;
}

// Waits for the program to end. True takes a normal exit with status 0; a failed fork, a death by
// signal or any other status gives false.
bool run(const std::vector<std::string>& argv) {
    const pid_t pid = start(argv);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// nginx serving a 1 MiB file over TLS on a loopback port for the run. The
// port stays bound (not listening) until nginx, which binds it with
// SO_REUSEADDR too, takes it.
class HttpsServer {
  public:
    // Each step needs the one before it, and an early return leaves pid_ at -1 and port_ at 0.
    // Nothing is thrown for that, so the benchmarks ask listening() before they measure.
    HttpsServer() {
        char pattern[] = "/tmp/kelvun-tls-bench-XXXXXX";
        // mkdtemp writes the chosen name into pattern, so dir_ is copied only afterwards. On
        // failure dir_ stays empty and the destructor has no directory to remove.
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/www");
        std::filesystem::create_directories(dir_ + "/tmp");
        std::ofstream(dir_ + "/www/body.bin", std::ios::binary) << std::string(kBody, 'x');
        // run() returns only when openssl has ended, so key and certificate are on disk before
        // nginx reads them. The key is written without a passphrase, since nobody is there to type
        // one.
        if (!run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_ + "/key.pem", "-out",
                  dir_ + "/cert.pem", "-days", "2", "-subj", "/CN=localhost"}))
            return;
        held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(held_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port is left at zero, which makes bind pick a free one; getsockname then reads back
        // the number that goes into the configuration.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(held_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        const std::string t = dir_ + "/tmp";
        // With daemon and master process off, the forked process is the whole server, so killing
        // and reaping that one id ends it. The temporary paths all lie in the run's own directory,
        // in place of nginx's built-in ones.
        std::ofstream(dir_ + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nerror_log " << dir_ << "/error.log;\npid "
            << dir_ << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << t << ";\n proxy_temp_path " << t << ";\n"
            << " fastcgi_temp_path " << t << ";\n uwsgi_temp_path " << t << ";\n"
            << " scgi_temp_path " << t << ";\n server {\n  listen 127.0.0.1:" << port_
            << " ssl;\n  ssl_certificate " << dir_ << "/cert.pem;\n  ssl_certificate_key "
            << dir_ << "/key.pem;\n  root " << dir_ << "/www;\n }\n}\n";
        pid_ = start({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"});
        // Up once a connection is taken.
        for (int i = 0; i < 100000 && !listening(); ++i) std::this_thread::yield();
    }
    ~HttpsServer() {
        // The test also protects the kill: an id of -1 would address every process this one may
        // signal. The server is reaped before its directory is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (held_ >= 0) ::close(held_);
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    // Tests with a real TCP connection, without TLS. The held socket never listens, so it cannot
    // make this true by itself.
    bool listening() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return up;
    }
    uint16_t port() const { return port_; }

  private:
    std::string dir_;
    int held_ = -1;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Connection: close makes the server end the connection after the body. Both clients rely on that
// to find the end, as neither looks at the length in the headers.
const std::string kRequest =
    "GET /body.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// As the HTTP check does it: connect, handshake, one request, read to the
// server's close.
std::size_t fetchThroughSslSocket(uint16_t port) {
    io::SocketConnector connector(htonl(INADDR_LOOPBACK), port);
    io::waitReady(&connector);
    io::SSLSocket socket(connector, "localhost");
    io::waitReady(&socket.output());
    char* space = nullptr;
    if (socket.output().writeBegin(space) < kRequest.size()) return 0;
    std::memcpy(space, kRequest.data(), kRequest.size());
    socket.output().writeCommit(kRequest.size());
    io::waitReady(&socket.output());
    std::size_t total = 0;
    for (;;) {
        io::waitReady(&socket.input());
        const char* data = nullptr;
        std::size_t n = 0;
        // The end of the stream arrives as an exception and is the normal way out of this loop.
        // Other exceptions pass through to the benchmark, which reports their text.
        try {
            n = socket.input().readBegin(data);
        } catch (const io::EEndOfStream&) {
            return total;
        }
        total += n;
        socket.input().readCommit(n);
    }
}

void BM_HttpsFetchBlockingOpenssl(benchmark::State& state) {
    HttpsServer server;
    if (!server.listening()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    tlsbench::BlockingClient client;
    for (auto _ : state) {
        // The count includes the response headers, so a whole answer exceeds the 1048576 bytes of
        // the body; hence less-than and not a test for equality.
        if (client.fetch(server.port(), kRequest) < kBody) {
            state.SkipWithError("short body");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
// Real time is needed because much of a fetch is spent waiting for nginx, which the CPU time of
// this thread would leave out.
BENCHMARK(BM_HttpsFetchBlockingOpenssl)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HttpsFetchSslSocket(benchmark::State& state) {
    HttpsServer server;
    if (!server.listening()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    for (auto _ : state) {
        std::size_t n = 0;
        try {
            n = fetchThroughSslSocket(server.port());
        } catch (const error::Exception& e) {
            state.SkipWithError(e.text().c_str());
            break;
        }
        if (n < kBody) {
            state.SkipWithError("short body");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_HttpsFetchSslSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

// Echoes every datagram to its sender until it gets the empty one.
class EchoPeer {
  public:
    EchoPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when fd_ and port_ are set. Datagrams that come before the thread first
        // reads wait in the bound socket's buffer.
        thread_ = std::thread([this] {
            char buffer[2048];
            for (;;) {
                sockaddr_in from{};
                // recvfrom overwrites the length with the sender's address size, so it is set anew
                // for each datagram.
                socklen_t n = sizeof from;
                const ssize_t r = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                             reinterpret_cast<sockaddr*>(&from), &n);
                if (r <= 0) return;
                ::sendto(fd_, buffer, static_cast<std::size_t>(r), 0,
                         reinterpret_cast<sockaddr*>(&from), n);
            }
        });
    }
    // The empty datagram makes recvfrom return 0 and the thread leave its loop. The descriptor is
    // closed only after the join, so the thread never uses a closed one.
    ~EchoPeer() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address();
        ::sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
        thread_.join();
        ::close(fd_);
    }
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        return a;
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void BM_UdpEchoBare(benchmark::State& state) {
    EchoPeer peer;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = peer.address();
    char message[kDatagram];
    std::memset(message, 'u', sizeof message);
    char answer[2048];
    for (auto _ : state) {
        ::sendto(fd, message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (::recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr) != kDatagram) {
            state.SkipWithError("short echo");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_UdpEchoBare)->UseRealTime();

// As a program of the event loop does it: one selector for the socket's
// life, the sender in it while a datagram goes out, the receiver always.
void BM_UdpEchoClientSocket(benchmark::State& state) {
    EchoPeer peer;
    io::UDPClientSocket socket(1536);
    io::UDPAddress to;
    // The address is given in network byte order but the port in host order, as port() has already
    // been through ntohs.
    to.address = htonl(INADDR_LOOPBACK);
    to.port = peer.port();
    socket.sender.setPeer(to);
    io::Selector<int> loop;
    loop.add(&socket.receiver, 0);
    for (auto _ : state) {
        char* space = nullptr;
        socket.sender.writeBegin(space);
        std::memset(space, 'u', kDatagram);
        socket.sender.writeCommit(kDatagram);
        loop.add(&socket.sender, 1);
        std::size_t n = 0;
        // A round may take several waits: when the sender is handed out it is taken off the
        // selector and the wait repeats, and only the receiver's turn ends the round. The next
        // round adds the sender again.
        for (bool answered = false; !answered;) {
            io::Selectable* ready = loop.wait().first;
            if (ready == &socket.sender) {
                loop.remove(&socket.sender);
                continue;
            }
            const char* data = nullptr;
            n = socket.receiver.readBegin(data);
            socket.receiver.readCommit(n);
            answered = true;
        }
        if (n != kDatagram) {
            state.SkipWithError("short echo");
            break;
        }
    }
    loop.remove(&socket.receiver);
}
BENCHMARK(BM_UdpEchoClientSocket)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
