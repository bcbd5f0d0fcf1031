// kelvun-alert-worker's entry and mail mode, the real program under the test
// as its parent, delivering to a real SMTP sink (aiosmtpd) on loopback whose
// stored mails Python's email package parses back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "render/email/message.h"
#include "tests/platform/datagrams.h"
#include "tests/queues/event_bytes.h"
#include "tests/server/alert_worker/worker_child.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

namespace {

using workertest::Line;
using workertest::WorkerChild;

const std::string kSource = KELVUN_SOURCE_DIR;
const std::string kPython = "/usr/bin/python3";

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

class Sink {
  public:
    Sink()
        : dir(testsupport::scratchDirectory("worker-sink")),
          process({kPython, kSource + "/tests/render/email/mail_sink.py", dir}),
          port(netchecktest::trailingPort(process.waitForLine("listening on port"))) {}
    std::string server() const { return "127.0.0.1:" + std::to_string(port); }
    std::string parsed(int n) const {
        return run(kPython + " " + kSource + "/tests/server/alert_worker/parse_mail.py " + dir +
                   "/" + std::to_string(n) + ".eml");
    }
    // "standard" when the mail has its Date:, Message-ID: and a sender with
    // a domain, without a defect.
    std::string standard(int n) const {
        return run(kPython + " " + kSource + "/tests/render/email/mail_standard.py " + dir + "/" +
                   std::to_string(n) + ".eml");
    }
    std::string dir;
    netchecktest::ServiceProcess process;
    uint16_t port;
};

alert::Mailer_Mail_Data job(const std::string& server) {
    alert::Mailer_Mail_Data m;
    m.dest = "Admin@Example.org";
    m.subject = "Node down";
    m.text_body = "The node is down.\n";
    m.mail_server = server;
    m.mail_from = "alert.example.org";
    m.reply_mail_to = "kelvun@example.org";
    return m;
}

queues::event_of<queues::MAILER_MAIL> mailEvent(const alert::Mailer_Mail_Data& m) {
    return queues::event_of<queues::MAILER_MAIL>(-1, 0, m);
}

// The status of a worker that delivered or refused: its one other event.
int32_t statusOf(const WorkerChild& w) {
    if (w.others.size() != 1 || w.others[0]->type != queues::MAILER_STATUS) return -1;
    EXPECT_EQ(w.others[0]->dest, 6);
    return static_cast<queues::event_of<queues::MAILER_STATUS>&>(*w.others[0]).payload.status;
}

TEST(AlertWorkerEntry, ExitsWithOneWithoutAModeAndReadsNothing) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--help", "mailer", "-mailer"}}) {
        WorkerChild w(args);
        // A whole job waits on its input; the worker must not take it.
        w.send(mailEvent(job("127.0.0.1:1")));
        EXPECT_EQ(w.finish(), 1);
        EXPECT_TRUE(w.lines.empty());
        EXPECT_TRUE(w.others.empty());
    }
}

TEST(AlertWorkerMail, DeliversAnHtmlMailWithImagesAndHeaders) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    alert::Mailer_Mail_Data m = job(sink.server());
    m.html_body = "<p><img src=\"cid:graph1\"><img src=\"cid:logo.gif\"></p>";
    m.html_images = {{"graph1", std::string("\x89PNG\0\1", 6)}, {"logo.gif", "GIF89a"}};
    m.x_headers = {
        {"NODE_NAME", "early"}, {"alert_id", "42"}, {"node_name", "web1"}, {"multi_line", "a\nb"}};
    // "--pager" after "--mailer" is never looked at.
    WorkerChild w({"--unknown", "--mailer", "--pager"});
    w.send(mailEvent(m));
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(statusOf(w), 0);
    ASSERT_EQ(w.lines.size(), 3u);
    EXPECT_EQ(w.lines[0], (Line{"Mailer running...", 64}));
    EXPECT_EQ(w.lines[1], (Line{"Mail transaction completed successfully.", 64}));
    EXPECT_EQ(w.lines[2], (Line{"Mail transaction completed successfully.", 64}));
    // Every event under the next serial of the queue, none of them 0.
    EXPECT_EQ(w.serials, (std::vector<int32_t>{2, 3, 4, 5}));

    EXPECT_EQ(readFile(sink.dir + "/1.rcpt"), "kelvun@example.org\nadmin@example.org\n");
    EXPECT_EQ(sink.parsed(1),
              "subject 'Node down'\n"
              "header X-Alert-Id '42'\n"
              "header X-Multi-Line 'a\\n\\tb'\n"
              "header X-Node-Name 'web1'\n"
              "multipart multipart/related\n"
              "multipart multipart/alternative\n"
              "part text/plain utf-8 None None b'The node is down.\\n'\n"
              "part text/html utf-8 None None "
              "b'<p><img src=\"cid:graph1\"><img src=\"cid:logo.gif\"></p>'\n"
              "part image/png utf-8 <graph1> graph1.png b'\\x89PNG\\x00\\x01'\n"
              "part image/gif utf-8 <logo.gif> logo.gif b'GIF89a'\n");
    EXPECT_EQ(sink.standard(1), "standard\n");
}

TEST(AlertWorkerMail, PlainTextMailDropsTheImagesAndIsReflowed) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    alert::Mailer_Mail_Data m = job(sink.server());
    m.text_body =
        "Check " + std::string(40, 'x') + " failed on the node web1.example.org today\r\n";
    m.html_images = {{"graph1", "PNG"}};
    WorkerChild w({"--mailer"});
    w.send(mailEvent(m));
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(statusOf(w), 0);
    EXPECT_EQ(sink.parsed(1),
              "subject 'Node down'\n"
              "part text/plain utf-8 None None b'Check " +
                  std::string(40, 'x') +
                  " failed on the node\\nweb1.example.org today\\n\\n\\n'\n");
}

// The sender is reply_mail_to, "root" unless the user set it: without a
// domain a strict server refuses it, so it goes out, in the envelope and
// the From: line, with the host's full name.
TEST(AlertWorkerMail, ASenderWithoutADomainIsQualifiedWithTheHostsName) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    alert::Mailer_Mail_Data m = job(sink.server());
    m.reply_mail_to = "root";
    WorkerChild w({"--mailer"});
    w.send(mailEvent(m));
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(statusOf(w), 0);
    const std::string host = email::hostFullName();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(readFile(sink.dir + "/1.rcpt"), "root@" + host + "\nadmin@example.org\n");
    EXPECT_NE(readFile(sink.dir + "/1.eml").find("\r\nFrom: <root@" + host + ">\r\n"),
              std::string::npos);
    EXPECT_EQ(sink.standard(1), "standard\n");
}

TEST(AlertWorkerMail, RefusedOrUnreachableGivesStatusOne) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    struct Case {
        const char* label;
        std::string server;
        std::string dest;
        std::string line;
    };
    testsupport::LoopbackPort held;  // bound, not listening: connections are refused
    const uint16_t closed = held.port();
    for (const Case& c : std::vector<Case>{
             {"closed port", "127.0.0.1:" + std::to_string(closed), "a@example.org",
              "\"127.0.0.1:" + std::to_string(closed) + "\" could not be reached: connection refused"},
             {"refused recipient", sink.server(), "refused@example.org",
              "Delivery not accepted for destination <refused@example.org>"},
             {"CR LF in the recipient", sink.server(), "a@example.org\r\nRCPT TO:<b@example.org>",
              "Leaving out unsafe address"},
         }) {
        alert::Mailer_Mail_Data m = job(c.server);
        m.dest = c.dest;
        WorkerChild w({"--mailer"});
        w.send(mailEvent(m));
        EXPECT_EQ(w.finish(), 0) << c.label;
        EXPECT_EQ(statusOf(w), 1) << c.label;
        ASSERT_FALSE(w.lines.empty()) << c.label;
        EXPECT_EQ(w.lines[0], (Line{"Mailer running...", 64})) << c.label;
        bool found = false;
        for (const Line& l : w.lines) found |= l.category == 0 && l.text.find(c.line) == 0;
        EXPECT_TRUE(found) << c.label;
        EXPECT_FALSE(w.logged("Mail transaction completed successfully.")) << c.label;
    }
    EXPECT_EQ(readFile(sink.dir + "/1.eml"), "");
}

TEST(AlertWorkerMail, LineBreaksInSubjectHeloAndHeadersNeverReachTheWire) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    alert::Mailer_Mail_Data m = job(sink.server());
    m.subject = "down\r\nBcc: victim@example.org";
    m.mail_from = "alert\r\nMAIL FROM:<forged@example.org>";
    m.x_headers = {{"node_label", "web1\r\nCc: victim@example.org"}};
    WorkerChild w({"--mailer"});
    w.send(mailEvent(m));
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(statusOf(w), 0);
    EXPECT_EQ(readFile(sink.dir + "/1.rcpt"), "kelvun@example.org\nadmin@example.org\n");
    EXPECT_EQ(sink.parsed(1),
              "subject 'down  Bcc: victim@example.org'\n"
              "header X-Node-Label 'web1\\n\\tCc: victim@example.org'\n"
              "part text/plain utf-8 None None b'The node is down.\\n\\n\\n'\n");
}

TEST(AlertWorkerMail, ABadFirstEventEndsTheModeWithoutAStatus) {
    struct Case {
        const char* label;
        std::string bytes;  // empty: a foreign event
        std::string line;
    };
    std::string truncated;
    {
        // The head of a whole job, cut inside its payload.
        alert::Mailer_Mail_Data m = job("127.0.0.1:1");
        m.text_body = std::string(1000, 'x');
        std::string encoded = testing_streams::encodeEvent(mailEvent(m));
        truncated = encoded.substr(0, encoded.size() / 2);
    }
    for (const Case& c : std::vector<Case>{
             {"foreign type", "", "Mailer got unexpected exception: \"Got unknown message type\""},
             {"input ends inside the job", truncated, "Mailer got unexpected exception: \""},
             {"a flood of garbage", std::string(4 << 20, '\xff'),
              "Mailer got unexpected exception: \""},
         }) {
        WorkerChild w({"--mailer"});
        if (c.bytes.empty()) {
            w.send(queues::event_of<queues::PAGER_STATUS>(6, 1));
        } else {
            w.sendBytes(c.bytes);
        }
        w.closeInput();
        EXPECT_EQ(w.finish(), 0) << c.label;
        EXPECT_TRUE(w.others.empty()) << c.label;
        ASSERT_EQ(w.lines.size(), 1u) << c.label;
        EXPECT_EQ(w.lines[0].category, 0) << c.label;
        EXPECT_EQ(w.lines[0].text.rfind(c.line, 0), 0u) << c.label << ": " << w.lines[0];
    }
}

TEST(AlertWorkerEntry, AParentThatStopsReadingEndsTheWorkerThroughTheSystemLog) {
    const std::string dir = testsupport::scratchDirectory("worker-syslog");
    testsupport::Datagrams syslog(dir + "/syslog");
    ASSERT_TRUE(syslog.bound());
    WorkerChild w({"--mailer"}, {{"KELVUN_SYSLOG_SOCKET", syslog.address()}});
    // The worker's first line meets a closed pipe, and so does the line
    // that would report it: the failure reaches the entry.
    w.proc->stdoutStream().close();
    w.send(mailEvent(job("127.0.0.1:1")));
    io::waitReady(w.proc.get(), utime(60, 0));
    EXPECT_EQ(w.proc->exitCode(), 1);
    const std::optional<std::string> entry = syslog.next();
    ASSERT_TRUE(entry.has_value());
    EXPECT_NE(entry->find("Alert worker module caught Kelvun exception: "), std::string::npos)
        << *entry;
}

}  // namespace
