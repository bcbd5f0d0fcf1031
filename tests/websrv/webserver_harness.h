// The real webserver program of the build tree, started on a loopback port
// with a configuration file in a scratch directory, and a small HTTP client
// that talks to it over raw sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace webtest {

using Clock = std::chrono::steady_clock;

// A scratch tree: html/, cgi/ and the log file beside them.
struct Site {
    Site();
    std::string root;
    std::string html;  // ends with "/"
    std::string cgi;   // ends with "/"
    std::string log;
    // Writes a file (mode) below the tree.
    void write(const std::string& path, const std::string& content, int mode = 0644) const;
    // A CGI program: a shell script of the given body.
    void script(const std::string& name, const std::string& body) const;
};

struct Run {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs webserver with the arguments to its end (at most 60 s) with extra
// variables in its environment.
Run runWebserver(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

class Server {
  public:
    // Starts "webserver -s -c <file>" on a held loopback port with the
    // settings (name = value lines; the port, the directories and the log
    // file are added), and waits until it logs that it has started. A
    // positive openFiles is the program's limit of open descriptors.
    Server(const Site& site, const std::vector<std::string>& settings,
           const std::vector<std::string>& env = {}, int openFiles = 0);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The log file's contents now.
    std::string log() const;
    // Waits until the log holds text (at most seconds); true when it does.
    bool waitForLog(const std::string& text, int seconds = 30) const;
    // SIGTERM and the exit status; -1 when it has not ended within the
    // seconds (then it is killed).
    int stop(int seconds = 60);

  private:
    const Site& site_;
    uint16_t port_ = 0;
    mutable pid_t pid_ = -1;
};

// A client connection.
class Client {
  public:
    explicit Client(uint16_t port);
    // The same from another local address (a loopback address such as
    // "127.0.0.2"), so that the server sees another peer; the connect waits
    // at most connectSeconds. smallReceiveBuffer: a client that does not
    // read takes little of what the server sends before the server waits.
    Client(uint16_t port, const std::string& from, int connectSeconds = 20,
           bool smallReceiveBuffer = false);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(const std::string& bytes);
    // Shuts the sending side.
    void shutdownSend();
    // One response (header, and a body by Content-Length or chunks): false
    // when the connection ends or the deadline passes first.
    struct Response {
        std::string statusLine;
        std::map<std::string, std::string> headers;  // names as sent
        std::string body;
        std::string raw;
    };
    bool read(Response& out, int seconds = 20);
    // Whether the server closes the connection (end of stream) within the
    // time; what it sent before is in rest.
    bool closedBy(int seconds, std::string* rest = nullptr);
    int fd() const { return fd_; }

  private:
    bool fill(Clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

std::string header(const Client::Response& r, const std::string& name);
std::string binDir();

// Whether the server has read all that the client sent on its connection:
// the server's end of it (its local port the server's, its remote one the
// client's) has nothing queued to read. On the loopback what the client
// sent is queued at the server's end before its send returns.
bool serverReadAll(uint16_t serverPort, int clientFd);

}  // namespace webtest
