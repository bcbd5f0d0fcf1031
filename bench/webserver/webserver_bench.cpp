// The web server against nginx on loopback, both loaded by wrk in the same
// run with 32 keep-alive connections:
// - the same 4 KiB static file (target: at least 0.5 times nginx's
//   requests per second), and beside lighttpd (target: at least lighttpd's
//   requests per second; a lighttpd with an access log beside for a second
//   ratio);
// - the same stub CGI program, nginx running it through fcgiwrap (target:
//   at least 0.8 times nginx's requests per second);
// - 32 slow clients reading a 16 MiB CGI answer: the server's resident set
//   grows by less than 1 MiB, since each direction holds one 4096-byte
//   buffer in flight.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kStub = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello\\n'\n";

pid_t start(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A free loopback port, found by binding port 0.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool waitListening(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// wrk's requests per second for the URL; 0 when it could not run.
double wrk(const std::string& url) {
    const std::string cmd = "wrk -t2 -c32 -d4s " + url + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[512];
    double rps = 0;
    bool errors = false;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) continue;
        if (std::strstr(line, "Non-2xx") != nullptr) errors = true;
    }
    ::pclose(p);
    return errors ? 0 : rps;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        std::getline(in, key);
    }
    return 0;
}

class Site {
  public:
    Site() {
        char pattern[] = "/tmp/kelvun-web-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        fs::create_directories(dir_ + "/html");
        fs::create_directories(dir_ + "/cgi");
        fs::create_directories(dir_ + "/tmp");
        std::ofstream(dir_ + "/html/file4k.html") << std::string(4096, 'x');
        writeScript("stub.cgi", kStub);
        writeScript("big.cgi",
                    "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                    "exec head -c 16777216 /dev/zero\n");
    }
    ~Site() {
        stop(lighttpdLog_);
        stop(lighttpd_);
        stop(fcgiwrap_);
        stop(nginx_);
        stop(webserver_);
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    bool startWebserver() {
        webPort_ = freePort();
        std::ofstream(dir_ + "/webserver.conf")
            << "port = " << webPort_ << "\nhtml_dir = \"" << dir_ << "/html\"\ncgi_dir = \"" << dir_
            << "/cgi\"\nlog_file = \"" << dir_ << "/error.log\"\nmax_connections = 128\n";
        webserver_ = start({KELVUN_BIN_DIR "/webserver", "-s", "-c", dir_ + "/webserver.conf"},
                           dir_ + "/webserver.out");
        return waitListening(webPort_);
    }
    bool startNginx() {
        if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/sbin/fcgiwrap", X_OK) != 0)
            return false;
        fcgiwrap_ = start({"/usr/sbin/fcgiwrap", "-c", "4", "-s", "unix:" + dir_ + "/fcgi.sock"},
                          dir_ + "/fcgiwrap.out");
        nginxPort_ = freePort();
        const std::string t = dir_ + "/tmp";
        std::ofstream(dir_ + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir_
            << "/nginx.error.log;\npid " << dir_ << "/nginx.pid;\n"
            << "events { worker_connections 256; }\nhttp {\n access_log " << dir_
            << "/nginx.access.log;\n client_body_temp_path " << t << ";\n proxy_temp_path " << t
            << ";\n fastcgi_temp_path " << t << ";\n uwsgi_temp_path " << t << ";\n scgi_temp_path "
            << t << ";\n server {\n  listen 127.0.0.1:" << nginxPort_ << ";\n  root " << dir_
            << "/html;\n  location ~ \\.cgi$ {\n   fastcgi_pass unix:" << dir_
            << "/fcgi.sock;\n   fastcgi_param SCRIPT_FILENAME " << dir_
            << "/cgi$fastcgi_script_name;\n   fastcgi_param QUERY_STRING $query_string;\n"
            << "   fastcgi_param REQUEST_METHOD $request_method;\n  }\n }\n}\n";
        nginx_ =
            start({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}, dir_ + "/nginx.out");
        for (int i = 0; i < 2000 && !fs::exists(dir_ + "/fcgi.sock"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return waitListening(nginxPort_);
    }
    // lighttpd as it comes, on the same document root; its connections are
    // kept for the whole load, as the web server keeps them. With
    // accessLog a second one that also writes a line per request, as the
    // web server does.
    bool startLighttpd(bool accessLog = false) {
        if (::access("/usr/sbin/lighttpd", X_OK) != 0) return false;
        const std::string name = accessLog ? "lighttpd-log" : "lighttpd";
        uint16_t& port = accessLog ? lighttpdLogPort_ : lighttpdPort_;
        port = freePort();
        std::ofstream conf(dir_ + "/" + name + ".conf");
        conf << "server.document-root = \"" << dir_ << "/html\"\nserver.bind = \"127.0.0.1\"\n"
             << "server.port = " << port << "\nserver.errorlog = \"" << dir_ << "/" << name
             << ".error.log\"\nserver.max-keep-alive-requests = 1000000\n"
             << "mimetype.assign = (\".html\" => \"text/html\")\n";
        if (accessLog)
            conf << "server.modules += (\"mod_accesslog\")\naccesslog.filename = \"" << dir_
                 << "/lighttpd.access.log\"\n";
        conf.close();
        pid_t& pid = accessLog ? lighttpdLog_ : lighttpd_;
        pid = start({"/usr/sbin/lighttpd", "-D", "-f", dir_ + "/" + name + ".conf"},
                    dir_ + "/" + name + ".out");
        return waitListening(port);
    }
    std::string lighttpdUrl(const std::string& path, bool accessLog = false) const {
        return "http://127.0.0.1:" + std::to_string(accessLog ? lighttpdLogPort_ : lighttpdPort_) +
               path;
    }
    std::string webUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(webPort_) + path;
    }
    std::string nginxUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginxPort_) + path;
    }
    pid_t webserver() const { return webserver_; }
    uint16_t webPort() const { return webPort_; }
    bool ready() const { return !dir_.empty(); }

  private:
    void writeScript(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/cgi/" + name;
        std::ofstream(path) << body;
        ::chmod(path.c_str(), 0755);
    }
    std::string dir_;
    uint16_t webPort_ = 0, nginxPort_ = 0, lighttpdPort_ = 0, lighttpdLogPort_ = 0;
    pid_t webserver_ = -1, nginx_ = -1, fcgiwrap_ = -1, lighttpd_ = -1, lighttpdLog_ = -1;
};

void compare(benchmark::State& state, const std::string& path, double target) {
    Site site;
    if (!site.ready() || !site.startWebserver()) {
        state.SkipWithError("webserver did not start");
        return;
    }
    if (!site.startNginx()) {
        state.SkipWithError("nginx or fcgiwrap is missing");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours = wrk(site.webUrl(path));
        theirs = wrk(site.nginxUrl(path));
    }
    state.counters["webserver_rps"] = ours;
    state.counters["nginx_rps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["target_ratio"] = target;
    if (ours == 0 || theirs == 0) state.SkipWithError("wrk saw failed requests");
}

void BM_StaticFile(benchmark::State& state) { compare(state, "/file4k.html", 0.5); }
void BM_Cgi(benchmark::State& state) { compare(state, "/stub.cgi", 0.8); }

double loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// The two servers take turns under the same load, three times each, and
// each keeps its best turn: a turn that other work on the machine slowed
// down does not decide the ratio. The machine's load average is reported
// beside the figures. A lighttpd that writes an access line per request,
// as the web server does, takes its turns too, for a second ratio
// (ratio_logging); the target is the first.
void BM_StaticFileBesideLighttpd(benchmark::State& state) {
    Site site;
    if (!site.ready() || !site.startWebserver()) {
        state.SkipWithError("webserver did not start");
        return;
    }
    if (!site.startLighttpd() || !site.startLighttpd(true)) {
        state.SkipWithError("lighttpd is missing or did not start");
        return;
    }
    const std::string path = "/file4k.html";
    double ours = 0, theirs = 0, logging = 0;
    bool failed = false;
    for (auto _ : state) {
        for (int turn = 0; turn < 3; ++turn) {
            const double o = wrk(site.webUrl(path));
            const double t = wrk(site.lighttpdUrl(path));
            const double l = wrk(site.lighttpdUrl(path, true));
            failed = failed || o == 0 || t == 0 || l == 0;
            ours = std::max(ours, o);
            theirs = std::max(theirs, t);
            logging = std::max(logging, l);
        }
    }
    state.counters["webserver_rps"] = ours;
    state.counters["lighttpd_rps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["lighttpd_logging_rps"] = logging;
    state.counters["ratio_logging"] = logging > 0 ? ours / logging : 0;
    state.counters["target_ratio"] = 1;
    state.counters["load_1min"] = loadAverage();
    state.SetLabel("target: ratio >= 1");
    if (failed) state.SkipWithError("wrk saw failed requests");
}

// 32 clients ask for the 16 MiB answer and read it 4 KiB at a time with a
// pause between reads; the server's resident set is sampled meanwhile.
void BM_SlowCgiReaders(benchmark::State& state) {
    Site site;
    if (!site.ready() || !site.startWebserver()) {
        state.SkipWithError("webserver did not start");
        return;
    }
    long before = 0, peak = 0;
    std::size_t received = 0;
    // One answer first, so that what the server sets up once is not counted.
    const std::string stub = "curl -s -o /dev/null " + site.webUrl("/stub.cgi");
    if (std::system(stub.c_str()) != 0) state.SkipWithError("curl failed");
    for (auto _ : state) {
        before = rssKiB(site.webserver());
        std::vector<int> clients;
        const std::string request = "GET /big.cgi HTTP/1.1\r\nHost: localhost\r\n\r\n";
        for (int i = 0; i < 32; ++i) {
            const int fd = connectTo(site.webPort());
            if (fd < 0) continue;
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            clients.push_back(fd);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            for (int fd : clients) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) received += static_cast<std::size_t>(n);
            }
            peak = std::max(peak, rssKiB(site.webserver()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (int fd : clients) ::close(fd);
    }
    state.counters["rss_growth_KiB"] = static_cast<double>(peak - before);
    state.counters["target_growth_KiB"] = 1024;
    state.counters["received_MiB"] = static_cast<double>(received) / (1024.0 * 1024.0);
}

BENCHMARK(BM_StaticFile)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StaticFileBesideLighttpd)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Cgi)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowCgiReaders)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
