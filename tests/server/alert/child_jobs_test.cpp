// The alert server's delivery children under their handlers, driven by a
// loop of the test: the real kelvun-alert-worker mailing to a real SMTP sink
// on loopback and paging through a scripted modem on a pseudo-terminal, and
// custom alert scripts run by the shell.
#include "server/alert/child_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/logging.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/fake_modem.h"
#include "tests/support/scratch.h"

namespace {

using alert::CustomJob;
using alert::Handler;

const std::string kSource = KELVUN_SOURCE_DIR;

// The number is a level in reports and a log category or type in the other lists. The defaulted
// comparison lets a test match a whole vector at once, order included, and the stream operator
// makes a mismatch readable in the failure output.
struct Line {
    std::string text;
    int32_t category;
    bool operator==(const Line&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Line& l) {
        return o << l.category << ": " << l.text;
    }
};

// Stands in for both receivers a job talks to, the outcome interface and the parent log. Each
// channel has its own list, so a test can tell a line that was only logged from one that was also
// reported.
class Recorder : public alert::JobOutcome, public logging::ParentLog {
  public:
    // Appends instead of setting a flag, so that comparing completions with a one-element vector
    // also proves that the job completed exactly once.
    void complete(alert::alertjob_t&, bool success) override { completions.push_back(success); }
    void report(const alert::alertjob_t&, const std::string& text, int32_t level) override {
        reports.push_back({text, level});
    }
    void forward(const queues::event& e) override {
        // The cast to a reference throws std::bad_cast for an event of another type, so an
        // unexpected event fails the test instead of being recorded.
        const auto& log = dynamic_cast<const queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(e);
        EXPECT_EQ(e.dest, 0);
        forwarded.push_back({log.payload.msg, log.payload.log_type});
    }
    void logToParent(const std::string& text, int32_t category) override {
        logs.push_back({text, category});
    }
    // Finds text anywhere within a line, and looks at logs only; lines that were reported or
    // forwarded are not seen here.
    bool logged(const std::string& text) const {
        for (const Line& l : logs)
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }

    std::vector<bool> completions;
    std::vector<Line> reports;  // text and level
    std::vector<Line> forwarded;
    std::vector<Line> logs;
};

class ChildJobs : public ::testing::Test {
  protected:
    void SetUp() override { logging::setParentLog(&rec); }
    // Must be undone before rec is destroyed with the fixture, or the logging code would keep a
    // pointer to a dead object.
    void TearDown() override { logging::setParentLog(nullptr); }

    // Runs the loop until the job waits on nothing, then deletes it.
    void drive(std::unique_ptr<Handler> job) {
        for (;;) {
            // Blocks until some handler has something ready. Only one job may be on the selector
            // while this runs, since the next line stops the test if any other handler turns up.
            auto [ready, handler] = selector.wait();
            ASSERT_EQ(handler, job.get());
            handler->handle(ready);
            // A true result from update ends the loop. Until then each round handles just what was
            // reported ready, so output and exit may arrive in separate rounds.
            if (handler->update()) break;
        }
        // The job is destroyed here, so a caller can check right after drive that current() is
        // null again.
        job.reset();
    }

    alert::NotificationEntry entry() {
        alert::NotificationEntry e;
        e.path = tql::id_t{1, 10};
        e.node = tql::id_t{1, 11};
        e.object = tql::id_t{1, 12};
        return e;
    }

    alert::Selector selector;
    tqlutil::dbms_link link;
    Recorder rec;
};

class Sink {
  public:
    // The initialisers depend on the order in which the members are declared: the process needs
    // the directory as its argument, and the port is read from a line the process prints. Moving a
    // member would break this. Waiting for that line also means the sink is listening before a
    // worker connects.
    Sink()
        : dir(testsupport::scratchDirectory("alert-sink")),
          process({"/usr/bin/python3", kSource + "/tests/render/email/mail_sink.py", dir}),
          port(netchecktest::trailingPort(process.waitForLine("listening on port"))) {}
    std::string dir;
    netchecktest::ServiceProcess process;
    uint16_t port;
};

// The lines without those of this text. A worker's exit and its last lines
// reach the loop in either order, so the line its exit makes is looked for
// by itself.
std::vector<Line> without(const std::vector<Line>& lines, const std::string& text) {
    std::vector<Line> out;
    for (const Line& l : lines)
        if (l.text != text) out.push_back(l);
    return out;
}
std::size_t countOf(const std::vector<Line>& lines, const Line& line) {
    return std::size_t(std::count(lines.begin(), lines.end(), line));
}

// Only the port and the recipient vary. The recipient decides the result, as the sink turns away
// addresses that start with "refused".
alert::Mailer_Mail_Data mail(uint16_t port, const std::string& dest) {
    alert::Mailer_Mail_Data m;
    m.dest = dest;
    m.subject = "Node down";
    m.text_body = "down";
    m.x_headers = {{"NODE_NAME", "web1"}};
    m.mail_server = "127.0.0.1:" + std::to_string(port);
    m.mail_from = "alert.example.org";
    m.reply_mail_to = "kelvun@example.org";
    return m;
}

TEST_F(ChildJobs, AMailDeliveredCompletesOnceWithSuccess) {
    Sink sink;
    ASSERT_NE(sink.port, 0);
    auto job = std::make_unique<alert::MailerJob>(&selector, rec, 0, link, entry(),
                                                  mail(sink.port, "a@example.org"));
    EXPECT_EQ(alert::MailerJob::current(), job.get());
    // Ownership moves into drive, so job is null from here on and only current() can still be
    // asked about the worker.
    drive(std::move(job));
    EXPECT_EQ(alert::MailerJob::current(), nullptr);
    EXPECT_EQ(rec.completions, std::vector<bool>{true});
    // What the worker itself says arrives here with the prefix "mailer: " and type 64, in the
    // order it was written. The success line is expected twice.
    EXPECT_EQ(rec.forwarded,
              (std::vector<Line>{{"mailer: Mailer running...", 64},
                                 {"mailer: Mail transaction completed successfully.", 64},
                                 {"mailer: Mail transaction completed successfully.", 64}}));
    EXPECT_EQ(rec.reports, (std::vector<Line>{{"Mailing started", 1}, {"Mailing completed", 1}}));
    // The remaining lines have a fixed order. "Mailing completed" is taken out because its place
    // among them can vary, and it is counted separately below.
    EXPECT_EQ(without(rec.logs, "Mailing completed"),
              (std::vector<Line>{{"Mailing started", 0}, {"mailer returned with success", 0x40}}));
    EXPECT_EQ(countOf(rec.logs, {"Mailing completed", 0}), 1u);
    // access returns -1 for a missing file. The sink numbers its mails from 1, so 1.eml shows that
    // the message really arrived and was not just reported as sent.
    EXPECT_NE(::access((sink.dir + "/1.eml").c_str(), F_OK), -1);
}

TEST_F(ChildJobs, ARefusedMailFailsOnceWithTheWorkersErrorsInTheIncidentLog) {
    Sink sink;
    ASSERT_NE(sink.port, 0);
    drive(std::make_unique<alert::MailerJob>(&selector, rec, 0, link, entry(),
                                             mail(sink.port, "refused@example.org")));
    EXPECT_EQ(rec.completions, std::vector<bool>{false});
    EXPECT_TRUE(rec.logged("mailer failed (!) returning error-code: 1"));
    EXPECT_EQ(countOf(rec.reports, {"Mailing completed", 1}), 1u);
    // With the line of variable position removed, the indexes below are stable: 0 is the start
    // line and 1 is the worker's first error.
    const std::vector<Line> reports = without(rec.reports, "Mailing completed");
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], (Line{"Mailing started", 1}));
    // The worker's error lines, and only they, reach the incident log.
    EXPECT_EQ(reports[1].category, 4);
    // rfind with start position 0 can only match at the beginning, so this is a prefix test;
    // whatever follows the address is left open.
    EXPECT_EQ(
        reports[1].text.rfind("mailer: Delivery not accepted for destination <refused@example.org>",
                              0),
        0u);
    for (const Line& l : rec.forwarded) {
        EXPECT_EQ(l.text.rfind("mailer: ", 0), 0u) << l;
    }
}

TEST_F(ChildJobs, APageDeliveredThroughTheModem) {
    // Each pair is what the modem expects to receive and what it then answers. The init string is
    // sent with a carriage return added, and the destination "123;" becomes "atd 123;". BUSY after
    // dialling counts as a delivered page, as the completion below shows.
    testsupport::FakeModem modem({{"ATZ\r", "\r\nOK\r\n"}, {"atd 123;\r", "\r\nBUSY\r\n"}});
    alert::Pager_Page_Data page;
    page.seq = 0;
    page.type = 2;
    page.dest = "123;";
    page.modem_port = modem.path();
    page.modem_init = "ATZ";
    page.modem_baud_rate = 9600;
    page.modem_pager_timeout = 5;
    auto job = std::make_unique<alert::PagerJob>(&selector, rec, 0, link, entry(), page);
    EXPECT_EQ(alert::PagerJob::current(), job.get());
    drive(std::move(job));
    EXPECT_EQ(rec.completions, std::vector<bool>{true});
    EXPECT_EQ(rec.forwarded, (std::vector<Line>{{"pager: pager running...", 64},
                                                {"pager: pager exiting successfully...", 64}}));
    // No "Mailing" lines for a page.
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_EQ(rec.logs, (std::vector<Line>{{"pager returned with success", 0x40}}));
}

TEST_F(ChildJobs, AWorkerKilledMidDialogueFailsOnce) {
    // A silent modem holds the worker in its first exchange.
    testsupport::FakeModem modem({});
    alert::Pager_Page_Data page;
    page.type = 2;
    page.dest = "123";
    page.modem_port = modem.path();
    page.modem_init = "ATZ";
    page.modem_baud_rate = 9600;
    auto job = std::make_unique<alert::PagerJob>(&selector, rec, 0, link, entry(), page);
    // Waits until the worker has sent its init string, so that the kill hits it in the middle of
    // the dialogue and not while it is still starting.
    ASSERT_TRUE(modem.waitForReceived("ATZ\r"));
    ASSERT_EQ(::kill(job->process().pid(), SIGKILL), 0);
    drive(std::move(job));
    EXPECT_EQ(rec.completions, std::vector<bool>{false});
    EXPECT_EQ(rec.reports.size(), 2u);
    EXPECT_TRUE(rec.logged("Pager process terminated without reporting status"));
    // A process ended by a signal is shown as 128 plus the signal number; SIGKILL is 9, hence 137.
    EXPECT_TRUE(rec.logged("Pager exit code: 137"));
    for (const Line& r : rec.reports) EXPECT_EQ(r.category, 4) << r;
}

TEST_F(ChildJobs, ASecondWorkerOfAChannelIsAnAssertion) {
    Sink sink;
    auto first = std::make_unique<alert::MailerJob>(&selector, rec, 0, link, entry(),
                                                    mail(sink.port, "a@example.org"));
    // The death test runs its statement in a separate process, so the assertion ends only that one
    // and the first job lives on in this process.
    EXPECT_DEATH(alert::MailerJob(&selector, rec, 0, link, entry(), mail(sink.port, "b@x.org")),
                 "Attempting to start new mailer before previous process is gone");
    // The first worker is still running and has to be driven to its end, which also frees the
    // channel for later tests.
    drive(std::move(first));
}

// Custom scripts, with the waits shortened: killed 2 s after the start,
// the output given up 1 s after the exit.
const alert::CustomTimings kShort{utime(2, 0), utime(1, 0)};

class CustomScripts : public ChildJobs {
  protected:
    // Returns only when the script has finished and its job is gone, so a test can call it several
    // times in a row without two jobs of the channel overlapping.
    void run(const std::string& script, std::map<std::string, std::string> env = {}) {
        drive(std::make_unique<CustomJob>(&selector, rec, 0, link, entry(), "script",
                                          alert::customScriptCommand(script, env), kShort));
        EXPECT_EQ(CustomJob::current(), nullptr);
    }
};

TEST_F(CustomScripts, OutputLinesAndExitCodes) {
    struct Case {
        const char* label;
        std::string script;
        std::vector<Line> logs;
        bool success;
    };
    // The first case shows that trailing carriage returns are dropped with the newline. In the
    // split case the pause separates two writes, and each piece is logged as a line of its own. In
    // the last, printf repeats its format for every argument, and $((1+1)) giving 2 shows that the
    // shell evaluates the text.
    for (const Case& c : std::vector<Case>{
             {"done and exit 0", "printf 'done\\r\\r\\n'; exit 0", {{"script: done", 0}}, true},
             {"exit 2", "exit 2", {{"script: exit code: 2", 0}}, false},
             {"standard error joins the output",
              "echo oops >&2; exit 0",
              {{"script: oops", 0}},
              true},
             {"a line split between two reads",
              "printf 'ab'; sleep 0.5; printf 'cd\\n'",
              {{"script: ab", 0}, {"script: cd", 0}},
              true},
             {"the template reaches the shell as one text",
              "printf '[%s]\\n' \"a  b\" 'c\"d' 'e\\f' \"$((1+1))\"",
              {{"script: [a  b]", 0},
               {"script: [c\"d]", 0},
               {"script: [e\\f]", 0},
               {"script: [2]", 0}},
              true},
         }) {
        // Assigning to the existing object empties the lists but keeps its address, which SetUp
        // has registered as the parent log.
        rec = Recorder();
        run(c.script);
        EXPECT_EQ(rec.logs, c.logs) << c.label;
        EXPECT_EQ(rec.completions, std::vector<bool>{c.success}) << c.label;
    }
}

TEST_F(CustomScripts, AScriptThatRunsTooLongIsKilledWithItsGroup) {
    // The grandchild holds the output: only the group kill ends it in time.
    run("sleep 60 & sleep 60");
    // The list is compared whole, so a killed script must not add an exit code line after the kill
    // message.
    EXPECT_EQ(rec.logs,
              (std::vector<Line>{{"script: external program did not terminate, killing...", 0}}));
    EXPECT_EQ(rec.reports,
              (std::vector<Line>{{"script: external program did not terminate, killing...", 4}}));
    EXPECT_EQ(rec.completions, std::vector<bool>{false});
}

TEST_F(CustomScripts, OutputHeldAfterTheExitIsGivenUp) {
    // The background sleep inherits the output and keeps it open for about 4 s, although the shell
    // exits at once. The wait is given up 1 s after that exit.
    run("sleep 4 & exit 0");
    EXPECT_EQ(rec.logs, (std::vector<Line>{{"script: external program did not close output", 0}}));
    // The exit code of 0 decides the result; output that was never closed does not turn it into a
    // failure.
    EXPECT_EQ(rec.completions, std::vector<bool>{true});
}

TEST_F(CustomScripts, NotificationTextsStayDataAndTheEnvironmentIsTheGivenOne) {
    const std::string dir = testsupport::scratchDirectory("custom-script");
    ::setenv("KELVUN_OWN_SECRET", "marker", 1);
    run("echo \"$KV_NODE_LABEL\"; env | sort",
        {{"KV_NODE_LABEL", "$(touch " + dir + "/f)`touch " + dir + "/g`"}});
    ::unsetenv("KELVUN_OWN_SECRET");
    // Had the shell evaluated the label, the two substitutions in it would have created f and g.
    EXPECT_EQ(::access((dir + "/f").c_str(), F_OK), -1);
    EXPECT_EQ(::access((dir + "/g").c_str(), F_OK), -1);
    ASSERT_FALSE(rec.logs.empty());
    EXPECT_EQ(rec.logs[0].text, "script: $(touch " + dir + "/f)`touch " + dir + "/g`");
    std::set<std::string> names;
    for (std::size_t i = 1; i < rec.logs.size(); ++i) {
        const std::string& t = rec.logs[i].text;
        // "script: " is 8 characters long. For "script: LANG=C" the equals sign is at 12, so 4
        // characters from position 8 give LANG.
        names.insert(t.substr(8, t.find('=') - 8));
    }
    // The shell adds PWD (and may add SHLVL and _); nothing of ours.
    names.erase("PWD");
    names.erase("SHLVL");
    names.erase("_");
    EXPECT_EQ(names, (std::set<std::string>{"HOME", "KV_NODE_LABEL", "LANG", "PATH"}));
    EXPECT_TRUE(rec.logged("script: LANG=C"));
}

}  // namespace
