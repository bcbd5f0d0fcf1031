// The daemon as a whole: the real kelvund started on a temporary directory,
// with the stand-in program linked under the names of the process table.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/main/daemon_fixture.h"

namespace kelvund {
namespace {

using daemontest::countOf;
using daemontest::Daemon;
namespace fs = std::filesystem;

TEST(Daemon, StartsEveryProgramAndStopsThemInDependencyOrder) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("gridmode = \"master\"");
    d.setEnv("KV_TEST_STDERR_schd", "a\\nb\\n");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("Process [schd]: ab")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    auto lines = d.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Kelvun shutdown complete");
    EXPECT_EQ(lines.back(), "Closing log.");
    EXPECT_GE(d.lineOf("Server shut down by administrator"), 0);
    EXPECT_GE(d.lineOf("System shutdown initiated."), 0);
    EXPECT_NE(d.errors().find("Kelvun: Spawned OK."), std::string::npos);

    // Started: everything but the on-demand programs and the satellite.
    std::set<std::string> started;
    for (const ProcessRow& row : processTable()) {
        bool expected = !row.autoStart() && row.name != "gsat";
        EXPECT_EQ(d.logHas("Spawned " + row.program + " with pid "), expected) << row.program;
        if (expected) started.insert(row.name);
    }
    // Nobody is told to exit while a program that depends on it is there.
    const std::map<std::string, std::set<std::string>> dependants = {
        {"dbms",
         {"rmch", "skio", "alrm", "alrt", "snmp", "forc", "nets", "rept", "grid", "ncup", "gmas"}},
        {"tsdb", {"dbms", "rept"}},
        {"brdc", {"dbms", "tsdb", "skio", "nets"}},
        {"schd", {"skio", "alrm", "rept"}},
        {"skio", {"grid", "gmas"}},
        {"grid", {"gmas"}},
        {"alrt", {"alrm"}},
        {"snmp", {"nets"}},
    };
    for (const ProcessRow& row : processTable()) {
        if (started.count(row.name) == 0) continue;
        int told = d.lineOf("Telling " + row.program + " to exit");
        ASSERT_GE(told, 0) << row.program;
        EXPECT_GE(d.lineOf("Process [" + row.name + "] successfully shut down"), told);
        auto it = dependants.find(row.name);
        if (it == dependants.end()) continue;
        for (const std::string& dep : it->second)
            EXPECT_LT(d.lineOf("Process [" + dep + "] successfully shut down"), told)
                << dep << " before " << row.name;
    }
}

TEST(Daemon, PassiveServerWithoutGridRole) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    std::set<std::string> spawned;
    for (const ProcessRow& row : processTable())
        if (d.logHas("Spawned " + row.program + " with pid ")) spawned.insert(row.name);
    EXPECT_EQ(spawned, (std::set<std::string>{"dbms", "tsdb", "schd", "skio", "brdc", "grid"}));
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete"));
}

TEST(Daemon, LogLinesOfTheProgramsPassTheCategoryFilter) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.addSetting("log_dbms_debug = true");
    d.setEnv("KV_TEST_LOG_dbms", "0:plain line");
    d.setEnv("KV_TEST_LOG_tsdb", "2:dbms debug line");
    d.setEnv("KV_TEST_LOG_schd", "8:scheduler debug line");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_GE(d.lineOf("[dbms]: plain line"), 0) << d.log();
    EXPECT_GE(d.lineOf("[tsdb]: dbms debug line"), 0);
    EXPECT_FALSE(d.logHas("scheduler debug line"));
}

// An unexpected end of one program kills the others and ends the daemon
// without its orderly last line.
TEST(Daemon, UnexpectedEndsTakeTheServerDown) {
    struct Case {
        const char* variable;
        const char* value;
        // Either line may come first: the end of the channel or of the
        // process.
        std::vector<std::string> lines;
        // Ended with 0 untold: no successful end either.
        bool untold = false;
    };
    for (const Case& c :
         {Case{"KV_TEST_EXIT_rmch",
               "3",
               {"Process [rmch] terminated unexpectedly with exit code 3. Will shut down.",
                "Fatal error: Process [rmch] shut down."}},
          Case{"KV_TEST_CLOSE_alrt", "1", {"Fatal error: Process [alrt] shut down."}},
          // Ended in order but untold, its channel's end not seen yet: its
          // end is the end of its channel.
          Case{"KV_TEST_EXIT_tsdb", "held:0", {"Fatal error: Process [tsdb] shut down."}, true}}) {
        Daemon d(Daemon::allPrograms());
        d.setEnv(c.variable, c.value);
        d.start();
        // Not an orderly stop: a supervisor must be able to tell.
        EXPECT_EQ(d.waitExit(), 1) << c.variable;
        bool seen = false;
        for (const std::string& line : c.lines) seen = seen || d.logHas(line);
        EXPECT_TRUE(seen) << d.log();
        if (c.untold) {
            EXPECT_FALSE(d.logHas("successfully shut down")) << d.log();
        }
        EXPECT_FALSE(d.logHas("Kelvun shutdown complete"));
        EXPECT_TRUE(d.logHas("Closing log."));
    }
}

// The lines a program marks for the console are said there once a run,
// however many programs say them and however often; unmarked ones, a mark
// further in and a marked line too long to be a notice are not.
TEST(Daemon, LinesMarkedForTheConsoleAreSaidThereOnce) {
    Daemon d(Daemon::allPrograms());
    const std::string flood(5000, 'x');
    d.setEnv("KV_TEST_STDERR_rmch",
             "Console: ICMP checks fail\\nConsole: ICMP checks fail\\nnot Console: further "
             "in\\nConsole: " +
                 flood + "\\nConsole: the next\\n");
    d.setEnv("KV_TEST_STDERR_nets", "Console: ICMP checks fail\\n");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("Console: the next")) << d.log();
    ASSERT_TRUE(d.waitLog("Process [nets]: Console: ICMP checks fail")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    const std::string console = d.errors();
    EXPECT_EQ(countOf(console, "Kelvun: ICMP checks fail\n"), 1) << console;
    EXPECT_EQ(countOf(console, "Kelvun: the next\n"), 1) << console;
    EXPECT_EQ(countOf(console, "further in"), 0) << console;
    EXPECT_EQ(countOf(console, "xxxxx"), 0) << console;
}

// A second daemon on the data of a running one is refused before it opens
// the log: one line on its console names the running daemon, whose log gets
// none of the second one's lines and which runs on to an orderly stop.
TEST(Daemon, ASecondDaemonOnTheSameDataIsRefusedBeforeItsLog) {
    Daemon d(Daemon::allPrograms());
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    const std::string before = d.log();
    Daemon::Run second = d.run({"-v", "-f", d.configFile()});
    // It ends at once, as any failed start does.
    EXPECT_GT(second.code, 0) << second.err;
    // Its console: the banner of a foreground run, then the one line.
    std::vector<std::string> console;
    std::istringstream err(second.err);
    for (std::string line; std::getline(err, line);)
        if (line.find("-----") != 0 && line.find("Kelvun v.") != 0) console.push_back(line);
    EXPECT_EQ(console,
              std::vector<std::string>{"Kelvun fatal error: Kelvun is already running on the "
                                       "data in " +
                                       fs::path(d.dir()).lexically_normal().string() + " (pid " +
                                       std::to_string(d.pid()) + ")"});
    const std::string after = d.log();
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(countOf(after, "Log initialized"), 1) << after;
    EXPECT_EQ(countOf(after, "Spawned "), countOf(before, "Spawned ")) << after;
    EXPECT_FALSE(d.logHas("Closing log.")) << after;
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete"));
}

// A second daemon with data of its own that shares only the log directory,
// or only the directory of the time-series file, is refused before it
// opens that log (or writes beside that file): its console names the
// directory it shares.
TEST(Daemon, ASecondDaemonSharingTheLogOrTheTimeSeriesFileIsRefusedBeforeItsLog) {
    Daemon d(Daemon::allPrograms());
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    const std::string data = fs::path(d.dir()).lexically_normal().string();
    const std::string own = d.dir() + "/second";
    fs::create_directories(own + "/log");
    struct Case {
        const char* name;
        std::string logdir;
        std::string tsdb;
        std::string shared;
    };
    for (const Case& c : {Case{"the log directory", data + "/log", own + "/tsdb", data + "/log"},
                          Case{"the time-series file", own + "/log", data + "/tsdb", data}}) {
        SCOPED_TRACE(c.name);
        const std::string before = d.log();
        const std::string config = own + "/kv.cfg";
        std::ofstream(config) << "logdir = \"" << c.logdir << "\"\nworking_directory = \"" << own
                              << "\"\ndbms_odb = \"" << own << "/main.odb\"\ndbms_tsdb = \""
                              << c.tsdb << "\"\nlayout_conf = \"" << data
                              << "/l\"\nhost_name = \"testhost\"\nsmem_size = 16\n";
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
        Daemon::Run second = d.run({"-v", "-f", config});
        EXPECT_GT(second.code, 0) << second.err;
        EXPECT_NE(second.err.find("Kelvun fatal error: Kelvun is already running on the data in " +
                                  c.shared + " (pid " + std::to_string(d.pid()) + ")"),
                  std::string::npos)
            << second.err;
        const std::string after = d.log();
        EXPECT_EQ(after.substr(0, before.size()), before);
        EXPECT_EQ(countOf(after, "Log initialized"), 1) << after;
        EXPECT_FALSE(fs::exists(own + "/log/server.log"));
        EXPECT_FALSE(fs::exists(own + "/main.odb"));
    }
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
}

// A program that ends its channel and only then writes why it ends: the
// emergency stop waits for its standard error, so the reason is logged
// before the fatal report.
TEST(Daemon, TheReasonAfterAnEndedChannelReachesTheLog) {
    Daemon d(Daemon::allPrograms());
    d.setEnv("KV_TEST_CLOSE_alrt", "last:Caught: the reason");
    d.start();
    ASSERT_TRUE(d.waitLog("Got EOS from kelvun-alert: ")) << d.log();
    if (!d.checkExit()) ::kill(d.spawnedPid("kelvun-alert"), SIGUSR1);
    EXPECT_EQ(d.waitExit(), 1) << d.log();
    const int reason = d.lineOf("Process [alrt]: Caught: the reason");
    EXPECT_GE(reason, 0) << d.log();
    EXPECT_GT(d.lineOf("Fatal error: Process [alrt] shut down."), reason) << d.log();
    EXPECT_FALSE(d.logHas("Kelvun shutdown complete"));
}

// A store that fails at the start ends its channels before it says why, and
// a program that read from it may be seen ending first: the failed start
// still names the store and its reason, which the daemon waits for.
TEST(Daemon, AStoreThatSaysWhyAfterAProgramThatReadFromItIsTheFailureReported) {
    Daemon d(Daemon::allPrograms());
    d.setEnv("KV_TEST_NOINIT_dbms", "1");
    d.setEnv("KV_TEST_CLOSE_dbms", "last:Caught: main.odb is damaged");
    d.setEnv("KV_TEST_CLOSE_rmch", "last:Caught: The database server ended");
    d.start();
    ASSERT_TRUE(d.waitLog("Got EOS from kelvun-dbms: ")) << d.log();
    ASSERT_TRUE(d.waitLog("Got EOS from kelvun-remcheck: ")) << d.log();
    ::kill(d.spawnedPid("kelvun-remcheck"), SIGUSR1);
    ASSERT_TRUE(d.waitLog("Process [rmch]: Caught: The database server ended")) << d.log();
    if (!d.checkExit()) ::kill(d.spawnedPid("kelvun-dbms"), SIGUSR1);
    EXPECT_EQ(d.waitExit(), 1) << d.log();
    EXPECT_GE(d.lineOf("Process [dbms]: Caught: main.odb is damaged"), 0) << d.log();
    const std::string failed =
        "Kelvun fatal error: kelvun-dbms failed at the start: Caught: main.odb is damaged";
    EXPECT_NE(d.errors().find(failed), std::string::npos) << d.errors();
    EXPECT_EQ(d.errors().find("kelvun-remcheck failed"), std::string::npos) << d.errors();
}
// During a shutdown a non-zero exit code is part of the stop that was asked
// for, which goes on in order: no failure, and the exit status of a stop.
TEST(Daemon, NonZeroExitDuringShutdown) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_SYSEXIT_grid", "3");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    EXPECT_GE(d.lineOf("Process [grid] ended with exit code 3 during the shutdown"), 0) << d.log();
    EXPECT_TRUE(d.logHas("Got EOS from kelvun-router: "));
    EXPECT_FALSE(d.logHas("terminated unexpectedly")) << d.log();
    EXPECT_TRUE(d.logHas("Telling kelvun-dbms to exit")) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_EQ(d.errors().find("Kelvun fatal error"), std::string::npos) << d.errors();
}

// A program that waits for the one that ended (here: one that never ends
// after SYS_EXIT) does not hold the stop for ever: what is left is killed a
// few seconds after that end, and the run still ends as a stop.
TEST(Daemon, WhatAnEndDuringShutdownLeavesWaitingIsKilled) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_SYSEXIT_grid", "3");
    d.setEnv("KV_TEST_HANG_skio", "1");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    const int ended = d.lineOf("Process [grid] ended with exit code 3 during the shutdown");
    EXPECT_GE(ended, 0) << d.log();
    EXPECT_GT(d.lineOf("The programs still running did not end within 5 s of the end of [grid] "
                       "during the shutdown: killing them"),
              ended)
        << d.log();
    EXPECT_FALSE(d.logHas("Telling kelvun-dbms to exit")) << d.log();
    EXPECT_FALSE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_FALSE(d.logHas("terminated unexpectedly")) << d.log();
}

// A stop asked for while a program has not said yet which others it needs
// holds the others until it has, or the wait for it has passed: the grace
// after a program's end during that hold runs from the hold's end, when the
// others are told to exit, not from the end itself. Here the front end
// never ends once told, so the grace runs out: five seconds after the
// hold, which is five seconds after the stop.
TEST(Daemon, AnEndWhileTheStopWaitsForTheStartLeavesTheOthersTheirGrace) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_INITLATE_dbms", "1");
    d.setEnv("KV_TEST_HANG_skio", "1");
    d.start();
    ASSERT_TRUE(d.waitLog("[dbms]: INIT_OK waits for SIGUSR1")) << d.log();
    ASSERT_TRUE(d.waitLog("Spawned kelvun-router with pid")) << d.log();
    d.signal(SIGINT);
    ASSERT_TRUE(d.waitLog("Server shut down by administrator")) << d.log();
    const pid_t leaf = d.spawnedPid("kelvun-router");
    ASSERT_GT(leaf, 0);
    ::kill(leaf, SIGKILL);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    const int ended = d.lineOf("Process [grid] ended with exit code 137 during the shutdown");
    const int told = d.lineOf("Telling kelvun-socketio to exit");
    EXPECT_GT(told, ended) << d.log();
    // The seconds from the end to the kill: the hold's rest and the grace.
    EXPECT_GT(d.lineOf("The programs still running did not end within 9 s of the end of [grid] "
                       "during the shutdown: killing them"),
              told)
        << d.log();
}

TEST(Daemon, FailedStarts) {
    struct Case {
        std::string extra;  // KV_EXTRA_PROCESS, or empty for none
        bool dropScheduler;
        std::string line;
    };
    for (const Case& c : {Case{"", true, "Fatal: File not found: kelvun-scheduler"},
                          Case{"a,b", false, "Fatal: Cannot spawn more than one extra process"},
                          Case{",", false, "Fatal: Cannot spawn more than one extra process"}}) {
        auto programs = Daemon::allPrograms();
        if (c.dropScheduler) programs.erase("kelvun-scheduler");
        Daemon d(programs);
        if (!c.extra.empty()) d.setEnv("KV_EXTRA_PROCESS", c.extra);
        d.start();
        EXPECT_EQ(d.waitExit(), 1) << c.line;
        EXPECT_TRUE(d.logHas(c.line)) << d.log();
        EXPECT_FALSE(d.logHas("All children up and running"));
        EXPECT_NE(d.errors().find("Kelvun: Failed initializing."), std::string::npos);
    }
}

TEST(Daemon, ExtraProgramRunsAsQueue22) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.linkExtra("kelvun-probe");
    d.setEnv("KV_EXTRA_PROCESS", ",kelvun-probe,");
    d.setEnv("KV_TEST_LOG_extr", "0:probe here");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    EXPECT_TRUE(d.waitLog("[extr]: probe here"));
    EXPECT_TRUE(d.logHas("Spawned kelvun-probe with pid "));
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    EXPECT_GE(d.lineOf("Process [extr] successfully shut down"), 0);
}

// Variables stored by one program are answered to the programs and kept in
// the registry for the next run; an empty value removes a variable from the
// answers.
TEST(Daemon, ServerVariablesOutliveTheRun) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_VARS_dbms", "colour=blue;size=7");
    d.start();
    ASSERT_TRUE(d.waitLog("[dbms]: vars: colour=blue;size=7;")) << d.log();
    d.signal(SIGINT);
    ASSERT_EQ(d.waitExit(), 0);
    EXPECT_NE(d.registry().find("colour = sz:blue"), std::string::npos) << d.registry();
    d.setEnv("KV_TEST_VARS_dbms", "colour=");
    d.restart();
    // The daemon's own variable, the entropy pool saved by the first run,
    // is there too.
    auto second = [&] {
        for (const std::string& line : d.lines())
            if (line.rfind("[dbms]: vars: entropy=", 0) == 0) return line;
        return std::string();
    };
    ASSERT_TRUE(daemontest::waitFor([&] { return !second().empty() || d.checkExit(); })) << d.log();
    std::string vars = second();
    ASSERT_FALSE(vars.empty()) << d.log();
    EXPECT_EQ(vars.substr(vars.find(";")), ";size=7;") << d.log();
    d.signal(SIGINT);
    ASSERT_EQ(d.waitExit(), 0);
    EXPECT_NE(d.registry().find("colour = sz:blue"), std::string::npos) << d.registry();
}

TEST(Daemon, SpawnRequestsAndBadMessages) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_SPAWN_dbms", "14");
    d.setEnv("KV_TEST_SPAWN_tsdb", "2");
    d.setEnv("KV_TEST_BAD_schd", "1");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    ASSERT_TRUE(d.waitLog("Spawned kelvun-keynegot with pid ")) << d.log();
    EXPECT_TRUE(d.waitLog("Will demand-load requested process kngt for [dbms]"));
    EXPECT_TRUE(d.waitLog("!!! kelvund got bad message "));
    EXPECT_TRUE(d.logHas(" from [schd]. ignoring !!!")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    // The running dbms was not started again.
    std::string log = d.log();
    EXPECT_EQ(log.find("Spawned kelvun-dbms"), log.rfind("Spawned kelvun-dbms"));
    EXPECT_FALSE(d.logHas("for [tsdb]"));
    EXPECT_GE(d.lineOf("Process [kngt] successfully shut down"), 0);
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete"));
}

// A program that never reports its start holds the shutdown up; a second
// request only tells how far it is.
TEST(Daemon, SecondShutdownRequestReportsTheRemainingPrograms) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_NOINIT_brdc", "1");
    d.setEnv("KV_TEST_LOG_brdc", "0:connected");
    d.start();
    ASSERT_TRUE(d.waitLog("[brdc]: connected")) << d.log();
    d.signal(SIGINT);
    ASSERT_TRUE(d.waitLog("Process [grid] successfully shut down")) << d.log();
    d.signal(SIGINT);
    ASSERT_TRUE(d.waitLog("Shutdown already in progress. Be patient please...")) << d.log();
    EXPECT_TRUE(
        d.waitLog("Process kelvun-broadcast has state state=1 process_gone=0 istream_eos=0 "
                  "stderr_eos=0"))
        << d.log();
    EXPECT_FALSE(d.logHas("Telling kelvun-broadcast to exit"));
    EXPECT_FALSE(d.logHas("All children up and running"));
}

// A program that asks for a queue that nobody serves does not end the
// server: the daemon logs the request and the sibling is reported gone.
TEST(Daemon, RequestForAnUnservedQueueIsRefused) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_PEER_dbms", "9");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    ASSERT_TRUE(
        d.waitLog("Sender ID: 2 wanted to send message to ID: 9. But ID: 9 is neither "
                  "running nor able to be autostarted."))
        << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
}

// A program that asks for a peer while the server stops: one that is not
// running is not started for it, and the asker is told it is gone. One that
// runs already is not called gone: the asker has not read its announcement
// yet, sends it the message as soon as it does, and would take that message
// back if told that the peer died, to end on the peer's acknowledgement.
TEST(Daemon, APeerAskedForDuringTheStopIsStartedForNobodyAndNotCalledGoneWhenItRuns) {
    struct Case {
        const char* peer;     // the queue the router sends to
        const char* late;     // a program that joins the others only when told, or none
        const char* lateProgram;  // that program's file
        const char* ignored;  // what the daemon says of the request, or nothing
    };
    const Case cases[] = {
        {"4", "skio", "kelvun-socketio", nullptr},
        {"14", nullptr, nullptr, "Ignoring request to spawn kngt because of event from id grid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        Daemon d(Daemon::allPrograms());
        d.addSetting("passive = true");
        d.setEnv("KV_TEST_PEER_grid", c.peer);
        d.setEnv("KV_TEST_PEERLATE_grid", "1");
        if (c.late != nullptr) d.setEnv(std::string("KV_TEST_JOINLATE_") + c.late, "1");
        d.start();
        ASSERT_TRUE(d.waitLog("[grid]: the message to the peer waits for SIGUSR1")) << d.log();
        if (c.late != nullptr) {
            // The peer comes up after the router has read what it needed of
            // the others: the router holds the peer's announcement unread.
            ASSERT_TRUE(d.waitLog(std::string("Process [") + c.late +
                                  "]: joining waits for SIGUSR1"))
                << d.log();
            ASSERT_EQ(::kill(d.spawnedPid(c.lateProgram), SIGUSR1), 0);
        }
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
        d.signal(SIGINT);
        ASSERT_TRUE(d.waitLog("System shutdown initiated.")) << d.log();
        ASSERT_EQ(::kill(d.spawnedPid("kelvun-router"), SIGUSR1), 0);
        EXPECT_EQ(d.waitExit(), 0) << d.log();
        const std::string log = d.log();
        EXPECT_TRUE(d.logHas(std::string("[grid]: sent to ") + c.peer)) << log;
        EXPECT_EQ(countOf(log, "Ignoring request to spawn"), c.ignored != nullptr ? 1 : 0) << log;
        if (c.ignored != nullptr) {
            EXPECT_TRUE(d.logHas(c.ignored)) << log;
        }
        EXPECT_FALSE(d.logHas("Spawned kelvun-keynegot")) << log;
        EXPECT_FALSE(d.logHas("Assertion failed")) << log;
        EXPECT_EQ(countOf(log, "terminated unexpectedly"), 0) << log;
        EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << log;
    }
}

// Control bytes that a program writes to its standard error or sends as a
// log line are escaped: each text stays one line of the log.
TEST(Daemon, ControlBytesOfTheProgramsCannotForgeLogLines) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KV_TEST_STDERR_schd", "err\r\x1b[1A\a: Kelvun shutdown complete");
    d.setEnv("KV_TEST_LOG_dbms", "0:log\r\x1b[1A\a: Kelvun shutdown complete");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    ASSERT_TRUE(d.waitLog("Process [schd]: ")) << d.log();
    d.signal(SIGINT);
    ASSERT_EQ(d.waitExit(), 0) << d.log();
    EXPECT_GE(d.lineOf("Process [schd]: err\\r\\033[1A\\a: Kelvun shutdown complete"), 0)
        << d.log();
    EXPECT_GE(d.lineOf("[dbms]: log\\r\\033[1A\\a: Kelvun shutdown complete"), 0) << d.log();
    const std::string log = d.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\r'), std::count(log.begin(), log.end(), '\n'));
    EXPECT_EQ(log.find_first_of("\x1b\a"), std::string::npos);
    auto lines = d.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Kelvun shutdown complete"), 1);
}

// The log is never opened through a symbolic link: the start fails with
// the open error, and the link's target is neither made nor written.
TEST(Daemon, ALinkInPlaceOfTheLogFailsTheStart) {
    Daemon d(Daemon::allPrograms());
    const std::string target = d.dir() + "/elsewhere";
    for (bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "existing target" : "missing target");
        if (targetExists) std::ofstream(target) << "kept\n";
        std::filesystem::remove(d.dir() + "/log/server.log");
        std::filesystem::create_symlink(target, d.dir() + "/log/server.log");
        d.restart();
        EXPECT_NE(d.waitExit(), 0);
        EXPECT_NE(d.errors().find("Kelvun fatal error: Cannot open log-file `" + d.dir() +
                                  "/log/server.log': Too many levels of symbolic links\n"),
                  std::string::npos)
            << d.errors();
        if (targetExists)
            EXPECT_EQ(daemontest::readFile(target), "kept\n");
        else
            EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// The run directory is the server user's alone, whatever the mask of the
// shell that started the daemon, whether the daemon makes it or finds it.
TEST(Daemon, TheRunDirectoryIsPrivate) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing" : "made");
        Daemon d(Daemon::allPrograms());
        d.addSetting("passive = true");
        const std::string run = d.dir() + "/run";
        if (existing) {
            std::filesystem::create_directory(run);
            std::filesystem::permissions(run, std::filesystem::perms(0755));
        }
        const mode_t old = ::umask(0);
        d.start();
        ::umask(old);
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
        struct stat st;
        ASSERT_EQ(::stat(run.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        d.signal(SIGINT);
        EXPECT_EQ(d.waitExit(), 0) << d.log();
        // Started as root, the daemon says so once, at its start.
        const int warning = d.lineOf("kelvund runs as root: run the server as a user of its own");
        if (::geteuid() == 0) {
            EXPECT_GE(warning, 0) << d.log();
            EXPECT_LT(warning, d.lineOf("All children up and running"));
        } else {
            EXPECT_LT(warning, 0) << d.log();
        }
    }
}

// The signals a process ignores, from its status in /proc.
uint64_t ignoredSignals(pid_t pid) {
    std::istringstream status(daemontest::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// SIGUSR1 neither ends the server nor does anything else; the programs it
// starts still have the default disposition for it.
TEST(Daemon, SigUsr1ChangesNothing) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    const pid_t dbms = d.spawnedPid("kelvun-dbms");
    ASSERT_GT(dbms, 0) << d.log();
    EXPECT_EQ(ignoredSignals(dbms) & (uint64_t{1} << (SIGUSR1 - 1)), 0u);
    EXPECT_NE(ignoredSignals(d.pid()) & (uint64_t{1} << (SIGUSR1 - 1)), 0u);
    d.signal(SIGUSR1);
    d.signal(SIGUSR1);
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_EQ(d.lineOf("Server shut down by administrator"),
              d.lineOf("All children up and running") + 1)
        << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete"));
    EXPECT_FALSE(d.logHas("Flushing log..."));
}

TEST(Daemon, UsageText) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        std::string program = std::string(KELVUN_BIN_DIR) + "/kelvund";
        char* argv[] = {program.data(), const_cast<char*>("-v"), const_cast<char*>("-x"), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(121);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out,
              "Usage: \n kelvund [-v] [-w:{shutdown|sigusr1}] [-p pid_file] [-f cfg_file]\n"
              " -v           run in foreground\n -w:shutdown  shut down running Kelvun\n"
              " -w:sigusr1   send SIGUSR1 to running Kelvun (log rotate)\n"
              " -p pid_file  write PID to given file\n"
              " -f cfg_file  read configuration from given file\n\n");
}

}  // namespace
}  // namespace kelvund
