// The SMTP client against a real sink (aiosmtpd) on loopback, whose stored
// mails Python's email package parses back, and against a scripted peer for
// the replies no real server gives.
#include "render/email/smtp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

namespace {

using netchecktest::ScriptedPeer;
using netchecktest::ServiceProcess;
using netchecktest::Step;

const std::string kSource = KELVUN_SOURCE_DIR;
const std::string kPython = "/usr/bin/python3";

struct Line {
    std::string text;
    bool error;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Line& l) {
    return o << (l.error ? "error: " : "info: ") << l.text;
}

class TextBody : public email::UnstructuredMimeBody {
  public:
    TextBody(const std::string& type, std::string content)
        : UnstructuredMimeBody(type, email::quotedPrintable, "", ""),
          content_(std::move(content)) {}
    void writeContent(std::ostream& stream) override { stream << content_; }

  private:
    std::string content_;
};

class Smtp : public ::testing::Test {
  protected:
    SmtpLogger logger = [this](const std::string& text, bool error) {
        lines.push_back({text, error});
    };
    std::vector<Line> lines;

    static std::unique_ptr<email::Message> message(const std::vector<std::string>& to) {
        auto m = std::make_unique<email::Message>();
        m->setFrom(std::make_unique<email::Address>("Kelvun@Example.org"));
        for (const std::string& t : to) m->addTo(std::make_unique<email::Address>(t));
        m->setSubject("Report");
        auto body = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Alternative);
        body->add(std::make_unique<TextBody>("text/plain", "a\n.\n..b\n"));
        body->add(std::make_unique<TextBody>("text/html", "<p>x</p>"));
        m->setBody(std::move(body));
        return m;
    }

    bool send(uint16_t port, email::Message& m, const utime& timeout = kSmtpTimeout) {
        return smtpSend(
            SmtpServer("127.0.0.1:" + std::to_string(port), "kelvun.test", logger, timeout), m,
            &refusals);
    }
    // The recipients the last sends were refused for.
    std::vector<SmtpRefusal> refusals;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
    return out;
}

// The message without its Date: and Message-ID: lines, which it begins
// with.
std::string withoutDateAndId(std::string text) {
    for (const char* name : {"Date: ", "Message-ID: "}) {
        if (!text.starts_with(name)) return text;
        text.erase(0, text.find("\r\n") + 2);
    }
    return text;
}

Step say(std::string reply) { return Step{"", std::move(reply)}; }
Step on(std::string expect, std::string reply) { return Step{std::move(expect), std::move(reply)}; }
std::vector<Step> steps(std::initializer_list<Step> list) { return std::vector<Step>(list); }

class Sink {
  public:
    explicit Sink(bool quit500 = false)
        : dir(testsupport::scratchDirectory("mail-sink")),
          process(
              quit500
                  ? std::vector<std::string>{kPython, kSource + "/tests/render/email/mail_sink.py",
                                             dir, "--quit-500"}
                  : std::vector<std::string>{kPython, kSource + "/tests/render/email/mail_sink.py",
                                             dir}),
          port(netchecktest::trailingPort(process.waitForLine("listening on port"))) {}
    std::string dir;
    ServiceProcess process;
    uint16_t port;
};

TEST_F(Smtp, DeliversToARealSinkThatParsesTheMailBack) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    auto m = message({"One@Example.org", "refused@example.org", "two@example.org"});
    ASSERT_TRUE(send(sink.port, *m));
    const std::string server = "\"127.0.0.1:" + std::to_string(sink.port) + "\"";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.rfind("Delivery not accepted for destination <refused@example.org>, " +
                                      server + " said: 550",
                                  0),
              0u)
        << lines[0];
    EXPECT_TRUE(lines[0].error);
    EXPECT_EQ(lines[1], (Line{"Mail transaction completed successfully.", false}));

    EXPECT_EQ(readFile(sink.dir + "/1.rcpt"),
              "kelvun@example.org\none@example.org\ntwo@example.org\n");
    const std::string eml = readFile(sink.dir + "/1.eml");
    std::ostringstream written;
    m->write(written);
    // The sink undoes the dot-stuffing: it holds what the message wrote and
    // the empty line sent before the terminating dot, but for the date and
    // the Message-ID, which each writing makes anew.
    EXPECT_EQ(withoutDateAndId(eml), withoutDateAndId(written.str() + "\r\n"));
    EXPECT_EQ(run(kPython + " " + kSource + "/tests/render/email/mail_standard.py " + sink.dir +
                  "/1.eml"),
              "standard\n");
    EXPECT_EQ(
        run(kPython + " " + kSource + "/tests/render/email/mail_parts.py " + sink.dir + "/1.eml"),
        "subject 'Report'\n"
        "x-mailer Kelvun Monitoring Server\n"
        "multipart multipart/alternative ---------_=_1.2\n"
        "part text/plain utf-8 None None b'a\\n.\\n..b\\n'\n"
        "part text/html utf-8 None None b'<p>x</p>'\n");
}

TEST_F(Smtp, QuitRefusedIsOnlyInformation) {
    Sink sink(true);
    ASSERT_NE(sink.port, 0) << sink.process.output();
    auto m = message({"a@example.org"});
    ASSERT_TRUE(send(sink.port, *m));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].error);
    EXPECT_EQ(
        lines[0].text.rfind("SMTP server failed QUIT, but that's most likely not a problem.", 0),
        0u)
        << lines[0];
    EXPECT_NE(lines[0].text.find("said: 500 not now"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], (Line{"Mail transaction completed successfully.", false}));
}

const std::vector<std::string> kUnsafeAddresses{
    "a@b\r\nrcpt to:<x@y>", "a b@c", "a>@b", "Bob <bob@example.org>", "a\tb@c",
    std::string("a\0b", 3), "a@b\x7f",
    // Longer than a mail path may be, and 8-bit bytes no plain dialogue
    // carries as they are, UTF-8 or not.
    std::string(988, 'l') + "@example.org", "j\xc3\xb6rg@example.org", "j\xf6rg@example.org"};

// How the log names each of them: quoted, no byte below 32 or from 127 up
// as it is.
std::string logged(const std::string& address) {
    static const std::map<std::string, std::string> forms{
        {"a@b\r\nrcpt to:<x@y>", "\"a@b\\r\\nrcpt to:<x@y>\""},
        {"a b@c", "\"a b@c\""},
        {"a>@b", "\"a>@b\""},
        {"Bob <bob@example.org>", "\"Bob <bob@example.org>\""},
        {"a\tb@c", "\"a\\tb@c\""},
        {std::string("a\0b", 3), "\"a\\000b\""},
        {"a@b\x7f", "\"a@b\\177\""},
        {std::string(988, 'l') + "@example.org", "\"" + std::string(988, 'l') + "@example.org\""},
        {"j\xc3\xb6rg@example.org", "\"j\\303\\266rg@example.org\""},
        {"j\xf6rg@example.org", "\"j\\366rg@example.org\""}};
    return forms.at(address);
}

// An unsafe sender fails the mail, and so do recipients that are all
// unsafe, before anything is sent; each unsafe address is named.
TEST_F(Smtp, NothingIsSentWithoutASafeSenderAndASafeRecipient) {
    for (const std::string& bad : kUnsafeAddresses) {
        {
            lines.clear();
            ScriptedPeer peer(steps({say("220 hi\r\n")}));
            auto m = message({"a@example.org"});
            m->setFrom(std::make_unique<email::Address>(bad));
            EXPECT_FALSE(send(peer.port(), *m));
            EXPECT_EQ(lines, (std::vector<Line>{{"Refusing unsafe address " + logged(bad), true}}));
            EXPECT_TRUE(peer.received().empty());
        }
        lines.clear();
        ScriptedPeer peer(steps({say("220 hi\r\n")}));
        auto m = message({bad, bad});
        EXPECT_FALSE(send(peer.port(), *m));
        const Line leftOut{"Leaving out unsafe address " + logged(bad), true};
        EXPECT_EQ(lines,
                  (std::vector<Line>{
                      leftOut, leftOut, {"No safe address is left to send to, aborting", true}}));
        EXPECT_TRUE(peer.received().empty());
    }
}

// One unsafe address among safe ones costs only its own mail: it is named
// in the log and appears neither in the envelope nor in the To: line, and
// the others, a refused one between them, are sent to.
TEST_F(Smtp, AnUnsafeRecipientIsLeftOutAndTheOthersAreSentTo) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    int mail = 0;
    for (const std::string& bad : kUnsafeAddresses) {
        lines.clear();
        auto m = message({"first@example.org", bad, "refused@example.org", "Last@Example.org"});
        ASSERT_TRUE(send(sink.port, *m)) << quoteEscaped(bad);
        const std::string server = "\"127.0.0.1:" + std::to_string(sink.port) + "\"";
        ASSERT_EQ(lines.size(), 3u) << quoteEscaped(bad);
        EXPECT_EQ(lines[0], (Line{"Leaving out unsafe address " + logged(bad), true}));
        EXPECT_EQ(lines[1].text.rfind("Delivery not accepted for destination "
                                      "<refused@example.org>, " +
                                          server + " said: 550",
                                      0),
                  0u)
            << lines[1];
        EXPECT_EQ(lines[2], (Line{"Mail transaction completed successfully.", false}));
        ASSERT_EQ(m->to().size(), 3u);

        const std::string base = sink.dir + "/" + std::to_string(++mail);
        EXPECT_EQ(readFile(base + ".rcpt"),
                  "kelvun@example.org\nfirst@example.org\nlast@example.org\n");
        const std::string parsed = run(kPython + " " + kSource +
                                       "/tests/render/email/mail_recipients.py " + base + ".eml");
        EXPECT_EQ(parsed.substr(0, parsed.find("longest ")),
                  "to first@example.org\nto refused@example.org\nto last@example.org\n");
        EXPECT_EQ(parsed.find("defect"), std::string::npos) << parsed;
        const auto longest = parsed.find("longest ");
        ASSERT_NE(longest, std::string::npos) << parsed;
        EXPECT_LE(std::stoi(parsed.substr(longest + 8)), 998) << parsed;
        EXPECT_EQ(
            run(kPython + " " + kSource + "/tests/render/email/mail_standard.py " + base + ".eml"),
            "standard\n");
        const std::string eml = readFile(base + ".eml");
        EXPECT_EQ(eml.find(bad), std::string::npos) << quoteEscaped(bad);
    }
}

// A report's list of sixty addresses of 28 characters each made one To:
// line of 1,802 bytes, which a real server refuses ("500 Line too long"):
// folded, the mail reaches every address the server accepts, one refused
// with 550 among them, and a reader finds all sixty in the To: header.
TEST_F(Smtp, ALongRecipientListReachesEveryAddress) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    std::vector<std::string> to;
    std::string accepted = "kelvun@example.org\n", header;
    for (int i = 0; i < 60; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        to.push_back((i == 7 ? "refused-reader-" : "report-reader-") + n + "@example.org");
        if (i != 7) accepted += to.back() + "\n";
        header += "to " + to.back() + "\n";
    }
    ASSERT_EQ(to[0].size(), 28u);
    auto m = message(to);
    ASSERT_TRUE(send(sink.port, *m));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.rfind("Delivery not accepted for destination "
                                  "<refused-reader-07@example.org>",
                                  0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], (Line{"Mail transaction completed successfully.", false}));
    // The caller learns which recipient was refused, and why.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].recipient, "refused-reader-07@example.org");
    EXPECT_EQ(refusals[0].reply, "550 no such user");
    EXPECT_EQ(readFile(sink.dir + "/1.rcpt"), accepted);
    const std::string parsed = run(kPython + " " + kSource +
                                   "/tests/render/email/mail_recipients.py " + sink.dir + "/1.eml");
    EXPECT_EQ(parsed.substr(0, parsed.find("longest ")), header) << parsed;
    const auto longest = parsed.find("longest ");
    ASSERT_NE(longest, std::string::npos) << parsed;
    EXPECT_LE(std::stoi(parsed.substr(longest + 8)), 78) << parsed;
    EXPECT_EQ(parsed.find("defect"), std::string::npos) << parsed;
}

struct Dialogue {
    const char* label;
    std::vector<Step> steps;
    std::vector<Line> log;  // "$" in a line stands for the quoted server text
};

std::string withServer(std::string text, const std::string& server) {
    for (size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, server);
    return text;
}

TEST_F(Smtp, ScriptedDialoguesFailAtTheirStep) {
    std::string continued, joined;
    for (int i = 0; i < 101; ++i) {
        continued += "220-more\r\n";
        joined += i == 0 ? "220-more" : "; 220-more";
    }
    const std::string longLine = "220 " + std::string(5000, 'x') + "\r\n";
    using L = std::vector<Line>;
    for (const Dialogue& d : std::vector<Dialogue>{
             {"multi-line greeting",
              steps({say("220-first\r\n220-second\r\n220 third\r\n"),
                     on("HELO kelvun.test", "500 no\r\n")}),
              L{{"We did send \"HELO kelvun.test\", but $ said: 500 no", true}}},
             {"greeting of another code", steps({say("250 hello\r\n")}),
              L{{"$ greeted us with: 250 hello", true}}},
             {"code cut short", steps({say("22\r\n")}),
              L{{"Bad response: \"22\"", true}, {"$ greeted us with: 22", true}}},
             {"code that is no number", steps({say("2x0 hi\r\n")}),
              L{{"SMTP error: Error parsing: \"2x0\"", true}, {"$ greeted us with: 2x0 hi", true}}},
             {"endless continuation", steps({say(continued + "220 end\r\n")}),
              L{{"Bad response: \"220-more\"", true}, {"$ greeted us with: " + joined, true}}},
             {"overlong line", steps({say(longLine)}),
              L{{"Bad response: " + quoteEscaped(longLine.substr(0, 4096)), true},
                {"$ greeted us with: " + longLine.substr(0, 4096), true}}},
             {"sender refused",
              steps({say("220 hi\r\n"), on("HELO", "250 ok\r\n"),
                     on("MAIL FROM:<kelvun@example.org>", "550 no\r\n")}),
              L{{"Delivery not accepted from sender <kelvun@example.org>, $ said: 550 no", true}}},
             {"251 refuses",
              steps({say("220 hi\r\n"), on("HELO", "250 ok\r\n"), on("MAIL", "250 ok\r\n"),
                     on("RCPT TO:<a@example.org>", "251 forwarded\r\n")}),
              L{{"Delivery not accepted for destination <a@example.org>, $ said: 251 forwarded",
                 true},
                {"Mail server $ accepted none of the destinations, aborting", true}}},
             {"not ready for data",
              steps({say("220 hi\r\n"), on("HELO", "250 ok\r\n"), on("MAIL", "250 ok\r\n"),
                     on("RCPT", "250 ok\r\n"), on("DATA", "451 later\r\n")}),
              L{{"SMTP server not ready for data, $ said: 451 later", true}}},
             {"closed at once", steps({Step{"", "", false, true}}),
              L{{"$ greeted us with: connection closed", true}}},

         }) {
        lines.clear();
        ScriptedPeer peer(d.steps);
        auto m = message({"a@example.org"});
        EXPECT_FALSE(send(peer.port(), *m)) << d.label;
        const std::string server = "\"127.0.0.1:" + std::to_string(peer.port()) + "\"";
        std::vector<Line> expected;
        for (const Line& l : d.log) expected.push_back({withServer(l.text, server), l.error});
        EXPECT_EQ(lines, expected) << d.label;
        // No QUIT after a failure.
        for (const std::string& r : peer.received()) EXPECT_NE(r, "QUIT") << d.label;
    }
}

// A connection lost after the data, before the reply, is named as such:
// the line read "Bad response" and an empty "said: ".
TEST_F(Smtp, AConnectionClosedAfterTheDataIsNamed) {
    ServiceProcess peer({kPython, kSource + "/tests/render/email/closing_smtp.py"});
    const uint16_t port = netchecktest::trailingPort(peer.waitForLine("listening on port"));
    ASSERT_NE(port, 0) << peer.output();
    auto m = message({"a@example.org"});
    EXPECT_FALSE(send(port, *m));
    EXPECT_EQ(lines, (std::vector<Line>{{"SMTP server didn't accept data, \"127.0.0.1:" +
                                             std::to_string(port) + "\" said: connection closed",
                                         true}}));
}

// A loopback listener whose queue of connections is full: the system drops
// the next connect's SYNs, so that connect never completes.
class FullListener {
  public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // A queue of none holds one connection, the filler's.
        if (listener_ < 0 || filler_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~FullListener() {
        ::close(filler_);
        ::close(listener_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    // 0 when the listener could not be made.
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

// A server that cannot be reached is named so, with the reason, before
// any reply is waited for; one that takes the connection and never greets
// is named by its greeting.
TEST_F(Smtp, AnUnreachableServerIsNamedApartFromASilentOne) {
    const testsupport::LoopbackPort nothing;  // bound, not listening: refused
    const FullListener full;
    ScriptedPeer silent(steps({say("")}));
    ASSERT_NE(nothing.port(), 0);
    ASSERT_NE(full.port(), 0);
    ASSERT_NE(silent.port(), 0);
    struct Case {
        const char* label;
        uint16_t port;
        std::string line;  // "$" stands for the quoted server text
    };
    for (const Case& c : std::vector<Case>{
             {"nothing listens", nothing.port(), "$ could not be reached: connection refused"},
             {"the connect is never answered", full.port(),
              "$ could not be reached: no answer within 0.5 s"},
             {"connected, never greets", silent.port(),
              "$ greeted us with: no reply within the time-out"},
         }) {
        lines.clear();
        auto m = message({"a@example.org"});
        EXPECT_FALSE(send(c.port, *m, utime(0, 500000))) << c.label;
        const std::string server = "\"127.0.0.1:" + std::to_string(c.port) + "\"";
        EXPECT_EQ(lines, (std::vector<Line>{{withServer(c.line, server), true}})) << c.label;
    }
}

TEST_F(Smtp, NoRecipientsAbortsBeforeData) {
    ScriptedPeer peer(
        steps({say("220 hi\r\n"), on("HELO", "250 ok\r\n"), on("MAIL", "250 ok\r\n")}));
    auto m = message({});
    EXPECT_FALSE(send(peer.port(), *m));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("accepted none of the destinations, aborting"), std::string::npos);
}

// A server that stops answering fails the waiting step when the time-out
// passes (short here; 120 s by default).
TEST_F(Smtp, SilenceEndsTheWait) {
    ScriptedPeer peer(steps({say("220 hi\r\n"), on("HELO", "")}));
    auto m = message({"a@example.org"});
    EXPECT_FALSE(send(peer.port(), *m, utime(0, 200000)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text.find("We did send \"HELO kelvun.test\""), 0u) << lines.back();
}

TEST_F(Smtp, ServerTexts) {
    struct Case {
        std::string server;
        std::vector<std::string> starts;
    };
    for (const Case& c : std::vector<Case>{
             // No port at all, however it is written.
             {"127.0.0.1:0", {"The port of mail_server \"127.0.0.1:0\" is not within 1 to 65535"}},
             {"127.0.0.1:00",
              {"The port of mail_server \"127.0.0.1:00\" is not within 1 to 65535"}},
             {":2525",
              {"SMTP server parse problem: \":2525\"",
               "\":2525\" could not be reached: :2525 does not resolve ("}},
             {"no-such-host.invalid:2525",
              {"\"no-such-host.invalid:2525\" could not be reached: no-such-host.invalid does not "
               "resolve ("}},
             {"127.0.0.1:smtp",
              {"SMTP connection to 127.0.0.1:smtp lost: \"Error parsing: \"smtp\"\""}},
             // Cut to 16 bits these would name other ports (104441 is 38905).
             {"127.0.0.1:104441",
              {"The port of mail_server \"127.0.0.1:104441\" is not within 1 to 65535"}},
             {"127.0.0.1:65536",
              {"The port of mail_server \"127.0.0.1:65536\" is not within 1 to 65535"}},
             {"127.0.0.1:-25",
              {"The port of mail_server \"127.0.0.1:-25\" is not within 1 to 65535"}},
         }) {
        lines.clear();
        auto m = message({"a@example.org"});
        EXPECT_FALSE(smtpSend(SmtpServer(c.server, "h", logger), *m)) << c.server;
        ASSERT_EQ(lines.size(), c.starts.size()) << c.server;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text.rfind(c.starts[i], 0), 0u) << lines[i];
            EXPECT_TRUE(lines[i].error);
        }
    }
}

// Header values as checks produce them: thousands of characters, words
// longer than a mail line may be, text that is not ASCII. A real server
// refuses lines over 998 characters ("500 Line too long"); the mail must
// arrive, and a reader must decode every value as it was set.
TEST_F(Smtp, LongAndNonAsciiHeadersReachARealSinkIntact) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    std::string words, word(3000, 'r');
    for (int i = 0; words.size() < 3000; ++i) words += (i ? " " : "") + std::to_string(i) + "-ok";
    std::string accented;
    for (int i = 0; i < 400; ++i) accented += "\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\xa5 ";
    auto m = message({"a@example.org"});
    m->setSubject("St\xc3\xb6rung: " + words);
    m->setHeader("Kv-Result-Str", words);
    m->setHeader("Kv-Explanation", word);
    m->setHeader("Kv-Text", accented);
    m->setHeader("Kv-Lines", "first line\nsecond \xc3\xa4\n");
    ASSERT_TRUE(send(sink.port, *m));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Line{"Mail transaction completed successfully.", false}));
    const std::string decoded =
        run(kPython + " " + kSource + "/tests/render/email/mail_headers.py " + sink.dir + "/1.eml");
    const auto reprOf = [](const std::string& text) {
        // Python's repr of a text of printable characters without quotes
        // or backslashes.
        return "'" + text + "'";
    };
    EXPECT_EQ(decoded.substr(0, decoded.find("longest ")),
              "subject " + reprOf("St\xc3\xb6rung: " + words) +
                  "\n"
                  "x-kv-explanation " +
                  reprOf(word) +
                  "\n"
                  "x-kv-lines " +
                  reprOf("first line\\tsecond \xc3\xa4") +
                  "\n"
                  "x-kv-result-str " +
                  reprOf(words) +
                  "\n"
                  "x-kv-text " +
                  reprOf(accented) + "\n");
    // No header line is longer than the fold length.
    const auto longest = decoded.find("longest ");
    ASSERT_NE(longest, std::string::npos) << decoded;
    EXPECT_LE(std::stoi(decoded.substr(longest + 8)), 78) << decoded;
}

// A server that sends its replies a byte at a time, each byte well within
// the time-out, still has the time-out for the whole reply: the greeting
// is cut where it ran out, long before its end.
TEST_F(Smtp, ATricklingReplyEndsAtItsDeadline) {
    ServiceProcess peer({kPython, kSource + "/tests/render/email/trickle_smtp.py", "0.05", "400"});
    const uint16_t port = netchecktest::trailingPort(peer.waitForLine("listening on port"));
    ASSERT_NE(port, 0) << peer.output();
    auto m = message({"a@example.org"});
    EXPECT_FALSE(send(port, *m, utime(0, 500000)));
    ASSERT_FALSE(lines.empty());
    const std::string greeted = "\"127.0.0.1:" + std::to_string(port) + "\" greeted us with: 220 ";
    EXPECT_EQ(lines.back().text.rfind(greeted, 0), 0u) << lines.back();
    EXPECT_LT(lines.back().text.size(), greeted.size() + 400) << lines.back();
}

// Replies that each come within the time-out still end at the dialogue's
// deadline: the mail is not delivered, and QUIT is never reached.
TEST_F(Smtp, TheWholeDialogueEndsAtItsDeadline) {
    ServiceProcess peer({kPython, kSource + "/tests/render/email/trickle_smtp.py", "0.05", "1"});
    const uint16_t port = netchecktest::trailingPort(peer.waitForLine("listening on port"));
    ASSERT_NE(port, 0) << peer.output();
    auto m = message({"a@example.org"});
    EXPECT_FALSE(smtpSend(SmtpServer("127.0.0.1:" + std::to_string(port), "kelvun.test", logger,
                                     utime(2, 0), utime(1, 500000)),
                          *m));
    for (const Line& l : lines) EXPECT_NE(l.text, "Mail transaction completed successfully.");
}

// A mail "Pictures" of an HTML part and one GIF picture attached under
// each content id and file name.
std::unique_ptr<email::Message> pictures(
    const std::vector<std::pair<std::string, std::string>>& attached) {
    auto m = std::make_unique<email::Message>();
    m->setFrom(std::make_unique<email::Address>("kelvun@example.org"));
    m->addTo(std::make_unique<email::Address>("a@example.org"));
    m->setSubject("Pictures");
    auto related = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Related);
    related->add(std::make_unique<TextBody>("text/html", "<img src='cid:x'>"));
    static const std::string bytes = "GIF89a";
    for (const auto& [id, name] : attached)
        related->add(std::make_unique<email::DataMimeBody>(bytes.data(), 6, id, name, "image/gif",
                                                           email::base64));
    m->setBody(std::move(related));
    return m;
}

// A picture attached under a name that is not ASCII, and a long one:
// a mail reader decodes each name as it was given, and the content ids
// arrive as ASCII.
TEST_F(Smtp, AttachmentNamesOfAnyTextReadBack) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    const std::string longName = "St\xc3\xb6rung " + std::string(90, 'x') + " \"1\".gif";
    ASSERT_TRUE(
        send(sink.port, *pictures({{"bild-\xc3\xa4", "Bild \xc3\xa4.gif"}, {"long", longName}})));
    EXPECT_EQ(
        run(kPython + " " + kSource + "/tests/render/email/mail_parts.py " + sink.dir + "/1.eml"),
        "subject 'Pictures'\n"
        "x-mailer Kelvun Monitoring Server\n"
        "multipart multipart/related ---------_=_1.2\n"
        "part text/html utf-8 None None b\"<img src='cid:x'>\"\n"
        "part image/gif utf-8 <bild-%C3%A4> Bild \xc3\xa4.gif b'GIF89a'\n"
        "part image/gif utf-8 <long> " +
            longName + " b'GIF89a'\n");
}

// Attachment names holding control bytes reach a mail reader with a blank
// for each: the name it would save the part under has none of them.
TEST_F(Smtp, AttachmentNamesReachAReaderWithoutControlBytes) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    ASSERT_TRUE(send(sink.port, *pictures({{"crlf", "a\r\nContent-Type: text/html.gif"},
                                           {"nul", std::string("b\0.exe\x01\x7f.gif", 12)},
                                           {"utf8", "St\xc3\xb6rung\t\r\n.gif"}})));
    const std::string parsed =
        run(kPython + " " + kSource + "/tests/render/email/mail_parts.py " + sink.dir + "/1.eml");
    EXPECT_EQ(parsed,
              "subject 'Pictures'\n"
              "x-mailer Kelvun Monitoring Server\n"
              "multipart multipart/related ---------_=_1.2\n"
              "part text/html utf-8 None None b\"<img src='cid:x'>\"\n"
              "part image/gif utf-8 <crlf> a  Content-Type: text/html.gif b'GIF89a'\n"
              "part image/gif utf-8 <nul> b .exe  .gif b'GIF89a'\n"
              "part image/gif utf-8 <utf8> St\xc3\xb6rung   .gif b'GIF89a'\n")
        << quoteEscaped(parsed);
    EXPECT_EQ(std::count_if(parsed.begin(), parsed.end(),
                            [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 32; }),
              0);
}

// A server that checks a mail before it answers the final "." answers
// after the dialogue's bound has passed, and a server that stored the mail
// while the client gave up would get it again with every later try: the
// reply has a wait of its own, and the mail counts as sent, once, to every
// recipient. The server's replies are codes alone, which are replies too.
TEST_F(Smtp, TheReplyToTheDataOutlastsTheDialoguesBound) {
    const std::string dir = testsupport::scratchDirectory("mail-slow-data");
    ServiceProcess peer({kPython, kSource + "/tests/render/email/slow_data_smtp.py", dir, "3"});
    const uint16_t port = netchecktest::trailingPort(peer.waitForLine("listening on port"));
    ASSERT_NE(port, 0) << peer.output();
    auto m = message({"a@example.org", "b@example.org"});
    EXPECT_TRUE(smtpSend(SmtpServer("127.0.0.1:" + std::to_string(port), "kelvun.test", logger,
                                    utime(1, 0), utime(2, 0), utime(60, 0)),
                         *m));
    EXPECT_EQ(lines, (std::vector<Line>{{"Mail transaction completed successfully.", false}}));
    EXPECT_EQ(readFile(dir + "/1.rcpt"), "kelvun@example.org\na@example.org\nb@example.org\n");
    EXPECT_FALSE(std::ifstream(dir + "/2.rcpt").good());
}

TEST(ReadSmtpReply, JoinsLinesAndLimitsReplies) {
    struct Case {
        std::string input;
        int code;
        std::string reply;
    };
    std::string hundred;
    for (int i = 0; i < 99; ++i) hundred += "250-x\r\n";
    for (const Case& c : std::vector<Case>{
             {"220 ready\r\n", 220, "220 ready"},
             {"250-a\r\n250-b\n250 c\r\r\n", 250, "250-a; 250-b; 250 c"},
             {hundred + "250 end\r\n", 250, ""},
             {hundred + "250-x\r\n250 end\r\n", -1, ""},
             {"354 \r\n", 354, "354 "},
             // The code alone, as a last line too.
             {"220\r\n", 220, "220"},
             {"250-a\r\n250\r\n", 250, "250-a; 250"},
             {"2x0\r\n", -1, "2x0"},
             {"", -1, ""},
             {"25", -1, "25"},
             // Cut before its line feed: the time-out or the peer ended it.
             {"220 ready", -1, "220 ready"},
             {"250-a\r\n250 b", -1, "250-a; 250 b"},
             {"abc def\r\n", -1, "abc def"},
         }) {
        std::istringstream in(c.input);
        std::string reply = "old";
        const SmtpLogger quiet = [](const std::string&, bool) {};
        EXPECT_EQ(readSmtpReply(in, quiet, &reply), c.code) << c.input.substr(0, 40);
        if (!c.reply.empty()) {
            EXPECT_EQ(reply, c.reply);
        }
    }
}

}  // namespace

namespace {

// The README's settings to change first name the address mails go out
// from, which is reply_mail_to; mail_from is only the HELO name.
TEST(MailSettingsInTheReadme, NameTheSenderAndAskToSetIt) {
    const std::string readme = readFile(kSource + "/README.md");
    const size_t settings = readme.find("## Settings to change first");
    ASSERT_NE(settings, std::string::npos);
    const std::string part = readme.substr(settings, readme.find("\n## ", settings + 1) - settings);
    EXPECT_NE(part.find("- `reply_mail_to`: the sender of alert mails and the From: of report "
                        "mails, \"root\" by default.\n  Set it to an address of yours"),
              std::string::npos)
        << part;
    EXPECT_NE(part.find("`mail_from` is the name the server gives in its HELO"), std::string::npos)
        << part;
}

}  // namespace
