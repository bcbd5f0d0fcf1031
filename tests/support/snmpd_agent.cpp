#include "tests/support/snmpd_agent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/support/processes.h"
#include "tests/support/scratch.h"

namespace testsupport {

namespace {

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kSnmpsimd = "/usr/bin/snmpsimd";

// The local port of the first IPv4 UDP socket among the process's
// descriptors, or 0.
uint16_t udpPortOf(pid_t pid) {
    const std::vector<UdpSocket> sockets = udpSocketsOf(pid);
    return sockets.empty() ? 0 : sockets.front().port;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the process has bound its UDP port: the port, or 0 with the
// reason in error (the process is then reaped or left to the caller).
uint16_t awaitPort(pid_t& pid, const std::string& log, int seconds, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            error = "the agent ended: " + fileText(log);
            return 0;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error = "the agent did not bind its port in time: " + fileText(log);
            return 0;
        }
        if (const uint16_t port = udpPortOf(pid)) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

bool SnmpdAgent::installed() { return ::access(kSnmpd, X_OK) == 0; }

SnmpdAgent::SnmpdAgent(const std::string& config, const std::string& endpoint) {
    if (!installed()) {
        error_ = std::string(kSnmpd) + " is not installed (scripts/install-deps)";
        return;
    }
    dir_ = scratchDirectory("snmpd");
    if (dir_.empty()) {
        error_ = "no scratch directory";
        return;
    }
    {
        std::ofstream out(dir_ + "/snmpd.conf");
        // Its persistent files stay in the scratch directory.
        out << "persistentDir " << dir_ << "/persist\n" << config << "\n";
    }
    const std::string conf = dir_ + "/snmpd.conf";
    const std::string log = dir_ + "/snmpd.log";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setenv("MIBS", "", 1);
        ::setenv("SNMPCONFPATH", dir_.c_str(), 1);
        // -f foreground, -C only our configuration, no MIB files loaded.
        ::execl(kSnmpd, kSnmpd, "-f", "-C", "-c", conf.c_str(), "-Lf", log.c_str(), "-M",
                "/nonexistent", "-m", "", endpoint.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    port_ = awaitPort(pid_, log, 30, error_);
}

SnmpdAgent::~SnmpdAgent() {
    stop(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool SnmpsimAgent::installed() { return ::access(kSnmpsimd, X_OK) == 0; }

SnmpsimAgent::SnmpsimAgent(const std::string& community, const std::string& records) {
    if (!installed()) {
        error_ = std::string(kSnmpsimd) + " is not installed (scripts/install-deps)";
        return;
    }
    // Run as root it must drop to an unprivileged user, who then reads the
    // records and writes its index cache: a directory of its own under the
    // temporary directory, which that user can reach (the scratch
    // directories are the test user's alone).
    std::string templ = temporaryDirectory() + "/kelvun-snmpsim-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        error_ = "no temporary directory";
        return;
    }
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/data");
    std::filesystem::create_directories(dir_ + "/cache");
    std::ofstream(dir_ + "/data/" + community + ".snmprec") << records << "\n";
    std::error_code ec;
    using std::filesystem::perms;
    std::filesystem::permissions(dir_,
                                 perms::owner_all | perms::group_read | perms::group_exec |
                                     perms::others_read | perms::others_exec,
                                 ec);
    std::filesystem::permissions(dir_ + "/cache", perms::all, ec);
    const std::string data = "--data-dir=" + dir_ + "/data";
    const std::string cache = "--cache-dir=" + dir_ + "/cache";
    const std::string log = dir_ + "/snmpsim.log";
    const std::string logging = "--logging-method=file:" + log;
    const bool root = ::geteuid() == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
        if (root) {
            ::execl(kSnmpsimd, kSnmpsimd, "--process-user=nobody", "--process-group=nogroup",
                    data.c_str(), cache.c_str(), logging.c_str(),
                    "--agent-udpv4-endpoint=127.0.0.1:0", static_cast<char*>(nullptr));
        } else {
            ::execl(kSnmpsimd, kSnmpsimd, data.c_str(), cache.c_str(), logging.c_str(),
                    "--agent-udpv4-endpoint=127.0.0.1:0", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    port_ = awaitPort(pid_, log, 60, error_);
}

SnmpsimAgent::~SnmpsimAgent() {
    stop(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
