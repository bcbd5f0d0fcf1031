// The peers of the network check tests: real servers started as programs
// on loopback (told to say their port or watched until they listen), and a
// scripted TCP peer on a thread of the test for the replies no real server
// gives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netchecktest {

// A program with its standard output and error on one pipe, killed with
// the test.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::setpgid(0, 0);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Reads the output until a line holds text; that line, or "" when the
    // program ended or the deadline passed first.
    std::string waitForLine(const std::string& text, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            for (std::size_t end; (end = seen_.find('\n')) != std::string::npos;) {
                std::string line = seen_.substr(0, end);
                seen_.erase(0, end + 1);
                all_ += line + "\n";
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return "";
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string& output() const { return all_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string seen_;
    std::string all_;
};

// The port at the end of a line ("... 127.0.0.1:4711" or "port 4711").
inline uint16_t trailingPort(const std::string& line) {
    std::size_t end = line.find_last_of("0123456789");
    if (end == std::string::npos) return 0;
    std::size_t begin = line.find_last_not_of("0123456789", end);
    return static_cast<uint16_t>(std::stoi(line.substr(begin + 1, end - begin)));
}

// One step of a scripted conversation: wait for a line that starts with
// expect (none when empty), then write reply (byte by byte when
// oneByteWrites), then close the connection when close is set.
struct Step {
    std::string expect;
    std::string reply;
    bool oneByteWrites = false;
    bool close = false;
};

// Accepts one connection on loopback and plays the steps; a step that
// waits in vain ends the conversation. The lines received are kept.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        // Without its stop pipe the peer is not started: no port.
        if (::pipe2(stop_, O_CLOEXEC) != 0) return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

  private:
    // Waits for fd or the stop pipe; false when told to stop.
    bool wait(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0;
    }

    bool readLine(int fd, std::string& pending, std::string& line) {
        for (;;) {
            std::size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return true;
            }
            if (!wait(fd)) return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void serve() {
        if (!wait(listener_)) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pending;
        for (const Step& step : steps_) {
            if (!step.expect.empty()) {
                std::string line;
                if (!readLine(fd, pending, line)) break;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(line);
                }
                if (line.rfind(step.expect, 0) != 0) break;
            }
            if (step.oneByteWrites) {
                for (char c : step.reply) (void)!::send(fd, &c, 1, MSG_NOSIGNAL);
            } else if (!step.reply.empty()) {
                (void)!::send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
            }
            if (step.close) break;
        }
        // Whatever else the check sends is kept until it gives up or is
        // told the conversation is over.
        if (!steps_.empty() && !steps_.back().close) {
            std::string line;
            while (readLine(fd, pending, line)) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(line);
            }
        }
        ::close(fd);
    }

    std::vector<Step> steps_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

// Writes a self-signed certificate for localhost and its key (a P-256 key:
// quick to make) for the TLS servers of a test; false when openssl failed.
inline bool makeCertificate(const std::string& cert, const std::string& key) {
    ServiceProcess req({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"});
    // Its output ends when it does.
    req.waitForLine("\x01", 30);
    return ::access(cert.c_str(), R_OK) == 0 && ::access(key.c_str(), R_OK) == 0;
}

// Waits until a program listens on the loopback port; false at the deadline.
inline bool waitListening(uint16_t port, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace netchecktest
