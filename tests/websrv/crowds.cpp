#include "crowds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cgi/program_run.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"

namespace webcrowds {

namespace fs = std::filesystem;

Sources anotherAccount() { return {{"127.0.0.1"}, "127.0.0.1", "", true}; }

Sources rotatingLoopback(int n) {
    Sources s{{}, "127.0.0.1", "", true};
    for (int i = 0; i < n; ++i)
        s.addresses.push_back("127.1." + std::to_string(i / 250) + "." +
                              std::to_string(1 + i % 250));
    return s;
}

void Crowd::start(int clients) {
    const int threads = std::min(clients, 8);
    for (int t = 0; t < threads; ++t) {
        const int mine = clients / threads + (t < clients % threads ? 1 : 0);
        threads_.emplace_back([this, t, threads, mine] { run(t, threads, mine); });
    }
}

void Crowd::stop() {
    stop_ = true;
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

bool Crowd::enter(std::unique_ptr<testsupport::InNamespace>& inside) {
    // Only this thread's user and namespace change (the raw calls, not the
    // C library's, which change every thread's user).
    if (!sources_.ns.empty()) {
        inside = std::make_unique<testsupport::InNamespace>(sources_.ns);
        if (!inside->entered()) failed_ = true;
    }
    if (sources_.otherUser && ::syscall(SYS_setresuid, -1, 65534, -1) != 0) failed_ = true;
    return !failed_;
}

int Crowd::begin(const std::string& from) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    const int one = 1;
    // The port is taken at the connect, free of the connections of this
    // address to any other port.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, sources_.server.c_str(), &a.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

namespace {

// Reset, not closed: thousands of reconnections leave no connection
// waiting in a closing state.
void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

void watch(int ep, int op, int fd, uint32_t events, std::size_t i) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = i;
    ::epoll_ctl(ep, op, fd, &e);
}

}  // namespace

HalfHeads::HalfHeads(uint16_t port, int clients, Sources sources, bool silent)
    : Crowd(port, std::move(sources)), silent_(silent) {
    start(clients);
}

void HalfHeads::run(int t, int threads, int mine) {
    static constexpr const char* kHalfHead = "GET /index.cgi HTTP/1.1\r\nHost: x\r\n";
    std::unique_ptr<testsupport::InNamespace> inside;
    if (!enter(inside)) return;
    struct Client {
        int fd = -1;
        bool connected = false;
    };
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(static_cast<std::size_t>(mine));
    std::size_t next = static_cast<std::size_t>(t);
    auto open = [&](std::size_t i) {
        Client& c = clients[i];
        if (c.fd >= 0) reset(c.fd);
        c = Client{};
        c.fd = begin(sources_.addresses[next % sources_.addresses.size()]);
        next += static_cast<std::size_t>(threads);
        if (c.fd >= 0) watch(ep, EPOLL_CTL_ADD, c.fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP, i);
    };
    for (std::size_t i = 0; i < clients.size(); ++i) open(i);
    std::vector<epoll_event> events(256);
    while (!stop_) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
            const uint32_t what = events[static_cast<std::size_t>(k)].events;
            Client& c = clients[i];
            if (!c.connected && (what & EPOLLOUT) != 0 && (what & (EPOLLERR | EPOLLHUP)) == 0) {
                c.connected = true;
                if (silent_ || ::send(c.fd, kHalfHead, std::strlen(kHalfHead), MSG_NOSIGNAL) > 0)
                    ++connections_;
                watch(ep, EPOLL_CTL_MOD, c.fd, EPOLLIN | EPOLLRDHUP, i);
                continue;
            }
            // What a peer that speaks first sends is read and left
            // unanswered; a close, a refusal or an answer to the half
            // head: again at once.
            if (silent_ && c.connected && (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) == 0) {
                char buf[4096];
                const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            }
            open(i);
        }
        // A socket the system would not make is tried again.
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (clients[i].fd < 0) open(i);
    }
    for (Client& c : clients)
        if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
}

Askers::Askers(uint16_t port, int clients, Sources sources, bool keepAlive)
    : Crowd(port, std::move(sources)), keepAlive_(keepAlive) {
    start(clients);
}

void Askers::run(int t, int threads, int mine) {
    static constexpr const char* kAsk = "GET /kelvun.css HTTP/1.1\r\nHost: x\r\n\r\n";
    std::unique_ptr<testsupport::InNamespace> inside;
    if (!enter(inside)) return;
    struct Asker {
        int fd = -1;
        bool connected = false;
        bool asking = false;
        std::string got;
        Clock::time_point askAt;
    };
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Asker> askers(static_cast<std::size_t>(mine));
    std::size_t next = static_cast<std::size_t>(t);
    unsigned seed = static_cast<unsigned>(t) + 1;
    auto open = [&](std::size_t i) {
        Asker& a = askers[i];
        if (a.fd >= 0) {
            // An answer begun and not ended when its connection ends was
            // cut; one not begun is a refusal, or a keep-alive closed as
            // the request crossed it.
            if (a.asking && !a.got.empty() && !stop_) ++cut_;
            reset(a.fd);
        }
        a = Asker{};
        a.fd = begin(sources_.addresses[next % sources_.addresses.size()]);
        next += static_cast<std::size_t>(threads);
        if (a.fd >= 0) watch(ep, EPOLL_CTL_ADD, a.fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP, i);
    };
    auto ask = [&](Asker& a) {
        a.asking = ::send(a.fd, kAsk, std::strlen(kAsk), MSG_NOSIGNAL) > 0;
        return a.asking;
    };
    for (std::size_t i = 0; i < askers.size(); ++i) open(i);
    std::vector<epoll_event> events(256);
    while (!stop_) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
            const uint32_t what = events[static_cast<std::size_t>(k)].events;
            Asker& a = askers[i];
            if (!a.connected) {
                if ((what & EPOLLOUT) == 0 || (what & (EPOLLERR | EPOLLHUP)) != 0) {
                    open(i);
                    continue;
                }
                a.connected = true;
                ++connections_;
                watch(ep, EPOLL_CTL_MOD, a.fd, EPOLLIN | EPOLLRDHUP, i);
                if (!ask(a)) open(i);
                continue;
            }
            char buf[16384];
            ssize_t got = 0;
            while ((got = ::recv(a.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                a.got.append(buf, static_cast<std::size_t>(got));
            if (a.asking && wholeAnswer(a.got)) {
                ++answered_;
                a.asking = false;
                a.got.clear();
                if (!keepAlive_) {
                    open(i);
                    continue;
                }
                a.askAt = Clock::now() + std::chrono::milliseconds(1000 + ::rand_r(&seed) % 1000);
            }
            // Closed by the server, or refused: again at once.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open(i);
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < askers.size(); ++i) {
            Asker& a = askers[i];
            if (a.fd < 0) {
                open(i);
            } else if (keepAlive_ && a.connected && !a.asking && a.askAt <= now && !ask(a)) {
                open(i);
            }
        }
    }
    for (Asker& a : askers)
        if (a.fd >= 0) ::close(a.fd);
    ::close(ep);
}

std::unique_ptr<Crowd> makeCrowd(Kind kind, uint16_t port, int clients, Sources sources) {
    switch (kind) {
        case Kind::kHalfHeads:
            return std::make_unique<HalfHeads>(port, clients, std::move(sources));
        case Kind::kSilent:
            return std::make_unique<HalfHeads>(port, clients, std::move(sources), true);
        case Kind::kConnectClose:
            return std::make_unique<Askers>(port, clients, std::move(sources), false);
        case Kind::kKeepAliveRing:
            return std::make_unique<Askers>(port, clients, std::move(sources), true);
    }
    return nullptr;
}

const std::vector<CrowdCase>& crowdTable() {
    static const std::vector<CrowdCase> table = {
        CrowdCase{"sixty_half_heads_of_another_account", Kind::kHalfHeads, 60,
                  Source::kAnotherAccount, 0, 0, false},
        CrowdCase{"sixty_half_heads_of_one_address_of_another_host", Kind::kHalfHeads, 60,
                  Source::kRemote, 1, 0, false},
        CrowdCase{"a_hundred_half_heads_of_fifty_addresses", Kind::kHalfHeads, 100, Source::kRemote,
                  50, 0, false},
        CrowdCase{"five_thousand_half_heads_of_fifty_addresses_for_twenty_seconds",
                  Kind::kHalfHeads, 5000, Source::kRemote, 50, 20, false},
        CrowdCase{"a_thousand_half_heads_rotating_loopback_addresses", Kind::kHalfHeads, 1000,
                  Source::kRotating, 1000, 0, false},
        CrowdCase{"sixty_silent_of_another_account", Kind::kSilent, 60, Source::kAnotherAccount, 0,
                  0, false},
        CrowdCase{"a_hundred_silent_of_fifty_addresses", Kind::kSilent, 100, Source::kRemote, 50, 0,
                  false},
        CrowdCase{"a_thousand_silent_rotating_loopback_addresses", Kind::kSilent, 1000,
                  Source::kRotating, 1000, 0, false},
        CrowdCase{"200_connecting_per_request_of_another_account", Kind::kConnectClose, 200,
                  Source::kAnotherAccount, 0, 0, false},
        CrowdCase{"200_connecting_per_request_of_fifty_addresses", Kind::kConnectClose, 200,
                  Source::kRemote, 50, 0, false},
        CrowdCase{"200_connecting_per_request_rotating_loopback_addresses", Kind::kConnectClose,
                  200, Source::kRotating, 1000, 0, false},
        CrowdCase{"a_ring_of_600_keep_alives_of_another_account", Kind::kKeepAliveRing, 600,
                  Source::kAnotherAccount, 0, 0, false},
        CrowdCase{"600_keep_alives_of_240_addresses_of_another_host", Kind::kKeepAliveRing, 600,
                  Source::kRemote, 240, 0, false},
        CrowdCase{"600_keep_alives_rotating_loopback_addresses", Kind::kKeepAliveRing, 600,
                  Source::kRotating, 600, 0, false},
        // More remote sharers than the front end's negotiating places, each
        // holding silent sockets there: the web server's programs for the
        // browser's burst of pages negotiate beside them.
        CrowdCase{"front_end_120_silent_of_sixty_addresses", Kind::kSilent, 120, Source::kRemote,
                  60, 0, true}};
    return table;
}

std::vector<std::pair<std::string, std::string>> frontEndSettings(const CrowdCase& row) {
    if (!row.frontEnd) return {};
    return {{"socketio_max_connections", "120"}};
}

CrowdHost::CrowdHost(int addresses) : hosts_("kvcrw"), addresses_(addresses) {
    outside_ = "kvcrw" + std::to_string(::getpid()) + "o";
}

CrowdHost::~CrowdHost() {
    if (made_) testsupport::quietly("ip link del " + outside_);
}

bool CrowdHost::build() {
    testsupport::removeStale("ip -o link", "kvcrw", "ip link del");
    // 240 addresses a /24: 10.79.N. first, then 10.78.N. and on down.
    const int blocks = std::max(1, (addresses_ + 239) / 240);
    auto block = [](int b, int tag) {
        return "10." + std::to_string(79 - b) + "." + std::to_string(tag) + ".";
    };
    // Nets no other run routes now.
    int tag = 0;
    for (int t = ::getpid() % 200 + 20, tries = 0; tag == 0 && tries < 200;
         ++tries, t = t % 200 + 21) {
        bool free = true;
        for (int b = 0; b < blocks && free; ++b)
            free = !testsupport::quietly("ip route show " + block(b, t) + "0/24 | grep -q .");
        if (free) tag = t;
    }
    if (tag == 0) return false;
    net_ = block(0, tag);
    for (int i = 0; i < addresses_; ++i)
        list_.push_back(block(i / 240, tag) + std::to_string(11 + i % 240));
    if (!hosts_.add("c")) return false;
    const std::string inside = "kvcrw" + std::to_string(::getpid()) + "i";
    made_ = testsupport::quietly("ip link add " + outside_ + " type veth peer name " + inside +
                                 " netns " + hosts_.name("c"));
    if (!made_) return false;
    for (int b = 0; b < blocks; ++b)
        if (!testsupport::quietly("ip addr add " + block(b, tag) + "1/24 dev " + outside_))
            return false;
    if (!testsupport::quietly("ip link set " + outside_ + " up")) return false;
    for (const std::string& a : list_)
        if (!testsupport::quietly("ip -n " + hosts_.name("c") + " addr add " + a + "/24 dev " +
                                  inside))
            return false;
    if (!testsupport::quietly("ip -n " + hosts_.name("c") + " link set " + inside + " up"))
        return false;
    const auto settled = Clock::now() + std::chrono::seconds(10);
    while (testsupport::quietly("ip -6 addr show tentative | grep -q .") && Clock::now() < settled)
        ::poll(nullptr, 0, 50);
    return true;
}

bool sourcesOf(const CrowdCase& row, std::unique_ptr<CrowdHost>& host, Sources& sources) {
    switch (row.source) {
        case Source::kAnotherAccount:
            sources = anotherAccount();
            return true;
        case Source::kRotating:
            sources = rotatingLoopback(row.addresses);
            return true;
        case Source::kRemote:
            host = std::make_unique<CrowdHost>(row.addresses);
            if (!host->build()) return false;
            sources = host->sources();
            return true;
    }
    return false;
}

bool wholeAnswer(const std::string& got) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = got.substr(0, end);
    const std::size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) return got.size() >= end + 4 + std::stoul(head.substr(at + 16));
    if (head.find("Transfer-Encoding: chunked") != std::string::npos)
        return got.compare(got.size() >= 5 ? got.size() - 5 : 0, 5, "0\r\n\r\n") == 0;
    // Neither: the answer ends with its connection.
    return false;
}

PlainAsker::PlainAsker(uint16_t port, const std::string& from)
    : thread_([this, port, from] {
          while (!stop_) askOnce(port, from);
      }) {}

void PlainAsker::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

double PlainAsker::worstConnect() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double>(worstConnect_).count();
}

double PlainAsker::worstAnswer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double>(worstAnswer_).count();
}

void PlainAsker::askOnce(uint16_t port, const std::string& from) {
    static const std::string kAsk = "GET /kelvun.css HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ++asked_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++unanswered_;
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const auto began = Clock::now();
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&p, 1, 10000) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    const auto sent = Clock::now();
    bool whole = false;
    bool ended = false;
    std::string got;
    if (connected &&
        ::send(fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kAsk.size())) {
        const auto deadline = sent + std::chrono::seconds(5);
        while (!whole && !ended) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
            char buf[16384];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                whole = wholeAnswer(got);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ended = true;
            }
        }
    }
    const auto done = Clock::now();
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worstConnect_ = std::max(worstConnect_, sent - began);
        if (whole) worstAnswer_ = std::max(worstAnswer_, done - sent);
    }
    if (!whole || got.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) ++unanswered_;
    if (ended && !whole) ++cut_;
}

std::vector<std::string> layOutSite(const webtest::Site& site, const std::string& frontEnd) {
    const std::string web = std::string(KELVUN_BIN_DIR) + "/../web";
    for (const auto& entry : fs::directory_iterator(web))
        fs::create_symlink(entry.path(), site.html + entry.path().filename().string());
    for (const char* program : {"index.cgi", "graphimage.cgi", "query.cgi", "reportdisplay.cgi"})
        fs::create_symlink(std::string(KELVUN_BIN_DIR) + "/" + program, site.cgi + program);
    fs::create_directories(site.root + "/registry/user");
    std::ofstream(site.root + "/registry/user/KVWeb.ini")
        << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:" << frontEnd << "\n";
    return {"KELVUN_REGISTRY_DIR=" + site.root + "/registry"};
}

namespace {

const char* const kNode = "/usr/bin/node";

// The lines of the walk's output that begin with the word.
std::vector<std::string> walkLines(const std::string& output, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(word + " ", 0) == 0) lines.push_back(line.substr(word.size() + 1));
    return lines;
}

// A step's expression as a JSON string's text.
std::string quotedForSteps(const std::string& expression) {
    std::string out;
    for (char c : expression) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Walk walkThePages(const std::string& home, uint16_t port, const std::string& password,
                  const std::string& shot) {
    const std::string script = std::string(KELVUN_SOURCE_DIR) + "/tests/support/browser_steps.js";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.cgi";
    // Each page's text: whether it is the failure page a program shows
    // when the front end let it down.
    const std::string failed = "document.body.innerText.includes('System Error')";
    const std::string burst =
        "Promise.all(['/index.cgi?path=1.1', '/index.cgi?path=1.2', '/index.cgi?path=1.6', "
        "'/index.cgi?path=1.3'].map(p => fetch(p).then(r => r.text().then(t => r.status + ' ' + "
        "(t.includes('System Error') ? 'System Error' : t.includes(' - Login</title>') ? "
        "'login' : 'page')))))";
    const std::vector<std::string> steps = {
        "{\"wait\": \"document.querySelector('input[name=PASSWD]') != null\"}",
        "{\"eval\": \"[document.title, " + failed + ", performance.timeOrigin]\"}",
        "{\"load\": \"(() => { const f = document.querySelector('input[name=PASSWD]').form; "
        "f.querySelector('input[name=USERNAME]').value = 'admin'; "
        "f.querySelector('input[name=PASSWD]').value = '" +
            password + "'; f.submit(); })()\"}",
        "{\"eval\": \"[document.title, " + failed + "]\"}",
        "{\"load\": \"location.href = '/index.cgi?path=1.1'\"}",
        "{\"wait\": \"[...document.images].every(i => i.complete)\"}",
        "{\"eval\": \"[document.body.innerText.includes('Overview'), " + failed +
            ", document.title, document.body.innerText.slice(0, 300)]\"}",
        "{\"eval\": \"document.images.length\"}",
        "{\"eval\": \"[...document.images].filter(i => i.naturalWidth == 0).map(i => i.src)\"}",
        "{\"screenshot\": \"" + shot + "\"}",
        "{\"eval\": \"" + quotedForSteps(burst) + "\"}",
        "{\"eval\": \"Date.now()\"}",
    };
    std::string list = "[";
    for (const std::string& step : steps) list += (list.size() > 1 ? ", " : "") + step;
    list += "]";
    const std::string profile = home + "/walk-" + std::to_string(::getpid());
    const auto run =
        cgitest::runProgram({kNode, script, servedstack::kChromium, profile, url, "1200,900", list},
                            testsupport::ownEnvironment(home), "", 150);
    std::error_code ec;
    fs::remove_all(profile, ec);
    Walk walk;
    std::string& wrong = walk.wrong;
    if (run.status != 0) wrong += "the walk ended with " + std::to_string(run.status) + "\n";
    // A load that failed: among them an answer cut (an empty answer, a
    // chunked one ended short).
    for (const char* word : {"FAILED", "ERROR"})
        for (const std::string& line : walkLines(run.out, word))
            wrong += word + (" " + line) + "\n";
    for (const std::string& response : walkLines(run.out, "RESPONSE"))
        if (response.rfind("200 ", 0) != 0 && response.rfind("304 ", 0) != 0)
            wrong += "answered " + response + "\n";
    const std::vector<std::string> results = walkLines(run.out, "RESULT");
    if (results.size() != 7) {
        wrong += "the walk did not end: " + run.out.substr(0, 3000);
        return walk;
    }
    const std::string login = "1 [\"Kelvun 3.8.0-5153 - Login\",false,";
    if (results[0].rfind(login, 0) != 0) wrong += "not the login page: " + results[0] + "\n";
    if (results[1].find("Login") != std::string::npos ||
        results[1].find("true") != std::string::npos)
        wrong += "the login was refused or failed: " + results[1] + "\n";
    if (results[2].rfind("6 [true,false,", 0) != 0)
        wrong += "not the overview: " + results[2] + "\n";
    if (results[3].size() < 3 || std::stoi(results[3].substr(2)) < 5)
        wrong += "an overview of few pictures: " + results[3] + "\n";
    if (results[4] != "8 []") wrong += "pictures not drawn: " + results[4] + "\n";
    if (results[5] != "10 [\"200 page\",\"200 page\",\"200 page\",\"200 page\"]")
        wrong += "the burst of pages: " + results[5] + "\n";
    if (wrong.empty()) {
        const double origin = std::stod(results[0].substr(login.size()));
        const double end = std::stod(results[6].substr(3));
        walk.seconds = (end - origin) / 1000;
    }
    return walk;
}

}  // namespace webcrowds
