// Every command-line tool against the real servers whose front end stops
// answering (kelvun-socketio held stopped): the tool's read ends after the
// time-out the environment shortens to 2 s, it names the wait and fails
// as its other connection failures do, whether the front end stopped
// before the login or in the middle of an export; the importer's write of
// a large series ends the same way when the front end stops reading it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/kvtools/served_tools.h"
#include "tests/support/scratch.h"

namespace {

using namespace servedtools;

constexpr const char* kWaitText = "the front end has not answered for 2 s";
constexpr const char* kUnreadText = "Error writing to socket: the front end has not read for 2 s";
// Far past the 2 s: a tool still running then waits for ever.
constexpr int kDeadlineSeconds = 60;

// The pid of the daemon's child, from its "Spawned" line; 0 when none.
pid_t spawnedPid(const Daemon& d, const std::string& program) {
    const std::string spawned = "Spawned " + program + " with pid ";
    const std::string log = d.log();
    const std::size_t at = log.rfind(spawned);
    if (at == std::string::npos) return 0;
    return std::atoi(log.c_str() + at + spawned.size());
}

// A program of the daemon held stopped while it lives; going on again
// however the test ends.
class Stopped {
  public:
    explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
    ~Stopped() { ::kill(pid_, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

  private:
    pid_t pid_;
};

// The tools' read time-out set for the children the test starts.
class ShortTimeOut {
  public:
    ShortTimeOut() { ::setenv("KELVUN_TOOL_READ_TIMEOUT", "2", 1); }
    ~ShortTimeOut() { ::unsetenv("KELVUN_TOOL_READ_TIMEOUT"); }
    ShortTimeOut(const ShortTimeOut&) = delete;
    ShortTimeOut& operator=(const ShortTimeOut&) = delete;
};

// The exit status of the started program, or -1 (it is killed) when it
// still runs at the deadline.
int endedWithin(pid_t pid, int seconds) {
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ready{exited, POLLIN, 0};
    const bool late = exited < 0 || ::poll(&ready, 1, seconds * 1000) == 0;
    if (exited >= 0) ::close(exited);
    if (late) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (late) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ToolsTimeOut : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (HasFatalFailure()) return;
        socketio = spawnedPid(d, "kelvun-socketio");
        tsdb = spawnedPid(d, "kelvun-tsdb");
        ASSERT_GT(socketio, 0) << d.log();
        ASSERT_GT(tsdb, 0) << d.log();
    }

    // A fresh directory for one run of a tool.
    std::string runDir(const std::string& name) {
        const std::string dir = d.dir() + "/" + name;
        std::filesystem::create_directories(dir);
        return dir;
    }

    pid_t socketio = 0;
    pid_t tsdb = 0;
};

struct ToolCase {
    const char* label;
    const char* program;
    std::vector<std::string> words;
};

// The front end stopped before the tool connects: the kernel takes the
// connection, nothing answers the login.
TEST_F(ToolsTimeOut, EachToolEndsWhenTheFrontEndStopsAnswering) {
    const std::string document =
        "<?xml version=\"1.0\"?>\n<Meta version=\"1.0\" description=\"Kelvun exported database\" "
        "timestamp=\"2010-03-01-T13:05:09\">\n</Meta><Object id=\"9.1\" type=\"Domain\">\n"
        "  <Object id=\"9.2\" type=\"Domain\">\n"
        "    <Property type=\"String\" name=\"name\" value=\"Late\"/>\n"
        "    <Property type=\"Computed String\" name=\"siblingName\" value=\"Late\"/>\n"
        "  </Object>\n</Object>\n";
    const std::string mib =
        "SMALL-MIB DEFINITIONS ::= BEGIN\n"
        "org OBJECT IDENTIFIER ::= { iso 3 }\n"
        "END\n";
    const std::vector<ToolCase> cases = {
        {"import", "kelvun-importer", {"-f", "small.xml"}},
        {"export", "kelvun-exporter", {"-f", "out.xml"}},
        {"listnodes", "kelvun-tool", {"listnodes", "-o", "p", "."}},
        {"select", "kelvun-tool", {"select", "-u", "-i", "1.1"}},
        {"mibimport", "kelvun-mibparser", {"SMALL-MIB.mib"}},
    };
    const ShortTimeOut shortened;
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = runDir(c.label);
        writeFile(dir + "/small.xml", document);
        writeFile(dir + "/SMALL-MIB.mib", mib);
        std::vector<std::string> words;
        if (std::string(c.program) == "kelvun-mibparser")
            words = {"-s",      "127.0.0.1",
                     "-p",      std::to_string(port.port()),
                     "-ladmin", std::string("-P") + kPassword};
        else
            words = login();
        words.insert(words.end(), c.words.begin(), c.words.end());
        int status = 0;
        {
            const Stopped held(socketio);
            const pid_t pid =
                servedstack::startProgram(dir, c.program, words, dir + "/out", dir + "/err");
            status = endedWithin(pid, kDeadlineSeconds);
        }
        const std::string errors = readFile(dir + "/err");
        EXPECT_EQ(status, 1) << errors;
        EXPECT_NE(errors.find(kWaitText), std::string::npos) << errors;
    }
}

// Logged in and writing its document, the exporter waits for a series
// (the time-series server held) when the front end stops too: the export
// ends with the wait named rather than hanging.
TEST_F(ToolsTimeOut, AnExportEndsWhenTheFrontEndStopsInTheMiddle) {
    const std::string node = create(session->domainId(), "Node", {text("name", "edge-1")});
    const std::string group =
        create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
    const std::string check = create(group, "Check", agentCheck("cont", 0));
    dataquery::PutData::Intervals list;
    auto* interval = new protocol::DataInterval;
    dataquery::setContinuous(*interval, 1048551903, 1048552203, 100.5, 50.125, -0.5, 1, 0);
    list.emplace_back(interval);
    ASSERT_EQ(put(check, "tsdbIndex", 5, std::move(list)), 0);

    const std::string dir = runDir("middle");
    const auto writing = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("out.xml.")) return true;
        return false;
    };
    const ShortTimeOut shortened;
    int status = 0;
    bool wrote = false;
    {
        const Stopped series(tsdb);
        std::vector<std::string> words = login();
        words.insert(words.end(), {"-f", "out.xml"});
        const pid_t pid = servedstack::startProgram(
            dir, "kelvun-exporter", words, d.dir() + "/middle.out", d.dir() + "/middle.err");
        wrote = kelvund::daemontest::waitFor(writing);
        const Stopped front(socketio);
        status = endedWithin(pid, kDeadlineSeconds);
    }
    const std::string errors = readFile(d.dir() + "/middle.err");
    EXPECT_TRUE(wrote) << errors;
    EXPECT_EQ(status, 1) << errors;
    EXPECT_NE(errors.find(kWaitText), std::string::npos) << errors;
}

// A minute's row of a continuous series as an export writes it.
std::string minuteRow(int64_t begin) {
    const auto iso = [](int64_t t) {
        const time_t at = static_cast<time_t>(t);
        tm fields{};
        ::gmtime_r(&at, &fields);
        char text[32];
        ::strftime(text, sizeof text, "%Y-%m-%d-T%H:%M:%S", &fields);
        return std::string(text);
    };
    return "        <Data start=\"" + iso(begin) + "\" end=\"" + iso(begin + 60) +
           "\" max=\"3\" avg=\"2\" min=\"1\" ngood=\"10\" nbad=\"0\"/>\n";
}

// The importer sending a series larger than the sockets' buffers hold when
// the front end stops reading it: the series goes in puts the buffers
// hold, so the stop meets the importer awaiting a put's answer or writing
// the next; either wait ends after the time-out, naming it, and the import
// fails.
TEST_F(ToolsTimeOut, AnImportEndsWhenTheFrontEndStopsReadingItsSeries) {
    const std::string node = create(session->domainId(), "Node", {text("name", "bulk-1")});
    const std::string group =
        create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
    const std::string check = create(group, "Check", agentCheck("cont", 0));
    constexpr int64_t kStored = 1048551903;
    dataquery::PutData::Intervals list;
    auto* interval = new protocol::DataInterval;
    dataquery::setContinuous(*interval, kStored, kStored + 300, 100.5, 50.125, -0.5, 1, 0);
    list.emplace_back(interval);
    ASSERT_EQ(put(check, "tsdbIndex", 5, std::move(list)), 0);

    const std::string dir = runDir("bulk");
    std::vector<std::string> words = login();
    words.insert(words.end(), {"-f", "bulk.xml"});
    const ProgramRun exported = runProgram(dir, "kelvun-exporter", words);
    ASSERT_EQ(exported.status, 0) << exported.errors;
    std::string document = readFile(dir + "/bulk.xml");
    const std::size_t at = document.find("name=\"agentId\" value=\"cont\"");
    ASSERT_NE(at, std::string::npos) << document;
    const std::size_t series = document.find("datatype=\"continuous\">\n", at);
    ASSERT_NE(series, std::string::npos) << document;
    // After the stored row, in the order of time: far more than the
    // importer's and the front end's socket buffers hold together.
    std::string rows;
    for (int64_t i = 0; i < 200000; ++i) rows += minuteRow(kStored + 300 + i * 60);
    const std::size_t closing = document.rfind('\n', document.find("</Object>", series)) + 1;
    document.insert(closing, rows);
    writeFile(dir + "/bulk.xml", document);

    const ShortTimeOut shortened;
    const std::string errorsFile = d.dir() + "/bulk.err";
    const pid_t pid =
        servedstack::startProgram(dir, "kelvun-importer", words, d.dir() + "/bulk.out", errorsFile);
    const bool sending = kelvund::daemontest::waitFor(
        [&] { return readFile(errorsFile).find("Sending...") != std::string::npos; }, 120);
    int status = 0;
    {
        const Stopped front(socketio);
        status = endedWithin(pid, kDeadlineSeconds);
    }
    const std::string errors = readFile(errorsFile);
    EXPECT_TRUE(sending) << errors;
    EXPECT_EQ(status, 1) << errors;
    EXPECT_TRUE(errors.find(kUnreadText) != std::string::npos ||
                errors.find(kWaitText) != std::string::npos)
        << errors;
}

// A setting that is no time-out is named once on standard error, and the
// tool goes on with its 300 s.
TEST_F(ToolsTimeOut, AToolNamesATimeOutItIgnores) {
    ::setenv("KELVUN_TOOL_READ_TIMEOUT", "abc", 1);
    std::vector<std::string> words = login();
    words.insert(words.end(), {"listnodes", "-o", "p", "."});
    const ProgramRun r = runProgram(runDir("ignored"), "kelvun-tool", words);
    ::unsetenv("KELVUN_TOOL_READ_TIMEOUT");
    EXPECT_EQ(r.status, 0) << r.errors;
    const std::string line =
        "KELVUN_TOOL_READ_TIMEOUT=\"abc\" is no whole number of seconds from 1 to 86400: "
        "waiting 300 s\n";
    const std::size_t first = r.errors.find(line);
    EXPECT_NE(first, std::string::npos) << r.errors;
    EXPECT_EQ(r.errors.find(line, first + 1), std::string::npos) << r.errors;
}

}  // namespace

// A listener whose accept queue is full: the system drops the SYNs of every
// further connect and would retry them for minutes. A tool's connect and
// the test client's end with the wait named and the seconds set, not with
// the system's own connect time-out.
TEST(ToolsConnectTimeOut, AToolAndTheTestClientEndWhenTheListenerTakesNoMore) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Room for a single connection that is never accepted.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const std::vector<ToolCase> cases = {
        {"tool",
         "kelvun-tool",
         {"-s", "127.0.0.1", "-p", port, "-l", "admin", "-P", kPassword, "listdomains", "."}},
        {"kvquery", "kvquery", {"-H", "127.0.0.1", "-p", port, "probe"}},
    };
    const std::string scratch = testsupport::scratchDirectory("connect-timeout");
    const ShortTimeOut shortened;
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = scratch + "/" + c.label;
        std::filesystem::create_directories(dir);
        const pid_t pid =
            servedstack::startProgram(dir, c.program, c.words, dir + "/out", dir + "/err");
        const int status = endedWithin(pid, kDeadlineSeconds);
        const std::string errors = readFile(dir + "/err");
        EXPECT_NE(status, 0) << errors;
        EXPECT_NE(status, -1) << errors;
        EXPECT_NE(errors.find("Error connecting to socket: the front end has not accepted for 2 s"),
                  std::string::npos)
            << errors;
    }
    ::close(filler);
    ::close(listener);
}
