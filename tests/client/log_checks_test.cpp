// The log-file checks on files of the test's own, on a clock of the test's
// own: a new file starts at its end, records at each separator inclusion, a
// growing file's last partial record, rotation and truncation, restarts
// that continue from the variables, long records, the rules with forwards
// and their cycles, silence, and the fingerprints' text.
#include "client/log_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "client/log_conditions.h"
#include "client/log_config.h"
#include "client/log_list.h"
#include "tests/client/agent_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs the agent's log check step by step on a real file and compares what each run delivers.
// build() makes the device tree from a configuration line, configure() attaches the separator and
// the parsed rules, append() grows the file, and run() does one check and takes its results away.
// The read position, file size and fingerprints are kept in a variable store under the device
// path, so they outlive the tree and the order of runs matters: many tests make a first run only
// to set the position at the file's end. Forwards have to be configured before
// resolve_log_forwards() links them.
struct Rule {
    const char* condition;
    uint32_t decision;  // 0 log, 1 quiet, 2 moveto, 3 copyto, 4 call
    uint32_t status;
    const char* destination = "";
};

// The comparable part of a delivered result. The defaulted equality lets whole vectors be
// compared, so order and number of results are checked along with their contents.
struct Result {
    int32_t status;
    std::string text;
    bool operator==(const Result&) const = default;
};

// Lets a failed comparison print the status and text of a result rather than its raw bytes.
std::ostream& operator<<(std::ostream& out, const Result& r) {
    return out << "{" << r.status << ", \"" << r.text << "\"}";
}

// tree_ owns the devnodes, so a reference from build() or find() holds only until the next build()
// replaces the tree. vars_ is untouched by build(), which is how the tests imitate a restart.
class LogChecks : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        file_ = dir_ / "app.log";
        // The file has content before the first run, so a check that wrongly began at the start
        // would deliver "old error".
        agenttest::writeFile(file_, "old error\n");
        context_.vars = &vars_;
        // The clock reads now_ at each call, so a test moves time by assigning to it.
        context_.clock = [this] { return now_; };
        context_.checkin_due = [] { return false; };
    }
    // The tree of one literal line for the file, with the forward devnodes.
    agent::devnode& build(const std::vector<std::string>& forwards = {}) {
        return build(file_.string(), file_.filename().string(), forwards);
    }
    // The tree of one line; the devnode of the id.
    agent::devnode& build(const std::string& line, const std::string& id,
                          const std::vector<std::string>& forwards = {}) {
        agent::devtree root;
        // The parse result is dereferenced unchecked, so the line passed in has to be a valid one.
        agent::pattern_list patterns = {*agent::parse_log_check_line(line)};
        agent::scan_log_checks(root, patterns);
        // root is a local, so the groups are handed to tree_, which keeps the returned devnode
        // alive after this function.
        tree_ = agent::take_top_groups(root);
        agent::devtree* log = agent::find_top(tree_, "log");
        for (const std::string& id : forwards) {
            agent::devtree* forward = agent::find_or_create_child(*log, "/forward", "");
            auto node = agent::alloc_devnode();
            node->id = id;
            // Rules name a forward by this server id, not by the devnode's id: "f1" is addressed
            // as "srv-f1".
            node->server_id = "srv-" + id;
            node->type = agent::kAdvancedLog;
            node->group = forward;
            forward->devnodes.push_back(std::move(node));
        }
        agent::devnode* node = find(id);
        EXPECT_NE(node, nullptr) << line;
        return *node;
    }
    // Searches the whole tree depth first without stopping early, so with a repeated id the last
    // one visited is returned. An unknown id gives null.
    agent::devnode* find(const std::string& id) {
        agent::devnode* found = nullptr;
        // A std::function rather than a plain lambda, because the walk has to call itself by name.
        const std::function<void(agent::devtree&)> walk = [&](agent::devtree& g) {
            for (auto& n : g.devnodes)
                if (n->id == id) found = n.get();
            for (auto& c : g.children) walk(*c);
        };
        for (auto& g : tree_) walk(*g);
        return found;
    }
    void configure(agent::devnode& node, const char* separator, uint32_t inclusion,
                   const std::vector<Rule>& rules) {
        agent::lognode& conf = agent::attach_lognode(node);
        // An empty string leaves has_separator unset, which is the case of a check without a
        // separator, not that of an empty pattern.
        if (*separator != 0) {
            ASSERT_EQ(::regcomp(&conf.separator, separator, REG_EXTENDED), 0);
            conf.has_separator = true;
        }
        conf.separator_inclusion = inclusion;
        // The order of the rules is kept, and it matters: an entry is tried against them from
        // first to last.
        for (const Rule& r : rules) {
            agent::logrule rule;
            rule.condition = r.condition;
            std::unique_ptr<agent::log_check_cond> tree;
            ASSERT_EQ(agent::parse_condition(r.condition, tree), std::nullopt);
            rule.tree = std::move(tree);
            rule.decision = r.decision;
            rule.status = r.status;
            rule.destination = r.destination;
            conf.rules.push_back(std::move(rule));
        }
    }
    // Every line goes to the log with status 2.
    void everything(agent::devnode& node, const char* separator = "\n", uint32_t inclusion = 0) {
        configure(node, separator, inclusion, {{"'.'", 0, 2}});
    }
    std::vector<Result> run(agent::devnode& node) {
        const agent::check_outcome outcome = agent::log_check(node, nullptr, context_);
        // A run that does not end as done is recorded as a failure, so tests that expect an error
        // call log_check directly.
        EXPECT_EQ(outcome.what, agent::check_outcome::kind::done) << outcome.error;
        return take(node);
    }
    static std::vector<Result> take(agent::devnode& node) {
        std::vector<Result> out;
        for (const auto& r : node.results) out.push_back({r.status, r.log_text.value_or("")});
        // Clearing makes each call return just what came since the one before. Without it a later
        // comparison would see old results again.
        node.results.clear();
        return out;
    }
    void append(const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the next run.
        std::ofstream(file_, std::ios::binary | std::ios::app) << text;
    }
    bool wasLogged(const std::string& text) const {
        const auto lines = logged();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    fs::path file_;
    agent::variable_store vars_;
    agent::check_context context_;
    agent::devtree_list tree_;
    int64_t now_ = 1700000000;
};

// What a run with nothing to report leaves behind: one result of status 0 without text, not an
// empty list.
const std::vector<Result> kQuiet = {{0, ""}};

TEST_F(LogChecks, ANewFileStartsAtItsEndAndAPartialLastLineWaitsWhileTheFileGrows) {
    agent::devnode& node = build();
    everything(node);
    EXPECT_EQ(run(node), kQuiet);
    append("a\nb\nc");
    // "c" has no separator yet and the file has just grown, so it is held back. The next run finds
    // the size unchanged and delivers it as it is.
    EXPECT_EQ(run(node), (std::vector<Result>{{2, "a\n"}, {2, "b\n"}}));
    EXPECT_EQ(run(node), (std::vector<Result>{{2, "c"}}));
    EXPECT_EQ(run(node), kQuiet);
    const std::string key = agent::device_path(node);
    // The position has reached the end: 10 bytes of "old error" and its newline plus the 5
    // appended make 15.
    EXPECT_EQ(vars_.get(key), std::to_string(fs::file_size(file_)));
    EXPECT_EQ(vars_.get("size:" + key), std::to_string(fs::file_size(file_)));
    // With only 15 bytes the file fits whole into the fingerprint of its beginning, including the
    // part that was never delivered as a record.
    EXPECT_EQ(vars_.get("first_bin:" + key), agent::encode_fingerprint("old error\na\nb\nc"));
}

// One value of the inclusion setting with the results of the two runs after the append. "three"
// has no separator behind it, so in each case it comes only with the second run.
struct Inclusion {
    const char* label;
    uint32_t inclusion;
    std::vector<Result> first, second;
};

class Inclusions : public LogChecks, public ::testing::WithParamInterface<Inclusion> {};

TEST_P(Inclusions, PlaceTheSeparator) {
    agent::devnode& node = build();
    everything(node, "--", GetParam().inclusion);
    // Moves the position past the old content, so that only the appended text is delivered below.
    run(node);
    append("one--two--three");
    EXPECT_EQ(run(node), GetParam().first);
    EXPECT_EQ(run(node), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Inclusions,
    ::testing::Values(Inclusion{"EndsTheRecord", 0, {{2, "one--"}, {2, "two--"}}, {{2, "three"}}},
                      Inclusion{"StartsTheRecord", 1, {{2, "one"}, {2, "--two"}}, {{2, "--three"}}},
                      Inclusion{"BelongsToNone", 2, {{2, "one"}, {2, "two"}}, {{2, "three"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// A change made to the file between two runs, the reason expected in the agent's log, and the
// results of the run that notices it.
struct Rotation {
    const char* label;
    std::function<void(const fs::path&)> change;
    const char* reason;
    std::vector<Result> results;
};

class Rotations : public LogChecks, public ::testing::WithParamInterface<Rotation> {};

TEST_P(Rotations, ReadTheFileAgainFromItsStart) {
    // 151 bytes, more than the hundred a fingerprint can hold, so that the beginning of the file
    // can stay the same while a later part changes.
    agenttest::writeFile(file_, std::string(150, 'x') + "\n");
    agent::devnode& node = build();
    everything(node);
    run(node);
    GetParam().change(file_);
    EXPECT_EQ(run(node), GetParam().results);
    EXPECT_TRUE(wasLogged("Rotation of log file '" + file_.string() + "' detected (" +
                          GetParam().reason + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Rotations,
    ::testing::Values(
        Rotation{"AtTheBeginning",
                 [](const fs::path& f) {
                     // The new file is larger than the old one, 155 bytes against 151, so the size
                     // alone does not give the rotation away.
                     agenttest::writeFile(f, "new\n" + std::string(150, 'x') + "\n");
                 },
                 "content changes at beginning",
                 {{2, "new\n"}, {2, std::string(150, 'x') + "\n"}}},
        Rotation{"Smaller",
                 [](const fs::path& f) { agenttest::writeFile(f, std::string(20, 'x') + "\n"); },
                 "smaller than before",
                 {{2, std::string(20, 'x') + "\n"}}},
        Rotation{"AtTheEnd",
                 [](const fs::path& f) {
                     // The "y" stands at offset 100, just behind the first hundred bytes, and the
                     // file grows to 153 bytes. Beginning and size therefore look like ordinary
                     // growth, and only the comparison at the old end finds the change.
                     agenttest::writeFile(
                         f, std::string(100, 'x') + "y" + std::string(49, 'x') + "\nz\n");
                 },
                 "content changes at end",
                 {{2, std::string(100, 'x') + "y" + std::string(49, 'x') + "\n"}, {2, "z\n"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LogChecks, ARestartContinuesWhereTheLastRunStopped) {
    {
        // The reference is confined to this block because the second build() destroys the devnode
        // it refers to.
        agent::devnode& node = build();
        everything(node);
        run(node);
        append("seen\n");
        EXPECT_EQ(run(node), (std::vector<Result>{{2, "seen\n"}}));
    }
    append("while stopped\n");
    // A new tree with the same vars_: the stored variables are all that tells this devnode where
    // to go on. A first run without them would skip "while stopped".
    agent::devnode& again = build();
    everything(again);
    EXPECT_EQ(run(again), (std::vector<Result>{{2, "while stopped\n"}}));
}

TEST_F(LogChecks, AFileMarkedTooLargeIsReadAgainFromItsStart) {
    agent::devnode& node = build();
    everything(node);
    // A stored position of -1 stands for a file given up as too large. The run then announces the
    // new start and reads from the beginning, so "old error" is delivered although it was there
    // before.
    ASSERT_EQ(vars_.set(agent::device_path(node), "-1"), std::nullopt);
    EXPECT_EQ(run(node),
              (std::vector<Result>{{0, "Log file truncated, once again checking entries."},
                                   {2, "old error\n"}}));
}

TEST_F(LogChecks, ARecordLongerThanTheBufferGoesInPieces) {
    agent::devnode& node = build();
    everything(node);
    run(node);
    const std::string big(agent::kLogBufferSize + 10, 'q');
    append(big);
    // The full buffer goes at once, the rest once the file stopped growing.
    std::vector<Result> pieces = run(node);
    // Has to be an ASSERT, since the next line indexes the vector.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].text.size(), agent::kLogBufferSize);
    // at() throws if the run delivered nothing, where operator[] would be undefined.
    pieces.push_back(run(node).at(0));
    EXPECT_EQ(pieces[0].text.size() + pieces[1].text.size(), big.size());
}

TEST_F(LogChecks, AnEmptySeparatorHandsOnBufferPieces) {
    agent::devnode& node = build();
    // Status 1 here differs from the usual 2, which shows that the piece still went through the
    // rules.
    configure(node, "", 0, {{"'.'", 0, 1}});
    run(node);
    append("a\nb\n");
    // The file has just grown, so this run's results are left unchecked. The next one hands on
    // both lines as one piece, as nothing divides them.
    run(node);
    EXPECT_EQ(run(node), (std::vector<Result>{{1, "a\nb\n"}}));
    EXPECT_TRUE(wasLogged("Error finding log separator: No separator"));
}

TEST_F(LogChecks, RulesDecideInOrder) {
    agent::devnode& node = build();
    configure(node, "\n", 0,
              {{"'swallow'", 1, 0},
               {"'hush'", 1, 1},
               {"'error' and not 'ignore' # c", 0, 2},
               {"'warn'", 0, 1}});
    run(node);
    append("swallow this\nhush error\nerror ignore warn\nerror\nnothing\n");
    // The first matching rule decides. "swallow this" is quiet with status 0 and leaves nothing;
    // "hush error" stops at the second rule, giving status 1 without text. "error ignore warn"
    // fails the third rule and reaches the fourth, and "nothing" matches none and is dropped.
    EXPECT_EQ(run(node),
              (std::vector<Result>{{1, ""}, {1, "error ignore warn\n"}, {2, "error\n"}}));
    const std::string key = agent::device_path(node);
    // The time of the last logged entry, from which silence is counted; the 0 beside it says that
    // no silence status has been sent since.
    EXPECT_EQ(vars_.get("timestamp:" + key), std::to_string(now_));
    EXPECT_EQ(vars_.get("status_sent:" + key), "0");
}

TEST_F(LogChecks, ForwardsCopyMoveAndCall) {
    agent::devnode& node = build({"f1", "f2"});
    configure(node, "\n", 0,
              {{"'copy'", 3, 0, "srv-f1"},
               {"'move'", 2, 0, "srv-f2"},
               {"'call'", 4, 0, "srv-f1"},
               {"'.'", 0, 1}});
    configure(*find("f1"), "\n", 0, {{"'copy'", 0, 2}});
    configure(*find("f2"), "\n", 0, {{"'.'", 0, 2}});
    // Has to come after the rules are attached, because it looks up the destinations they name.
    agent::resolve_log_forwards(tree_);
    run(node);
    append("copy\nmove\ncall\n");
    // copy: f1 logs it and the walk goes on; move: only f2; call: f1 does
    // not match, so the walk goes on to the last rule.
    EXPECT_EQ(run(node), (std::vector<Result>{{1, "copy\n"}, {1, "call\n"}}));
    // Forwarded entries are delivered at the forward's own devnode, so they are taken from there
    // and are missing from the result of run().
    EXPECT_EQ(take(*find("f1")), (std::vector<Result>{{2, "copy\n"}}));
    EXPECT_EQ(take(*find("f2")), (std::vector<Result>{{2, "move\n"}}));
}

TEST_F(LogChecks, AnEntryComingRoundIsACycle) {
    agent::devnode& node = build({"f1", "f2"});
    configure(node, "\n", 0, {{"'.'", 3, 0, "srv-f1"}});
    configure(*find("f1"), "\n", 0, {{"'.'", 2, 0, "srv-f2"}});
    // The first rule matches any entry and moves it, so the second is not reached. It is there
    // only for its destination, which cannot be resolved.
    configure(*find("f2"), "\n", 0, {{"'.'", 2, 0, "srv-f1"}, {"'.'", 2, 0, "nowhere"}});
    agent::resolve_log_forwards(tree_);
    EXPECT_TRUE(wasLogged("Could not resolve nowhere"));
    run(node);
    append("loop\n");
    run(node);
    // The entry goes from app.log to f1, on to f2 and back to f1. The second arrival ends the walk
    // and is reported at f1 with status 2 and the path taken.
    EXPECT_EQ(take(*find("f1")),
              (std::vector<Result>{{2, "Cycle detected: app.log -> f1 -> f2 -> f1: loop\n"}}));
}

TEST_F(LogChecks, SilenceWarnsOnceThenAlertsOnce) {
    agent::devnode& node = build();
    everything(node);
    node.log_config->silence_warn = 600;
    node.log_config->silence_alert = 3600;
    const int64_t start = now_;
    // Seconds after the start, with the results expected then. The call at 0 finds no earlier
    // timestamp and only starts the count; 1200 and 7200 show that neither message is repeated.
    const struct {
        int64_t at;
        std::vector<Result> results;
    } steps[] = {
        {0, {}},
        {599, {}},
        {600, {{1, "Log silent for 0 hours and 10 minutes"}}},
        {1200, {}},
        {3600, {{2, "Log silent for 1 hours and 0 minutes"}}},
        {7200, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        agent::log_silence_check(node, start + step.at, vars_);
        EXPECT_EQ(take(node), step.results);
    }
    // A logged entry starts the count again.
    now_ = start + 8000;
    run(node);
    append("entry\n");
    EXPECT_EQ(run(node), (std::vector<Result>{{2, "entry\n"}}));
    // The count now runs from the entry logged at start + 8000, and the warning may come again
    // although it was sent before.
    agent::log_silence_check(node, now_ + 599, vars_);
    EXPECT_TRUE(take(node).empty());
    agent::log_silence_check(node, now_ + 600, vars_);
    EXPECT_EQ(take(node), (std::vector<Result>{{1, "Log silent for 0 hours and 10 minutes"}}));
}

TEST_F(LogChecks, ReadingStopsWhenTheCheckinIsDueAndGoesOnNextTime) {
    agent::devnode& node = build();
    everything(node);
    run(node);
    std::string lines;
    for (int i = 0; i < 400; ++i)
        lines +=
            "line " + std::string(94 - std::to_string(i).size(), '.') + std::to_string(i) + "\n";
    // Checks the arithmetic the offsets below depend on: 5 for "line ", 94 for dots and digits and
    // 1 for the newline make 100 bytes, times 400.
    ASSERT_EQ(lines.size(), 40000u);
    append(lines);
    // Due from the outset, yet the run still works through one buffer before it stops, so a check
    // makes progress even then.
    context_.checkin_due = [] { return true; };
    std::vector<Result> first = run(node);
    // What the first 16384 bytes hold, whole lines only.
    EXPECT_EQ(first.size(), agent::kLogBufferSize / 100);
    context_.checkin_due = [] { return false; };
    std::vector<Result> rest = run(node);
    first.insert(first.end(), rest.begin(), rest.end());
    ASSERT_EQ(first.size(), 400u);
    EXPECT_EQ(first.back().text, lines.substr(39900));
    EXPECT_EQ(first[163].text, lines.substr(16300, 100));
    EXPECT_EQ(first[164].text, lines.substr(16400, 100));
}

TEST_F(LogChecks, ARunReadsUpToTheReadLimitAndTheNextRunGoesOn) {
    agent::devnode& node = build();
    everything(node);
    run(node);
    constexpr std::size_t kLine = 1000;
    // Two limits' worth plus 600 lines, so that two runs cannot finish the file and the third
    // still has something to read.
    const std::size_t count = 2 * agent::kLogReadLimit / kLine + 600;
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // The line number is part of the text, so a lost, repeated or misplaced line shows up in
        // the comparison below.
        lines += n + std::string(kLine - 1 - n.size(), '.') + "\n";
    }
    append(lines);
    std::vector<Result> all;
    std::vector<std::size_t> runs;
    for (int i = 0; i < 3; ++i) {
        std::vector<Result> got = run(node);
        runs.push_back(got.size());
        all.insert(all.end(), got.begin(), got.end());
    }
    // Reading stops once the limit is reached, at the end of a buffer fill.
    for (int i = 0; i < 2; ++i) {
        // A run may end up to one buffer on either side of the limit: reading overshoots to the
        // end of a fill, and a partial line stays for the next run.
        EXPECT_GE(runs[i] * kLine + agent::kLogBufferSize, agent::kLogReadLimit) << i;
        EXPECT_LE(runs[i] * kLine, agent::kLogReadLimit + agent::kLogBufferSize) << i;
    }
    ASSERT_EQ(all.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(all[i].text, lines.substr(i * kLine, kLine)) << i;
    EXPECT_EQ(run(node), kQuiet);
}

TEST_F(LogChecks, AGiantSparseFileIsReadOneLimitAtATime) {
    agent::devnode& node = build();
    // Quiet with status 0, so the records read leave no results to pile up in memory.
    configure(node, "\n", 0, {{"'.'", 1, 0}});
    run(node);
    // Grows the file to 64 GiB without writing: the new part is a hole that reads as zero bytes
    // and contains no separator.
    fs::resize_file(file_, std::uintmax_t{1} << 36);
    run(node);
    const int64_t offset = std::stoll(vars_.get(agent::device_path(node)).value_or("0"));
    // The last buffer's worth is left for the next run.
    EXPECT_GE(offset, static_cast<int64_t>(agent::kLogReadLimit - agent::kLogBufferSize));
    EXPECT_LE(offset, static_cast<int64_t>(agent::kLogReadLimit + agent::kLogBufferSize));
}

// What may be planted where a watched file is read: each fails the run at
// once as a file that cannot be opened, and nothing of it is delivered.
struct Planted {
    const char* label;
    mode_t directoryMode;
    // Plants at the path; the secret is a file elsewhere.
    std::function<void(const fs::path& at, const fs::path& secret)> plant;
    bool wildcard;  // reached through "*.log" rather than by its name
    const char* reason;
};

class PlantedFiles : public LogChecks, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedFiles, FailTheRunAsAFileThatCannotBeOpened) {
    const fs::path planted = dir_ / "planted";
    const fs::path secret = dir_ / "secret";
    fs::create_directory(planted);
    agenttest::writeFile(secret, "root only\n");
    // chmod rather than a creation mode, because the umask does not apply to it.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const fs::path at = planted / "app.log";
    GetParam().plant(at, secret);
    // Set only after planting, and by chmod so that the umask cannot take away the write bits the
    // case is about.
    ASSERT_EQ(::chmod(planted.c_str(), GetParam().directoryMode), 0);
    agent::devnode& node =
        build(GetParam().wildcard ? (planted / "*.log").string() : at.string(), "app.log");
    everything(node);
    // The second round shows that a failed run leaves nothing behind that would let the next one
    // read the file.
    for (int i = 0; i < 2; ++i) {
        const agent::check_outcome outcome = agent::log_check(node, nullptr, context_);
        EXPECT_EQ(outcome.what, agent::check_outcome::kind::failed);
        EXPECT_EQ(outcome.error,
                  "Could not open log file \"" + at.string() + "\": " + GetParam().reason);
        EXPECT_EQ(take(node), kQuiet);
    }
    const bool link = fs::is_symlink(at);
    const bool refusedLink =
        std::string(GetParam().reason) == "symbolic link in a directory that others may write";
    // Compares two truth values, so the message has to be absent in the other cases as well as
    // present for a refused link.
    EXPECT_EQ(wasLogged("Not following symbolic link \"" + at.string() +
                        "\": its directory may be written by others"),
              link && refusedLink);
    ::chmod(planted.c_str(), 0700);
}

const char kNotRegular[] = "not a regular file";
const char kRefusedLink[] = "symbolic link in a directory that others may write";

// Opening a FIFO for reading normally blocks until a writer comes, so a check that did so would
// hang here rather than fail.
void fifo(const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }
void toDevice(const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }
void toSecret(const fs::path& at, const fs::path& secret) { fs::create_symlink(secret, at); }
void directory(const fs::path& at, const fs::path&) { fs::create_directory(at); }

// In a directory only its owner may write, a link is followed and its target judged. Where group
// or others may write, the link itself is refused, even with the sticky bit set, and the target no
// longer matters: the last case gives the link's reason, not the device's.
INSTANTIATE_TEST_SUITE_P(
    Agent, PlantedFiles,
    ::testing::Values(
        Planted{"Fifo", 0700, fifo, false, kNotRegular},
        Planted{"Directory", 0700, directory, false, kNotRegular},
        Planted{"LinkToADevice", 0755, toDevice, false, kNotRegular},
        Planted{"LinkInADirectoryAllMayWrite", 01777, toSecret, false, kRefusedLink},
        Planted{"LinkInADirectoryTheGroupMayWrite", 0770, toSecret, false, kRefusedLink},
        Planted{"LinkReachedThroughAWildcard", 0777, toSecret, true, kRefusedLink},
        Planted{"LinkToADeviceInADirectoryAllMayWrite", 0777, toDevice, false, kRefusedLink}),
    [](const auto& info) { return std::string(info.param.label); });

// The counterpart of the refused links: the directory has mode 0755, and both a literal path and a
// wildcard have to reach the target.
TEST_F(LogChecks, ALinkInADirectoryOfOursIsFollowed) {
    const fs::path logs = dir_ / "logs";
    fs::create_directory(logs);
    ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
    fs::create_symlink(file_, logs / "app.log");
    for (const std::string& line : {(logs / "app.log").string(), (logs / "*.log").string()}) {
        SCOPED_TRACE(line);
        agent::devnode& node = build(line, "app.log");
        everything(node);
        // Drops a position an earlier pass may have stored, so that each pass begins without one.
        vars_.remove(agent::device_path(node));
        run(node);
        append("through the link\n");
        EXPECT_EQ(run(node), (std::vector<Result>{{2, "through the link\n"}}));
    }
}

TEST_F(LogChecks, SilenceDeadlinesBringTheNextRunForward) {
    agent::devnode& node = build();
    everything(node);
    node.log_config->silence_warn = 600;
    node.log_config->silence_alert = 3600;
    // log_silence_adjust() is given no store, so this test works on the process-wide one
    // throughout instead of vars_.
    context_.vars = &agent::variables();
    run(node);
    // Far behind both deadlines, so that any change to next_run must come from the adjustment.
    node.next_run = now_ + 100000;
    agent::log_silence_check(node, now_, agent::variables());
    agent::log_silence_adjust(node);
    EXPECT_EQ(node.next_run, now_ + 600);
    // Sends the warning, after which only the alert is pending and the deadline moves from 600 to
    // 3600 seconds after the start.
    agent::log_silence_check(node, now_ + 600, agent::variables());
    node.next_run = now_ + 100000;
    agent::log_silence_adjust(node);
    EXPECT_EQ(node.next_run, now_ + 3600);
    // The process-wide store outlives the fixture, so the keys written here are removed for the
    // sake of later tests.
    for (const std::string prefix :
         {"", "size:", "first_bin:", "last_bin:", "timestamp:", "status_sent:"})
        agent::variables().remove(prefix + agent::device_path(node));
}

TEST(Fingerprints, AreUpperCaseHexOfAtMostAHundredBytes) {
    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    EXPECT_EQ(agent::encode_fingerprint(std::string("\x00\x1f\xab", 3)), "001FAB");
    EXPECT_EQ(agent::decode_fingerprint("001FAB"), std::string("\x00\x1f\xab", 3));
    // Malformed text decodes to an empty string: an odd number of digits here, lower case in the
    // next line.
    EXPECT_EQ(agent::decode_fingerprint("001"), "");
    EXPECT_EQ(agent::decode_fingerprint("00ab"), "");
    // 300 digits would be 150 bytes; decoding stops at 100.
    EXPECT_EQ(agent::decode_fingerprint(std::string(300, 'A')), std::string(100, '\xaa'));
}

}  // namespace
