// Crowds beside which the whole server must go on answering everyone else,
// shared by its tests and its benchmark: clients that send half a request
// head or nothing at all and connect again at once when closed, clients
// that ask for a file again and again (kept alive or a connection each),
// the sources they come from (another local account, many addresses of
// another host in a network namespace, one account rotating loopback
// addresses), a plain client asking beside them, and headless Chromium's
// walk through a logged-in browser's pages.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/named_netns.h"
#include "webserver_harness.h"

namespace webcrowds {

using Clock = std::chrono::steady_clock;

// Where a crowd's sockets come from. A thread makes its sockets under
// another local user (nobody) or inside a network namespace, as they say.
struct Sources {
    std::vector<std::string> addresses;  // taken in turn
    std::string server = "127.0.0.1";    // the server's address from them
    std::string ns;                      // a network namespace, or none
    bool otherUser = false;
};

// Another local account (nobody) at 127.0.0.1: one sharer of the loopback.
Sources anotherAccount();
// Another local account that takes n loopback addresses in turn
// (127.1.x.y): told by an address, a thousand sources of one each; told by
// its owner, one.
Sources rotatingLoopback(int n);

// The clients of a crowd, shared among a few threads, each waiting on its
// sockets at once; a client the server closes or refuses connects again at
// once. Until stop() or the object's end.
class Crowd {
  public:
    virtual ~Crowd() = default;
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void stop();
    // Connections that were made.
    uint64_t connections() const { return connections_; }
    // Answers read whole.
    uint64_t answered() const { return answered_; }
    // Answers the server began and ended short: an answer under way cut.
    uint64_t cut() const { return cut_; }
    // Whether a thread could not take its sources' user or namespace.
    bool failed() const { return failed_; }

  protected:
    Crowd(uint16_t port, Sources sources) : port_(port), sources_(std::move(sources)) {}
    // Starts the threads, each running run(thread, threads, its clients).
    void start(int clients);
    virtual void run(int thread, int threads, int mine) = 0;
    // Takes the sources' namespace and user for the calling thread; false
    // when it cannot.
    bool enter(std::unique_ptr<testsupport::InNamespace>& inside);
    // A non-blocking connect begun from the address to the server; -1 when
    // the system makes no socket.
    int begin(const std::string& from) const;

    uint16_t port_;
    Sources sources_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> cut_{0};

  private:
    std::vector<std::thread> threads_;
};

// Clients that each send half a request head and never end it, or, silent,
// send nothing at all; each holds its connection until the server closes
// it.
class HalfHeads : public Crowd {
  public:
    HalfHeads(uint16_t port, int clients, Sources sources, bool silent = false);
    ~HalfHeads() override { stop(); }

  private:
    void run(int thread, int threads, int mine) override;
    bool silent_;
};

// Clients that each ask for a file and read its answer whole, again and
// again: kept alive, each asking again on its connection one to two
// seconds after its answer (a ring of pollers), or a connection each
// request, closed once answered.
class Askers : public Crowd {
  public:
    Askers(uint16_t port, int clients, Sources sources, bool keepAlive);
    ~Askers() override { stop(); }

  private:
    void run(int thread, int threads, int mine) override;
    bool keepAlive_;
};

// The kinds of crowd.
enum class Kind { kHalfHeads, kSilent, kConnectClose, kKeepAliveRing };
std::unique_ptr<Crowd> makeCrowd(Kind kind, uint16_t port, int clients, Sources sources);

// Where a crowd of the table comes from.
enum class Source {
    kAnotherAccount,  // one other local account at 127.0.0.1
    kRemote,          // addresses of another host, a network namespace's
    kRotating,        // one other local account rotating loopback addresses
};

// The crowds beside which the browser walks, in the tests and the
// benchmark alike: their kind, clients and source (with its addresses),
// the seconds of the test's walks beyond the first two, and whether they
// crowd the front end's port rather than the web server's.
struct CrowdCase {
    const char* name;
    Kind kind;
    int clients;
    Source source;
    int addresses;
    int seconds;
    bool frontEnd;
};
const std::vector<CrowdCase>& crowdTable();
// A row's name, as the test's output names its cases.
inline void PrintTo(const CrowdCase& row, std::ostream* os) { *os << row.name; }

// The front end's settings for a row that crowds it: 120 connections, so
// that it negotiates at 40 places, fewer than the row's remote sharers.
std::vector<std::pair<std::string, std::string>> frontEndSettings(const CrowdCase& row);

// Hosts of their own for a crowd: a network namespace joined to this host
// by a veth pair, this host's end 10.79.N.1, the crowd's addresses
// 10.79.N.11 on (240 of them, the next 240 in 10.78.N. and so on). The
// server sees them as clients of another host, each address a sharer of
// its own.
class CrowdHost {
  public:
    explicit CrowdHost(int addresses);
    ~CrowdHost();
    CrowdHost(const CrowdHost&) = delete;
    CrowdHost& operator=(const CrowdHost&) = delete;

    // Makes the namespace and its link, and waits until this host's
    // addresses of the link have settled (a browser that sees them change
    // gives its loads up); false when it cannot be made.
    bool build();
    Sources sources() const { return {list_, server(), hosts_.name("c"), false}; }
    std::string server() const { return net_ + "1"; }

  private:
    testsupport::NamedHosts hosts_;
    std::string net_;
    std::string outside_;
    int addresses_;
    std::vector<std::string> list_;
    bool made_ = false;
};

// The sources of a row; for a remote one, the host made for it in host.
// False when that host cannot be made.
bool sourcesOf(const CrowdCase& row, std::unique_ptr<CrowdHost>& host, Sources& sources);

// A plain client beside a crowd: a file asked for on a connection of its
// own, again and again from its address until stopped. A connect has until
// the system's third try (10 s: a crowd that connects again at once keeps
// the listener's queue full at times), the answer 5 s after it; a stop
// waits for the request under way.
class PlainAsker {
  public:
    PlainAsker(uint16_t port, const std::string& from);
    ~PlainAsker() { stop(); }
    PlainAsker(const PlainAsker&) = delete;
    PlainAsker& operator=(const PlainAsker&) = delete;
    void stop();

    uint64_t asked() const { return asked_; }
    // Not answered whole in time, whatever the reason.
    uint64_t unanswered() const { return unanswered_; }
    // Of those, answers the server ended early: nothing at all on a
    // connection that asked, or an answer ended short.
    uint64_t cut() const { return cut_; }
    // The longest connect and the longest answer (from the request sent to
    // its last byte) seen, in seconds.
    double worstConnect() const;
    double worstAnswer() const;

  private:
    void askOnce(uint16_t port, const std::string& from);

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> asked_{0};
    std::atomic<uint64_t> unanswered_{0};
    std::atomic<uint64_t> cut_{0};
    mutable std::mutex mutex_;
    Clock::duration worstConnect_{};
    Clock::duration worstAnswer_{};
    std::thread thread_;
};

// Whether the bytes hold a whole HTTP answer: by its Content-Length, or its
// chunks up to the last.
bool wholeAnswer(const std::string& got);

// As scripts/run-server lays var/www out: the client files and the
// programs of the build in the site, a registry naming the front end
// ("host:port") beside them; the web server's environment for it.
std::vector<std::string> layOutSite(const webtest::Site& site, const std::string& frontEnd);

// Headless Chromium as a user walks: the login page, its form filled with
// the administrator's password and posted, the overview with every picture
// it shows (a screenshot of it in shot), then a burst of four more pages
// asked at once, each asking the front end: six pages in all.
struct Walk {
    // What went wrong, "" when nothing did.
    std::string wrong;
    // From the login page's first request to the last page's end.
    double seconds = 0;
};
Walk walkThePages(const std::string& home, uint16_t port, const std::string& password,
                  const std::string& shot);

}  // namespace webcrowds
