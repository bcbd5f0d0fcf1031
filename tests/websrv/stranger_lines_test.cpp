// The real webserver program's log under what its clients make it write: a
// program's standard error written in a loop (a few lines a second, the
// rest counted by the sharer whose request started it), a full disk (the
// lines lost counted in one line once it can write again, the system log
// told once), and another account's crowd beside a user who clicks again
// (the summaries name the crowd by its account; the user's own refusals
// stand in the log).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/datagrams.h"
#include "tests/support/processes.h"
#include "webserver_harness.h"
#include "websrv/request.h"

namespace {

using webtest::Client;
using webtest::Server;
using webtest::Site;

constexpr uid_t kOtherAccount = 65534;
// The new clients of one sharer that may wait beyond the places at once.
constexpr int kMostOutside = 16;
const std::string kOtherSharer = "uid 65534";
// Of each kind of gated line the first few of a second are written.
constexpr int64_t kLinesASecond = 3;

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string rootSharer() { return "uid " + std::to_string(::geteuid()); }

// The lines of a log file without their line ends.
std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Runs job on a thread of its own as another local account: only that
// thread changes its effective user (the raw call, not the C library's,
// which changes every thread's), and the sockets it makes are that
// account's. False when the thread could not become it.
bool asOtherAccount(const std::function<void()>& job) {
    bool became = false;
    std::thread([&] {
        became = ::syscall(SYS_setresuid, -1, kOtherAccount, -1) == 0;
        if (became) job();
    }).join();
    return became;
}

// What the sources clause of a count says: "from S source(s)[ and other
// sources holding K lines], most from X (M)" or "..., none above M: A (a);
// B (b); C (c)". The sources it names with their lines.
struct Sources {
    int64_t sources = 0;
    std::map<std::string, int64_t> named;
};
bool parseSources(const std::string& clause, Sources& out) {
    static const std::regex whole(
        "from ([0-9]+) sources?(?: and other sources holding [0-9]+ lines)?, "
        "(?:most from (.+) \\(([0-9]+)\\)|none above [0-9]+: (.+))");
    static const std::regex one("(.+) \\(([0-9]+)\\)");
    std::smatch m;
    if (!std::regex_match(clause, m, whole)) return false;
    out = Sources{};
    out.sources = std::stoll(m[1].str());
    if (m[2].matched) {
        out.named[m[2].str()] = std::stoll(m[3].str());
        return true;
    }
    const std::string list = m[4].str();
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find("; ", at);
        if (end == std::string::npos) end = list.size();
        std::smatch s;
        const std::string item = list.substr(at, end - at);
        if (!std::regex_match(item, s, one)) return false;
        out.named[s[1].str()] = std::stoll(s[2].str());
        at = end + 2;
    }
    return true;
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(seconds);
    while (!condition())
        if (webtest::Clock::now() > deadline) return false;
    return true;
}

// ---- A program's standard error ----

// Writes lines of 16384 bytes ("<tag> <n>" and blanks) to its standard
// error, each in one write, for two to three seconds, then answers how many
// it wrote. The server reads the pipe 4096 bytes at a time at most, so each
// line takes several reads: it is still one line of the log, or one
// counted. It answers once the server has read them all (its pipe is
// empty): what is still in the pipe when the answer ends goes with the
// connection.
const char* const kStandardErrorProgram = R"(#!/usr/bin/perl
use strict;
my $tag = $ENV{QUERY_STRING};
my $end = time() + 3;
my $n = 0;
while (time() < $end) {
    my $line = "$tag $n";
    $line .= ' ' x (16383 - length($line)) . "\n";
    syswrite(STDERR, $line) == 16384 or die "short write";
    ++$n;
    select(undef, undef, undef, 0.004);
}
# FIONREAD: what the pipe still holds.
my $queued = pack('i', 1);
while (ioctl(STDERR, 0x541B, $queued) && unpack('i', $queued) > 0) {
    select(undef, undef, undef, 0.01);
}
print "Content-Type: text/plain\r\n\r\nwrote $n\n";
)";

// A request of the program's, under its tag, from root's client or another
// account's.
struct ProgramRequest {
    std::string tag;
    bool otherAccount;
};

const std::string kStandardErrorCount =
    "Lines of the programs\\' standard error not logged one by one since the last such line: ";

// The requests at once, each on a client of its own: every one is answered;
// the log holds at most a few of the programs' lines a second, each cut to
// what a client's text may quote and written once, and the count lines
// account for every other line exactly, by the sharer whose request started
// the program.
void standardErrorFlood(const std::vector<ProgramRequest>& requests) {
    if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "no perl for the test's program";
    Site site;
    site.write("cgi/stderr.cgi", kStandardErrorProgram, 0755);
    Server server(site, {"time_out = 60"});
    std::vector<std::string> answers(requests.size());
    std::vector<std::thread> clients;
    const int64_t begun = ::time(nullptr);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        clients.emplace_back([&, i] {
            if (requests[i].otherAccount && ::syscall(SYS_setresuid, -1, kOtherAccount, -1) != 0) {
                answers[i] = "cannot become another account";
                return;
            }
            try {
                Client c(server.port());
                Client::Response r;
                if (c.send(get("/stderr.cgi?" + requests[i].tag)) && c.read(r, 60))
                    answers[i] = r.statusLine + "\n" + r.body;
                else
                    answers[i] = "not answered";
            } catch (const std::exception& e) {
                answers[i] = e.what();
            }
        });
    }
    for (std::thread& t : clients) t.join();
    const int64_t ended = ::time(nullptr);
    // The stop writes what was counted last.
    ASSERT_EQ(server.stop(), 0);
    const std::string log = server.log();

    std::map<std::string, std::string> sharerOfTag;
    std::map<std::string, int64_t> wrote;                         // by tag
    std::map<std::string, int64_t> wroteBy, loggedBy, countedBy;  // by sharer
    int64_t programsWrote = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        static const std::regex answer("HTTP/1.1 200 OK\nwrote ([0-9]+)\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(answers[i], m, answer)) << answers[i];
        const std::string& tag = requests[i].tag;
        sharerOfTag[tag] = requests[i].otherAccount ? kOtherSharer : rootSharer();
        wrote[tag] = std::stoll(m[1].str());
        wroteBy[sharerOfTag[tag]] += wrote[tag];
        programsWrote += wrote[tag];
    }

    std::map<std::string, std::vector<bool>> seen;
    for (const auto& [tag, n] : wrote) seen[tag].assign(static_cast<std::size_t>(n), false);
    int64_t logged = 0, counted = 0, countLines = 0;
    for (const std::string& line : logLines(log)) {
        if (const std::size_t at = line.find(kStandardErrorCount); at != std::string::npos) {
            ++countLines;
            std::string rest = line.substr(at + kStandardErrorCount.size());
            ASSERT_FALSE(rest.empty());
            rest.pop_back();  // its closing quote
            // The sources were told apart: each line is a sharer's.
            const std::size_t comma = rest.find(", ");
            ASSERT_NE(comma, std::string::npos) << line;
            const int64_t n = std::stoll(rest.substr(0, comma));
            counted += n;
            Sources s;
            ASSERT_TRUE(parseSources(rest.substr(comma + 2), s)) << line;
            int64_t named = 0;
            for (const auto& [source, k] : s.named) {
                EXPECT_TRUE(source == rootSharer() || source == kOtherSharer) << line;
                countedBy[source] += k;
                named += k;
            }
            // Two sources, the most named: the other has the rest.
            if (s.sources == 2 && s.named.size() == 1)
                countedBy[s.named.begin()->first == kOtherSharer ? rootSharer() : kOtherSharer] +=
                    n - named;
            else
                EXPECT_EQ(named, n) << line;
            continue;
        }
        const std::size_t quote = line.find(": INFORMATION: \"");
        if (quote == std::string::npos) continue;
        const std::string text = line.substr(quote + 16);
        const std::string tag = text.substr(0, 2);
        if (text.size() < 3 || seen.count(tag) == 0 || text[2] != ' ') continue;
        // One line of the program's, cut as a client's text is quoted:
        // "<tag> <n>" and blanks to its first 200 bytes, then what was cut
        // of its 16384 with its end (four reads of the pipe at least), and
        // the closing quote.
        const std::size_t digits = text.find_first_not_of("0123456789", 3);
        ASSERT_TRUE(digits != std::string::npos && digits > 3 &&
                    text.find_first_not_of(' ', digits) == http::kMostQuotedBytes &&
                    text.compare(http::kMostQuotedBytes, std::string::npos,
                                 "... (16184 bytes not logged)\"") == 0)
            << "not one line of the program's, cut: " << line.substr(0, 300);
        const std::size_t n = std::stoul(text.substr(3, digits - 3));
        ASSERT_LT(n, seen[tag].size()) << line.substr(0, 80);
        EXPECT_FALSE(seen[tag][n]) << "written twice: " << tag << " " << n;
        seen[tag][n] = true;
        ++logged;
        ++loggedBy[sharerOfTag[tag]];
    }
    // At most a few a second of the seconds the programs ran (one more on
    // either side: the log's clock and the gate's turn their seconds
    // apart), and each account's first line since a count line beside them.
    const int64_t owners = static_cast<int64_t>(wroteBy.size());
    const int64_t most = kLinesASecond * (ended - begun + 3) + owners * (countLines + 1);
    ASSERT_GT(programsWrote, most) << "the programs wrote too few lines to be counted";
    EXPECT_LE(logged, most) << "of " << programsWrote << " lines in " << ended - begun << " s";
    EXPECT_GE(countLines, 1);
    // No line is lost and none is told twice.
    EXPECT_EQ(logged + counted, programsWrote);
    for (const auto& [sharer, n] : wroteBy)
        EXPECT_EQ(loggedBy[sharer] + countedBy[sharer], n) << sharer;
    EXPECT_EQ(countedBy.size(), wroteBy.size());
}

TEST(WebserverProgramErrors, SeveralProgramsOfOneClientWriteAFewLinesASecondAndCountTheRest) {
    standardErrorFlood({{"a0", false}, {"a1", false}, {"a2", false}});
}

// Two accounts' clients, two programs each, at once: the count lines tell
// each account's lines apart, the budget a second is the kind's whoever
// caused them.
TEST(WebserverProgramErrors, ProgramsOfTwoAccountsAreCountedByTheirAccounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client as another account";
    standardErrorFlood({{"b0", false}, {"b1", false}, {"c0", true}, {"c1", true}});
}

// Lines whose 200-byte cut falls inside a character of two or three bytes,
// or just after one, each written in one line: a character the cut runs
// through goes with the bytes cut, whole, and is counted there.
TEST(WebserverProgramErrors, ACutThroughACharacterTakesTheWholeCharacter) {
    if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "no perl for the test's program";
    Site site;
    site.write("cgi/chars.cgi", R"(#!/usr/bin/perl
syswrite(STDERR, 'b' x 199 . "\xc3\xa9zz\n");
syswrite(STDERR, 'c' x 198 . "\xe2\x82\xac\n");
syswrite(STDERR, 'd' x 197 . "\xe2\x82\xac\n");
print "Content-Type: text/plain\r\n\r\ndone\n";
)",
               0755);
    Server server(site, {});
    Client c(server.port());
    Client::Response r;
    ASSERT_TRUE(c.send(get("/chars.cgi")) && c.read(r, 30));
    EXPECT_EQ(r.body, "done\n");
    const struct {
        std::string line;
    } cases[] = {
        {std::string(199, 'b') + "... (5 bytes not logged)"},
        {std::string(198, 'c') + "... (4 bytes not logged)"},
        {std::string(197, 'd') + "\xe2\x82\xac... (1 bytes not logged)"},
    };
    for (const auto& t : cases)
        EXPECT_TRUE(server.waitForLog("INFORMATION: \"" + t.line + "\"", 10)) << t.line;
    ASSERT_EQ(server.stop(), 0);
    EXPECT_EQ(server.log().find("\xc3..."), std::string::npos);
    EXPECT_EQ(server.log().find("\xe2\x82..."), std::string::npos);
}

// ---- A full disk ----

// A file system of the test's own, of the bytes given, in a mount namespace
// of the test process (the server it starts shares it), gone with the
// object. Needs the right to make one (root); why() tells what failed.
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, std::size_t bytes) : dir_(dir) {
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("private mounts: ") + std::strerror(errno);
            return;
        }
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) !=
            0) {
            why_ = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Fills what is left with one file; false when nothing could be written.
    static bool fill(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'x');
        std::size_t written = 0;
        for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
            written += static_cast<std::size_t>(n);
        ::close(fd);
        return written > 0;
    }

  private:
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

// The system log's entries, as the server sends them to a datagram socket of
// the test, read as they come on a thread of their own (a sender blocks on
// a socket whose queue is full).
class SystemLog {
  public:
    explicit SystemLog(const std::string& path) : socket_(path) {
        reader_ = std::thread([this] {
            while (!stop_)
                if (std::optional<std::string> d = socket_.next(20)) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    entries_.push_back(*d);
                }
        });
    }
    ~SystemLog() {
        stop_ = true;
        reader_.join();
    }
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;
    bool bound() const { return socket_.bound(); }
    const std::string& address() const { return socket_.address(); }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return entries_;
    }

  private:
    testsupport::Datagrams socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::thread reader_;
};

// The log's disk filled while the server runs: first answers on one kept
// connection, whose short lines fill the last page of the log file until
// one is cut short (so that what is left of the page is too short for the
// line that tells of the loss); then hundreds of connections, each
// answered. The disk freed, one more request: the file holds every line
// whole, one line with the count of those lost (at least the access lines of
// the answers it does not hold, at most every line the flood could have
// written) and after it the new request's line; the system log heard of the
// failure once.
TEST(WebserverFullDisk, TheLinesLostAreCountedInOneLineAndTheSystemLogHearsOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system for the log";
    Site site;
    const std::string disk = site.root + "/logdisk";
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    SmallDisk small(disk, 64 * 1024);
    if (!small.mounted()) GTEST_SKIP() << "no file system of the test's own: " << small.why();
    site.log = disk + "/error.log";
    site.write("html/a", "a");
    SystemLog syslog(site.root + "/syslog");
    ASSERT_TRUE(syslog.bound());
    Server server(site, {"time_out = 60"}, {"KELVUN_SYSLOG_SOCKET=" + syslog.address()});
    const std::string kept = "GET /a 127.0.0.1 200 OK";
    Client keeps(server.port());
    Client::Response r;
    ASSERT_TRUE(keeps.send(get("/a")) && keeps.read(r));
    ASSERT_TRUE(server.waitForLog(kept));

    ASSERT_TRUE(SmallDisk::fill(disk + "/filler"));
    // A page holds fewer than a hundred access lines of 66 bytes.
    constexpr int kKept = 100;
    for (int i = 0; i < kKept; ++i) {
        ASSERT_TRUE(keeps.send(get("/a")));
        ASSERT_TRUE(keeps.read(r)) << i;
        ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    }
    constexpr int kConnections = 300;
    const int64_t floodBegun = ::time(nullptr);
    for (int i = 0; i < kConnections; ++i) {
        Client c(server.port());
        ASSERT_TRUE(c.send(get("/a?flood")));
        ASSERT_TRUE(c.read(r)) << i;
        ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    }
    const int64_t floodEnded = ::time(nullptr);

    ASSERT_EQ(::unlink((disk + "/filler").c_str()), 0);
    Client after(server.port());
    ASSERT_TRUE(after.send(get("/a?after")) && after.read(r));
    ASSERT_TRUE(server.waitForLog("GET /a?after 127.0.0.1 200 OK"));
    const std::string text = server.log();
    EXPECT_EQ(server.stop(), 0);
    // The system log's entries come in the order sent: the stop's last.
    std::vector<std::string> entries;
    EXPECT_TRUE(waitFor(
        [&] {
            entries = syslog.entries();
            return !entries.empty() && entries.back().ends_with(" shutting down");
        },
        30));

    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the file ends in a cut line";
    static const std::regex whole(
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: "
        "(CRITICAL|WARNING|INFORMATION|DEBUG): \".*\"");
    static const std::regex lost(
        ".*: WARNING: \"([0-9]+) log lines lost: No space left on device\"");
    const std::vector<std::string> lines = logLines(text);
    std::vector<std::size_t> notices;
    std::size_t lastKept = 0, afterAt = 0;
    int64_t keptWritten = 0, told = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_TRUE(std::regex_match(line, whole)) << "not a whole line: " << line;
        std::smatch m;
        if (std::regex_match(line, m, lost)) {
            notices.push_back(i);
            told = std::stoll(m[1].str());
        }
        if (line.ends_with("\"" + kept + "\"")) {
            ++keptWritten;
            lastKept = i;
        }
        if (line.find("GET /a?after ") != std::string::npos) afterAt = i;
        EXPECT_EQ(line.find("GET /a?flood "), std::string::npos) << "written to a full disk";
    }
    ASSERT_EQ(notices.size(), 1u) << text;
    EXPECT_GT(notices[0], lastKept);
    EXPECT_GT(afterAt, notices[0]);
    // Every answer wrote its access line; the flood's connections wrote
    // their accept lines or their counts' summary lines besides.
    const int64_t keptLost = kKept + 1 - keptWritten;
    EXPECT_GE(told, keptLost + kConnections);
    EXPECT_LE(told, keptLost + 2 * kConnections + (floodEnded - floodBegun + 2));

    const std::string failed = "Couldn't write to file: " + site.log + ": No space left on device";
    std::size_t failures = 0;
    for (const std::string& e : entries) failures += e.find(failed) != std::string::npos;
    EXPECT_EQ(failures, 1u);
    // The system log heard nothing else of the flood: its other entries are
    // the start's and the stop's.
    EXPECT_LE(entries.size(), 3u);
}

// ---- A crowd beside a user ----

// Another account's crowd of 24 clients rotates its loopback addresses,
// each connecting again a moment after it is refused, while every place is
// held by programs at work, two of the crowd's and two of the user's
// (root's): each of the crowd's new clients and each of the user's clicks
// waits beyond the places for one that frees (none is cut for it), and
// once as many of the user's wait there as a sharer may, the user's next
// clicks are refused, as the crowd's new clients are beyond its own. The
// crowd spends the budget of every interval; the user clicks again after
// each refusal. While the crowd runs no summary names the user as the most
// of any kind, the summaries name the crowd as its account, and every
// refusal of the user's is in the log: its first of an interval as a line
// of its own, the rest in the summary of the interval.
TEST(WebserverCrowd, ACrowdOfAnotherAccountIsNamedByItAndTheUsersRefusalsStandInTheLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the crowd as another account";
    Site site;
    site.write("html/index.html", "hello\n");
    const std::string release = site.root + "/release";
    // At most a minute, should the test not let it go.
    site.script("hold.cgi", "i=0\nwhile [ ! -e '" + release +
                                "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                "printf 'Content-Type: text/plain\\r\\n\\r\\nheld\\n'\n");
    Server server(site, {"time_out = 60", "max_connections = 4"});
    std::vector<std::unique_ptr<Client>> holders;
    auto hold = [&](bool crowds, const std::string& from) {
        auto make = [&] {
            holders.push_back(std::make_unique<Client>(server.port(), from));
            EXPECT_TRUE(holders.back()->send(get("/hold.cgi")));
        };
        if (crowds) {
            ASSERT_TRUE(asOtherAccount(make));
        } else {
            make();
        }
    };
    hold(false, "127.0.0.1");
    hold(false, "127.0.0.1");
    ASSERT_TRUE(waitFor(
        [&] { return testsupport::runningChildren(server.pid(), "hold.cgi").size() == 2; }, 30));
    hold(true, "127.0.1.1");
    hold(true, "127.0.1.2");
    ASSERT_TRUE(waitFor(
        [&] { return testsupport::runningChildren(server.pid(), "hold.cgi").size() == 4; }, 30));

    std::mutex stopping;
    std::condition_variable stopped;
    bool stop = false;
    std::atomic<bool> notOther{false};
    std::vector<std::thread> crowd;
    for (int t = 0; t < 24; ++t) {
        crowd.emplace_back([&, t] {
            if (::syscall(SYS_setresuid, -1, kOtherAccount, -1) != 0) {
                notOther = true;
                return;
            }
            for (int round = 0;; ++round) {
                // Each client connects again a moment after its refusal: a
                // crowd as fast as the server can accept would leave its
                // loop no idle moment for its timers.
                {
                    std::unique_lock<std::mutex> lock(stopping);
                    if (stopped.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop; }))
                        return;
                }
                const std::string from = "127." + std::to_string(20 + t) + "." +
                                         std::to_string(round / 250 % 250 + 1) + "." +
                                         std::to_string(round % 250 + 1);
                try {
                    Client c(server.port(), from, 2);
                    if (c.send(get("/index.html"))) c.closedBy(3);
                    // Reset: no closing state left behind by thousands.
                    linger l{1, 0};
                    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                } catch (const std::exception&) {
                }
            }
        });
    }
    // The crowd's lines spend the budget: its count is told.
    const bool crowdCounted = server.waitForLog("refused at the maximum", 30);

    // The user's clicks that wait beyond the places, their requests read.
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < kMostOutside && crowdCounted; ++i) {
        waiting.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(waiting.back()->send(get("/index.html")));
        ASSERT_TRUE(waitFor(
            [&] { return webtest::serverReadAll(server.port(), waiting.back()->fd()); }, 30));
    }
    int refused = 0, answered = 0;
    std::vector<std::string> others;
    for (int click = 0; click < 6 && crowdCounted; ++click) {
        Client c(server.port());
        Client::Response r;
        std::string rest;
        if (!c.send(get("/index.html"))) {
            others.push_back("the click could not be sent");
        } else if (c.read(r, 10)) {
            ++answered;
        } else if (c.closedBy(0, &rest) && rest.empty()) {
            ++refused;
        } else {
            others.push_back("neither answered nor refused: " + rest);
        }
    }
    {
        std::lock_guard<std::mutex> lock(stopping);
        stop = true;
    }
    stopped.notify_all();
    for (std::thread& t : crowd) t.join();
    ASSERT_FALSE(notOther) << "the crowd could not become another account";
    ASSERT_TRUE(crowdCounted) << server.log().substr(0, 4000);
    // Once let go, the user's clients that waited take their places at
    // once, each closing one of the user's own answered a moment before:
    // a burst of the user's own, rightly told as the user's.
    const std::size_t linesWhileCrowded = logLines(server.log()).size();
    std::ofstream(release) << "go\n";
    for (auto& h : holders) {
        Client::Response r;
        EXPECT_TRUE(h->read(r, 30));
        EXPECT_EQ(r.body, "held\n");
    }
    for (auto& w : waiting) {
        Client::Response r;
        EXPECT_TRUE(w->read(r, 30));
        EXPECT_EQ(r.body, "hello\n");
    }
    EXPECT_TRUE(others.empty()) << others.front();
    // Every place stayed held: the user's clicks found none.
    ASSERT_GT(refused, 0) << answered << " clicks answered";
    // The stop writes the summary of the last interval.
    ASSERT_EQ(server.stop(), 0);

    const std::string user = "Cannot accept new connection from: 127.0.0.1: ";
    static const std::regex refusedCount("([0-9]+) refused at the maximum");
    static const std::vector<std::string> kinds = {"accepted",
                                                   "refused",
                                                   "closed waiting, for new clients",
                                                   "closed holding, for new clients",
                                                   "failed reads",
                                                   "failed answers",
                                                   "request lines"};
    int64_t userWritten = 0, userCountedLeast = 0, userCountedMost = 0, summaries = 0;
    bool writtenSinceSummary = false;
    std::size_t lineNumber = 0;
    for (const std::string& line : logLines(server.log())) {
        const bool whileCrowded = lineNumber++ < linesWhileCrowded;
        if (line.find(user) != std::string::npos) {
            ++userWritten;
            writtenSinceSummary = true;
        }
        const std::size_t at = line.find("Not logged one by one since the last such line: ");
        if (at == std::string::npos) continue;
        ++summaries;
        if (whileCrowded) {
            EXPECT_EQ(line.find("most from " + rootSharer() + " ("), std::string::npos) << line;
            EXPECT_EQ(line.find("most from 127.0.0.1 ("), std::string::npos) << line;
            EXPECT_NE(line.find(kOtherSharer), std::string::npos) << line;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, refusedCount)) << line;
        const int64_t refusals = std::stoll(m[1].str());
        // The refused kind's sources: up to the next kind's, or the end.
        int64_t least = 0, most = 0;
        if (const std::size_t from = line.find("; refused: "); from != std::string::npos) {
            std::size_t to = line.size() - 1;
            for (const std::string& k : kinds)
                if (const std::size_t next = line.find("; " + k + ": ", from + 2);
                    next != std::string::npos && next < to)
                    to = next;
            Sources s;
            ASSERT_TRUE(parseSources(line.substr(from + 11, to - from - 11), s)) << line;
            int64_t named = 0;
            for (const auto& [source, n] : s.named) named += n;
            const auto mine = s.named.find(rootSharer());
            least = mine != s.named.end() ? mine->second : 0;
            // Sources the line does not name may be the user's.
            most = least +
                   (static_cast<std::size_t>(s.sources) > s.named.size() ? refusals - named : 0);
        } else {
            EXPECT_EQ(refusals, 0) << line;
        }
        // An interval in which the user's refusals were counted holds its
        // first one as a line of its own.
        if (least > 0) {
            EXPECT_TRUE(writtenSinceSummary) << line;
        }
        userCountedLeast += least;
        userCountedMost += most;
        writtenSinceSummary = false;
    }
    EXPECT_GT(summaries, 0);
    EXPECT_LE(userWritten + userCountedLeast, refused);
    EXPECT_GE(userWritten + userCountedMost, refused);
}

}  // namespace
