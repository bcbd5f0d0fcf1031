// The real kelvun-report under the real kelvund, beside the real
// kelvun-dbms, kelvun-tsdb and kelvun-scheduler on a database that
// kelvun-createdb made, with reports planted before the start: an
// interrupted instance is removed, a 99 % instance completed, an order
// whose instance is complete is deleted, one whose instance is still
// marked waits and is generated once the mark is gone; a report with an
// unknown recurrence, and one of a week day that is no weekday, are logged
// and not scheduled while the others are served; a report of a node with a check is generated,
// analysed and mailed; the server's orderly stop ends the program in order.
// A send-to job refused for now is tried again by the program on its own,
// and given up after the last try.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/scratch.h"

namespace {

using kelvund::daemontest::Daemon;
using namespace dbmstest;

constexpr int32_t kDomainType = 1;
constexpr int32_t kReportType = 10;
constexpr int32_t kInstanceType = 27;
constexpr int32_t kOrderType = 51;
constexpr int32_t kSendToType = 50;

constexpr int64_t kT1 = 1767225600;  // 2026-01-01 00:00 UTC
constexpr int64_t kT2 = kT1 + 86400;

int createdb(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open("/dev/null", O_RDWR);
        ::dup2(out, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-f", "-n", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::unique_ptr<mdb::Property> date(uint32_t property, int64_t value) {
    return std::make_unique<mdb::PropertySomething32<int64_t, 7>>(property, value);
}

Values reportValues(int32_t recurrence, uint32_t frequency = 1) {
    Values v;
    v.push_back(enumerated(500, 1));  // type
    v.push_back(enumerated(320, recurrence));
    v.push_back(enumerated(307, 2));  // last week
    v.push_back(date(319, 3600));
    v.push_back(unsignedValue(501, frequency));
    v.push_back(unsignedValue(2200, 0));
    return v;
}

Values instanceValues(int64_t orderTime, uint32_t workerNode, uint32_t progress) {
    Values v;
    v.push_back(text(51, "daily"));
    v.push_back(std::make_unique<mdb::PropertyNodeId>(304, mdb::NodeId{1, 2001}));
    v.push_back(date(320, orderTime));
    v.push_back(date(328, orderTime));
    v.push_back(unsignedValue(3309, workerNode));
    v.push_back(unsignedValue(315, progress));
    v.push_back(date(305, orderTime - 86400));
    v.push_back(date(306, 86400));
    return v;
}

Values orderValues(int64_t orderTime) {
    Values v;
    v.push_back(date(328, orderTime));
    return v;
}

// The report process's lines, one text per subscription update (what the
// update handling and the generations it ran logged).
std::vector<std::string> updates(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("[rept]: ");
        if (at == std::string::npos) continue;
        std::string text = line.substr(at + 8);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text == "Got new subscription update") out.emplace_back();
        if (!out.empty()) out.back() += text + "\n";
    }
    return out;
}

// The real programs the report needs, on a new database of the daemon's
// directory.
void useReportPrograms(Daemon& d) {
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-scheduler", "kelvun-report"})
        d.linkReal(p);
    ASSERT_EQ(createdb(d.dir()), 0);
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
}

TEST(ReportInServer, CleansSchedulesAndServesOrdersAndStopsInOrder) {
    Daemon d(Daemon::allPrograms());
    ASSERT_NO_FATAL_FAILURE(useReportPrograms(d));
    d.addSetting("log_report_debug = true");
    d.setSetting("mail_server", "\"127.0.0.1:1\"");
    {
        OpenedDatabase db(d.dir() + "/main.odb");
        const mdb::NodeId root{0, 1};
        db.storeObject({1, 2000}, root, kDomainType, "Reports");
        db.storeObject({1, 2001}, {1, 2000}, kReportType, "daily", borrowed(reportValues(1)));
        // Interrupted, at 99 %, and the orders of both.
        db.storeObject({1, 2010}, {1, 2001}, kInstanceType, "",
                       borrowed(instanceValues(kT1, 1, 40)));
        db.storeObject({1, 2011}, {1, 2001}, kInstanceType, "",
                       borrowed(instanceValues(kT2, 0, 99)));
        db.storeObject({1, 2020}, {1, 2001}, kOrderType, "", borrowed(orderValues(kT2)));
        db.storeObject({1, 2021}, {1, 2001}, kOrderType, "", borrowed(orderValues(kT1)));
        // An unknown recurrence, with an order of its own.
        db.storeObject({1, 2002}, {1, 2000}, kReportType, "odd", borrowed(reportValues(9)));
        db.storeObject({1, 2030}, {1, 2002}, kOrderType, "", borrowed(orderValues(kT1)));
        // Never scheduled.
        db.storeObject({1, 2003}, {1, 2000}, kReportType, "never", borrowed(reportValues(0)));
        // A weekly report on a day that is no weekday: logged and not
        // scheduled, while the program serves the others.
        db.storeObject({1, 2005}, {1, 2000}, kReportType, "weekly",
                       borrowed(reportValues(2, 2147483647)));
        // A report of a node with one active check, ordered: generated,
        // analysed and mailed (to a mail server that is not there).
        Values node;
        node.push_back(text(kLabel, "web1"));
        db.storeObject({1, 2100}, {1, 2000}, kNodeType, "web1.example.com", borrowed(node));
        Values group;
        group.push_back(text(kAgentId, "sys"));
        db.storeObject({1, 2101}, {1, 2100}, kAgentGroupType, "sys", borrowed(group));
        Values check = agentCheckValues(AgentCheckRecord{"cpu"});
        check.push_back(std::make_unique<mdb::PropertyBool>(502, true));
        db.storeObject({1, 2102}, {1, 2101}, kAgentCheckType, "cpu", borrowed(check));
        Values full = reportValues(0);
        full.push_back(std::make_unique<mdb::PropertyList<mdb::PropertyNodeId>>(
            324, std::vector<mdb::NodeId>{{1, 2100}}));
        full.push_back(text(1201, "ops@example.org"));
        db.storeObject({1, 2004}, {1, 2000}, kReportType, "full", borrowed(full));
        db.storeObject({1, 2040}, {1, 2004}, kOrderType, "", borrowed(orderValues(kT1)));
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, 10);
    }

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    EXPECT_TRUE(d.waitLog("[rept]: Report running")) << d.log();
    ASSERT_TRUE(d.waitLog("[rept]: Got new subscription update")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("[rept]: Fixing up progress (was: 99%) for issue 1.2011")) << d.log();
    EXPECT_TRUE(d.waitLog("[rept]: Deleting partially generated report")) << d.log();
    EXPECT_TRUE(d.waitLog("[rept]: Not scheduling report 1.2002: Unknown recurrence 9")) << d.log();
    EXPECT_TRUE(
        d.waitLog("[rept]: Not scheduling report 1.2005: Week day out of range: 2147483647"))
        << d.log();
    // The second update, after the first was acknowledged, shows what the
    // first did: the marked instance and the served order are gone, the
    // progress is 100; the order that waited for the mark is now served.
    ASSERT_TRUE(kelvund::daemontest::waitFor(
        [&] { return updates(d.log()).size() >= 3 || d.checkExit(); }, 60))
        << d.log();
    const std::vector<std::string> u = updates(d.log());
    ASSERT_GE(u.size(), 3u);
    EXPECT_NE(u[0].find("Sporadic order, id=1.2020"), std::string::npos) << u[0];
    const std::string waiting = "Sporadic order, id=1.2021\n";
    const auto at = u[0].find(waiting);
    ASSERT_NE(at, std::string::npos) << u[0];
    EXPECT_NE(u[0].compare(at + waiting.size(), 8, "  I grab"), 0) << u[0];
    EXPECT_EQ(u[1].find("Got an instance, id=1.2010"), std::string::npos) << u[1];
    EXPECT_EQ(u[1].find("Sporadic order, id=1.2020"), std::string::npos) << u[1];
    EXPECT_EQ(u[1].find("Fixing up progress"), std::string::npos) << u[1];
    EXPECT_NE(u[1].find("Sporadic order, id=1.2021"), std::string::npos) << u[1];
    EXPECT_NE(u[1].find("I grab this order"), std::string::npos) << u[1];
    EXPECT_NE(u[1].find("Starting generation of report Reports: daily"), std::string::npos) << u[1];
    // Generated instances that could not be filled stay marked and go with
    // a later update (how the server's changes fall into updates depends on
    // timing); the served order went with the generation, so no update
    // after it shows the order again.
    EXPECT_EQ(u[1].find("Sporadic order, id=1.2030"), std::string::npos) << u[1];
    const auto deletionAfterGeneration = [](const std::vector<std::string>& all) {
        for (std::size_t i = 2; i < all.size(); ++i)
            if (all[i].find("Deleting partially generated report") != std::string::npos) return i;
        return std::size_t{0};
    };
    ASSERT_TRUE(kelvund::daemontest::waitFor(
        [&] { return deletionAfterGeneration(updates(d.log())) != 0 || d.checkExit(); }, 60))
        << d.log();
    const std::vector<std::string> later = updates(d.log());
    const std::size_t deletion = deletionAfterGeneration(later);
    ASSERT_NE(deletion, 0u) << d.log();
    for (std::size_t i = 2; i <= deletion; ++i)
        EXPECT_EQ(later[i].find("Sporadic order, id=1.2021"), std::string::npos) << later[i];
    EXPECT_NE(d.log().find("Unable to find contents of template"), std::string::npos);
    // The full report went through analysis and the mail in the first
    // update already.
    EXPECT_NE(u[0].find("Analysing host 1.2100"), std::string::npos) << u[0];
    EXPECT_NE(u[0].find("Analysing checks for check 1.2102"), std::string::npos) << u[0];
    EXPECT_NE(u[0].find("No statistics data for check. Ignoring check."), std::string::npos)
        << u[0];
    EXPECT_NE(u[0].find("Added email for reporting: ops@example.org"), std::string::npos) << u[0];
    EXPECT_NE(u[0].find("Unable to send report e-mail - please check mail server setup"),
              std::string::npos)
        << u[0];
    EXPECT_NE(u[0].find("Done generating report Reports: "), std::string::npos) << u[0];
    EXPECT_EQ(u[1].find("Sporadic order, id=1.2040"), std::string::npos) << u[1];

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[rept]: Reporter initiating shutdown")) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_EQ(d.errors().find("Caught:"), std::string::npos) << d.errors();
    const std::string log = d.log();
    // The daily report is scheduled for 01:00 after its last complete
    // instance; the never report is not.
    EXPECT_NE(log.find("[rept]: Last: " + std::to_string(kT2) + ", next: "), std::string::npos)
        << log;
    EXPECT_NE(log.find(", next: 0"), std::string::npos) << log;
}

// The report mail's timer: a send-to job whose recipient the scripted
// server refuses for now (451) is kept unchanged, so that no update of the
// subscription brings it back: the program wakes by itself to try it again
// after the first delay, then gives up.
TEST(ReportInServer, ASendToJobRefusedForNowIsTriedAgainOnItsOwn) {
    const std::string mails = testsupport::scratchDirectory("report-daemon-later");
    netchecktest::ServiceProcess scripted(
        {"/usr/bin/python3", std::string(KELVUN_SOURCE_DIR) + "/tests/server/report/later_sink.py",
         mails});
    const uint16_t port = netchecktest::trailingPort(scripted.waitForLine("listening on port"));
    ASSERT_NE(port, 0) << scripted.output();
    Daemon d(Daemon::allPrograms());
    ASSERT_NO_FATAL_FAILURE(useReportPrograms(d));
    d.setSetting("mail_server", "\"127.0.0.1:" + std::to_string(port) + "\"");
    d.addSetting("alert_attempts = 1");
    d.addSetting("alert_retry_delay = 3");
    {
        OpenedDatabase db(d.dir() + "/main.odb");
        db.storeObject({1, 2000}, {0, 1}, kDomainType, "Reports");
        db.storeObject({1, 2001}, {1, 2000}, kReportType, "daily", borrowed(reportValues(0)));
        Values instance = instanceValues(kT2, 0, 100);
        instance.push_back(unsignedValue(2200, 3));
        db.storeObject({1, 2011}, {1, 2001}, kInstanceType, "", borrowed(instance));
        Values job;
        job.push_back(std::make_unique<mdb::PropertyList<mdb::PropertyString>>(
            1201, std::vector<std::string>{"later@example.org"}));
        db.storeObject({1, 2050}, {1, 2011}, kSendToType, "", borrowed(job));
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, 10);
    }

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    const std::string refused =
        "[rept]: Delivery not accepted for destination "
        "<later@example.org>, \"127.0.0.1:" +
        std::to_string(port) + "\" said: 451 try again later";
    const auto count = [&](const std::string& text) {
        const std::string log = d.log();
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(kelvund::daemontest::waitFor(
        [&] {
            return d.logHas(
                       "[rept]: Giving up after 1 retries to send report to "
                       "later@example.org") ||
                   d.checkExit();
        },
        60))
        << d.log() << d.errors();
    EXPECT_EQ(count(refused), 2) << d.log();
    EXPECT_FALSE(std::ifstream(mails + "/1.rcpt").good());

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
}

}  // namespace
