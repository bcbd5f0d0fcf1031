// kelvun-netcheck under the test as its parent: the TCP dialogues against
// real servers on loopback (an SMTP sink, an FTP server, socat) and a
// scripted peer for the replies no real server gives, each ending in the
// code, response time and reply texts of its result.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/service_texts.h"
#include "tests/server/netcheck/netcheck_child.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

namespace netchecktest {
namespace {

// Sends check requests to a netcheck child process and compares each result with an expected
// outcome. Scripted cases come from one table: each starts its own peer and child, lets the case
// adjust the request, and can also compare the lines the peer received. The real-server tests
// start a Python script or socat, wait until it reports that it listens, and send their requests
// one after another through the child kept in the fixture. The last tests drive the child process
// itself: parallel checks, the end of its input, and input that must make it abort or exit with an
// error.
constexpr int32_t kSmtp = 4;
constexpr int32_t kTcp = 6;
constexpr int32_t kFtp = 7;

// Property ids. Each serves both as the key in the request's properties and as the id inside the
// property object, and the two have to agree.
constexpr uint32_t kUser = 517;
constexpr uint32_t kConnClose = 533;
constexpr uint32_t kCheckPassword = 535;
constexpr uint32_t kVrfy = 541;

const std::string kSource = KELVUN_SOURCE_DIR;
const std::string kPython = "/usr/bin/python3";

void setBoolean(remcheck::remcheck_conf& c, uint32_t id, bool value) {
    c.properties[id] = tql::property_boolean_t::create(id, value);
}
void setString(remcheck::remcheck_conf& c, uint32_t id, const std::string& value) {
    c.properties[id] = tql::property_string_t::create(id, value);
}
// A time-out of half a second: the time-out is alertIfAbove / 1000 + 10 s.
void shortTimeout(remcheck::remcheck_conf& c) { c.alertIfAbove = -9500; }

// What a check must end with. A result that is not timed must carry exactly -1 as its response
// time. In the tables below, code 6 (a reply that was refused or malformed) is still timed, while
// 3, 4, 5 and 9 are not.
struct Outcome {
    int32_t code;
    bool timed;
    std::vector<std::string> strings;
};

// Compares the whole result with the expectation and with the request it answers. Besides the
// code, time and texts, it requires the id of the request, zero attempts and a creation time that
// is set. The checks are non-fatal, so one failing case shows all its differences at once, each
// with the context text.
void expectOutcome(const services::remcheck_stat& r, const Outcome& o,
                   const remcheck::remcheck_conf& c, const std::string& context) {
    EXPECT_EQ(r.result, o.code) << context;
    if (o.timed) {
        // Zero passes, because a loopback server can answer faster than the clock's unit.
        EXPECT_GE(r.replytime, 0) << context;
    } else {
        EXPECT_EQ(r.replytime, -1) << context;
    }
    EXPECT_EQ(r.result_strings, o.strings) << context;
    EXPECT_EQ(r.check_id, c.id) << context;
    EXPECT_EQ(r.attempts, 0u) << context;
    EXPECT_NE(r.ctime, 0) << context;
}

// ---- Scripted peers ----

struct ScriptCase {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters
    // and digits only: googletest rejects names with blanks or hyphens.
    const char* name;
    int32_t service;
    // May be nullptr, which makes an empty function; the test body checks for that before calling
    // it.
    std::function<void(remcheck::remcheck_conf&)> configure;
    std::vector<Step> steps;
    // The texts here are what the result must hold even after a failure: a refused HELO still
    // leaves the greeting in the list, a refused greeting leaves the list empty.
    Outcome outcome;
    // The lines the peer received, when they matter.
    std::vector<std::string> received = {};
};

class NetcheckScripted : public ::testing::TestWithParam<ScriptCase> {};

// Runs one row of the table. The peer comes first because the request needs its port, and the
// configure step comes last before sending so that it can override anything the request helper
// filled in.
TEST_P(NetcheckScripted, EndsWithItsCode) {
    const ScriptCase& c = GetParam();
    ScriptedPeer peer(c.steps);
    ASSERT_NE(peer.port(), 0);
    NetcheckChild child;
    remcheck::remcheck_conf r = request(c.service, peer.port());
    if (c.configure) c.configure(r);
    child.send(r);
    const services::remcheck_stat result = child.result();
    std::string logs;
    // The child's log lines are gathered only after the result has arrived, so a failing
    // expectation prints what the child logged up to then.
    for (const std::string& l : child.logs) logs += l + "\n";
    expectOutcome(result, c.outcome, r, logs);
    // An empty list means that the case makes no claim about the commands, not that the peer must
    // have received none.
    if (!c.received.empty()) {
        EXPECT_EQ(peer.received(), c.received) << logs;
    }
}

// Only the fixed start of the command; the host name after it is left out of the script.
const std::string kHelo = "HELO ";
const std::string k220 = "220 mail ready\r\n";

// Neighbouring cases differ in one detail that decides the code. "220 no line end" is a possible
// start of a reply, so the check waits and ends with 9 at the half-second time-out; 70000 bytes
// without a line end pass the bound on a reply and give 6 without a short time-out. For FTP, a
// line break in a credential gives 4 with no texts, while a command of over 5000 bytes also gives
// 4 but keeps the greeting.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetcheckScripted,
    ::testing::Values(
        ScriptCase{"SmtpTwoLineGreeting",
                   kSmtp,
                   nullptr,
                   {{"", "220-first line\r\n220 second line\r\n"},
                    {kHelo, "250 hello\r\n"},
                    {"QUIT", "221 bye\r\n"}},
                   {0, true, {"220-first line\r\n220 second line\r\n"}}},
        ScriptCase{
            "SmtpRefusingGreeting", kSmtp, nullptr, {{"", "554 no service\r\n"}}, {6, true, {}}},
        ScriptCase{"SmtpOneByteReplies",
                   kSmtp,
                   nullptr,
                   {{"", k220, true}, {kHelo, "250 hi\r\n", true}, {"QUIT", "221 bye\r\n", true}},
                   {0, true, {k220}}},
        ScriptCase{"SmtpLettersForACode", kSmtp, nullptr, {{"", "ABC hello\r\n"}}, {6, true, {}}},
        ScriptCase{"SmtpTooShortLine", kSmtp, nullptr, {{"", "22\r\n"}}, {6, true, {}}},
        ScriptCase{"SmtpHeloRefused",
                   kSmtp,
                   nullptr,
                   {{"", k220}, {kHelo, "501 who are you\r\n"}},
                   {6, true, {k220}}},
        ScriptCase{"SmtpVrfyRefusedStillQuits",
                   kSmtp,
                   [](remcheck::remcheck_conf& r) { setBoolean(r, kVrfy, true); },
                   {{"", k220},
                    {kHelo, "250 hi\r\n"},
                    {"VRFY postmaster", "550 no such user\r\n"},
                    {"QUIT", "221 bye\r\n"}},
                   {0, true, {k220}}},
        ScriptCase{"SmtpPeerClosesMidDialogue",
                   kSmtp,
                   nullptr,
                   {{"", k220}, {kHelo, "", false, true}},
                   {5, false, {k220}}},
        ScriptCase{
            "SmtpLineNeverEnds", kSmtp, shortTimeout, {{"", "220 no line end"}}, {9, false, {}}},
        ScriptCase{"SmtpReplyBeyondTheBound",
                   kSmtp,
                   nullptr,
                   {{"", std::string(70000, 'x')}},
                   {6, true, {}}},
        ScriptCase{"FtpQuitRefused",
                   kFtp,
                   nullptr,
                   {{"", "220 ftp\r\n"}, {"QUIT", "421 not now\r\n"}},
                   {6, true, {"220 ftp\r\n"}},
                   {"QUIT"}},
        ScriptCase{"FtpUserAcceptedWithoutPassword",
                   kFtp,
                   [](remcheck::remcheck_conf& r) {
                       setString(r, kUser, "guest");
                       // This password must stay unsent: the 230 reply to USER completes the
                       // login, so the received lines go straight from USER to QUIT.
                       setString(r, kCheckPassword, "unused");
                   },
                   {{"", "220 ftp\r\n"}, {"USER guest", "230 in\r\n"}, {"QUIT", "221 bye\r\n"}},
                   {0, true, {"220 ftp\r\n"}},
                   {"USER guest", "QUIT"}},
        ScriptCase{"FtpThreeLineGreeting",
                   kFtp,
                   nullptr,
                   {{"", "220-welcome\r\nplain text\r\n220 ready\r\n"}, {"QUIT", "221 bye\r\n"}},
                   {0, true, {"220-welcome\r\nplain text\r\n220 ready\r\n"}}},
        ScriptCase{"FtpLetterInTheCode", kFtp, nullptr, {{"", "22x ready\r\n"}}, {6, true, {}}},
        ScriptCase{"FtpNoHyphenNoBlank", kFtp, nullptr, {{"", "220:ready\r\n"}}, {6, true, {}}},
        ScriptCase{"FtpLineBreakInUser",
                   kFtp,
                   [](remcheck::remcheck_conf& r) { setString(r, kUser, "guest\r\nDELE x"); },
                   {{"", "220 ftp\r\n"}},
                   {4, false, {}}},
        ScriptCase{"FtpLineBreakInPassword",
                   kFtp,
                   [](remcheck::remcheck_conf& r) {
                       setString(r, kUser, "guest");
                       // A bare line feed without a carriage return must be enough for refusal, or
                       // the text after it would reach the server as a command of its own.
                       setString(r, kCheckPassword, "pw\nQUIT");
                   },
                   {{"", "220 ftp\r\n"}},
                   {4, false, {}}},
        ScriptCase{"FtpCommandTooLong",
                   kFtp,
                   [](remcheck::remcheck_conf& r) { setString(r, kUser, std::string(5000, 'u')); },
                   {{"", "220 ftp\r\n"}},
                   {4, false, {"220 ftp\r\n"}}},
        ScriptCase{"TcpPeerFloodsThenCloses",
                   kTcp,
                   nullptr,
                   {{"", std::string(100000, 'z'), false, true}},
                   {0, true, {}}}),
    [](const ::testing::TestParamInfo<ScriptCase>& i) { return std::string(i.param.name); });

// ---- Real servers ----

class NetcheckServers : public ::testing::Test {
  protected:
    // Sends one request and waits for its result before returning, so results cannot be mixed up
    // although the child is shared by the calls.
    services::remcheck_stat run(const remcheck::remcheck_conf& r) {
        child_.send(r);
        return child_.result();
    }
    // googletest builds a new fixture for each test, so the child is shared within a test but not
    // between tests.
    NetcheckChild child_;
};

TEST_F(NetcheckServers, SmtpSink) {
    ServiceProcess sink({kPython, kSource + "/tests/server/netcheck/smtp_sink.py"});
    // Waiting for this line gives the port the script chose and also ensures that the server is
    // listening before the first check connects.
    const uint16_t port = trailingPort(sink.waitForLine("listening on port"));
    ASSERT_NE(port, 0) << sink.output();
    for (bool vrfy : {false, true}) {
        remcheck::remcheck_conf r = request(kSmtp, port);
        setBoolean(r, kVrfy, vrfy);
        const services::remcheck_stat result = run(r);
        EXPECT_EQ(result.result, 0) << vrfy;
        EXPECT_GE(result.replytime, 0);
        // One text with and without VRFY: the reply to VRFY is not added to the result.
        ASSERT_EQ(result.result_strings.size(), 1u);
        // A prefix test: rfind from position 0 can match only at the start, so the rest of the
        // greeting is free.
        EXPECT_EQ(result.result_strings[0].rfind("220 sink.test", 0), 0u)
            << result.result_strings[0];
    }
}

TEST_F(NetcheckServers, FtpServer) {
    ServiceProcess ftp({kPython, kSource + "/tests/server/netcheck/ftp_server.py"});
    const uint16_t port = trailingPort(ftp.waitForLine("listening on port"));
    ASSERT_NE(port, 0) << ftp.output();
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        int32_t code;
    };
    for (const Case& c : {Case{"anonymous", "", "", 0}, Case{"user", "probe", "s3cret", 0},
                          Case{"wrong password", "probe", "wrong", 6},
                          Case{"anonymous login", "anonymous", "x@y", 0}}) {
        remcheck::remcheck_conf r = request(kFtp, port);
        // An empty name leaves the property out altogether, which differs from setting it to an
        // empty text; the first case covers the login without either property.
        if (*c.user) setString(r, kUser, c.user);
        if (*c.password) setString(r, kCheckPassword, c.password);
        const services::remcheck_stat result = run(r);
        EXPECT_EQ(result.result, c.code) << c.name;
        EXPECT_GE(result.replytime, 0) << c.name;
        ASSERT_EQ(result.result_strings.size(), 1u) << c.name;
        // Holds for the wrong password too: the greeting came before the refusal and stays in the
        // result.
        EXPECT_EQ(result.result_strings[0], "220 kelvun test ftp ready\r\n") << c.name;
    }
}

// socat on a held loopback port, watched until it listens.
std::unique_ptr<ServiceProcess> socat(uint16_t port, const std::string& address) {
    // The doubled -d makes socat print notices, among them the line waited for below. The fork
    // option keeps the listener for further connections, and the huge -t keeps socat from closing
    // a connection soon after one direction has ended.
    auto p = std::make_unique<ServiceProcess>(std::vector<std::string>{
        "/usr/bin/socat", "-d", "-d", "-t", "1000000",
        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", address});
    // EXPECT rather than ASSERT, since googletest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_NE(p->waitForLine("listening on"), "") << p->output();
    return p;
}

TEST_F(NetcheckServers, GenericTcp) {
    // Nothing is started on the third port, so connecting to it is refused. The ports are declared
    // before the socat processes and therefore outlive them.
    testsupport::LoopbackPort closing, holding, refusing;
    // The program ends at once, so the connection is accepted and then closed; the sleep below
    // keeps its connection open and silent instead.
    auto closer = socat(closing.port(), "EXEC:/bin/true");
    auto holder = socat(holding.port(), "EXEC:/bin/sleep 1000000");
    struct Case {
        const char* name;
        uint16_t port;
        // Leaving the property out acts like 1: the check waits for the peer to close, so a held
        // connection ends with 9. With 0 the connection alone is enough, and the same port gives
        // 0.
        int connClose;  // -1: not given
        Outcome outcome;
    };
    for (const Case& c :
         {Case{"accept and close", closing.port(), -1, {0, true, {}}},
          Case{"accept and close, asked", closing.port(), 1, {0, true, {}}},
          Case{"accept and hold", holding.port(), -1, {9, false, {}}},
          Case{"accept and hold, no close wanted", holding.port(), 0, {0, true, {}}},
          Case{"closed port", refusing.port(), -1, {3, false, {}}}}) {
        remcheck::remcheck_conf r = request(kTcp, c.port);
        if (c.connClose >= 0) setBoolean(r, kConnClose, c.connClose == 1);
        // The held connection has to run into the time-out, which this cuts to half a second.
        shortTimeout(r);
        expectOutcome(run(r), c.outcome, r, c.name);
    }
}

// A port stored past 16 bits before ports were bounded is not probed: its
// low 16 bits are a listener's port here, which would answer for it. 65535
// is taken as it is (see the port guard's own table).
TEST_F(NetcheckServers, AStoredPortPastSixteenBitsIsNotProbed) {
    testsupport::LoopbackPort listening;
    auto listener = socat(listening.port(), "EXEC:/bin/true");
    remcheck::remcheck_conf probed = request(kTcp, listening.port());
    shortTimeout(probed);
    // Shows first that the listener answers on this port, so the different code below can come
    // only from the changed port number.
    expectOutcome(run(probed), {0, true, {}}, probed, "the listener's own port");
    remcheck::remcheck_conf r = request(kTcp, listening.port());
    // Adding 65536 leaves the low 16 bits alone: 40000 becomes 105536, which cut to 16 bits is
    // 40000 again.
    r.port = uint32_t{listening.port()} + 65536;
    shortTimeout(r);
    // Its own result, not a closed port's "No connection": the check's text
    // names the port.
    expectOutcome(run(r), {kResultNotAPort, false, {}}, r, "stored port " + std::to_string(r.port));
}

// ---- The child itself ----

TEST(NetcheckChildProcess, RunsChecksSideBySideAndEndsWithItsInput) {
    testsupport::LoopbackPort refusing;
    // A single step that expects nothing and sends nothing, so an SMTP check on this peer keeps
    // waiting for its greeting.
    ScriptedPeer silent(std::vector<Step>{Step{"", ""}});
    NetcheckChild child;
    // Two requests for the same check are two checks with two results.
    remcheck::remcheck_conf a = request(kTcp, refusing.port(), 5);
    child.send(a);
    child.send(a);
    // Both checks end with the same code, so the order in which their results arrive does not
    // matter.
    EXPECT_EQ(child.result().result, 3);
    EXPECT_EQ(child.result().result, 3);
    EXPECT_TRUE(child.logged("netcheck is alive"));
    EXPECT_TRUE(child.logged("Scheduling check of type 6"));
    // A check still running when the input ends gives no result.
    remcheck::remcheck_conf hold = request(kSmtp, silent.port(), 6);
    child.send(hold);
    // Closing the child's standard input is the request to end; the exit code 0 below shows that a
    // check still waiting does not hold it up.
    child.proc->stdinStream().close();
    EXPECT_EQ(child.finish(), 0);
    EXPECT_TRUE(child.logged("netcheck is going to shutdown"));
    EXPECT_TRUE(child.stderrText().empty());
}

TEST(NetcheckChildProcess, ProgrammingErrorsEndTheChild) {
    struct Case {
        const char* name;
        std::function<void(NetcheckChild&)> send;
        // A child ended by a signal is expected as 128 plus the signal's number, so an abort is
        // 134 on Linux, where SIGABRT is 6.
        int code;
        const char* stderrText;
    };
    testsupport::LoopbackPort port;
    for (const Case& c :
         {Case{"unknown type", [&](NetcheckChild& n) { n.send(request(12, port.port())); },
               128 + SIGABRT, "Assertion failed: Unknown check type"},
          Case{"wrong event",
               [](NetcheckChild& n) { n.sendEvent(queues::event_of<queues::INIT_OK>(0, 0)); },
               128 + SIGABRT, "Assertion failed: Wrong event received from parent"},
          Case{"property of the wrong type",
               [&](NetcheckChild& n) {
                   remcheck::remcheck_conf r = request(kTcp, port.port());
                   // The id is one that the TCP check takes as a boolean. Stored as a string it
                   // must lead to a caught error and exit code 1, not to an abort.
                   setString(r, kConnClose, "yes");
                   n.send(r);
               },
               1, "Caught: "}}) {
        // The aborts are meant: their crash reports go into a directory of
        // the test's own.
        const std::string program = testsupport::ownCopy(kNetcheck);
        ASSERT_FALSE(program.empty());
        NetcheckChild child(program);
        c.send(child);
        EXPECT_EQ(child.finish(), c.code) << c.name;
        EXPECT_NE(child.stderrText().find(c.stderrText), std::string::npos) << c.name;
        // Checks both directions: the two aborting cases must leave a crash report next to the
        // program's copy, and the case that exits with 1 must not.
        EXPECT_EQ(std::filesystem::exists(program + ".dmp"), c.code == 128 + SIGABRT) << c.name;
    }
}

}  // namespace
}  // namespace netchecktest
