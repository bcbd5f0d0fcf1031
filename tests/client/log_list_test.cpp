// The list of log checks: its lines, the wildcard matcher, and the scan of a
// temporary directory tree into "log" groups and devnodes.
#include "client/log_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/agent_conf.h"
#include "client/event_log.h"
#include "tests/client/agent_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(WildcardMatch, IgnoresCaseAndNeedsAtLeastOneCharacterForAStar) {
    const struct {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"abc", "abc*", false},   {"abcd", "abc*", true},     {"ABC", "a?c", true},
        {"ac", "a?c", false},     {".log", "*.log", false},   {"x.log", "*.log", true},
        {"x.LOG", "*.log", true}, {"a.b.log", "*.log", true}, {"", "", true},
        {"a", "", false},         {"", "*", false},           {"", "?", false},
        {"abc", "**", true},      {"abc", "a**", true},       {"abc", "**x", false},
        {"abc", "a*c", true},     {"ac", "a*c", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::wildcard_match(c.name, c.pattern), c.matches)
            << c.name << " ~ " << c.pattern;
}

TEST(LogCheckLines, AreReadOrRefused) {
    const auto ok = [](const char* line) { return agent::parse_log_check_line(line).has_value(); };
    EXPECT_TRUE(ok("/var/log/*.log"));
    EXPECT_TRUE(ok("/var//log///**/x?.log"));
    EXPECT_TRUE(ok("eventlog: *"));
    EXPECT_FALSE(ok("eventlog:   "));
    EXPECT_FALSE(ok("/var/log/**"));
    EXPECT_FALSE(ok("/var/lo**gs/x"));
    EXPECT_FALSE(ok("var/log/x.log"));
    EXPECT_FALSE(ok("C:\\logs\\x.log"));
    const std::optional<agent::pattern_chain> chain =
        agent::parse_log_check_line("/var//log/**/x?.log/");
    ASSERT_TRUE(chain);
    std::vector<std::string> texts;
    for (const auto& n : *chain) texts.push_back(n.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"/", "var", "log", "**", "x?.log"}));
    EXPECT_EQ(chain->front().kind, agent::pattern_node::root);
    EXPECT_EQ((*chain)[3].kind, agent::pattern_node::recursive);
}

class LogList : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        logs_ = dir_ / "logs";
        for (const char* d : {"sub/deeper", "empty", "dir.log"}) fs::create_directories(logs_ / d);
        for (const char* f : {"x.log", ".log", "app.txt", "sub/y.log", "sub/deeper/z.LOG"})
            agenttest::writeFile(logs_ / f, "line\n");
        fs::create_symlink(logs_ / "x.log", logs_ / "link.log");
        fs::create_symlink(logs_ / "sub", logs_ / "linkdir");
        ASSERT_EQ(::mkfifo((logs_ / "pipe.log").c_str(), 0600), 0);
    }
    // Every devnode as its groups below "log" and its id, joined by "|".
    std::vector<std::string> scan(const std::vector<std::string>& lines) {
        agent::pattern_list patterns;
        for (const std::string& line : lines) {
            std::optional<agent::pattern_chain> chain = agent::parse_log_check_line(line);
            EXPECT_TRUE(chain) << line;
            if (chain) patterns.insert(patterns.begin(), *chain);
        }
        agent::devtree root;
        agent::scan_log_checks(root, patterns);
        tree_ = agent::take_top_groups(root);
        return paths();
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        const std::function<void(const agent::devtree&, const std::string&)> walk =
            [&](const agent::devtree& g, const std::string& prefix) {
                for (const auto& n : g.devnodes) {
                    out.push_back(prefix + n->id);
                    EXPECT_EQ(n->type, agent::kAdvancedLog);
                    EXPECT_EQ(n->description, 20);
                    EXPECT_EQ(n->name, n->id);
                }
                for (const auto& c : g.children) walk(*c, prefix + c->name + "|");
            };
        for (const auto& g : tree_) walk(*g, "");
        std::sort(out.begin(), out.end());
        return out;
    }
    // The groups of the path of the test's logs directory below "log".
    std::string base() const {
        std::string text = "/|";
        for (const auto& part : fs::path(logs_).relative_path()) text += part.string() + "|";
        return text;
    }
    const agent::devtree* group(const std::vector<std::string>& names) const {
        const agent::devtree* g = agent::find_top(tree_, "log");
        for (const std::string& name : names) {
            const agent::devtree* next = nullptr;
            for (const auto& c : g->children)
                if (c->name == name) next = c.get();
            if (next == nullptr) return nullptr;
            g = next;
        }
        return g;
    }

    fs::path logs_;
    agent::devtree_list tree_;
};

TEST_F(LogList, AWildcardTakesTheExistingRegularFilesOfADirectory) {
    const std::string b = base();
    EXPECT_EQ(scan({(logs_ / "*.log").string()}),
              (std::vector<std::string>{b + "link.log", b + "x.log"}));
    const agent::devtree* log = agent::find_top(tree_, "log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->label, "Log checks");
    EXPECT_EQ(log->name_template, "Log check %c,1l,\\,0r,");
    const agent::devtree* forward = group({"/forward"});
    ASSERT_NE(forward, nullptr);
    EXPECT_EQ(forward->label, "Forward LogChecks");
    EXPECT_EQ(forward->name_template, "Forward LogCheck %0r");
}

TEST_F(LogList, TwoStarsTakeEveryLevelAndLeaveNoEmptyGroups) {
    const std::string b = base();
    EXPECT_EQ(scan({(logs_ / "**" / "*.log").string()}),
              (std::vector<std::string>{b + "link.log", b + "sub|deeper|z.LOG", b + "sub|y.log",
                                        b + "x.log"}));
    EXPECT_EQ(group({"/"})->children.size(), 1u);
    std::vector<std::string> names;
    fs::path p = fs::path(logs_).relative_path();
    std::vector<std::string> chain = {"/"};
    for (const auto& part : p) chain.push_back(part.string());
    const agent::devtree* logs = group(chain);
    ASSERT_NE(logs, nullptr);
    for (const auto& c : logs->children) names.push_back(c->name);
    EXPECT_EQ(names, (std::vector<std::string>{"sub"}));
}

TEST_F(LogList, ALiteralLineYieldsItsFileEvenWhenMissing) {
    const std::string b = base();
    EXPECT_EQ(scan({(logs_ / "missing.log").string()}),
              (std::vector<std::string>{b + "missing.log"}));
}

TEST_F(LogList, LinesReachingOneDirectoryShareItsGroup) {
    const std::string b = base();
    EXPECT_EQ(scan({(logs_ / "*.txt").string(), (logs_ / "X*").string()}),
              (std::vector<std::string>{b + "app.txt", b + "x.log"}));
}

TEST_F(LogList, AFileOnlyEndsALine) {
    // x.log matches the middle component but is no directory.
    EXPECT_EQ(scan({(logs_ / "*" / "y.log").string()}),
              (std::vector<std::string>{base() + "sub|y.log"}));
}

TEST_F(LogList, EventLogsAreTheSystemsThree) {
    EXPECT_EQ(
        scan({"eventlog: *"}),
        (std::vector<std::string>{"eventlog|Application", "eventlog|Security", "eventlog|System"}));
    EXPECT_EQ(group({"eventlog"})->name_template, "Eventlog %0r");
    EXPECT_EQ(scan({"eventlog: system"}), (std::vector<std::string>{"eventlog|System"}));
    EXPECT_EQ(scan({"eventlog: Other"}), (std::vector<std::string>{}));
    EXPECT_EQ(group({"eventlog"}), nullptr);
}

TEST_F(LogList, EventLogsThatCannotBeReadAreNamedOnce) {
    const fs::path journal = dir_ / "journal.json";
    agent::set_event_reader_factory(
        [journal] { return agent::json_lines_reader(journal.string()); });
    const std::string line = "The event logs offered cannot be read: No such file or directory";
    EXPECT_EQ(scan({"eventlog: *"}).size(), 3u);
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    agenttest::writeFile(journal, "");
    scan({"eventlog: System"});
    const auto again = logged();
    EXPECT_EQ(std::count(again.begin(), again.end(), line), 1);
    agent::set_event_reader_factory(nullptr);
}

TEST_F(LogList, OneBadLineDiscardsTheFileAndTheScanKeepsTheOldList) {
    const fs::path good = dir_ / "good.conf";
    agenttest::writeFile(good, "  # logs\n\n   " + (logs_ / "x.log").string() + "  \r\n");
    agent::agent_conf conf;
    conf.log_chk_conf = good.string();
    agent::check_context context;
    context.conf = &conf;
    agent::devtree root;
    ASSERT_EQ(agent::log_scan(root, context), std::nullopt);
    EXPECT_EQ(agent::log_check_patterns().size(), 1u);

    for (const char* bad : {"/var/log/**", "/var/lo**gs/x", "logs/x.log", "C:\\logs\\x.log"}) {
        SCOPED_TRACE(bad);
        agenttest::writeFile(good, (logs_ / "app.txt").string() + "\n" + bad + "\n");
        EXPECT_EQ(agent::read_log_check_config(good.string()), std::nullopt);
        agent::devtree again;
        agent::log_scan(again, context);
        tree_ = agent::take_top_groups(again);
        EXPECT_EQ(paths(), (std::vector<std::string>{base() + "x.log"}));
    }
    const auto lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Read new log check configuration"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Unable to read new log check configuration! Keeping old configuration"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "No line must end with '**' - skipping line"),
              lines.end());
    agent::log_check_patterns().clear();
}

// A list that someone else could have written names files for the agent to
// read: it is a failed read, and the scan keeps the list it had.
struct RefusedList {
    const char* label;
    // Replaces the list at path (in dir) with one naming /etc/shadow.
    std::function<void(const fs::path& dir, const fs::path& path)> plant;
    const char* why;  // the level 2 line's reason; none: no such line
    bool needsRoot = false;
};

class RefusedLists : public LogList, public ::testing::WithParamInterface<RefusedList> {};

TEST_P(RefusedLists, AreAFailedRead) {
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving the file to another user needs root";
    const fs::path lists = dir_ / "lists";
    fs::create_directory(lists);
    const fs::path list = lists / "logs.conf";
    agenttest::writeFile(list, (logs_ / "x.log").string() + "\n");
    ASSERT_EQ(::chmod(list.c_str(), 0644), 0);
    agent::agent_conf conf;
    conf.log_chk_conf = list.string();
    agent::check_context context;
    context.conf = &conf;
    agent::devtree root;
    ASSERT_EQ(agent::log_scan(root, context), std::nullopt);
    ASSERT_EQ(agent::log_check_patterns().size(), 1u);

    GetParam().plant(lists, list);
    EXPECT_EQ(agent::read_log_check_config(list.string()), std::nullopt);
    agent::devtree again;
    agent::log_scan(again, context);
    tree_ = agent::take_top_groups(again);
    EXPECT_EQ(paths(), (std::vector<std::string>{base() + "x.log"}));
    const auto lines = logged();
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("Unable to open log configuration \"" + list.string() + "\""));
    EXPECT_TRUE(has("Unable to read new log check configuration! Keeping old configuration"));
    if (GetParam().why != nullptr) {
        EXPECT_TRUE(has("Log configuration \"" + list.string() + "\" refused: " + GetParam().why));
    }
    ::chmod(lists.c_str(), 0700);
    agent::log_check_patterns().clear();
}

void shadowList(const fs::path& path) { agenttest::writeFile(path, "/etc/shadow\n"); }

INSTANTIATE_TEST_SUITE_P(
    Agent, RefusedLists,
    ::testing::Values(RefusedList{"WritableByAll",
                                  [](const fs::path&, const fs::path& path) {
                                      shadowList(path);
                                      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
                                  },
                                  "writable by others or owned by another user"},
                      RefusedList{"OwnedByAnotherUser",
                                  [](const fs::path&, const fs::path& path) {
                                      shadowList(path);
                                      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                                  },
                                  "writable by others or owned by another user", true},
                      RefusedList{"Fifo",
                                  [](const fs::path&, const fs::path& path) {
                                      fs::remove(path);
                                      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                                  },
                                  "not a regular file"},
                      RefusedList{"LinkInADirectoryAllMayWrite",
                                  [](const fs::path& dir, const fs::path& path) {
                                      const fs::path elsewhere =
                                          dir.parent_path() / "elsewhere.conf";
                                      shadowList(elsewhere);
                                      fs::remove(path);
                                      fs::create_symlink(elsewhere, path);
                                      ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
                                  },
                                  "symbolic link in a directory that others may write"},
                      RefusedList{"Missing",
                                  [](const fs::path&, const fs::path& path) { fs::remove(path); },
                                  nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
