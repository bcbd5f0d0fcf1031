// The daemon's metric relay and randomness service as the programs see
// them: the real kelvund, stand-ins that answer metric requests, and a
// probe (the extra program) that asks.
#include <regex>
#include <sstream>

#include "tests/server/main/daemon_fixture.h"

namespace kelvund {
namespace {

using daemontest::countOf;
using daemontest::Daemon;
using daemontest::readFile;
using daemontest::waitFor;
namespace fs = std::filesystem;

// The parts have 32, 16 and 128 digits, together the 176 that kSavedForm requires after its second
// colon.
const std::string kFreshState =
    "67452301efcdab8998badcfe10325476" + std::string(16, '0') + std::string(128, '0');

// A passive server of stand-ins with the probe as the extra program.
struct Server : Daemon {
    // The link supplies the program and the variable names it as the extra one, so both are
    // needed. The settings must be in place before start().
    Server() : Daemon(Daemon::allPrograms()) {
        addSetting("passive = true");
        linkExtra("kelvun-probe");
        setEnv("KV_EXTRA_PROCESS", ",kelvun-probe,");
    }

    // Lets the probe send its metric requests once every program is up.
    void letProbeAsk() {
        // The signal has to wait for the start to finish: SIGUSR1 ends a process that has not
        // installed a handler yet. A failed ASSERT here leaves only this helper, and the calling
        // test goes on to its own checks.
        ASSERT_TRUE(waitLog("All children up and running")) << log();
        const pid_t probe = spawnedPid("kelvun-probe");
        ASSERT_GT(probe, 0) << log();
        ::kill(probe, SIGUSR1);
    }

    // Starts with this saved form of the entropy pool.
    void saveEntropy(const std::string& saved) {
        // Replaces the whole file, so it has to run before start() for the daemon to find the
        // pool.
        std::ofstream(dir() + "/registry/user/KVServer.ini")
            << "[SOFTWARE\\Kelvun\\KVServer\\Variables]\nentropy = sz:" << saved << "\n";
    }

    // The value of the server variable in the current user's registry.
    std::string variable(const std::string& name) const {
        // The match refers into text, which therefore has to be a local that outlives the search.
        // A variable that is not there yields an empty string, which kSavedForm does not match.
        std::smatch m;
        std::string text = registry();
        if (!std::regex_search(text, m, std::regex(name + " = sz:([^\n]*)"))) return "";
        return m[1];
    }

    // Ends the server in order. Tests read the saved entropy only after this, and a daemon that
    // failed on the way shows up here as a non-zero exit or a missing last line.
    void stop() {
        signal(SIGINT);
        ASSERT_EQ(waitExit(), 0) << log() << errors();
        ASSERT_TRUE(logHas("Kelvun shutdown complete")) << log();
    }
};

TEST(MetricRelay, RequestsReachTheNamedProgramAndTheirRepliesComeBack) {
    Server d;
    d.setEnv("KV_TEST_METRICS_dbms", "1");
    d.setEnv("KV_TEST_METRICS_tsdb", "1");
    // Requests are separated by semicolons, each a kind and a path whose first segment names the
    // program to ask.
    d.setEnv("KV_TEST_METRICASK_extr",
             "get:dbms/standin/queue;get:tsdb/standin/queue;type:tsdb/standin/queue;get:dbms/nope");
    d.start();
    d.letProbeAsk();
    ASSERT_TRUE(d.waitLog("[extr]: metric get:dbms/standin/queue: uint64 2")) << d.log();
    EXPECT_TRUE(d.waitLog("[extr]: metric get:tsdb/standin/queue: uint64 20")) << d.log();
    EXPECT_TRUE(d.waitLog("[extr]: metric type:tsdb/standin/queue: type queue 2")) << d.log();
    // The program itself answers for a path it does not know.
    EXPECT_TRUE(d.waitLog("[extr]: metric get:dbms/nope: error ")) << d.log();
    d.stop();
}

TEST(MetricRelay, PathsThatNameNoRunningProgramAreAnsweredByTheDaemon) {
    Server d;
    // Three ways to name no running program: an empty path, a name not in the table, and rmch,
    // which is in the table but is not started by a passive server.
    d.setEnv("KV_TEST_METRICASK_extr", "get:;type:nope/x/y;get:rmch/standin/queue");
    d.start();
    d.letProbeAsk();
    for (const char* line :
         {"[extr]: metric get:: error Unknown metric",
          "[extr]: metric type:nope/x/y: error Unknown metric",
          "[extr]: metric get:rmch/standin/queue: error Unknown metric",
          "Got bad metric request (empty) from process #22 kelvun-probe - sent back error.",
          "Got bad metric request (\"nope\") from process #22 kelvun-probe - sent back error.",
          "Got bad metric request (\"rmch\") from process #22 kelvun-probe - sent back error."})
        EXPECT_TRUE(d.waitLog(line)) << line << "\n" << d.log();
    d.stop();
}

// The two programs may answer in either order, so the pattern accepts dbms before brdc and the
// reverse, but neither name twice.
TEST(MetricRelay, ListAnswerHoldsOneGroupPerMetricProgram) {
    Server d;
    d.setEnv("KV_TEST_METRICS_dbms", "1");
    d.setEnv("KV_TEST_METRICS_brdc", "1");
    d.setEnv("KV_TEST_METRICASK_extr", "list");
    d.start();
    d.letProbeAsk();
    ASSERT_TRUE(d.waitLog("[extr]: metric list: groups ")) << d.log();
    // Each answer renamed after its program, in the order they came.
    std::regex answer(
        "\\[extr\\]: metric list: groups "
        "(dbms\\[[a-z,]*standin,[a-z,]*\\] brdc|brdc\\[[a-z,]*standin,[a-z,]*\\] dbms)"
        "\\[[a-z,]*standin,[a-z,]*\\]");
    std::string line;
    for (const std::string& l : d.lines())
        if (l.rfind("[extr]: metric list: ", 0) == 0) line = l;
    EXPECT_TRUE(std::regex_match(line, answer)) << line;
    d.stop();
}

// With no program offering metrics there is no answer to wait for, so the probe must still get a
// list, one without groups.
TEST(MetricRelay, ListWithoutMetricProgramsIsAnsweredAtOnce) {
    Server d;
    d.setEnv("KV_TEST_METRICASK_extr", "list");
    d.start();
    d.letProbeAsk();
    EXPECT_TRUE(waitFor([&] { return d.lineOf("[extr]: metric list: groups") >= 0; })) << d.log();
    d.stop();
}

// A reply that answers no request is fatal to the whole server, unlike the misdirected message
// types in the next test, which are logged and ignored.
TEST(MetricRelay, ReplyToNoRequestTakesTheServerDown) {
    Server d;
    d.setEnv("KV_TEST_METRICASK_extr", "stray");
    d.start();
    d.letProbeAsk();
    EXPECT_GE(d.waitExit(), 0);
    EXPECT_TRUE(
        d.logHas("Fatal error: Reading from process [extr] caused: Unexpected metric reply"))
        << d.log();
    EXPECT_FALSE(d.logHas("Kelvun shutdown complete"));
}

TEST(MetricRelay, RepliesThatOnlyProgramsReceiveAreBadMessages) {
    Server d;
    d.setEnv("KV_TEST_METRICASK_extr", "bad:5;bad:8;bad:12;bad:14");
    d.start();
    d.letProbeAsk();
    for (const char* type : {"SERVER_CONFIGURATION", "RETURN_SERVER_VARIABLE_FIELDS",
                             "RETURN_PURE_ENTROPY", "RETURN_PSEUDO_RANDOM"}) {
        std::string line =
            std::string("!!! kelvund got bad message ") + type + " from [extr]. ignoring !!!";
        EXPECT_TRUE(d.waitLog(line)) << line << "\n" << d.log();
    }
    // The orderly stop also shows that the four bad messages left the daemon working.
    d.stop();
}

// The on-demand key negotiator asks the database server for a metric and
// ends its channel before the answer, which the database server holds back
// until told. The relayed answer is dropped with one line; the write's
// failure is nobody's end of input, whether or not the server is stopping.
struct ChannelEndedCase {
    std::string label;
    bool duringShutdown;
};

class AnswerForAnEndedChannel : public ::testing::TestWithParam<ChannelEndedCase> {};

TEST_P(AnswerForAnEndedChannel, IsDroppedWithOneLine) {
    Server d;
    // Id 14 is the on-demand row of kelvun-keynegot, which a passive server does not start by
    // itself.
    d.setEnv("KV_TEST_SPAWN_dbms", "14");
    d.setEnv("KV_TEST_METRICS_dbms", "1");
    d.setEnv("KV_TEST_METRICHOLD_dbms", "1");
    d.setEnv("KV_TEST_METRICASK_kngt", "get:dbms/standin/queue");
    d.setEnv("KV_TEST_CLOSE_kngt", "wait");
    d.start();
    ASSERT_TRUE(d.waitLog("Spawned kelvun-keynegot with pid ")) << d.log();
    const pid_t kngt = d.spawnedPid("kelvun-keynegot");
    ASSERT_TRUE(d.waitLog("[kngt]: metric requests wait for SIGUSR1")) << d.log();
    // The first signal lets kngt send its request and end its channel. Waiting for the EOS line
    // makes sure that the daemon knows of the end before dbms is told to answer.
    ASSERT_EQ(::kill(kngt, SIGUSR1), 0);
    ASSERT_TRUE(d.waitLog("Got EOS from kelvun-keynegot: ")) << d.log();
    if (GetParam().duringShutdown) {
        d.signal(SIGINT);
        ASSERT_TRUE(d.waitLog("Telling kelvun-keynegot to exit")) << d.log();
    }
    // Releases the answer that dbms holds back; by now its receiver has no channel left.
    ASSERT_EQ(::kill(d.spawnedPid("kelvun-dbms"), SIGUSR1), 0);
    const std::string dropped = "Dropping RETURN_METRIC_UINT64 for [kngt]: ";
    ASSERT_TRUE(d.waitLog(dropped)) << d.log();
    // kngt stays alive after closing its channel until this second signal, so the dropped answer
    // is tied to the ended channel and not to an ended process.
    ASSERT_EQ(::kill(kngt, SIGUSR1), 0);
    ASSERT_TRUE(d.waitLog("Process [kngt] successfully shut down")) << d.log();
    if (!GetParam().duringShutdown) {
        // The end of an on-demand program must not take the serving daemon along; only the SIGINT
        // that follows does.
        EXPECT_FALSE(d.checkExit()) << d.log();
        d.signal(SIGINT);
    }
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_EQ(countOf(d.log(), dropped), 1) << d.log();
    // The database server's channel ended once, at its own orderly end.
    const std::string log = d.log();
    EXPECT_EQ(countOf(log, "Got EOS from kelvun-dbms: "), 1) << log;
    // Should the "Telling" line be missing, find returns npos, the largest value, and the
    // comparison fails as it should.
    EXPECT_GT(log.find("Got EOS from kelvun-dbms: "), log.find("Telling kelvun-dbms to exit"))
        << log;
    EXPECT_FALSE(d.logHas("Fatal")) << d.log();
}

INSTANTIATE_TEST_SUITE_P(Runs, AnswerForAnEndedChannel,
                         ::testing::Values(ChannelEndedCase{"WhileServing", false},
                                           ChannelEndedCase{"DuringAShutdown", true}),
                         [](const auto& info) { return info.param.label; });

// The answer lines of the probe, in arrival order.
std::vector<std::string> randomAnswers(const Daemon& d) {
    // 15 is the length of the prefix "[extr]: random ", so what is kept starts with the request,
    // as in "pseudo:20: 20 ...".
    std::vector<std::string> out;
    for (const std::string& line : d.lines())
        if (line.rfind("[extr]: random ", 0) == 0) out.push_back(line.substr(15));
    return out;
}

// Pairs of hex digits, possibly none, then a decimal number, then exactly 176 hex digits.
const std::regex kSavedForm("([0-9a-f]{2})*:[0-9]+:[0-9a-f]{176}");

// Looks only at the digits after the last space: "pure:2: 2 0000" is all zero, "pure:2: 2 0010" is
// not. An answer without digits counts as all zero too.
bool allZero(const std::string& answer) {
    return answer.find_first_not_of('0', answer.rfind(' ') + 1) == std::string::npos;
}

TEST(Entropy, FirstStartSeedsFromStretchedEntropyAndSavesThePool) {
    Server d;
    d.setEnv("KV_TEST_RANDOM_extr", "pseudo:20;prefer:5;pseudo:0");
    d.start();
    // The checkExit() alternative ends the wait early when the daemon dies; the size check below
    // then fails with the log at hand.
    ASSERT_TRUE(waitFor([&] { return randomAnswers(d).size() == 3 || d.checkExit(); })) << d.log();
    auto answers = randomAnswers(d);
    ASSERT_EQ(answers.size(), 3u) << d.log();
    // Every byte is printed as two hex digits, so 20 bytes make 40.
    EXPECT_TRUE(std::regex_match(answers[0], std::regex("pseudo:20: 20 [0-9a-f]{40}")))
        << answers[0];
    EXPECT_TRUE(std::regex_match(answers[1], std::regex("prefer:5: 5 [0-9a-f]{10}"))) << answers[1];
    EXPECT_EQ(answers[2], "pseudo:0: 0 ");
    EXPECT_GE(d.lineOf("Seeding random number generator with stretched entropy"), 0) << d.log();
    d.stop();
    std::string saved = d.variable("entropy");
    EXPECT_TRUE(std::regex_match(saved, kSavedForm)) << saved;
    // The pool is never written to the log.
    EXPECT_EQ(d.log().find(saved), std::string::npos);
}

TEST(Entropy, SavedPoolIsLoadedAndMixedWithFreshBytes) {
    Server d;
    // 128 digits are 64 bytes, more than the 16 + 8 that the probe asks for.
    const std::string saved = std::string(128, '0') + ":0:" + kFreshState;
    d.saveEntropy(saved);
    d.setEnv("KV_TEST_RANDOM_extr", "pure:16;pure:8");
    d.start();
    ASSERT_TRUE(waitFor([&] { return randomAnswers(d).size() == 2 || d.checkExit(); })) << d.log();
    auto answers = randomAnswers(d);
    ASSERT_EQ(answers.size(), 2u) << d.log();
    // Answered in the order asked, from pool bytes that were all zero when
    // saved.
    EXPECT_TRUE(std::regex_match(answers[0], std::regex("pure:16: 16 [0-9a-f]{32}"))) << answers[0];
    EXPECT_TRUE(std::regex_match(answers[1], std::regex("pure:8: 8 [0-9a-f]{16}"))) << answers[1];
    EXPECT_FALSE(allZero(answers[0]));
    EXPECT_FALSE(allZero(answers[1]));
    EXPECT_GE(d.lineOf("Seeding random number generator"), 0) << d.log();
    // The stretched variant is the line of a start without a saved pool, so its absence shows that
    // the saved one was used.
    EXPECT_LT(d.lineOf("Seeding random number generator with stretched entropy"), 0);
    d.stop();
    std::string after = d.variable("entropy");
    EXPECT_TRUE(std::regex_match(after, kSavedForm)) << after;
    EXPECT_NE(after, saved);
}

// Requests above what is ever served, or of a negative size, are answered
// at once with no bytes and hold up nothing behind them: one faulty sibling
// does not end the server.
TEST(Entropy, OversizedRequestsGetEmptyAnswersAtOnce) {
    Server d;
    d.saveEntropy(std::string(128, '0') + ":0:" + kFreshState);
    // The first two sizes are one above the limits of 1048576 and 4111. The two small requests at
    // the end must still be served, which shows that the refused ones block nothing.
    d.setEnv("KV_TEST_RANDOM_extr", "pseudo:1048577;pure:4112;pseudo:-1;pure:-1;pseudo:4;pure:1");
    d.start();
    ASSERT_TRUE(waitFor([&] { return randomAnswers(d).size() == 6 || d.checkExit(); })) << d.log();
    auto answers = randomAnswers(d);
    ASSERT_EQ(answers.size(), 6u) << d.log();
    EXPECT_EQ(answers[0], "pseudo:1048577: 0 ");
    EXPECT_EQ(answers[1], "pure:4112: 0 ");
    EXPECT_EQ(answers[2], "pseudo:-1: 0 ");
    EXPECT_EQ(answers[3], "pure:-1: 0 ");
    EXPECT_TRUE(std::regex_match(answers[4], std::regex("pseudo:4: 4 [0-9a-f]{8}"))) << answers[4];
    EXPECT_TRUE(std::regex_match(answers[5], std::regex("pure:1: 1 [0-9a-f]{2}"))) << answers[5];
    EXPECT_GE(d.lineOf("Refusing a request of [extr] for -1 pseudo-random bytes: a size is never "
                       "negative"),
              0)
        << d.log();
    EXPECT_GE(
        d.lineOf(
            "Refusing a request of [extr] for -1 bytes of pure entropy: a size is never negative"),
        0)
        << d.log();
    EXPECT_GE(d.lineOf("Refusing a request of [extr] for 1048577 pseudo-random bytes: at most "
                       "1048576 are served"),
              0)
        << d.log();
    EXPECT_GE(d.lineOf("Refusing a request of [extr] for 4112 bytes of pure entropy: at most 4111 "
                       "are served"),
              0)
        << d.log();
    d.stop();
}

TEST(Entropy, UnreadableSavedPoolIsPassedOver) {
    Server d;
    d.saveEntropy("no pool here");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log();
    EXPECT_GE(d.lineOf("Cannot load the saved entropy, starting without it: Malformed entropy"), 0)
        << d.log();
    d.stop();
    // The unreadable text has been replaced by a well-formed pool at the stop, so the next start
    // can load it.
    EXPECT_TRUE(std::regex_match(d.variable("entropy"), kSavedForm)) << d.registry();
}

// Without any registry file the variables key is made in the local
// machine's hive, where the next start finds the saved pool.
TEST(Entropy, EmptyRegistryDirectoryGetsTheVariablesKey) {
    Server d;
    // Removes whatever the fixture put there, then leaves an empty directory in its place.
    fs::remove_all(d.dir() + "/registry");
    fs::create_directories(d.dir() + "/registry");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    d.stop();
    const std::string machine = d.dir() + "/registry/machine/KVServer.ini";
    std::string text = readFile(machine);
    EXPECT_EQ(text.rfind("[SOFTWARE\\Kelvun\\KVServer\\Variables]\n", 0), 0u) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("entropy = sz:([^\n]*)"))) << text;
    EXPECT_TRUE(std::regex_match(std::string(m[1]), kSavedForm));
    // Masked to the permission bits, the mode must be exactly 0600: the file holds the entropy
    // pool, which no other user may read.
    EXPECT_EQ(fs::status(machine).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(d.dir() + "/registry/user"));

    d.restart();
    // The log keeps the lines of the first run, so the second start is recognised by a second
    // line. With no line yet, first is npos, first + 1 wraps to 0 and the second search finds
    // nothing either.
    auto upTwice = [&] {
        std::string log = d.log();
        auto first = log.find("All children up and running");
        return log.find("All children up and running", first + 1) != std::string::npos;
    };
    // Asking upTwice() again tells a finished start from a wait that ended because the daemon
    // exited.
    ASSERT_TRUE(waitFor([&] { return upTwice() || d.checkExit(); }) && upTwice())
        << d.log() << d.errors();
    d.stop();
    EXPECT_FALSE(d.logHas("Cannot load the saved entropy")) << d.log();
}

}  // namespace
}  // namespace kelvund
