/*
 * Runs the real webserver binary as a child process and talks to it over raw loopback sockets. A
 * Site lays out a scratch tree. A Server writes a configuration into that tree, forks the program
 * through spawn and polls its log until the start line appears. The Server keeps only a reference
 * to its Site, so the Site must outlive it. Waiting is done by short polls against a steady-clock
 * deadline, and a child that has been reaped is marked by a pid of -1. A Client gathers received
 * bytes in one buffer, from which read cuts one response at a time.
 */
#include "webserver_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace webtest {

namespace {

// A file that cannot be opened gives an empty string, so callers can poll a log before the program
// has created it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the program with stdout and stderr into files, below a limit of
// open descriptors when openFiles is positive; the child's pid.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out, const std::string& err, int openFiles = 0) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        // A socket inherited from whatever runs the tests must not reach the server, which would
        // report its state there. A caller can still set one through env, which is added after
        // this filter.
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0) continue;
        envStrings.push_back(*e);
    }
    for (const std::string& e : env) envStrings.push_back(e);
    std::vector<std::string> argStrings = {binDir() + "/webserver"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // Done in the child, so the test process keeps its own limit. Only the soft limit changes.
        // Exit code 126 marks a failure here and 127 a failed execve.
        if (openFiles > 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(openFiles);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        // The arrays hold pointers into argStrings and envStrings, so those must not change before
        // execve. Both arrays need the closing null pointer.
        std::vector<char*> argv, envp;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& a : envStrings) envp.push_back(a.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Reaps the child by polling, so that the wait can be bounded. The child is checked before the
// clock: one that has ended is reported even when the time is already up.
int waitFor(pid_t pid, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed child has been reaped too. No exit code (0 to 255) or signal result can
            // be mistaken for -1.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child ended by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

}  // namespace

std::string binDir() { return KELVUN_BIN_DIR; }

Site::Site() {
    root = testsupport::scratchDirectory("websrv");
    if (root.empty()) throw std::runtime_error("no scratch directory");
    html = root + "/html/";
    cgi = root + "/cgi/";
    log = root + "/error.log";
    ::mkdir(html.c_str(), 0755);
    ::mkdir(cgi.c_str(), 0755);
}

// The directory part of path must exist already, since opening the stream creates only the file.
void Site::write(const std::string& path, const std::string& content, int mode) const {
    const std::string full = root + "/" + path;
    {
        // The inner scope closes the stream before the mode is set, so the content is on file and
        // a script is no longer open for writing when the server executes it.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(full.c_str(), static_cast<mode_t>(mode));
}

void Site::script(const std::string& name, const std::string& body) const {
    write("cgi/" + name, "#!/bin/sh\n" + body, 0755);
}

// Every run also checks standard error for a sanitizer report, so a test fails on one even if it
// looks only at the status.
Run runWebserver(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const std::string dir = testsupport::scratchDirectory("websrv-run");
    Run r;
    const pid_t pid = spawn(args, env, dir + "/out", dir + "/err");
    r.status = waitFor(pid, 60);
    r.out = readFile(dir + "/out");
    r.err = readFile(dir + "/err");
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    return r;
}

Server::Server(const Site& site, const std::vector<std::string>& settings,
               const std::vector<std::string>& env, int openFiles)
    : site_(site) {
    // Held through a pointer so that it can be let go at a chosen moment, once the start has
    // succeeded or failed, rather than at the end of the constructor.
    auto held = std::make_unique<testsupport::LoopbackPort>();
    port_ = held->port();
    std::string conf = "port = " + std::to_string(port_) + "\nhtml_dir = \"" + site.html +
                       "\"\ncgi_dir = \"" + site.cgi + "\"\nlog_file = \"" + site.log + "\"\n";
    for (const std::string& s : settings) conf += s + "\n";
    site.write("webserver.conf", conf);
    pid_ = spawn({"-s", "-c", site.root + "/webserver.conf"}, env, site.root + "/out",
                 site.root + "/err", openFiles);
    // The start line may have been rotated away already when the log turns
    // over quickly (log_rotate_time): its old generations count too.
    const auto started = [&] {
        // Generation 0 is the live log; 1 to 9 are the rotated files, such as error.log.2.txt.
        for (int generation = 0; generation <= 9; ++generation) {
            const std::string file =
                generation == 0 ? site.log : site.log + "." + std::to_string(generation) + ".txt";
            if (readFile(file).find(" started\"") != std::string::npos) return true;
        }
        return false;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string ended;
    bool up = false;
    // The log is looked at first in each round, also after the child has ended. A server that
    // logged its start and then exited therefore counts as up, with pid_ at -1.
    while (!(up = started()) && ended.empty() && Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The pid has been reaped and may be reused by the system, so nothing may signal it
            // any more.
            pid_ = -1;
            ended = WIFEXITED(status) ? "it ended with " + std::to_string(WEXITSTATUS(status))
                                      : "it ended by signal " + std::to_string(WTERMSIG(status));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    held.reset();
    if (up) return;
    // The constructor throws, so no destructor stops it: a server that has
    // not logged its start is ended here, and the text says what it said.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ended = "it did not log its start within 30 s and was killed";
    }
    throw std::runtime_error("webserver did not start (" + ended + "); its standard output: \"" +
                             readFile(site.root + "/out") + "\", its standard error: \"" +
                             readFile(site.root + "/err") + "\", its log: \"" + log() + "\"");
}

// Goes through stop, so a server that a test never stops itself still gets the sanitizer checks.
Server::~Server() {
    if (pid_ > 0) stop();
}

std::string Server::log() const { return readFile(site_.log); }

// Returns early when the server ends, since nothing more will be logged. That reaps the child and
// sets pid_ to -1, which is why pid_ is mutable; a later stop then returns -1.
bool Server::waitForLog(const std::string& text, int seconds) const {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (log().find(text) != std::string::npos) return true;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Read once more: the text may have been written between the last look and the exit.
            return log().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Also returns -1 when the server has been reaped before, so a second call does nothing.
int Server::stop(int seconds) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const int status = waitFor(pid_, seconds);
    pid_ = -1;
    // A sanitizer build reports on standard error.
    const std::string err = readFile(site_.root + "/err");
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    return status;
}

Client::Client(uint16_t port) : Client(port, "127.0.0.1") {}

Client::Client(uint16_t port, const std::string& from, int connectSeconds,
               bool smallReceiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (smallReceiveBuffer) {
        // Set before connecting, because the receive window offered to the server is settled
        // during the handshake.
        const int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // A connect waits as long as a send may.
    timeval limit{connectSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The port stays 0, so the kernel picks a free one and only the address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind " + from + ": " + std::strerror(errno));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, as close may overwrite errno.
        const int e = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
    // Zero lifts the limit again: later sends block for as long as the server does not read.
    limit = timeval{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

// The kernel may take only part of the bytes, so it loops until all are handed over. MSG_NOSIGNAL
// turns a connection closed by the server into a false result instead of a SIGPIPE that would end
// the test program.
bool Client::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Client::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

// Appends what one recv yields. False means the deadline passed, poll failed or the stream ended;
// only the last sets eof_, and a receive error such as a reset counts as an end.
bool Client::fill(Clock::time_point deadline) {
    if (eof_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The buffer is cut only on success, so after a timeout the bytes so far remain and a later call
// parses the same response from its start. Bytes of a following response stay for the next call.
bool Client::read(Response& out, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    out = Response();
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return false;
    const std::string head = buffer_.substr(0, end);
    std::size_t pos = head.find("\r\n");
    out.statusLine = head.substr(0, pos);
    // Here pos is the CR LF before the next header line; it becomes npos after the last one.
    while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string& v = out.headers[line.substr(0, colon)];
            // Repeated headers are joined by a line feed: values "a" and "b" become "a\nb".
            if (!v.empty()) v += "\n";
            v += line.substr(colon + 2);
        }
        pos = next;
    }
    // The body starts after the blank line. With neither a length nor chunks it stays empty.
    std::size_t at = end + 4;
    if (out.headers.count("Content-Length") != 0) {
        const std::size_t length = std::stoul(out.headers["Content-Length"]);
        while (buffer_.size() < at + length)
            if (!fill(deadline)) return false;
        out.body = buffer_.substr(at, length);
        at += length;
    } else if (out.headers["Transfer-Encoding"] == "chunked") {
        while (true) {
            std::size_t lineEnd;
            while ((lineEnd = buffer_.find("\r\n", at)) == std::string::npos)
                if (!fill(deadline)) return false;
            const std::size_t size = std::stoul(buffer_.substr(at, lineEnd - at), nullptr, 16);
            // For "5\r\nhello\r\n" at 100, lineEnd is 101, so 110 bytes are needed and the next
            // chunk starts at 110.
            while (buffer_.size() < lineEnd + 2 + size + 2)
                if (!fill(deadline)) return false;
            out.body += buffer_.substr(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
            // Checked after at has moved, so the closing chunk and its blank line are consumed
            // too.
            if (size == 0) break;
        }
    }
    out.raw = buffer_.substr(0, at);
    buffer_.erase(0, at);
    return true;
}

// Reads until the end of the stream or the deadline. The buffer is copied to rest, not emptied.
bool Client::closedBy(int seconds, std::string* rest) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!eof_ && Clock::now() < deadline) fill(deadline);
    if (rest != nullptr) *rest = buffer_;
    return eof_;
}

// The lookup is case-sensitive, and an absent header looks the same as an empty one.
std::string header(const Client::Response& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

// Whether the server has read all that the client sent on its connection:
// the server's end of it (its local port the server's, its remote one the
// client's) has nothing queued to read. On the loopback what the client
// sent is queued at the server's end before its send returns.
bool serverReadAll(uint16_t serverPort, int clientFd) {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
    char local[16], remote[16];
    // The table writes ports as four uppercase hexadecimal digits: 8080 is ":1F90".
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(serverPort));
    std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(ntohs(own.sin_port)));
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from.size() < 5 || to.size() < 5) continue;
        // Only ports are compared. The client's own row has them the other way round and is passed
        // over, as is the table's heading.
        if (from.compare(from.size() - 5, 5, local) != 0 ||
            to.compare(to.size() - 5, 5, remote) != 0)
            continue;
        // tx_queue:rx_queue in hexadecimal.
        const std::size_t colon = queues.find(':');
        // A queue of "00000000:00000012" means 18 bytes still unread, so the answer is false.
        return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
    // No such connection in the table, which callers treat as not yet read.
    return false;
}

}  // namespace webtest
