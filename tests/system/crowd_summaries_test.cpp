// The whole server as make run starts it, its front end's summary lines
// read while a crowd rotates its addresses beside one user who retries: a
// crowd of guessers (the user's own local account's or another's on
// loopback addresses of their own, or remote hosts' in a network namespace,
// each address guessing once) beside a user who mistypes twice and then logs in,
// and a crowd of silent sockets or of refused newcomers from thousands of
// loopback addresses beside a user who keeps connecting from 127.0.0.1;
// and another local account's crowd posting wrong passwords through the
// web server's login form beside root's browser, which reach the front end
// on the web server's one connection and are counted by the browser's
// account that the web server carried. Each address of a crowd has fewer
// lines than the user, and all of them together far more: a summary names
// a source as the most frequent only when more than half of what it counts
// was that source's, says how many sources there were, and its counts add
// up to what was done.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/messages_login.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/named_netns.h"
#include "tests/system/created_database.h"
#include "tests/system/login_clients.h"
#include "tests/system/web_front.h"

namespace {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;
using systemtest::AsNobody;
using systemtest::connectFrom;
using systemtest::RawClient;
using systemtest::WebFront;

const char* const kPassword = "crowd-admin-pw";

// The front end writes the first three failed logins of a second and
// counts the rest.
constexpr int kLinesASecond = 3;

// ---- What a summary line says of its sources ----

// The sources clause of a summary line: "from S sources[ and other sources
// holding K lines], most from X (m)" or "..., none above M: A (a); B (b)",
// or a line that only names the most frequent source ("most from X (m)").
struct Told {
    bool saysHowMany = false;
    int64_t sources = 0;
    int64_t others = 0;
    std::string most;
    int64_t mostCount = 0;
    int64_t top = 0;
    std::vector<std::pair<std::string, int64_t>> named;
};

Told toldOf(const std::string& clause) {
    static const std::regex counted(
        R"(from ([0-9]+) sources?(?: and other sources holding ([0-9]+) lines)?, )"
        R"((?:most from (.+) \(([0-9]+)\)|none above ([0-9]+): (.+)))");
    static const std::regex mostOnly(R"(most from (.+) \(([0-9]+)\))");
    static const std::regex one(R"((.+) \(([0-9]+)\))");
    Told t;
    std::smatch m;
    if (std::regex_match(clause, m, counted)) {
        t.saysHowMany = true;
        t.sources = std::stoll(m[1].str());
        t.others = m[2].matched ? std::stoll(m[2].str()) : 0;
        if (m[3].matched) {
            t.most = m[3].str();
            t.mostCount = std::stoll(m[4].str());
            return t;
        }
        t.top = std::stoll(m[5].str());
        const std::string list = m[6].str();
        std::size_t from = 0;
        while (from <= list.size()) {
            std::size_t end = list.find("; ", from);
            if (end == std::string::npos) end = list.size();
            const std::string item = list.substr(from, end - from);
            std::smatch n;
            if (std::regex_match(item, n, one)) t.named.emplace_back(n[1].str(), std::stoll(n[2]));
            from = end + 2;
        }
    } else if (std::regex_match(clause, m, mostOnly)) {
        t.most = m[1].str();
        t.mostCount = std::stoll(m[2].str());
    }
    return t;
}

// The count the source is named with, 0 when it is not named.
int64_t namedCount(const Told& t, const std::string& source) {
    if (t.most == source) return t.mostCount;
    for (const auto& [s, n] : t.named)
        if (s == source) return n;
    return 0;
}

// A summary of total lines says how many sources they came from, names no
// source as the most frequent that caused half of them or fewer (the
// victim never), and its counts fit the total.
void expectToldFairly(const std::string& line, int64_t total, const Told& t,
                      const std::string& victim) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(t.saysHowMany) << "the line says not how many sources there were";
    EXPECT_NE(t.most, victim) << "the line names the user as the most frequent source";
    if (!t.most.empty()) {
        EXPECT_GT(2 * t.mostCount, total);
        EXPECT_LE(t.mostCount, total);
        return;
    }
    if (!t.saysHowMany) return;
    ASSERT_FALSE(t.named.empty());
    EXPECT_LE(t.named.size(), 3u);
    EXPECT_EQ(t.named.front().second, t.top);
    EXPECT_LE(2 * t.top, total);
    int64_t sum = 0;
    for (std::size_t i = 0; i < t.named.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(t.named[i].second, t.named[i - 1].second) << i;
        }
        sum += t.named[i].second;
    }
    EXPECT_LE(sum, total);
    EXPECT_EQ(static_cast<int64_t>(t.named.size()), std::min<int64_t>(3, t.sources));
    // At most 1,024 sources are told apart, each holding at least one line
    // and at most the greatest count; the others' lines are counted
    // together.
    EXPECT_LE(t.sources, 1024);
    EXPECT_GE(t.sources * t.top + t.others, total);
    EXPECT_LE(t.sources + t.others, total);
}

// ---- Hosts of their own ----

// The server's host and the crowd's host, network namespaces named after
// the test process, joined by a veth pair: the server's end has one
// address, the crowd's end kAddresses, all in 198.19.7.0/24 (set aside for
// tests of networks). It goes with the object; what a killed run left is
// removed by the next.
class CrowdHosts {
  public:
    static constexpr int kAddresses = 100;

    bool build() {
        std::vector<std::string> crowd;
        for (int i = 0; i < kAddresses; ++i) crowd.push_back(crowdAddress(i));
        return hosts_.add("s") && hosts_.add("c") && hosts_.join("s", serverAddress(), "c", crowd);
    }

    std::string serverNs() const { return hosts_.name("s"); }
    std::string crowdNs() const { return hosts_.name("c"); }
    static std::string serverAddress() { return "198.19.7.1"; }
    static std::string crowdAddress(int i) { return "198.19.7." + std::to_string(11 + i); }

  private:
    testsupport::NamedHosts hosts_{"kcrwd"};
};

// ---- Clients ----

// The i-th of a crowd's loopback addresses, 127.<octet>.x.y, none ending
// in 0 or 255.
std::string crowdLoopbackAddress(int octet, int64_t i) {
    return "127." + std::to_string(octet) + "." + std::to_string(i / 254) + "." +
           std::to_string(i % 254 + 1);
}

// How a login ended within the deadline.
enum class Outcome { session, closed, nothing };
Outcome outcomeOf(RawClient& c, int seconds) {
    const std::unique_ptr<protocol::BerValue> answer = c.next(seconds);
    if (dynamic_cast<protocol::NewSessionResp*>(answer.get()) != nullptr) return Outcome::session;
    return c.closed() ? Outcome::closed : Outcome::nothing;
}

// n sockets, the ith made by make(i); none, those made closed, when one
// could not be made.
std::vector<int> allOrNone(int n, const std::function<int(int)>& make) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = make(i);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == n) return fds;
    for (const int fd : fds) ::close(fd);
    return {};
}

// Sockets connected to the front end from a crowd's addresses, each
// address once.
class CrowdSockets {
  public:
    virtual ~CrowdSockets() = default;
    // n sockets from the next n addresses; empty when one could not be made.
    virtual std::vector<int> next(int n) = 0;
};

// The test's own local account's, from loopback addresses of their own.
class LoopbackCrowd : public CrowdSockets {
  public:
    LoopbackCrowd(uint16_t port, int octet) : port_(port), octet_(octet) {}
    std::vector<int> next(int n) override {
        return allOrNone(
            n, [&](int) { return connectFrom(crowdLoopbackAddress(octet_, used_++), port_); });
    }

  private:
    uint16_t port_;
    int octet_;
    int64_t used_ = 0;
};

// Another local account's (nobody, 65534), from loopback addresses of
// their own: a child running as that account connects them and hands them
// over, so that the front end finds that account as their owner.
class NobodyCrowd : public CrowdSockets {
  public:
    NobodyCrowd(uint16_t port, int octet) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        channel_ = pair[0];
        const int theirs = pair[1];
        const int ours = pair[0];
        nobody_ = std::make_unique<AsNobody>([port, octet, theirs, ours] {
            ::close(ours);
            uint32_t request[2];
            while (::recv(theirs, request, sizeof request, 0) == sizeof request) {
                const std::vector<int> fds = allOrNone(static_cast<int>(request[1]), [&](int i) {
                    return connectFrom(crowdLoopbackAddress(octet, request[0] + i), port);
                });
                handOver(theirs, fds);
                for (const int fd : fds) ::close(fd);
            }
        });
        ::close(theirs);
    }
    ~NobodyCrowd() override {
        // The child's loop ends with the channel, then the child.
        if (channel_ >= 0) ::close(channel_);
        nobody_.reset();
    }
    std::vector<int> next(int n) override {
        if (channel_ < 0 || nobody_ == nullptr || !nobody_->started() || n > kMost) return {};
        const uint32_t request[2] = {used_, static_cast<uint32_t>(n)};
        used_ += static_cast<uint32_t>(n);
        if (::send(channel_, request, sizeof request, MSG_NOSIGNAL) != sizeof request) return {};
        uint32_t count = 0;
        iovec data{&count, sizeof count};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMost)];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        pollfd p{channel_, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0 || ::recvmsg(channel_, &message, MSG_CMSG_CLOEXEC) <= 0)
            return {};
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const std::size_t got = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                fds.resize(got);
                std::memcpy(fds.data(), CMSG_DATA(c), got * sizeof(int));
            }
        if (fds.size() == static_cast<std::size_t>(n) && count == static_cast<uint32_t>(n))
            return fds;
        for (const int fd : fds) ::close(fd);
        return {};
    }

  private:
    static constexpr int kMost = 16;

    static void handOver(int channel, const std::vector<int>& fds) {
        uint32_t count = static_cast<uint32_t>(fds.size());
        iovec data{&count, sizeof count};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMost)];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        if (!fds.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        (void)::sendmsg(channel, &message, MSG_NOSIGNAL);
    }

    int channel_ = -1;
    uint32_t used_ = 0;
    std::unique_ptr<AsNobody> nobody_;
};

// Remote hosts', from the crowd's host: addresses the front end cannot
// find a local owner for.
class RemoteCrowd : public CrowdSockets {
  public:
    RemoteCrowd(const CrowdHosts& hosts, uint16_t port) : hosts_(hosts), port_(port) {}
    std::vector<int> next(int n) override {
        if (used_ + n > CrowdHosts::kAddresses) return {};
        const testsupport::InNamespace host(hosts_.crowdNs());
        if (!host.entered()) return {};
        return allOrNone(n, [&](int) {
            return connectFrom(CrowdHosts::crowdAddress(used_++), port_,
                               CrowdHosts::serverAddress());
        });
    }

  private:
    const CrowdHosts& hosts_;
    uint16_t port_;
    int used_ = 0;
};

// ---- Silent crowds held and renewed ----

// Counters of a crowd, in memory that a forked child shares with the test,
// so that a crowd of another local account reports as one of root's does.
struct CrowdCounts {
    std::atomic<int64_t> opened{0};
    std::atomic<int64_t> closedByServer{0};
    std::atomic<int64_t> notOpened{0};
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Counters of type T in memory that a forked child shares with the test.
template <class T>
class Shared {
  public:
    Shared() {
        void* page =
            ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) counts_ = new (page) T;
    }
    ~Shared() {
        if (counts_ == nullptr) return;
        counts_->~T();
        ::munmap(counts_, sizeof(T));
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* get() const { return counts_; }

  private:
    T* counts_ = nullptr;
};

// Silent sockets to the port, held and renewed by a thread of their own:
// each one the front end closes is opened again at once from the crowd's
// next loopback address, of kAddresses in turn. Once it has opened its
// bound it opens none, and goes on counting the closes of those it holds.
class RotatingCrowd {
  public:
    static constexpr int64_t kAddresses = 4096;

    RotatingCrowd(uint16_t port, int octet, int held, int64_t bound, CrowdCounts& counts)
        : port_(port), octet_(octet), bound_(bound), counts_(counts) {
        thread_ = std::thread([this, held] {
            for (int i = 0; i < held; ++i) fds_.push_back(open());
            run();
        });
    }
    ~RotatingCrowd() {
        stop_ = true;
        thread_.join();
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    RotatingCrowd(const RotatingCrowd&) = delete;
    RotatingCrowd& operator=(const RotatingCrowd&) = delete;

  private:
    int open() {
        const int fd = connectFrom(crowdLoopbackAddress(octet_, next_++ % kAddresses), port_);
        ++(fd >= 0 ? counts_.opened : counts_.notOpened);
        return fd;
    }
    void run() {
        char buffer[256];
        std::vector<pollfd> polls(fds_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN, 0};
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (polls[i].fd < 0 || polls[i].revents == 0) continue;
                const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                ::close(fds_[i]);
                ++counts_.closedByServer;
                fds_[i] = counts_.opened < bound_ ? open() : -1;
            }
        }
    }

    uint16_t port_;
    int octet_;
    int64_t bound_;
    CrowdCounts& counts_;
    int64_t next_ = 0;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- The server ----

class CrowdsInServer {
  protected:
    void setUpServer() {
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
    }
    // Starts the server, and every program it starts, in the network
    // namespace (none: the test's own).
    void start(const std::string& netns = {}) {
        serverNs_ = netns;
        ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d, netns));
    }
    // A socket from 127.0.0.1 on the server's host; -1 when it cannot be
    // made.
    int fromLocalhost() const {
        std::unique_ptr<testsupport::InNamespace> host;
        if (!serverNs_.empty()) {
            host = std::make_unique<testsupport::InNamespace>(serverNs_);
            if (!host->entered()) return -1;
        }
        return connectFrom("127.0.0.1", front.port());
    }
    std::vector<std::string> frontEndLines() const { return systemtest::frontEndLines(d.lines()); }

    // Declared first: the server ends before its hosts go.
    std::unique_ptr<CrowdHosts> hosts;
    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    std::string serverNs_;
};

// ---- Failed logins ----

// Whose guessers: the user's own account's on loopback addresses of their
// own, another local account's (nobody's) on theirs, or remote hosts'.
enum class Guessers { sameAccount, anotherAccount, remoteHosts };

struct LoginCrowd {
    const char* name;
    Guessers guessers;
};

const LoginCrowd kLoginCrowds[] = {
    {"SameAccountOnLoopbackAddresses", Guessers::sameAccount},
    {"AnotherAccountOnLoopbackAddresses", Guessers::anotherAccount},
    {"RemoteHosts", Guessers::remoteHosts},
};

// The crowd's sources as the front end names them.
std::regex crowdSourceOf(Guessers g) {
    switch (g) {
        // A local account by its owner, whatever loopback address it takes.
        case Guessers::sameAccount:
            return std::regex("uid " + std::to_string(::geteuid()));
        case Guessers::anotherAccount:
            return std::regex("uid 65534");
        case Guessers::remoteHosts:
            break;
    }
    return std::regex(R"(peer 198\.19\.7\.[0-9]+)");
}

class CrowdLoginSummariesInServer : public CrowdsInServer,
                                    public ::testing::TestWithParam<LoginCrowd> {
  protected:
    void SetUp() override {
        const Guessers g = GetParam().guessers;
        if (g != Guessers::sameAccount && ::geteuid() != 0)
            GTEST_SKIP() << "needs root, for another local account or network namespaces";
        ASSERT_NO_FATAL_FAILURE(setUpServer());
        if (g == Guessers::remoteHosts) {
            hosts = std::make_unique<CrowdHosts>();
            if (!hosts->build()) GTEST_SKIP() << "network namespaces cannot be made here";
            ASSERT_NO_FATAL_FAILURE(start(hosts->serverNs()));
            crowd = std::make_unique<RemoteCrowd>(*hosts, front.port());
        } else {
            ASSERT_NO_FATAL_FAILURE(start());
            if (g == Guessers::sameAccount)
                crowd = std::make_unique<LoopbackCrowd>(front.port(), 31);
            else
                crowd = std::make_unique<NobodyCrowd>(front.port(), 32);
        }
    }
    void TearDown() override { crowd.reset(); }

    std::unique_ptr<CrowdSockets> crowd;
};

// Rounds of a second each, begun as the clock's second turns: in each, four
// guessers of the crowd, each at an address of its own used once, send a
// wrong password at once, and the front end writes the first three of
// their failures and counts the fourth. In rounds 1 and 3 the user (a
// fixed address, 127.0.0.1 of the server's host, and origin) mistypes once
// all four are checked, so that its failure is counted too; in round 6 it
// logs in, which writes the count line of all the failures counted so far
// before its own line. The user's first failure stands beside the crowd's
// budget, as a local account's first line does; no count line names the
// user as most beside remote hosts, each address of its own; a crowd of
// another local account is one source, that account, named the most; one
// of the user's own account is the user's source. Every failure made is
// written or counted.
TEST_P(CrowdLoginSummariesInServer, NoFailedLoginSummaryNamesTheUserAsTheMostFrequentSource) {
    const std::string uid = std::to_string(::geteuid());
    const std::string user = "uid " + uid;
    const Guessers guessers = GetParam().guessers;
    // One failure of the crowd's counted each round.
    constexpr int kRounds = 7, kGuesses = kLinesASecond + 1;
    const int mistypes[] = {1, 3};
    constexpr int kLogin = 6;
    int made = 0;
    std::time_t second = std::time(nullptr);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool mistype =
            std::find(std::begin(mistypes), std::end(mistypes), round) != std::end(mistypes);
        const bool userRound = mistype || round == kLogin;
        // Connected and negotiated before the second turns.
        std::vector<std::unique_ptr<RawClient>> guesses;
        for (const int fd : crowd->next(kGuesses))
            guesses.push_back(std::make_unique<RawClient>(fd));
        ASSERT_EQ(guesses.size(), static_cast<std::size_t>(kGuesses)) << d.log();
        for (auto& g : guesses) ASSERT_TRUE(g->negotiate()) << d.log();
        std::unique_ptr<RawClient> desk;
        if (userRound) {
            desk = std::make_unique<RawClient>(fromLocalhost());
            ASSERT_TRUE(desk->negotiate()) << d.log();
        }
        ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > second; }, 3));
        second = std::time(nullptr);
        for (int k = 0; k < kGuesses; ++k)
            ASSERT_TRUE(guesses[k]->write(RawClient::loginOf(
                "crowd-" + std::to_string(round) + "-" + std::to_string(k), "guess")));
        for (auto& g : guesses) ASSERT_EQ(outcomeOf(*g, 30), Outcome::closed) << d.log();
        made += kGuesses;
        if (userRound) {
            ASSERT_TRUE(
                desk->write(RawClient::loginOf("user-desk", mistype ? "mistyped" : kPassword)));
            ASSERT_EQ(outcomeOf(*desk, 30), mistype ? Outcome::closed : Outcome::session)
                << d.log();
            made += mistype ? 1 : 0;
            // Its check came after the crowd's four in the same second:
            // counted, not written.
            ASSERT_EQ(std::time(nullptr), second)
                << "the round ran past its second, which the gate's count of the second needs";
        }
    }

    const std::regex crowdSource = crowdSourceOf(GetParam().guessers);
    const std::regex counted(
        "Failed login attempts not logged one by one since the last such line: ([0-9]+)(?:, "
        "(.*))?");
    const std::string userLine = "Failed login attempt from user-desk (peer 127.0.0.1, uid " + uid +
                                 ") to domain  as admin: ";
    std::vector<std::string> lines;
    int64_t written = 0, all = 0;
    // The success wrote the count before its own line: both reach the log
    // through the daemon.
    EXPECT_TRUE(waitFor(
        [&] {
            lines = frontEndLines();
            written = 0;
            int64_t countedSum = 0;
            std::smatch m;
            for (const std::string& l : lines) {
                if (l.rfind("Failed login attempt from ", 0) == 0 &&
                    l.find(": Wrong username/password") != std::string::npos)
                    ++written;
                if (std::regex_match(l, m, counted)) countedSum += std::stoll(m[1].str());
            }
            all = written + countedSum;
            return all >= made;
        },
        30))
        << all << " of " << made << "\n"
        << d.log();
    EXPECT_EQ(all, made);
    // A local account's first line since a count line stands beside the
    // crowd's budget: the user's first failure is written, where a crowd of
    // its own account has not spent that line already.
    const auto userWritten = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(userLine, 0) == 0;
    });
    if (guessers != Guessers::sameAccount) {
        EXPECT_GE(userWritten, 1) << d.log();
    }

    int64_t userCounted = 0;
    int summaries = 0;
    std::smatch m;
    for (const std::string& l : lines) {
        if (!std::regex_match(l, m, counted)) continue;
        ++summaries;
        const int64_t total = std::stoll(m[1].str());
        const Told t = toldOf(m[2].str());
        // A crowd of the user's own account is the user's source: it is
        // named the most, as it is. Of another account it is named the
        // most, and the user never.
        expectToldFairly(l, total, t, guessers == Guessers::sameAccount ? std::string() : user);
        if (guessers == Guessers::anotherAccount) {
            EXPECT_EQ(t.most, "uid 65534") << l;
        }
        userCounted += namedCount(t, user);
        for (const auto& [source, n] : t.named)
            EXPECT_TRUE(source == user || std::regex_match(source, crowdSource)) << source;
    }
    EXPECT_GE(summaries, 1) << d.log();
    // The user's two failures, told apart from a crowd of another account
    // or of remote hosts: written, or counted where a line names it.
    if (guessers != Guessers::sameAccount) {
        EXPECT_LE(userWritten + userCounted, 2) << d.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdLoginSummariesInServer, ::testing::ValuesIn(kLoginCrowds),
                         [](const ::testing::TestParamInfo<LoginCrowd>& info) {
                             return std::string(info.param.name);
                         });

// ---- Failed logins through the web server ----

// A crowd that posts wrong passwords through the login form of index.cgi,
// as another local account (nobody, 65534), each post from a loopback
// address of its own: its counts, in memory the crowd's child shares with
// the test.
struct WebCrowdCounts {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    // The next address's number.
    std::atomic<int64_t> next{0};
    // Posts answered with the login page that says the login failed, and
    // posts answered otherwise (or not at all).
    std::atomic<int64_t> failed{0};
    std::atomic<int64_t> other{0};
};

const char* const kWrongLoginForm = "kvtoken=&USERNAME=admin&PASSWD=wrong&TLD=";

// Whether the page is the login page that index.cgi answers a failed login
// with.
bool loginFailed(const systemtest::Page& p) {
    return p.whole && p.status() == "HTTP/1.1 200 OK" &&
           p.raw.find("Login failed - try again") != std::string::npos;
}

// The crowd's posters, each posting again once its post is answered, until
// told to stop (three minutes at most); the crowd's child runs this. A few
// posters keep the account's ceiling of checks (five a second) busy, well
// above the three failures a second the front end writes, and hold far
// fewer of the front end's places for held logins, and of the web server's,
// than the account's share: no post is refused unchecked.
void postWrongLogins(uint16_t port, WebCrowdCounts* counts) {
    constexpr int kPosters = 6;
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([port, counts] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            while (!counts->stop && std::chrono::steady_clock::now() < end) {
                const systemtest::Page p =
                    systemtest::fetch(port, crowdLoopbackAddress(34, counts->next++),
                                      "/index.cgi?path=1", kWrongLoginForm, 60);
                ++(loginFailed(p) ? counts->failed : counts->other);
            }
        });
    for (std::thread& t : posters) t.join();
    counts->done = true;
}

class CrowdWebLoginSummariesInServer : public CrowdsInServer, public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the crowd as another local account beside "
                            "root's browser";
        ASSERT_NO_FATAL_FAILURE(setUpServer());
        ASSERT_NO_FATAL_FAILURE(start());
    }
};

// Another local account's crowd posts wrong passwords through the web
// server's login form, each post from a loopback address of its own, up to
// five failures a second (its account's ceiling), beside root, who mistypes
// twice through the same form and then logs in. Every login reaches the
// front end on the web server's connection (peer 127.0.0.1, uid 0), and the
// origin carries the browser's account ("127.x.y.z (uid 65534)", "127.0.0.1
// (uid 0)"), which the front end believes of the web server: the failures
// are counted by that account, so that the count lines name the crowd's
// account ("most from uid 65534"), never the web server's connection, which
// is every login's, root's too. Root's typos each come after a count line,
// so that each is its account's first line since the last count line and
// stands one by one beside the crowd's budget: all the count lines count
// are the crowd's. Every failure the front end checked is written or
// counted, and root's login is served.
TEST_F(CrowdWebLoginSummariesInServer, FailedLoginsAreCountedByTheBrowsersAccount) {
    const std::string webServersConnection = "peer 127.0.0.1, uid 0";
    const std::string crowdAccount = "uid 65534";
    WebFront web(front.port());
    Shared<WebCrowdCounts> shared;
    ASSERT_NE(shared.get(), nullptr);
    WebCrowdCounts* counts = shared.get();
    const uint16_t port = web.port();
    AsNobody crowd([port, counts] { postWrongLogins(port, counts); });
    ASSERT_TRUE(crowd.started());
    // Told to stop before its child is waited for, however the test ends.
    struct Stopped {
        WebCrowdCounts* counts;
        ~Stopped() { counts->stop = true; }
    } stopped{counts};

    const std::regex counted(
        "Failed login attempts not logged one by one since the last such line: ([0-9]+)(?:, "
        "(.*))?");
    const std::regex wrong(
        "Failed login attempt from .* \\(peer .*\\) to domain .* as .*: "
        "Wrong username/password");
    const std::string rootsLine = "Failed login attempt from 127.0.0.1 (uid 0) (peer ";
    auto isRoots = [&](const std::string& l) {
        return l.rfind(rootsLine, 0) == 0 && std::regex_match(l, wrong);
    };
    // The index of the first line at or after from that fits, -1 when none.
    auto firstFrom = [](const std::vector<std::string>& lines, std::ptrdiff_t from,
                        const std::function<bool(const std::string&)>& fits) -> std::ptrdiff_t {
        for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(from, 0);
             i < static_cast<std::ptrdiff_t>(lines.size()); ++i)
            if (fits(lines[static_cast<std::size_t>(i)])) return i;
        return -1;
    };
    auto isCount = [&](const std::string& l) { return std::regex_match(l, counted); };

    // The fold counts: the crowd fails faster than the front end writes.
    std::vector<std::string> lines;
    ASSERT_TRUE(waitFor(
        [&] {
            lines = frontEndLines();
            return firstFrom(lines, 0, isCount) >= 0;
        },
        60))
        << counts->failed << " failed, " << counts->other << " otherwise answered\n"
        << d.log() << web.log();
    {
        std::smatch m;
        const std::string first = lines[static_cast<std::size_t>(firstFrom(lines, 0, isCount))];
        ASSERT_TRUE(std::regex_match(first, m, counted));
        EXPECT_EQ(toldOf(m[2].str()).most, crowdAccount) << first;
    }

    // Root mistypes twice, each time after a count line; its lines stand
    // one by one, each followed by a count line in time.
    std::ptrdiff_t after = 0;
    for (int typo = 0; typo < 2; ++typo) {
        SCOPED_TRACE("typo " + std::to_string(typo));
        const systemtest::Page p =
            systemtest::fetch(web.port(), "127.0.0.1", "/index.cgi?path=1",
                              "kvtoken=&USERNAME=admin&PASSWD=mistyped&TLD=", 60);
        ASSERT_TRUE(loginFailed(p)) << p.raw << web.log();
        std::ptrdiff_t typoAt = -1, countAt = -1;
        ASSERT_TRUE(waitFor(
            [&] {
                lines = frontEndLines();
                typoAt = firstFrom(lines, after, isRoots);
                countAt = typoAt < 0 ? -1 : firstFrom(lines, typoAt + 1, isCount);
                return countAt >= 0;
            },
            30))
            << (typoAt < 0 ? "root's failure, its account's first line since the last count "
                             "line, does not stand one by one"
                           : "no count line came after root's failure")
            << "\n"
            << d.log();
        after = countAt + 1;
    }

    // Root logs in through the form, and its session's page is served.
    const std::string session = web.login("127.0.0.1", kPassword, 60);
    ASSERT_FALSE(session.empty()) << d.log() << web.log();
    const systemtest::Page overview = web.overview("127.0.0.1", session, 60);
    EXPECT_TRUE(WebFront::served(overview)) << overview.raw << web.log();

    counts->stop = true;
    ASSERT_TRUE(waitFor([&] { return counts->done.load(); }, 90));
    const int64_t failures = counts->failed + 2;
    int64_t written = 0, countedSum = 0;
    // The last failures counted are told within ten seconds.
    EXPECT_TRUE(waitFor(
        [&] {
            lines = frontEndLines();
            written = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return std::regex_match(l, wrong);
            });
            countedSum = 0;
            std::smatch m;
            for (const std::string& l : lines)
                if (std::regex_match(l, m, counted)) countedSum += std::stoll(m[1].str());
            return written + countedSum >= failures;
        },
        30))
        << written << " written and " << countedSum << " counted of " << failures << "\n"
        << d.log();
    EXPECT_EQ(written + countedSum, failures);
    EXPECT_GT(countedSum, 0);
    // Every post of the crowd was checked: none was refused unchecked, by
    // the front end or the web server.
    EXPECT_EQ(counts->other, 0) << web.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Too many logins wait for their check") !=
                                       std::string::npos;
                            }),
              0)
        << d.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isRoots), 2);

    int summaries = 0;
    std::smatch m;
    for (const std::string& l : lines) {
        if (!std::regex_match(l, m, counted)) continue;
        SCOPED_TRACE(l);
        ++summaries;
        const int64_t total = std::stoll(m[1].str());
        const Told t = toldOf(m[2].str());
        EXPECT_NE(t.most, webServersConnection);
        EXPECT_EQ(namedCount(t, webServersConnection), 0);
        // The crowd's alone: root's stood one by one.
        EXPECT_EQ(t.sources, 1);
        EXPECT_EQ(t.most, crowdAccount);
        EXPECT_EQ(t.mostCount, total);
    }
    EXPECT_GE(summaries, 3);
}

// ---- Admission ----

struct AdmissionCrowd {
    const char* name;
    // Every place held by logged-in clients, so that each newcomer is
    // refused; else the places of those still negotiating held by the
    // crowd's silent sockets, each newcomer taking the oldest one's.
    bool placesHeld;
    bool asNobody;
    // The crowd's sockets held at once, and opened in all. A refused
    // newcomer is held a second or so before it is closed: that crowd holds
    // more at once and opens fewer, each of its addresses about once.
    int held;
    int64_t opens;
};

const AdmissionCrowd kAdmissionCrowds[] = {
    {"SilentSocketsPushedOut", false, false, 104, 20000},
    {"NewcomersRefused", true, false, 100, 2000},
    {"AnotherAccountsSilentSocketsPushedOut", false, true, 104, 20000},
    {"AnotherAccountsNewcomersRefused", true, true, 100, 2000},
};

class CrowdAdmissionSummariesInServer : public CrowdsInServer,
                                        public ::testing::TestWithParam<AdmissionCrowd> {
  protected:
    void SetUp() override {
        if (GetParam().asNobody && ::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the crowd as another local account";
        ASSERT_NO_FATAL_FAILURE(setUpServer());
        ASSERT_NO_FATAL_FAILURE(start());
    }
};

// A crowd's sockets from 4,096 loopback addresses in turn, renewed as the
// front end closes them, beside a user who connects from 127.0.0.1 again
// after every twenty or more of the crowd's: the user is refused, or takes
// the oldest negotiating connection's place and is pushed out in turn.
// Each address of the crowd has at most about five of the lines'
// connections, the user one for twenty of the crowd's; but the lines count
// a local peer by its account, so each names the crowd's account as its
// most frequent source, and the user's only where it is another; each says
// how many sources there were; and the lines' counts add up to every
// connection the front end closed.
TEST_P(CrowdAdmissionSummariesInServer, EachAdmissionLineNamesTheCrowdsAccountAsTheMostFrequent) {
    const AdmissionCrowd& c = GetParam();
    constexpr int64_t kCrowdsPerUser = 20;
    const int64_t crowdOpens = c.opens;
    constexpr int kOctet = 33;
    const std::string user = "127.0.0.1";
    const std::regex admission(
        "([0-9]+) newcomers refused, ([0-9]+) negotiating connections closed for newcomers in "
        "10 s; (.*)");
    std::vector<std::unique_ptr<RawClient>> logged;
    if (c.placesHeld) {
        for (int i = 0; i < 300; ++i) {
            logged.push_back(std::make_unique<RawClient>(front.port(), "127.0.10.1"));
            ASSERT_TRUE(logged.back()->login("10.0.10.1", kPassword)) << i << d.log();
            ASSERT_NE(dynamic_cast<protocol::NewSessionResp*>(logged.back()->next(30).get()),
                      nullptr)
                << i << d.log();
        }
    }
    Shared<CrowdCounts> shared;
    ASSERT_NE(shared.get(), nullptr);
    CrowdCounts& counts = *shared.get();
    const uint16_t port = front.port();
    const int held = c.held;
    // Declared after their counters, so that the crowd goes first.
    std::unique_ptr<AsNobody> nobody;
    std::unique_ptr<RotatingCrowd> crowd;
    if (c.asNobody) {
        CrowdCounts* inChild = &counts;
        nobody = std::make_unique<AsNobody>([port, held, crowdOpens, inChild] {
            static RotatingCrowd crowd(port, kOctet, held, crowdOpens, *inChild);
        });
        ASSERT_TRUE(nobody->started());
    } else {
        crowd = std::make_unique<RotatingCrowd>(port, kOctet, held, crowdOpens, counts);
    }

    // The user's sockets, until the front end closes them.
    std::vector<int> desk;
    int64_t userConnects = 0, userClosed = 0;
    auto reap = [&] {
        std::vector<int> open;
        char buffer[256];
        for (const int fd : desk) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
                open.push_back(fd);
                continue;
            }
            ::close(fd);
            ++userClosed;
        }
        desk.swap(open);
    };
    struct Closed {
        std::vector<int>& fds;
        ~Closed() {
            for (const int fd : fds) ::close(fd);
        }
    } closedAtEnd{desk};
    auto admissionLines = [&] {
        std::vector<std::string> out;
        for (const std::string& l : frontEndLines())
            if (std::regex_match(l, admission)) out.push_back(l);
        return out;
    };

    // The user retries for as long as the crowd comes.
    for (int64_t next = kCrowdsPerUser; next < crowdOpens; next = counts.opened + kCrowdsPerUser) {
        ASSERT_TRUE(waitFor([&] { return counts.opened >= next; }, 30))
            << counts.opened << " of the crowd's sockets opened, " << counts.notOpened << " not\n"
            << d.log();
        const int fd = connectFrom(user, port);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        desk.push_back(fd);
        ++userConnects;
        reap();
    }

    // No more newcomers come: the last line tells the last of them.
    int64_t refused = 0, pushedOut = 0;
    std::vector<std::string> lines;
    EXPECT_TRUE(waitFor(
        [&] {
            reap();
            lines = admissionLines();
            refused = pushedOut = 0;
            std::smatch m;
            for (const std::string& l : lines) {
                std::regex_match(l, m, admission);
                refused += std::stoll(m[1].str());
                pushedOut += std::stoll(m[2].str());
            }
            return refused + pushedOut == counts.closedByServer + userClosed;
        },
        30))
        << refused << " refused and " << pushedOut << " closed of "
        << counts.closedByServer + userClosed << " the front end closed\n"
        << d.log();
    EXPECT_EQ(refused + pushedOut, counts.closedByServer + userClosed);
    EXPECT_GT(c.placesHeld ? refused : pushedOut, 0);
    EXPECT_EQ(counts.opened, crowdOpens);
    EXPECT_GT(userConnects, 25);
    EXPECT_EQ(counts.notOpened, 0);

    // One account's crowd is one source, whatever addresses it takes: its
    // account is the most frequent source of every line, and a user of an
    // account of its own is never named the most.
    const std::string userSource = "uid " + std::to_string(::geteuid());
    const std::string crowdSource = c.asNobody ? "uid 65534" : userSource;
    int64_t userCounted = 0;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, admission));
        const int64_t total = std::stoll(m[1].str()) + std::stoll(m[2].str());
        const Told t = toldOf(m[3].str());
        expectToldFairly(l, total, t, c.asNobody ? userSource : std::string());
        EXPECT_EQ(t.most, crowdSource) << l;
        for (const auto& [source, n] : t.named)
            EXPECT_TRUE(source == userSource || source == crowdSource) << source;
        if (c.asNobody) userCounted += namedCount(t, userSource);
    }
    // The user's retries counted never more than it made.
    EXPECT_LE(userCounted, userConnects);
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdAdmissionSummariesInServer,
                         ::testing::ValuesIn(kAdmissionCrowds),
                         [](const ::testing::TestParamInfo<AdmissionCrowd>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
