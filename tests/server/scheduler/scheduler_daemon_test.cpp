// The scheduler as a child of the real kelvund: a probe program, run as the
// daemon's extra program, schedules events through the messenger and logs
// what comes back (tests/server/scheduler/schedule_probe.cpp).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utime.h"
#include "platform/named_event.h"
#include "tests/server/main/daemon_fixture.h"

namespace scheduler {
namespace {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;

// A passive server with the real scheduler and the probe as queue 22.
class Server {
  public:
    // The constructor only prepares the daemon; each test calls d.start() itself, so it can still
    // add settings first, as the log_sched_debug test does.
    explicit Server(const std::string& plan) : d(Daemon::allPrograms()) {
        d.addSetting("passive = true");
        d.linkReal("kelvun-scheduler");
        std::filesystem::create_symlink(std::string(KELVUN_BIN_DIR) + "/kelvun-schedule-probe",
                                        d.dir() + "/bin/kelvun-schedule-probe");
        d.setEnv("KV_EXTRA_PROCESS", ",kelvun-schedule-probe,");
        d.setEnv("KV_TEST_PLAN", plan);
        // The named events' directory goes into this process's own environment, not through
        // d.setEnv, because the dump test sets the event from here. The variable stays set after
        // the Server is gone, until the next one overwrites it.
        std::filesystem::create_directories(d.dir() + "/events");
        ::setenv("KELVUN_EVENT_DIR", (d.dir() + "/events").c_str(), 1);
    }

    // The texts of the server log's lines from one program.
    std::vector<std::string> linesOf(const std::string& name) const {
        // The tag must open the line and is cut off: "[extr]: probe got a1 on time" gives "probe
        // got a1 on time" for the name "extr".
        std::vector<std::string> out;
        const std::string tag = "[" + name + "]: ";
        for (const std::string& l : d.lines())
            if (l.rfind(tag, 0) == 0) out.push_back(l.substr(tag.size()));
        return out;
    }
    // Counts whole lines equal to text, after the tag is removed; a line that merely contains it
    // does not count.
    int count(const std::string& name, const std::string& text) const {
        int n = 0;
        for (const std::string& l : linesOf(name)) n += l == text;
        return n;
    }

    Daemon d;
};

// Once this returns, the daemon has exited, so callers can check the order of its last log lines.
void stopOrderly(Daemon& d) {
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
}

TEST(SchedulerInServer, AbsoluteAndRelativeEventsComeBackWhenDue) {
    // a4 has the latest due time, so its return is the sign that the other five should be back
    // too.
    Server s("abs 60 a1;abs 60 a2;rel 20 r1;abs 60 a3;rel 0 r0;abs 120 a4");
    s.d.start();
    ASSERT_TRUE(s.d.waitLog("All children up and running")) << s.d.log() << s.d.errors();
    // The pattern stops before the verdict, so an a4 that came EARLY ends the wait as well and
    // fails in the count below.
    ASSERT_TRUE(s.d.waitLog("[extr]: probe got a4 ")) << s.d.log();
    std::vector<std::string> got;
    for (const std::string& l : s.linesOf("extr"))
        if (l.rfind("probe got ", 0) == 0) got.push_back(l);
    // Four absolute and two relative events. A "probe got unknown" line has the same prefix and
    // would raise the number.
    ASSERT_EQ(got.size(), 6u) << s.d.log();
    for (const char* t : {"a1", "a2", "a3", "a4", "r0", "r1"})
        EXPECT_EQ(s.count("extr", std::string("probe got ") + t + " on time"), 1) << t;
    // Equal due times in the order of the requests; the later one last.
    EXPECT_LT(s.d.lineOf("[extr]: probe got a1 on time"),
              s.d.lineOf("[extr]: probe got a2 on time"));
    EXPECT_LT(s.d.lineOf("[extr]: probe got a2 on time"),
              s.d.lineOf("[extr]: probe got a3 on time"));
    EXPECT_EQ(got.back(), "probe got a4 on time");
    EXPECT_GE(s.d.lineOf("[schd]: Scheduler running"), 0);
    stopOrderly(s.d);
    EXPECT_GE(s.d.lineOf("[schd]: Initiating shutdown"), 0);
    EXPECT_GE(s.d.lineOf("Process [schd] successfully shut down"), 0);
    // The probe, which depends on the scheduler, was stopped first.
    EXPECT_LT(s.d.lineOf("Process [extr] successfully shut down"),
              s.d.lineOf("Telling kelvun-scheduler to exit"));
}

TEST(SchedulerInServer, LateRequestsAreReportedAndStillSent) {
    // The first is due 200000 seconds before the plan began, the second 3 ms before. The probe's
    // "on time" means only "not early", so both get it however late they are.
    Server s("abs -200000000 old;abs -3 recent");
    s.d.start();
    ASSERT_TRUE(s.d.waitLog("[extr]: probe got recent on time")) << s.d.log();
    ASSERT_TRUE(s.d.waitLog("[extr]: probe got old on time")) << s.d.log();
    // The event is over 200000000 ms late, yet the line is expected to say 100000000: the reported
    // figure is capped.
    EXPECT_EQ(s.count("schd",
                      "Got RETURN_PURE_ENTROPY to extra scheduled 100000000 milliseconds before "
                      "now... (in Ex)"),
              1)
        << s.d.log();
    // How late this one is depends on when the request arrives, so any figure but the capped one
    // is accepted.
    bool recent = false;
    for (const std::string& l : s.linesOf("schd"))
        recent |= l.rfind("Got RETURN_PURE_ENTROPY to extra scheduled ", 0) == 0 &&
                  l != "Got RETURN_PURE_ENTROPY to extra scheduled 100000000 milliseconds before "
                       "now... (in Ex)";
    EXPECT_TRUE(recent) << s.d.log();
    stopOrderly(s.d);
}

// Setting the machine's event "SchedulerQueue" makes the scheduler log its
// table, here two far events of the probe; they are dropped at the end.
TEST(SchedulerInServer, DumpOnTheNamedEventAndPendingEventsDroppedAtTheEnd) {
    // f1 is requested first but due a second after f0, so the dump must follow due times, not
    // arrival. The sync makes sure that both are in the table before the event is set.
    Server s("at 2000000000 f1;at 1999999999 f0;sync");
    s.d.start();
    ASSERT_TRUE(s.d.waitLog("[extr]: probe synced")) << s.d.log();
    ASSERT_EQ(platform::NamedEvent::setByName("SchedulerQueue"), 0);
    const std::string rule(44, '-');
    // One rule follows the heading and one closes the table, so the second shows that the dump is
    // complete.
    ASSERT_TRUE(waitFor([&] { return s.count("schd", rule) == 2; })) << s.d.log();
    auto lines = s.linesOf("schd");
    auto head = std::find(lines.begin(), lines.end(), "Scheduled events dump:");
    ASSERT_NE(head, lines.end());
    EXPECT_EQ(std::vector<std::string>(head, lines.end()),
              (std::vector<std::string>{"Scheduled events dump:", rule,
                                        utime2str({1999999999, 0}, "%a %b %d %H:%M:%S %Y", false) +
                                            ": RETURN_PURE_ENTROPY for extra",
                                        utime2str({2000000000, 0}, "%a %b %d %H:%M:%S %Y", false) +
                                            ": RETURN_PURE_ENTROPY for extra",
                                        rule}));
    stopOrderly(s.d);
    EXPECT_FALSE(s.d.logHas("probe got f")) << s.d.log();
}

TEST(SchedulerInServer, IdleAndBusyLinesWithLogSchedDebug) {
    // "wait 2" restarts the base, so y1 and y2 are due 10 and 300 ms after it ended. "wait 4"
    // counts from the start of the plan, x1 and x2 included.
    Server s("abs 10 x1;abs 300 x2;wait 2;abs 10 y1;abs 300 y2;wait 4");
    s.d.addSetting("log_sched_debug = true");
    s.d.start();
    ASSERT_TRUE(s.d.waitLog("[extr]: probe got y2 on time")) << s.d.log();
    // The probe's line for y2 may precede the scheduler's own idle line, hence this separate wait.
    ASSERT_TRUE(waitFor([&] { return s.count("schd", "Scheduler idle") == 2; })) << s.d.log();
    std::vector<std::string> states;
    for (const std::string& l : s.linesOf("schd"))
        if (l == "Scheduler idle" || l.rfind("Scheduler busy, next event in ", 0) == 0)
            states.push_back(l == "Scheduler idle" ? "idle" : "busy");
    // The first pair gives no busy line although x2 is pending after x1; one is expected only
    // after an idle line.
    EXPECT_EQ(states, (std::vector<std::string>{"idle", "busy", "idle"})) << s.d.log();
    stopOrderly(s.d);
}

TEST(SchedulerInServer, ExceptionRepliesAndMetricRequests) {
    // The second "me" has an empty text: it adds a "from extra" line but no quoted "Refused".
    Server s("me Refused;me ;list;sync");
    s.d.start();
    ASSERT_TRUE(s.d.waitLog("[extr]: probe synced")) << s.d.log();
    EXPECT_EQ(s.count("schd", "ME: from extra"), 2) << s.d.log();
    EXPECT_EQ(s.count("schd", "ME: \"Refused\""), 1) << s.d.log();
    EXPECT_EQ(s.count("extr", "probe list RETURN_LIST_METRICS"), 1) << s.d.log();
    stopOrderly(s.d);
}

// A message the scheduler does not know ends it with exit code 1, which
// takes the whole server down; after that emergency stop the server ends
// with 1 as well.
TEST(SchedulerInServer, UnexpectedMessageTakesTheServerDown) {
    Server s("bad");
    s.d.start();
    // No signal is sent here; the daemon has to end by itself.
    EXPECT_EQ(s.d.waitExit(), 1) << s.d.log();
    EXPECT_FALSE(s.d.logHas("Kelvun shutdown complete")) << s.d.log();
    EXPECT_TRUE(s.d.logHas("Process [schd] terminated unexpectedly with exit code 1. Will shut "
                           "down.") ||
                s.d.logHas("Fatal error: Process [schd] shut down."))
        << s.d.log();
}

}  // namespace
}  // namespace scheduler
