/*
 * Checks the parser for custom NetCheck definitions and the watch that polls their file, against
 * real files in a temporary directory made for each test. NetCheckFile writes the file with a
 * chosen mode and time and turns a parse error into text that tests can compare. NetCheckPoll
 * builds on it and swaps the log and the database server for two vectors, so one call to poll()
 * shows what a single pass produced. The parser tests need just write() and parse(); the watch
 * tests must call watch() before poll(), because the watch does not exist until then.
 */
#include "server/main/netcheck_definitions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "tests/support/scratch.h"

namespace kelvund {
namespace {

namespace fs = std::filesystem;

using Definitions = std::vector<dbms::NetCheck_Definition>;

class NetCheckFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the string must be writable and is used as the
        // directory's name afterwards.
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-netchecks-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "netchecks.conf").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the file with mode 0600 (whatever the umask) and, when given,
    // the modification time in whole seconds.
    void write(const std::string& text, time_t mtime = -1, mode_t mode = 0600) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the mode and time are set; a later flush would move the modification time again. A
        // failed ASSERT here leaves write() but does not stop the calling test.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
        if (mtime >= 0) {
            struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
        }
    }

    // The parse error's text, or "" when the file parsed.
    std::string parse(Definitions& out) {
        // Just EParseError becomes text; another exception passes through and fails the test. The
        // definitions go to the caller's list, which is not cleared here.
        try {
            readCustomNetChecks(path_, out);
        } catch (const error::EParseError& e) {
            return e.text();
        }
        return "";
    }

    fs::path dir_;
    std::string path_;
};

// One row of the parser's table. An empty error means success, and expected is compared in that
// case alone, so failing rows leave it empty.
struct ParseCase {
    const char* what;
    std::string text;
    // The parse error, or "" for success with the definitions below.
    std::string error;
    Definitions expected;
};

const std::string kDefault = kDefaultResultPattern;

std::vector<ParseCase> parseCases() {
    const std::string x1015(1015, 'x');
    const std::string n1021(1021, 'n');
    return {
        {"empty file", "", "", {}},
        {"only comments, blank and indented lines", "# one\n\n   \t\n  # two\r\n\r\n", "", {}},
        {"definitions in file order, default pattern, trimming",
         "# checks\n"
         "  [first]\r\n"
         "\tcommand=  /bin/probe -x  \r\n"
         "result_pattern=\t^OK ([0-9]+)$\n"
         "\n"
         "[second]\n"
         "command=other\n",
         "",
         {{"first", "/bin/probe -x  ", "^OK ([0-9]+)$"}, {"second", "other", kDefault}}},
        {"a later line for the same option replaces the earlier",
         "[a]\ncommand=one\nresult_pattern=p1\ncommand=two\nresult_pattern=p2\n",
         "",
         {{"a", "two", "p2"}}},
        {"name with blanks and brackets inside",
         "[ a ] b ]\ncommand=c",
         "",
         {{" a ] b ", "c", kDefault}}},
        {"header of exactly 1023 characters",
         "[" + n1021 + "]\ncommand=c\n",
         "",
         {{n1021, "c", kDefault}}},
        {"blank after the closing bracket",
         "[a] \ncommand=c\n",
         "Error at line 1: Expected [checkname]",
         {}},
        {"option before any header",
         "# c\n\ncommand=c\n",
         "Error at line 3: Expected [checkname]",
         {}},
        {"lone opening bracket", "[\n", "Error at line 1: Expected [checkname]", {}},
        {"header without its closing bracket after a definition",
         "[a]\ncommand=c\n[b\n",
         "Error at line 3: Expected [checkname]",
         {}},
        {"empty name", "[]\ncommand=c\n", "Error at line 1: Check without a name encountered", {}},
        {"option line without equals sign", "[a]\ncommand\n", "Error at line 2: Expected '='", {}},
        {"blank before the equals sign",
         "[a]\ncommand =c\n",
         "Error at line 2: Unknown option: command ",
         {}},
        {"option names are taken exactly",
         "[a]\nCommand=c\n",
         "Error at line 2: Unknown option: Command",
         {}},
        {"empty option name", "[a]\n=c\n", "Error at line 2: Unknown option: ", {}},
        {"empty command", "[a]\ncommand=\n", "Error at line 2: Command expected", {}},
        {"command of blanks only", "[a]\ncommand=  \t\n", "Error at line 2: Command expected", {}},
        {"empty pattern",
         "[a]\ncommand=c\nresult_pattern= \n",
         "Error at line 3: Pattern expected",
         {}},
        {"pattern that does not compile",
         "[a]\ncommand=c\nresult_pattern=(ab\n",
         "Error at line 3: Unmatched ( or \\(",
         {}},
        {"a pattern that only basic syntax accepts",
         "[a]\ncommand=c\nresult_pattern=+a\n",
         "Error at line 3: Invalid preceding regular expression",
         {}},
        {"unknown character class",
         "[a]\ncommand=c\nresult_pattern=[[:foo:]]\n",
         "Error at line 3: Invalid character class name",
         {}},
        {"no command before the next header",
         "[a]\nresult_pattern=x\n[b]\ncommand=c\n",
         "Error at line 3: No command found for check",
         {}},
        {"no command at the end of the file counts the trailing ignored lines",
         "[a]\nresult_pattern=x\n# end\n\n",
         "Error at line 4: No command found for check",
         {}},
        {"a line of exactly 1023 characters leaves its line feed as a line of its own",
         "[a]\ncommand=" + x1015 + "\nbogus\n",
         "Error at line 4: Expected '='",
         {}},
        {"a longer line is read in chunks of 1023 characters",
         "[a]\ncommand=" + x1015 + "ZZ\n",
         "Error at line 3: Expected '='",
         {}},
        {"a long comment goes on as a line of its own",
         "#" + std::string(1022, '#') + "[a]\ncommand=c\n",
         "",
         {{"a", "c", kDefault}}},
    };
}

// Every row rewrites the same file but starts with a fresh list, since reading appends to what the
// list already holds.
TEST_F(NetCheckFile, ParsesTheFormatAndReportsEveryFault) {
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.what);
        write(c.text);
        Definitions got;
        EXPECT_EQ(parse(got), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(NetCheckFile, AppendsToTheGivenList) {
    write("[b]\ncommand=c\n");
    Definitions got{{"a", "x", "y"}};
    ASSERT_EQ(parse(got), "");
    EXPECT_EQ(got, (Definitions{{"a", "x", "y"}, {"b", "c", kDefault}}));
}

// An absent path, a directory and a FIFO must all give the same message. Each is put in place of
// the one before, so the directory has to go before mkfifo can use the name. If the reader waited
// on the FIFO, this test would hang rather than fail, as nothing opens the other end.
TEST_F(NetCheckFile, RefusesWhatCannotBeOpenedAsAFile) {
    Definitions got;
    EXPECT_EQ(parse(got), "Unable to open file " + path_);
    fs::create_directory(path_);
    EXPECT_EQ(parse(got), "Unable to open file " + path_);
    fs::remove(path_);
    // A FIFO would block the daemon in the open.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(parse(got), "Unable to open file " + path_);
    EXPECT_TRUE(got.empty());
}

TEST_F(NetCheckFile, RefusesAFileThatOthersMayChange) {
    // Both write bits, then the group's alone, then the others' alone, so that a check missing
    // either bit is caught. The trace prints the mode in decimal: 0620 shows as 400.
    for (mode_t mode : {0666, 0620, 0602}) {
        SCOPED_TRACE(mode);
        write("[a]\ncommand=c\n", -1, mode);
        Definitions got;
        EXPECT_EQ(parse(got), "Unsafe file " + path_ + ": writable by group or others");
        EXPECT_TRUE(got.empty());
    }
    // Being readable by everyone is no reason to refuse; only the write bits count here.
    write("[a]\ncommand=c\n", -1, 0644);
    Definitions got;
    EXPECT_EQ(parse(got), "");
}

// The mode stays 0600, so the refusal can come from the owner alone.
TEST_F(NetCheckFile, RefusesAFileOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    write("[a]\ncommand=c\n");
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    Definitions got;
    EXPECT_EQ(parse(got), "Unsafe file " + path_ + ": not owned by the server's user or root");
    EXPECT_TRUE(got.empty());
}

// The watch, polled by hand.
class NetCheckPoll : public NetCheckFile {
  protected:
    NetCheckWatch& watch(const std::string& path) {
        // Both callbacks write into this fixture through the captured pointer, which holds because
        // the fixture owns the watch.
        watch_ = std::make_unique<NetCheckWatch>(
            path, [this](const std::string& text) { logged_.push_back(text); },
            [this](const dbms::Update_NetChecks_Data& d) { sent_.push_back(d.checks); });
        return *watch_;
    }
    // What one poll logged and sent.
    std::pair<std::vector<std::string>, std::vector<Definitions>> poll() {
        // Clearing first limits the result to this one poll; the vectors are returned as copies,
        // so a later poll cannot change them.
        logged_.clear();
        sent_.clear();
        watch_->checkCustomNetChecks();
        return {logged_, sent_};
    }

    std::unique_ptr<NetCheckWatch> watch_;
    std::vector<std::string> logged_;
    std::vector<Definitions> sent_;
};

using Logged = std::vector<std::string>;
using Sent = std::vector<Definitions>;

// An empty path logs and sends nothing, yet the poll still sets the timer again.
TEST_F(NetCheckPoll, TimerFiresFirstWhenAskedAndThenEveryFiveSeconds) {
    NetCheckWatch& w = watch("");
    EXPECT_TRUE(utime_equal(w.timer().deadline, utime_never));
    w.pollNow();
    EXPECT_TRUE(w.timer().isReady());
    // The clock is read on both sides of the poll because its exact moment is unknown: with
    // readings of 100.2 and 100.3 the deadline must lie from 105.2 to 105.3.
    utime before = utime_now();
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{}));
    utime after = utime_now();
    EXPECT_TRUE(utime_less_equal(utime_add(before, utime(5, 0)), w.timer().deadline));
    EXPECT_TRUE(utime_less_equal(w.timer().deadline, utime_add(after, utime(5, 0))));
}

// Sent{} means no delivery, while Sent{Definitions{}} is one delivery of an empty list, which is
// how removing the last check reaches the receiver.
TEST_F(NetCheckPoll, SendsWhenTheModificationTimeChanges) {
    watch(path_);
    const Definitions one{{"a", "c", kDefault}};
    write("[a]\ncommand=c\n", 1000);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{one}));
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{}));

    // The same content saved again is sent again.
    write("[a]\ncommand=c\n", 1001);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{one}));

    // Only the time counts: a change that keeps it is not seen.
    write("[b]\ncommand=c\n", 1001);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{}));

    // An earlier time is a change too; a file of comments is an empty list.
    write("# nothing\n", 900);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{Definitions{}}));
}

TEST_F(NetCheckPoll, AFaultyFileIsReportedOnceUntilItChanges) {
    watch(path_);
    write("[a]\ncommand=c\n", 1000);
    // Takes the first delivery out of the way, so that the polls below show the effect of the
    // faulty file alone.
    poll();
    write("[a]\nbogus\n", 2000);
    const std::string fault = "Error reading custom NetChecks: Error at line 2: Expected '='";
    EXPECT_EQ(poll(), std::make_pair(Logged{fault}, Sent{}));
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{}));
    write("[a]\ncommand=d\n", 3000);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{{{"a", "d", kDefault}}}));
}

// Unlike a parse fault, which is tied to a file time and reported once, a failed stat yields no
// time to remember. The 1000 from the last good read therefore stays: the file back at 1000 is
// silent, and 1002 sends it again.
TEST_F(NetCheckPoll, AMissingFileIsReportedAtEveryPollUntilItComesBack) {
    watch(path_);
    write("[a]\ncommand=c\n", 1000);
    poll();
    fs::remove(path_);
    const std::string missing = "Error reading custom NetChecks: Could not stat: " + path_;
    EXPECT_EQ(poll(), std::make_pair(Logged{missing}, Sent{}));
    EXPECT_EQ(poll(), std::make_pair(Logged{missing}, Sent{}));
    // Back with the time it had: nothing was forgotten, so nothing is sent.
    write("[a]\ncommand=c\n", 1000);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{}));
    write("[a]\ncommand=c\n", 1002);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{{{"a", "c", kDefault}}}));
}

// A time of 0 is what a zeroed "last seen" value would hold, so this guards against the first poll
// taking the file for unchanged.
TEST_F(NetCheckPoll, TheFirstPollParsesWhateverTheFileTime) {
    watch(path_);
    write("[a]\ncommand=c\n", 0);
    EXPECT_EQ(poll(), std::make_pair(Logged{}, Sent{{{"a", "c", kDefault}}}));
}

// The refusal takes the same path as a parse fault: one log line with the usual prefix, and no
// list, not even an empty one that would replace the checks in use.
TEST_F(NetCheckPoll, AnUnsafeFileLoadsNothing) {
    watch(path_);
    write("[a]\ncommand=c\n", 1000, 0666);
    EXPECT_EQ(poll(), std::make_pair(Logged{"Error reading custom NetChecks: Unsafe file " + path_ +
                                            ": writable by group or others"},
                                     Sent{}));
}

}  // namespace
}  // namespace kelvund
