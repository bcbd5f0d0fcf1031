// The HTTP check of kelvun-netcheck: the request texts, the status line and
// header lines, against python3's HTTP server on loopback (200, 302, bodies
// above 4096 bytes and above 1 MiB) and a scripted peer for the replies no
// real server gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/server/netcheck/netcheck_child.h"
#include "tests/server/netcheck/services.h"

namespace netchecktest {
namespace {

constexpr int32_t kHttp = 1;
constexpr uint32_t kHttpUrl = 534;
constexpr uint32_t kHttpStatusRegex = 542;
constexpr uint32_t kHttpContentRegex = 543;
constexpr uint32_t kHttpVersion = 557;
constexpr uint32_t kHttpUserAgent = 563;
constexpr uint32_t kHttpVersionType = 0x10020;

const std::string kSource = KELVUN_SOURCE_DIR;
const std::string kPython = "/usr/bin/python3";

// The DNS tests define helpers of the same names in the same outer namespace; the unnamed
// namespace keeps each set local to its source file, so they can be linked together.
void setString(remcheck::remcheck_conf& c, uint32_t id, const std::string& value) {
    c.properties[id] = tql::property_string_t::create(id, value);
}
// The version is an enum property, not text: in the cases 0 asks for HTTP/1.0 and 1 for HTTP/1.1.
// A check without it is sent as HTTP/1.0, as the first scripted cases show.
void setVersion(remcheck::remcheck_conf& c, uint32_t value) {
    c.properties[kHttpVersion] =
        std::make_unique<tql::property_enum_t>(kHttpVersion, value, kHttpVersionType);
}
// Keeps the case of the server that never closes short, since that one has to run into its
// time-out.
void shortTimeout(remcheck::remcheck_conf& c) { c.alertIfAbove = -9500; }

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// ---- Scripted peer ----

struct HttpCase {
    const char* name;
    // Runs after the defaults are set and so can override them; null when the case needs none.
    std::function<void(remcheck::remcheck_conf&)> configure;
    std::vector<Step> steps;
    int32_t code;
    // The request lines the peer received, up to its blank line.
    std::vector<std::string> received;
    // Compared in each case, also when empty, unlike received, which is checked only if given.
    std::vector<std::string> strings = {};
};

class HttpScripted : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpScripted, EndsWithItsCode) {
    const HttpCase& c = GetParam();
    ScriptedPeer peer(c.steps);
    ASSERT_NE(peer.port(), 0);
    NetcheckChild child;
    remcheck::remcheck_conf r = request(kHttp, peer.port());
    shortTimeout(r);
    if (c.configure) c.configure(r);
    child.send(r);
    const services::remcheck_stat result = child.result();
    EXPECT_EQ(result.result, c.code) << joined(child.logs);
    // Code 6 comes with a time even when a pattern did not compile; the time-out, code 9, has
    // none.
    EXPECT_EQ(result.replytime >= 0, c.code == 0 || c.code == 6) << joined(child.logs);
    if (!c.received.empty()) {
        // The whole list is compared, so an extra header line fails the case too:
        // Http10SendsNoHeaders sets a user agent and must see the request line alone.
        EXPECT_EQ(peer.received(), c.received);
    }
    EXPECT_EQ(result.result_strings, c.strings);
}

// In HTTP/1.1 the query goes out reordered, z=1&a=2 as a=2&z=1, and an empty user agent still
// sends its header. The strings are the status line and the headers up to the blank line; a line
// that starts with a space stays with the header before it. HTTP/2 without a minor version counts
// as a bad reply. A server that never closes gives 9 although its content already matches, as the
// check waits for the close.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpScripted,
    ::testing::Values(
        HttpCase{"Http10SendsNoHeaders",
                 [](remcheck::remcheck_conf& r) { setString(r, kHttpUserAgent, "agent"); },
                 {{"GET", "HTTP/1.0 200 OK\r\n\r\n", false, true}},
                 0,
                 {"GET / HTTP/1.0"},
                 {"HTTP/1.0 200 OK\r\n"}},
        HttpCase{"Http10TargetIsTheUrlAsItIs",
                 [](remcheck::remcheck_conf& r) { setString(r, kHttpUrl, "http://h:1/a?b=1"); },
                 {{"GET", "HTTP/1.0 200 OK\r\n", false, true}},
                 0,
                 {"GET http://h:1/a?b=1 HTTP/1.0"},
                 {"HTTP/1.0 200 OK\r\n"}},
        HttpCase{"Http11HostFromTheUrl",
                 [](remcheck::remcheck_conf& r) {
                     setVersion(r, 1);
                     setString(r, kHttpUrl, "http://www.test:8080/d/p?z=1&a=2");
                     setString(r, kHttpUserAgent, "");
                 },
                 {{"GET", ""},
                  {"Host", ""},
                  {"Connection", ""},
                  {"User-Agent", ""},
                  {"", "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody", false, true}},
                 0,
                 {"GET /d/p?a=2&z=1 HTTP/1.1", "Host: www.test:8080", "Connection: close",
                  "User-Agent: "},
                 {"HTTP/1.1 200 OK\r\n", "Server: s\r\n"}},
        HttpCase{"Http11HostFromTheCheck",
                 [](remcheck::remcheck_conf& r) { setVersion(r, 1); },
                 {{"GET", ""}, {"Host", ""}, {"Connection", "HTTP/1.1 204 None\r\n", false, true}},
                 0,
                 {"GET / HTTP/1.1", "Host: localhost", "Connection: close"},
                 {"HTTP/1.1 204 None\r\n"}},
        HttpCase{"CodeWithoutLineEnd",
                 nullptr,
                 {{"GET", "HTTP/1.0 200", false, true}},
                 0,
                 {},
                 {"HTTP/1.0 200"}},
        HttpCase{"CodeOfFourDigits",
                 nullptr,
                 {{"GET", "HTTP/1.0 2000 X\r\n", false, true}},
                 0,
                 {},
                 {"HTTP/1.0 2000 X\r\n"}},
        HttpCase{"NoMinorVersion",
                 nullptr,
                 {{"GET", "HTTP/2 200 OK\r\n", false, true}},
                 6,
                 {},
                 {"HTTP/2 200 OK\r\n"}},
        HttpCase{
            "NotHttp", nullptr, {{"GET", "SSH-2.0-x\r\n", false, true}}, 6, {}, {"SSH-2.0-x\r\n"}},
        HttpCase{"FoldedHeaderAndOneCharacterAfterALineEnd",
                 nullptr,
                 {{"GET", "HTTP/1.0 200 OK\r\nA: 1\r\n 2\r\nB", false, true}},
                 0,
                 {},
                 {"HTTP/1.0 200 OK\r\n", "A: 1\r\n 2\r\nB"}},
        HttpCase{"ClosedBeforeAnyReply", nullptr, {{"GET", "", false, true}}, 6, {}, {}},
        HttpCase{"ContentReadToTheClose",
                 [](remcheck::remcheck_conf& r) { setString(r, kHttpContentRegex, "late"); },
                 {{"GET", "HTTP/1.0 200 OK\r\n\r\nearly"},
                  {"", std::string(5000, '.') + " late", false, true}},
                 0,
                 {},
                 {"HTTP/1.0 200 OK\r\n"}},
        HttpCase{"ContentFromAServerThatNeverCloses",
                 [](remcheck::remcheck_conf& r) { setString(r, kHttpContentRegex, "late"); },
                 {{"GET", "HTTP/1.0 200 OK\r\n\r\nlate"}, {"never", ""}},
                 9,
                 {},
                 {}},
        HttpCase{"StatusRegexThatDoesNotCompile",
                 [](remcheck::remcheck_conf& r) { setString(r, kHttpStatusRegex, "(2"); },
                 {},
                 6,
                 {},
                 {}},
        HttpCase{"ContentRegexThatDoesNotCompile",
                 [](remcheck::remcheck_conf& r) { setString(r, kHttpContentRegex, "a{2,1}"); },
                 {},
                 6,
                 {},
                 {}},
        HttpCase{"Http11UrlThatDoesNotParse",
                 [](remcheck::remcheck_conf& r) {
                     setVersion(r, 1);
                     setString(r, kHttpUrl, "http://h:port/");
                 },
                 {},
                 6,
                 {},
                 {}}),
    [](const ::testing::TestParamInfo<HttpCase>& i) { return std::string(i.param.name); });

// A line break in the URL or the user agent would put header lines of the
// check's owner's making on the wire: such a check fails with code 4
// before it connects.
TEST(HttpCheck, LineBreaksInTheUrlOrUserAgentSendNothing) {
    struct Case {
        uint32_t property;
        const char* value;
        // The user agent cases need 1, because HTTP/1.0 requests carry no header lines.
        uint32_t version;
    };
    const Case cases[] = {
        {kHttpUrl, "/a HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b", 0},
        {kHttpUrl, "http://h/a\nX-Injected: 1", 1},
        {kHttpUserAgent, "agent\r\nX-Injected: 1", 1},
        {kHttpUserAgent, "agent\rX-Injected: 1", 1},
    };
    for (const Case& c : cases) {
        // The kernel completes connections on a listening socket without an accept, so one made by
        // the check would wait in the queue. Non-blocking mode lets the accept below look there
        // without hanging when it is empty.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        NetcheckChild child;
        remcheck::remcheck_conf r = request(kHttp, ntohs(a.sin_port));
        shortTimeout(r);
        setVersion(r, c.version);
        setString(r, c.property, c.value);
        child.send(r);
        const services::remcheck_stat result = child.result();
        EXPECT_EQ(result.result, 4) << c.value << joined(child.logs);
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << c.value;
        // EAGAIN means an empty queue; another error would say nothing about the check.
        EXPECT_EQ(errno, EAGAIN) << c.value;
        ::close(listener);
    }
}

TEST(HttpCheck, AConfigurationErrorFailsThatCheckAlone) {
    // The peer has one reply scripted. The bad check must not use it up, or the second check, sent
    // to the same child, would not get its 200.
    ScriptedPeer peer({{"GET", "HTTP/1.0 200 OK\r\n", false, true}});
    NetcheckChild child;
    remcheck::remcheck_conf bad = request(kHttp, peer.port(), 7);
    setString(bad, kHttpStatusRegex, "[");
    child.send(bad);
    services::remcheck_stat r = child.result();
    EXPECT_EQ(r.result, 6);
    EXPECT_TRUE(child.logged("HTTP: check 1.7: ")) << joined(child.logs);
    child.send(request(kHttp, peer.port(), 8));
    r = child.result();
    EXPECT_EQ(r.result, 0) << joined(child.logs);
}

// ---- python3's HTTP server ----

class HttpServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{kPython, kSource + "/tests/server/netcheck/http_server.py"});
        // The port is taken from the server's own line, so the test needs no fixed one, and
        // waiting for that line keeps the first request from going out before the server listens.
        port_ = trailingPort(server_->waitForLine("listening on port"));
        ASSERT_NE(port_, 0) << server_->output();
    }
    std::unique_ptr<ServiceProcess> server_;
    uint16_t port_ = 0;
};

TEST_F(HttpServer, Pages) {
    struct Case {
        uint32_t version;
        std::string path;
        // Matched against the three digits alone, as ^404$ shows. When set it replaces the
        // default, which turns /moved away with 6.
        std::string status;
        // Searched in the whole reply, status line and headers included, and a dot also matches
        // line ends: one pattern runs from HTTP/1.0 200 to the Content-Type line.
        std::string content;
        int32_t code;
    };
    // The pattern for /big ends in $, so the body must have been read to its last byte. In the
    // last case the text behind the echoed target may hold no colon, which a header line would
    // bring in.
    const std::vector<Case> cases = {
        {1, "/ok", "", "", 0},
        {1, "/ok", "", "hello from", 0},
        {1, "/ok", "", "^HTTP/1.0 200.*Content-Type: text/plain", 0},
        {1, "/ok", "", "goodbye", 6},
        {1, "/moved", "", "", 6},
        {1, "/moved", "^[23]..", "", 0},
        {1, "/missing", "^404$", "no such page", 0},
        {1, "/big", "", "tail-mark$", 0},
        // Judged on the first MiB: the mark behind it is never seen.
        {1, "/huge", "", "tail-mark", 6},
        {1, "/huge", "", "^HTTP/1.0 200", 0},
        {1, "/echo?x=1", "", "target /echo\\?x=1.*Host: localhost:[0-9]+.*User-Agent: probe", 0},
        // HTTP/1.0 sends the URL as it is and no header lines at all.
        {0, "/echo", "", "\r\n\r\ntarget /echo\n[^:]*$", 0},
    };
    // One child runs all the cases in turn, so a failed check must leave it fit for the next.
    NetcheckChild child;
    for (const Case& c : cases) {
        remcheck::remcheck_conf r = request(kHttp, port_);
        setVersion(r, c.version);
        // HTTP/1.1 takes the host from a full URL and sends just the path; HTTP/1.0 would send the
        // full URL as its target, so it is given the path alone.
        setString(r, kHttpUrl,
                  c.version == 1 ? "http://localhost:" + std::to_string(port_) + c.path : c.path);
        setString(r, kHttpUserAgent, "probe");
        // An empty entry leaves the property out, so the check's default applies; it does not set
        // an empty pattern.
        if (!c.status.empty()) setString(r, kHttpStatusRegex, c.status);
        if (!c.content.empty()) setString(r, kHttpContentRegex, c.content);
        child.send(r);
        const services::remcheck_stat result = child.result();
        EXPECT_EQ(result.result, c.code) << c.path << " " << c.content << joined(child.logs);
        EXPECT_GE(result.replytime, 0) << c.path;
        ASSERT_FALSE(result.result_strings.empty()) << c.path;
        // rfind with start 0 can match only at the beginning, which makes this a test for the
        // prefix. The server answers HTTP/1.1 requests with HTTP/1.0 as well.
        EXPECT_EQ(result.result_strings[0].rfind("HTTP/1.0 ", 0), 0u) << c.path;
    }
}

}  // namespace
}  // namespace netchecktest
