// The request road of index.cgi beside baselines, in the same run:
//
//   HelpPageIndex     index.cgi's domain help page through lighttpd on
//                     loopback (one request per connection), beside
//   HelpPageC         a minimal C CGI writing the same bytes, same server
//                                                  target <= 3 x baseline
//                     (a C++ program's start-up with its libraries
//                     dominates both)
//   DerivedLink       a page path derived from the current one through the
//                     site map's kept-parameter filter and written by
//                     cgi::pageLink, beside
//   AppendedLink      plain appends of the same URL with the same urlEncode
//                     calls                        target <= 5 x baseline
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cgi/pagepath.h"
#include "cgi/sitemap.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";

bool connectable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// lighttpd serving both CGIs from a scratch directory for the whole run.
class Server {
  public:
    Server() {
        char templ[] = "/tmp/kelvun-road-bench-XXXXXX";
        dir_ = ::mkdtemp(templ);
        fs::copy_file(std::string(KELVUN_BIN_DIR) + "/index.cgi", dir_ + "/index.cgi");
        fs::copy_file(std::string(KELVUN_BIN_DIR) + "/help-page-c.cgi", dir_ + "/c.cgi");
        port_ = freePort();
        const std::string conf = dir_ + "/lighttpd.conf";
        std::ofstream(conf) << "server.document-root = \"" << dir_ << "\"\n"
                            << "server.bind = \"127.0.0.1\"\n"
                            << "server.port = " << port_ << "\n"
                            << "server.errorlog = \"" << dir_ << "/error.log\"\n"
                            << "server.modules = (\"mod_cgi\")\n"
                            << "cgi.assign = (\".cgi\" => \"\")\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!connectable(port_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // One GET on a connection of its own; the answer's byte count.
    size_t get(const std::string& target) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return 0;
        }
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // A request the socket does not take whole is no round trip.
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            return 0;
        }
        size_t total = 0;
        char buffer[8192];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
        ::close(fd);
        return total;
    }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

Server& server() {
    static Server s;
    return s;
}

void HelpPageIndex(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) bytes = server().get("/index.cgi?purehelp=logindomain");
    if (bytes == 0) state.SkipWithError("no answer from index.cgi");
}
BENCHMARK(HelpPageIndex)->UseRealTime();

void HelpPageC(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) bytes = server().get("/c.cgi");
    if (bytes == 0) state.SkipWithError("no answer from the C CGI");
}
BENCHMARK(HelpPageC)->UseRealTime();

const cgi::pagepath& currentPage() {
    static const cgi::pagepath current = [] {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::setLinkSession({false, "", "", true, "0123456789abcdef0123456789abcdef"});
        return cgi::pagepath::fromQuery(
            "path=1.1.2&domain=12.3&node=12.44&checkgroup=net+checks&green=1&foo=x&PDA=true");
    }();
    return current;
}

std::string derivedLink() {
    cgi::pagepath next("1.1.2.1", currentPage());
    next.setParameter("check", "12.45");
    return cgi::pageLink(next, true);
}

std::string appendedLink() {
    std::string link = "index.cgi?path=1.1.2.1";
    link += "&amp;PDA=" + cgi::urlEncode("true");
    link += "&amp;check=" + cgi::urlEncode("12.45");
    link += "&amp;checkgroup=" + cgi::urlEncode("net checks");
    link += "&amp;domain=" + cgi::urlEncode("12.3");
    link += "&amp;green=" + cgi::urlEncode("1");
    link += "&amp;node=" + cgi::urlEncode("12.44");
    link += "&amp;kvtoken=0123456789abcdef0123456789abcdef";
    return link;
}

void DerivedLink(benchmark::State& state) {
    if (derivedLink() != appendedLink()) state.SkipWithError("the two links differ");
    for (auto _ : state) benchmark::DoNotOptimize(derivedLink());
}
BENCHMARK(DerivedLink);

void AppendedLink(benchmark::State& state) {
    (void)currentPage();
    for (auto _ : state) benchmark::DoNotOptimize(appendedLink());
}
BENCHMARK(AppendedLink);

}  // namespace

BENCHMARK_MAIN();
