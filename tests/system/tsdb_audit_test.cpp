// kelvun-tsdb-audit on time-series files the test fills itself: what the
// file's last commit holds, in every level, counted against the list of
// acknowledged values, and every input it must refuse refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "tests/support/scratch.h"

// Fills a small time-series store in a scratch directory, runs the audit program on it as a child
// process, and compares exit status, verdict line and standard error with what the stored values
// should give. The fixture builds the store before a test body runs; the test then writes the
// acknowledged list, or plants a bad input, and calls audit(). Exit status 0 means the counts
// agree, 1 a shortfall or an excess, 2 a refusal that leaves no verdict. Expected numbers rest on
// the exact minutes written by fill(), so a change there means recounting the case tables.
extern char** environ;

namespace {

using namespace tsdb;

// The status stays -1 when the child could not be started. After a normal exit it holds the exit
// code; after death by a signal it keeps the raw wait status.
struct AuditRun {
    int status = -1;
    std::string errors;
};

// A file that cannot be opened gives an empty string, so a missing verdict fails the comparison in
// the count tests instead of stopping them.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the text is complete before a child process opens the file.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The audit counts good and bad values together: minute(660, 15, 5) adds 20 to what is found, not
// 15. The start is in seconds and the record covers 60 of them.
continuous_record_t minute(uint32_t start, uint32_t ngood, uint32_t nbad = 0) {
    continuous_record_t r;
    r.timestart = start;
    r.duration = 60;
    r.ngood = ngood;
    r.nbad = nbad;
    r.min = r.max = r.avg = 1;
    return r;
}

class TsdbAudit : public testing::Test {
  protected:
    // A fatal failure here or inside fill() keeps the test body from running, so no test judges
    // the audit on a half-filled store.
    void SetUp() override {
        dir = testsupport::scratchDirectory("tsdb-audit");
        ASSERT_FALSE(dir.empty());
        store = dir + "/main.tsdb";
        list = dir + "/kelvun-acknowledged.tsv";
        verdict = dir + "/kelvun-audit.txt";
        fill();
    }

    // Series 0: minutes 600 (20 values), 660 (15 good, 5 bad) and 720 (20)
    // committed. Series 1: minute 600 (10) committed, 660 (10) written into
    // its level after that commit and never committed. Series 2: 80 minutes
    // of 4 values through a first level of one block (36 records), so that
    // some of them lie aggregated in its second level. Check 3 names a free
    // level, which an open that repairs would remove and commit.
    void fill() {
        createEmptyStore(store, {1024, 2, 4}, 0x5eed);
        Store s;
        s.open(store);
        time_series_layout_t one;
        one.data_type = kContinuous;
        one.levels.push_back({100, 60});
        // The returned numbers are asserted because the acknowledged lists name series by them:
        // "0\t60" must mean the first series allocated here.
        ASSERT_EQ(allocate_described_ts(s, one), 0u);
        ASSERT_EQ(allocate_described_ts(s, one), 1u);
        time_series_layout_t two;
        two.data_type = kContinuous;
        two.levels.push_back({4, 60});
        two.levels.push_back({100, 600});
        ASSERT_EQ(allocate_described_ts(s, two), 2u);
        for (const continuous_record_t& r : {minute(600, 20), minute(660, 15, 5), minute(720, 20)})
            ASSERT_TRUE(insert_record<kContinuous>(s, 0, r));
        ASSERT_TRUE(insert_record<kContinuous>(s, 1, minute(600, 10)));
        // An insert that returns false has its minute tried again after a commit, so the 80
        // minutes from 600 to 5340 all go in and add up to 80 * 4 = 320 values.
        for (uint32_t m = 0; m < 80; ++m)
            while (!insert_record<kContinuous>(s, 2, minute(600 + 60 * m, 4))) s.commit();
        s.commit();
        // Follows the link from the first level of series 2 to its second level.
        const uint32_t second = s.lblocks().entry(s.checks().entry(2).firstLblock).nextLblock;
        // Unequal head and tail show that the second level holds records. Without this the case
        // that counts every level could pass with nothing aggregated at all.
        ASSERT_NE(s.heads().entry(second), s.tails().entry(second));
        const uint32_t free = uint32_t(s.lblocks().capacity() - 1);
        ASSERT_EQ(s.lblocks().entry(free).startDblock, 0u);
        // Needs the commit that follows, so that the dangling entry is part of the committed file.
        // It makes a repairing open visible: such an open would change the bytes that the tests
        // compare before and after the audit.
        s.checks().setEntry(3, {kContinuous, free});
        s.commit();
        // Must stay the last step. A commit after it would make these ten values count, and the
        // case with cutoff 720 would find 60 where it expects 50.
        ASSERT_TRUE(insert_record<kContinuous>(s, 1, minute(660, 10)));
    }

    // Run from workingDirectory when one is given.
    AuditRun audit(const std::string& storePath, const std::string& workingDirectory = "") {
        const std::string program = KELVUN_BINARY_DIR "/bench-system/kelvun-tsdb-audit";
        const std::string errPath = dir + "/audit.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Standard error goes to a file, truncated for each run, so the parent can wait for the
        // child first and read afterwards without a pipe filling up.
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // The directory changes in the child alone, leaving the test process where it was. File
        // actions run in the order added, so the error file is already open by then.
        if (!workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        std::vector<std::string> words = {program, storePath, dir};
        // These pointers lead into the strings of words, which must therefore stay unchanged and
        // alive until the spawn call has returned.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        AuditRun run;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0 &&
            waitpid(pid, &run.status, 0) == pid && WIFEXITED(run.status))
            run.status = WEXITSTATUS(run.status);
        posix_spawn_file_actions_destroy(&actions);
        run.errors = contentOf(errPath);
        return run;
    }
    AuditRun audit() { return audit(store); }

    // The audit is told the store and the directory only; the list and the verdict are found by
    // their fixed names inside that directory.
    std::string dir, store, list, verdict;
};

// The verdict is given without its final newline, which the test adds. Labels become test names,
// so they must be unique and made of letters, digits and underscores.
struct CountCase {
    const char* label;
    std::string list;
    int status;
    std::string verdict;
};

class AuditCounts : public TsdbAudit, public testing::WithParamInterface<CountCase> {};

// The cutoff is exclusive: with cutoff 720, series 0 counts minutes 600 and 660, 40 values, and
// leaves out the 20 of minute 720. Shortfall and excess are summed per check: listing 40 and 164
// against 60 and 144 found gives excess 20 and short 20, though both totals are 204.
TEST_P(AuditCounts, AreWhatTheLastCommitHolds) {
    const CountCase& c = GetParam();
    write(list, c.list);
    const std::string before = contentOf(store);
    struct stat was;
    ASSERT_EQ(::stat(store.c_str(), &was), 0);
    const AuditRun run = audit();
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_EQ(contentOf(verdict), c.verdict + "\n");
    // The sentence on standard error says what the line says: each of a
    // shortfall and an excess by itself.
    const bool isShort = c.verdict.rfind("audit=short ", 0) == 0;
    // Read from the field, not from the first word, because a verdict that begins with audit=short
    // can carry an excess as well.
    const bool over = c.verdict.find(" excess=0 ") == std::string::npos;
    EXPECT_EQ(run.errors.find("holds all") != std::string::npos, c.status == 0) << run.errors;
    // A listed check that has no series counts as short even with 0 values acknowledged, so this
    // sentence is expected there although short=0.
    EXPECT_EQ(run.errors.find("are missing") != std::string::npos, isShort) << run.errors;
    EXPECT_EQ(run.errors.find("more than were acknowledged") != std::string::npos, over)
        << run.errors;
    // Read, never written: neither a byte nor the file's times change.
    struct stat is;
    ASSERT_EQ(::stat(store.c_str(), &is), 0);
    // Compared as a plain truth value so that a failure does not print the binary store.
    EXPECT_TRUE(contentOf(store) == before) << "main.tsdb changed";
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
    // A write within the same second as the fill would show only in the nanoseconds.
    EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    TsdbAudit, AuditCounts,
    testing::Values(
        CountCase{"every_level_and_the_bad_values", "# cutoff 6000\n0\t60\n1\t10\n2\t320\n", 0,
                  "audit=held series=3 expected=390 found=390 short=0 checks_short=0 excess=0 "
                  "checks_over=0"},
        CountCase{"the_uncommitted_minute_is_missing", "# cutoff 720\n0\t40\n1\t20\n", 1,
                  "audit=short series=2 expected=60 found=50 short=10 checks_short=1 excess=0 "
                  "checks_over=0"},
        CountCase{"records_from_the_cutoff_on_are_not_counted", "# cutoff 720\n0\t60\n", 1,
                  "audit=short series=1 expected=60 found=40 short=20 checks_short=1 excess=0 "
                  "checks_over=0"},
        // Values stored beyond what was acknowledged were stored twice or
        // never sent: the file is not what the run made it.
        CountCase{"more_found_than_listed_is_excess", "# cutoff 2400\n0\t1\n", 1,
                  "audit=excess series=1 expected=1 found=60 short=0 checks_short=0 excess=59 "
                  "checks_over=1"},
        CountCase{"a_series_holding_values_against_none_acknowledged",
                  "# cutoff 2400\n0\t60\n2\t0\n", 1,
                  "audit=excess series=2 expected=60 found=204 short=0 checks_short=0 excess=144 "
                  "checks_over=1"},
        // The sums agree, yet one check holds twenty more and another twenty
        // fewer: each check is counted by itself.
        CountCase{"an_excess_in_one_check_hides_no_shortfall_in_another",
                  "# cutoff 2400\n0\t40\n2\t164\n", 1,
                  "audit=short series=2 expected=204 found=204 short=20 checks_short=1 excess=20 "
                  "checks_over=1"},
        CountCase{"a_check_without_a_series", "# cutoff 2400\n0\t60\n4\t0\n", 1,
                  "audit=short series=1 expected=60 found=60 short=0 checks_short=1 excess=0 "
                  "checks_over=0"},
        CountCase{"the_most_values_a_check_may_list", "# cutoff 2400\n0\t1099511627776\n1\t1\n", 1,
                  "audit=short series=2 expected=1099511627777 found=70 short=1099511627716 "
                  "checks_short=1 excess=9 checks_over=1"}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.label); });

// How a bad input is planted, and what the refusal says.
struct RefusalCase {
    const char* label;
    // Called once the good list and an old verdict are in place, so a plant changes just the one
    // thing it is about.
    std::function<void(TsdbAudit& t, const std::string& list, const std::string& store)> plant;
    std::string says;
};

// Matches series 0 exactly: minutes 600, 660 and 720 lie before 2400 and hold 60 values. With an
// untouched store this list is accepted, so a refusal comes from what was planted.
const std::string kGood = "# cutoff 2400\n0\t60\n";

class AuditRefusals : public TsdbAudit, public testing::WithParamInterface<RefusalCase> {};

TEST_P(AuditRefusals, WithALineSayingWhichAndNoVerdict) {
    const RefusalCase& c = GetParam();
    // A verdict from an earlier run is put there first: a refused audit has to remove it, or a
    // reader could take the old "held" for the new result.
    write(verdict, "audit=held series=1 expected=0 found=0 short=0 checks_short=0\n");
    write(list, kGood);
    c.plant(*this, list, store);
    // Taken after the plant, since some plants move or truncate the store themselves.
    const std::string before = contentOf(store);
    const AuditRun run = audit();
    EXPECT_EQ(run.status, 2) << run.errors;
    EXPECT_NE(run.errors.find("refused: "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    EXPECT_NE(::access(verdict.c_str(), F_OK), 0) << "a verdict was left";
    EXPECT_TRUE(contentOf(store) == before) << "main.tsdb changed";
}

void replaceList(const std::string& list, const std::string& text) { write(list, text); }

INSTANTIATE_TEST_SUITE_P(
    TsdbAudit, AuditRefusals,
    testing::Values(RefusalCase{"list_missing",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    ::unlink(l.c_str());
                                },
                                "kelvun-acknowledged.tsv is missing"},
                    RefusalCase{"list_a_symbolic_link",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    ::rename(l.c_str(), (l + ".real").c_str());
                                    // The link leads to the complete good list, so following it
                                    // would succeed; the refusal must come from the link itself.
                                    ASSERT_EQ(::symlink((l + ".real").c_str(), l.c_str()), 0);
                                },
                                "kelvun-acknowledged.tsv is a symbolic link"},
                    RefusalCase{"list_a_fifo",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    ::unlink(l.c_str());
                                    // Nobody writes to this FIFO, so a plain blocking open for
                                    // reading would hang the audit, and the test with it.
                                    ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0);
                                },
                                "kelvun-acknowledged.tsv is a FIFO, not a regular file"},
                    RefusalCase{"list_a_hard_link",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    ASSERT_EQ(::link(l.c_str(), (l + ".other").c_str()), 0);
                                },
                                "kelvun-acknowledged.tsv has 2 names (a hard link)"},
                    RefusalCase{"list_empty",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    replaceList(l, "");
                                },
                                "kelvun-acknowledged.tsv is empty"},
                    RefusalCase{"list_cut_short",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    // Without its newline the last line still looks like a valid
                                    // count of 6, where 60 was meant.
                                    replaceList(l, "# cutoff 2400\n0\t6");
                                },
                                "kelvun-acknowledged.tsv is cut short inside its last line"},
                    RefusalCase{"list_oversized",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    // 33 MiB, one above the limit. The file is extended with zero
                                    // bytes after the good text.
                                    ASSERT_EQ(::truncate(l.c_str(), off_t(33) << 20), 0);
                                },
                                "is larger than 32 MiB"},
                    RefusalCase{"no_cutoff_line",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    replaceList(l, "0\t60\n");
                                },
                                "line 1 of " /* the list's path follows */},
                    RefusalCase{"an_object_id_for_a_check_id",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    replaceList(l, "# cutoff 2400\n1.2.3\t60\n");
                                },
                                "is not \"<check id>\\t<values>\""},
                    RefusalCase{"a_check_listed_twice",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    // Adding the two lines up would expect 120 values of a series
                                    // that holds 60.
                                    replaceList(l, "# cutoff 2400\n0\t60\n0\t60\n");
                                },
                                "line 3 of"},
                    RefusalCase{"a_check_id_past_32_bits",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    // This is 2 to the 32nd, which cut to 32 bits would become
                                    // check 0, a series that exists.
                                    replaceList(l, "# cutoff 2400\n4294967296\t1\n");
                                },
                                "line 2 of"},
                    RefusalCase{"a_count_that_would_wrap_the_sums",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    // The first count is the largest 64-bit value; adding the 1 of
                                    // the next line would wrap the sum to 0.
                                    replaceList(l,
                                                "# cutoff 2400\n1\t18446744073709551615\n2\t1\n");
                                },
                                "line 2 of"},
                    RefusalCase{"a_count_above_what_a_series_holds",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    // One more than 2 to the 40th, the count that
                                    // the_most_values_a_check_may_list accepts, so the two cases
                                    // pin the limit from both sides.
                                    replaceList(l, "# cutoff 2400\n0\t1099511627777\n");
                                },
                                "more than a series holds"},
                    RefusalCase{"a_list_of_no_check",
                                [](TsdbAudit&, const std::string& l, const std::string&) {
                                    replaceList(l, "# cutoff 2400\n");
                                },
                                "kelvun-acknowledged.tsv lists no check"},
                    RefusalCase{"store_missing",
                                [](TsdbAudit&, const std::string&, const std::string& s) {
                                    ::rename(s.c_str(), (s + ".aside").c_str());
                                },
                                "main.tsdb is missing"},
                    RefusalCase{"store_a_symbolic_link",
                                [](TsdbAudit&, const std::string&, const std::string& s) {
                                    ::rename(s.c_str(), (s + ".real").c_str());
                                    ASSERT_EQ(::symlink((s + ".real").c_str(), s.c_str()), 0);
                                },
                                "main.tsdb is a symbolic link"},
                    RefusalCase{"store_cut_short",
                                [](TsdbAudit&, const std::string&, const std::string& s) {
                                    ASSERT_EQ(::truncate(s.c_str(), 4096), 0);
                                },
                                "main.tsdb does not read"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// A kelvun-tsdb still holding the file holds its lock: the audit does not
// read a file that may change under it.
TEST_F(TsdbAudit, RefusesAFileAnotherProcessHoldsLocked) {
    write(list, kGood);
    // Close-on-exec keeps the descriptor out of the audit's process. The lock belongs to this open
    // of the file, so the audit's own open conflicts with it although the test is its parent.
    const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The descriptor is closed only after this returns, so the lock is held for the whole run.
    const AuditRun run = audit();
    ::close(fd);
    EXPECT_EQ(run.status, 2) << run.errors;
    EXPECT_NE(run.errors.find("main.tsdb is held by a running time-series server (its lock is "
                              "taken)"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(::access(verdict.c_str(), F_OK), 0);
}

// A store named without a directory is the one in the audit's working
// directory.
TEST_F(TsdbAudit, TakesABareStoreNameInTheWorkingDirectory) {
    write(list, kGood);
    // The bare name resolves only because the child starts in dir.
    const AuditRun run = audit("main.tsdb", dir);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(contentOf(verdict),
              "audit=held series=1 expected=60 found=60 short=0 checks_short=0 excess=0 "
              "checks_over=0\n");
}

}  // namespace
