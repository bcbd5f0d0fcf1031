#include "server/remcheck/custom_pool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"
#include "queues/qdialog.h"
#include "tests/server/remcheck/child_link_harness.h"
#include "tests/support/scratch.h"

namespace remchecktest {
namespace {

// Definitions by name: the command line and the result pattern. An unknown
// name is refused as the database refuses it.
struct Definitions {
    std::map<std::string, dbms::Return_NetCheck_Info_Data> byName;
    int asked = 0;
    // From this request on (counting from 1) the database is gone; 0: never.
    int goneFrom = 0;
    remcheck::DefinitionSource source() {
        return [this](const std::string& name) {
            ++asked;
            if (goneFrom != 0 && asked >= goneFrom) throw errors::remote_error("Database gone");
            auto it = byName.find(name);
            if (it == byName.end()) throw errors::remote_error("Unknown custom check " + name);
            return it->second;
        };
    }
};

class CustomPool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testsupport::scratchDirectory("custom");
        ASSERT_FALSE(dir.empty());
        config.remcheck_limit_children = 20;
    }

    // An executable shell script in the scratch directory; its path.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }

    // Defines the custom check type name.
    void define(const std::string& name, const std::string& command, const std::string& pattern) {
        definitions.byName[name] = dbms::Return_NetCheck_Info_Data{command, pattern};
    }

    static remcheck::remcheck_conf check(uint32_t number, const std::string& type,
                                         int32_t warn = 100, int32_t alert = 500,
                                         const std::string& host = "localhost") {
        remcheck::remcheck_conf c;
        c.host = host;
        c.id = tql::id_t{1, number};
        c.service = 15;
        c.warnIfAbove = warn;
        c.alertIfAbove = alert;
        c.properties[532] = tql::property_string_t::create(532, type);
        return c;
    }

    // Runs the loop until the sink holds n reports (results and time-outs).
    bool reports(std::size_t n) {
        return runUntil(loop, [&] { return sink.results.size() + sink.timedOut.size() >= n; });
    }

    int count(const std::string& line) {
        int n = 0;
        for (const std::string& l : parent.lines()) n += l == line;
        return n;
    }
    bool loggedPrefix(const std::string& prefix) {
        for (const std::string& l : parent.lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    remcheck::CustomCheckPool& pool() {
        if (!pool_)
            pool_ = std::make_unique<remcheck::CustomCheckPool>(loop, sink, config,
                                                                definitions.source());
        return *pool_;
    }

    MemoryParent parent;
    remcheck::Loop loop;
    Sink sink;
    Definitions definitions;
    control::Server_Configuration_Fields config;
    std::string dir;
    std::unique_ptr<remcheck::CustomCheckPool> pool_;
};

// The first line the pattern matches gives the number; thresholds are
// strictly greater, a threshold of 0 none; later output is discarded
// silently; a subexpression that does not read as a number gives 0.
TEST_F(CustomPool, TheFirstMatchingLineGivesTheResponseTime) {
    struct Case {
        const char* output;  // printf format
        const char* pattern;
        int32_t warn, alert;
        int32_t replytime, result;
        const char* line;  // what the log shows after the type
    };
    const std::vector<Case> cases = {
        {"time=123ms\\r\\n", "time=([0-9]+)ms", 100, 500, 123, 1, "*: time=123ms"},
        {"time=123ms\\r\\n", "time=([0-9]+)ms", 0, 0, 123, 0, "*: time=123ms"},
        {"time=600ms\\n", "time=([0-9]+)ms", 100, 500, 600, 2, "*: time=600ms"},
        {"time=500ms\\n", "time=([0-9]+)ms", 100, 500, 500, 1, "*: time=500ms"},
        {"noise\\ntime=7ms\\ntime=900ms\\n", "time=([0-9]+)ms", 100, 500, 7, 0, " : noise"},
        {"speed=abc\\n", "speed=([a-z]+)", 100, 500, 0, 0, "*: speed=abc"},
        {"t= -42x\\n", "t=(.*)", 100, 500, -42, 0, "*: t= -42x"},
        {"all fine\\n", "fine", 100, 500, 0, 0, "*: all fine"},
        {"a\\n", "a|(b)", 100, 500, 0, 0, "*: a"},
        {"nothing here\\n", "time=([0-9]+)", 100, 500, -1, 5, " : nothing here"},
        {"", "time=([0-9]+)", 100, 500, -1, 5, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string type = "type" + std::to_string(i);
        define(type, script(type, std::string("printf '") + c.output + "'"), c.pattern);
        sink.results.clear();
        pool().submit(check(static_cast<uint32_t>(i), type, c.warn, c.alert));
        ASSERT_TRUE(reports(1)) << i;
        ASSERT_EQ(sink.results.size(), 1u) << i;
        const services::remcheck_stat& r = sink.results[0];
        EXPECT_EQ(r.check_id, (tql::id_t{1, static_cast<uint32_t>(i)})) << i;
        EXPECT_EQ(r.replytime, c.replytime) << i;
        EXPECT_EQ(r.result, c.result) << i;
        EXPECT_EQ(r.attempts, 1u) << i;
        EXPECT_NE(r.ctime, 0) << i;
        if (c.line != nullptr) {
            EXPECT_EQ(count(type + c.line), 1) << i;
        }
    }
    // Of two matching lines the second is not even looked at.
    EXPECT_EQ(count("type4*: time=7ms"), 1);
    EXPECT_EQ(count("type4*: time=900ms"), 0);
    EXPECT_EQ(pool().runningCount(), 0u);
}

// The program's view: the host as its one argument, LANG=C, nothing else of
// ours in its environment, and its standard error on the output.
TEST_F(CustomPool, TheProgramGetsTheHostAloneAndAPlainEnvironment) {
    ::setenv("KELVUN_TEST_SECRET", "leaked", 1);
    define("view",
           script("view.sh",
                  "echo \"args=$# host=$1 lang=$LANG secret=${KELVUN_TEST_SECRET:-none}\" >&2"),
           "^args=1 host=node-7.example lang=C secret=none$");
    pool().submit(check(1, "view", 100, 500, "node-7.example"));
    ASSERT_TRUE(reports(1));
    ::unsetenv("KELVUN_TEST_SECRET");
    EXPECT_EQ(sink.results[0].result, 0) << ::testing::PrintToString(parent.lines());
}

// A command line is split into words without a shell: quotes group, and
// nothing in it expands.
TEST_F(CustomPool, TheCommandLineIsSplitWithoutAShell) {
    const std::string echo = script("words.sh", "echo \"n=$# 1=$1 2=$2 3=$3\"");
    define("words", echo + " \"two words\" '$HOME' $(id)", "(.*)");
    pool().submit(check(1, "words"));
    ASSERT_TRUE(reports(1));
    EXPECT_EQ(count("words*: n=4 1=two words 2='$HOME' 3=$(id)"), 1)
        << ::testing::PrintToString(parent.lines());
}

// A host name that a program could take for options or several arguments,
// or that the split would change, is not passed: code 3, and nothing it
// names is run.
TEST_F(CustomPool, AHostUnfitAsAnArgumentIsRefused) {
    define("plain", script("plain.sh", "echo ok"), "ok");
    const std::string planted = dir + "/f";
    const std::vector<std::string> hosts = {
        "x;touch " + planted, "", "-rf", "a b", "x\ty", "line\nbreak", std::string("nul\0x", 5),
        // The split would take the quote away and run the check on "ab".
        "a\"b", "\"a b\""};
    for (std::size_t i = 0; i < hosts.size(); ++i)
        pool().submit(check(static_cast<uint32_t>(i), "plain", 100, 500, hosts[i]));
    ASSERT_TRUE(reports(hosts.size()));
    for (const services::remcheck_stat& r : sink.results) {
        EXPECT_EQ(r.result, 3);
        EXPECT_EQ(r.replytime, -1);
        EXPECT_EQ(r.attempts, 1u);
    }
    EXPECT_TRUE(loggedPrefix("Cannot execute check 1.0: Host name \"x;touch "));
    EXPECT_NE(::access(planted.c_str(), F_OK), 0);
    EXPECT_EQ(definitions.asked, 0);
}

// What cannot start is reported as not started (code 3) at once: no name of
// a definition, a definition the database refuses, a program that is not
// there, an empty command.
TEST_F(CustomPool, WhatCannotStartIsReportedAsNotStarted) {
    define("missing", dir + "/no-such-program", "x");
    define("empty", "", "x");
    remcheck::remcheck_conf unnamed = check(1, "x");
    unnamed.properties.clear();
    pool().submit(unnamed);
    pool().submit(check(2, "undefined"));
    pool().submit(check(3, "missing"));
    pool().submit(check(4, "empty"));
    ASSERT_EQ(sink.results.size(), 4u);
    for (const services::remcheck_stat& r : sink.results) {
        EXPECT_EQ(r.result, 3);
        EXPECT_EQ(r.attempts, 1u);
    }
    EXPECT_TRUE(loggedPrefix("Cannot execute check 1.1: Property customType"));
    EXPECT_TRUE(loggedPrefix("Cannot execute check 1.2: Unknown custom check undefined"));
    EXPECT_TRUE(loggedPrefix("Cannot execute check 1.3: File not found: "));
    EXPECT_TRUE(loggedPrefix("Cannot execute check 1.4: File not found"));
    EXPECT_EQ(pool().runningCount(), 0u);
    EXPECT_EQ(pool().timer().deadline.sec, utime_never.sec);
}

// A pattern that does not compile kills the program; the check ends with
// the default result.
TEST_F(CustomPool, APatternThatDoesNotCompileKillsTheProgram) {
    define("bad", script("slow.sh", "exec sleep 600"), "time=([0-9]+");
    pool().submit(check(1, "bad"));
    ASSERT_TRUE(reports(1));
    ASSERT_EQ(sink.results.size(), 1u);
    EXPECT_EQ(sink.results[0].result, 5);
    EXPECT_EQ(sink.results[0].replytime, -1);
    EXPECT_TRUE(loggedPrefix("Error parsing regex: "));
}

// The children of this process, by their entries in /proc.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) children.push_back(std::stoi(name));
    }
    return children;
}

bool ends(pid_t pid);

// A start that fails after the program runs (the second request for the
// definition) kills the program: nothing is left running for a check the
// pool never took.
TEST_F(CustomPool, AProgramWhoseStartFailsHalfwayIsKilled) {
    define("half", script("half.sh", "exec sleep 600"), "x");
    definitions.goneFrom = 2;
    pool().submit(check(1, "half"));
    ASSERT_EQ(sink.results.size(), 1u);
    EXPECT_EQ(sink.results[0].result, 3);
    EXPECT_TRUE(loggedPrefix("Cannot execute check 1.1: Database gone"));
    EXPECT_EQ(pool().runningCount(), 0u);
    const std::vector<pid_t> children = ownChildren();
    EXPECT_FALSE(children.empty());
    for (pid_t pid : children) EXPECT_TRUE(ends(pid)) << pid;
}

// Output without a line end in view is dropped with a warning; a flood of
// lines is read one per readiness until the program ends.
TEST_F(CustomPool, LongLinesAreDroppedAndFloodsAreRead) {
    define("long", script("long.sh", "head -c 5000 /dev/zero | tr '\\0' x"), "x");
    define("flood", script("flood.sh", "yes nomatch | head -n 3000; echo time=9"), "time=([0-9]+)");
    pool().submit(check(1, "long"));
    pool().submit(check(2, "flood"));
    ASSERT_TRUE(reports(2));
    for (const services::remcheck_stat& r : sink.results) {
        if (r.check_id == tql::id_t{1, 1}) {
            EXPECT_EQ(r.result, 5);
        } else {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.replytime, 9);
        }
    }
    EXPECT_GE(count("Warning: Custom check wrote very long line. Ignored."), 1);
    EXPECT_EQ(count("flood : nomatch"), 3000);
}

// More checks than the limit: the rest wait, one line each, and every
// finished check starts one that waits.
TEST_F(CustomPool, ChecksBeyondTheLimitWaitForAPlace) {
    define("quick", script("quick.sh", "echo time=1"), "time=([0-9]+)");
    for (uint32_t i = 0; i < 25; ++i) pool().submit(check(i, "quick"));
    EXPECT_EQ(pool().runningCount(), 20u);
    EXPECT_EQ(pool().queuedCount(), 5u);
    EXPECT_EQ(count("Limit of 20 concurrent subprocesses reached. Delaying checks"), 5);
    ASSERT_TRUE(reports(25));
    for (const services::remcheck_stat& r : sink.results) EXPECT_EQ(r.result, 0);
    EXPECT_EQ(pool().queuedCount(), 0u);
    EXPECT_EQ(pool().runningCount(), 0u);
}

// Waits up to 30 s for the process to end (a process that is gone already
// has ended); false when it still runs.
bool ends(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 30000);
    ::close(fd);
    return ready == 1;
}

// A program that does not end, or whose child holds its output open after
// it ended, is killed with its whole process group when its time is up and
// reported as timed out, never as a result.
TEST_F(CustomPool, AtItsTimeTheProgramsWholeGroupIsKilled) {
    const std::string pids = dir + "/pids";
    define("forever", script("forever.sh", "echo $$ >> " + pids + "; exec sleep 600"), "x");
    define("orphan", script("orphan.sh", "sleep 600 & echo $! >> " + pids + "; exit 0"), "x");
    // alertIfAbove -5000 ms gives 5 s to run: time enough, even on a busy
    // machine, to note the pids first.
    pool().submit(check(1, "forever", 0, -5000));
    pool().submit(check(2, "orphan", 0, -5000));
    ASSERT_TRUE(reports(2));
    EXPECT_TRUE(sink.results.empty());
    EXPECT_EQ(sink.timedOut.size(), 2u);
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t pid; in >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 2u);
    for (pid_t pid : started) EXPECT_TRUE(ends(pid)) << pid;
    EXPECT_EQ(pool().runningCount(), 0u);
    EXPECT_EQ(count("Cannot cancel check id 1.1 because it is not running"), 0);
}

TEST(CustomTimeout, IsTheAlertThresholdInSecondsAndTen) {
    EXPECT_EQ(remcheck::customTimeout(2000), 12000000);
    EXPECT_EQ(remcheck::customTimeout(-1), 9999000);
    EXPECT_EQ(remcheck::customTimeout(0), 10000000);
    EXPECT_EQ(remcheck::customTimeout(1500), 11500000);
}

TEST(LeadingNumber, ReadsAsAtoiDoes) {
    struct Case {
        const char* text;
        int32_t value;
    };
    for (const Case& c : std::vector<Case>{{"123ms", 123},
                                           {"  +7", 7},
                                           {"\t-15x", -15},
                                           {"abc", 0},
                                           {"", 0},
                                           {"- 5", 0},
                                           {"99999999999", 2147483647},
                                           {"-99999999999", -2147483647 - 1}})
        EXPECT_EQ(remcheck::leadingNumber(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace remchecktest
