/*
 * Follows custom checks from the definitions file to the result of a run. A test writes the file,
 * then either reads it into a list with read_custom_checks or scans it into the device tree and
 * runs single devices through check_device. The commands are mostly small shell scripts made for
 * the test, so their output, exit code and running time are known. A scan has to come before a
 * run, because devices are looked up in the scanned tree.
 */
#include "client/custom_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/client/definition_fixture.h"
#include "tests/client/process_watch.h"
#include "tests/param_names.h"

namespace {

namespace fs = std::filesystem;

// Gives the tests a definitions file of their own and the steps on it: scan() builds the "custom"
// group, device() finds a node in it and run() executes that node's check.
class CustomChecks : public agenttest::DefinitionFixture {
  protected:
    CustomChecks() : DefinitionFixture("custom.conf", &agent::agent_conf::custom_chk_conf) {}

    // Scans the definitions into the tree, every threshold and bit set off.
    agent::devtree& scan() {
        agent::devtree* custom = &scanGroup(agent::custom_scan, "custom");
        for (const auto& node : custom->devnodes) {
            // With every limit off, a status other than kGood comes from the check itself and not
            // from its value. Bitmap types have a different "off" in the first two places: 0
            // instead of -1.
            const bool bits = agent::evaluation_of(node->type) == agent::evaluation::bitmap;
            node->thresholds = bits ? std::array<int32_t, 4>{0, 0, -1, -1}
                                    : std::array<int32_t, 4>{-1, -1, -1, -1};
            node->real_thresholds = {-1, -1, -1, -1};
        }
        return *custom;
    }
    agent::devnode& device(const std::string& name) {
        for (const auto& node : agent::find_top(tree_, "custom")->devnodes)
            if (node->id == name) return *node;
        // A reference has to be returned even so: the failure is recorded and the first node of
        // the tree stands in.
        ADD_FAILURE() << "no devnode " << name;
        return *tree_.front()->devnodes.front();
    }
    // No value means that the check gave no result at all, which is not the same as a result with
    // an error. The time is passed in so that tests of rates can choose the seconds between
    // readings.
    std::optional<agent::resnode> run(const std::string& name, int64_t now = 1000) {
        return agent::check_device(device(name), context_, now);
    }
    // Keeps the order of the list, which has the last section of the file first.
    std::vector<std::string> names(const agent::custom_check_list& list) {
        std::vector<std::string> out;
        for (const auto& check : list) out.push_back(check->name);
        return out;
    }
};

TEST_F(CustomChecks, ReadsSectionsIntoAListInReverseAndRefusesMalformedFiles) {
    // Each row is a file, the error expected and the names in the list afterwards. Keys are
    // compared exactly, case and blanks included: "command = x" has the unknown key "command ",
    // which is ignored, and the section then fails for want of a command.
    struct {
        const char* label;
        std::string text;
        std::optional<std::string> error;
        // A section joins the list only once it is complete. A bad line inside [b] therefore
        // leaves just "a", while a bad header after [b] leaves both.
        std::vector<std::string> names;
    } cases[] = {
        {"empty", "", std::nullopt, {}},
        {"comments only", "# nothing\n\n   \n#[x]\n", std::nullopt, {}},
        {"two", "[a]\ncommand=x\n\n# c\n[b]\nexecfile=y\n", std::nullopt, {"b", "a"}},
        {"trailing blanks", "[a]  \r\ncommand=x \t\r\n", std::nullopt, {"a"}},
        {"unknown keys", "[a]\nfoo=bar\nCommand=z\ncommand=x\n", std::nullopt, {"a"}},
        {"leading blank key", "[a]\n command=x\n", "No executeable is given for check", {}},
        {"blank before equals", "[a]\ncommand = x\n", "No executeable is given for check", {}},
        {"no equals", "[a]\ncommand\n", "Expected equalsign", {}},
        {"key before a section", "command=x\n", "Expected [checkname], got command=x", {}},
        {"indented section", " [a]\n", "Expected [checkname], got  [a]", {}},
        {"open section", "[a\ncommand=x\n", "Expected [checkname], got [a", {}},
        {"empty name", "[]\ncommand=x\n", "Check without a name found", {}},
        {"empty command", "[a]\ncommand=\n", "Command expected", {}},
        {"empty timeout", "[a]\ncommand=x\ntimeout=\n", "Timeout expected", {}},
        {"negative timeout", "[a]\ncommand=x\ntimeout=-1\n", "Timeout expected", {}},
        {"empty exit code", "[a]\ncommand=x\nno_value_exitcode=\n", "Expected integer", {}},
        {"empty no match", "[a]\ncommand=x\nno_value_if_no_match=\n", "Expected integer", {}},
        {"bad type",
         "[a]\ncommand=x\ntype=Integer\n",
         "One of boolean, integer, real, diff_integer and diff_real expected",
         {}},
        {"empty unit", "[a]\ncommand=x\nunit=\n", "Unit expected", {}},
        {"empty pattern", "[a]\ncommand=x\nresult_pattern=\n", "Pattern expected", {}},
        {"pattern without group",
         "[a]\ncommand=x\nresult_pattern=^Result: [0-9]+$\n",
         "The result needs to be enclosed in parentheses",
         {}},
        // Earlier sections stay when a later one fails.
        {"second fails", "[a]\ncommand=x\n[b]\ncommand\n", "Expected equalsign", {"a"}},
        {"third header bad", "[a]\ncommand=x\n[b]\ncommand=y\nx\n[c", "Expected equalsign", {"a"}},
        {"bad header after two",
         "[a]\ncommand=x\n[b]\ncommand=y\n[c",
         "Expected [checkname], got [c",
         {"b", "a"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        definitions(c.text);
        // A fresh list for each case, as a failed read leaves the earlier sections in it.
        agent::custom_check_list list;
        EXPECT_EQ(agent::read_custom_checks(conf_file_.string(), list), c.error);
        EXPECT_EQ(names(list), c.names);
    }
    agent::custom_check_list list;
    EXPECT_EQ(agent::read_custom_checks((dir_ / "missing").string(), list), "Cannot open file");
    definitions("[a]\ncommand=x\nresult_pattern=(\n");
    agent::error_text compile = agent::read_custom_checks(conf_file_.string(), list);
    // The text for a pattern that does not compile depends on the C library, so only its presence
    // and its length are checked.
    ASSERT_TRUE(compile);
    EXPECT_FALSE(compile->empty());
    EXPECT_LE(compile->size(), 80u);
}

TEST_F(CustomChecks, CompletesEachDefinitionWithItsDefaults) {
    definitions(
        "[b]\ncommand=p\n"
        "[i]\ncommand=p\ntype=integer\ntimeout=0\nunit=%\n"
        "[r]\ncommand=  p q\ntype=real\ntimeout=3\nno_value_exitcode=7\nno_value_if_no_match=0\n"
        "[d]\ncommand=p\ntype=diff_integer\nresult_pattern=^n=([0-9]+)\n"
        "[e]\ncommand=p\ntype=diff_real\ncommand=last\n");
    agent::custom_check_list list;
    ASSERT_FALSE(agent::read_custom_checks(conf_file_.string(), list));
    // Last section first: list[0] is [e], the end of the file.
    ASSERT_EQ(names(list), (std::vector<std::string>{"e", "d", "r", "i", "b"}));
    const agent::custom_check& e = *list[0];
    const agent::custom_check& d = *list[1];
    const agent::custom_check& r = *list[2];
    const agent::custom_check& i = *list[3];
    const agent::custom_check& b = *list[4];
    EXPECT_EQ(b.type, agent::custom_type::boolean);
    EXPECT_EQ(b.timeout, 10);
    // A boolean is judged by its exit code and gets no default pattern, unlike the other types.
    EXPECT_FALSE(b.pattern);
    EXPECT_FALSE(b.no_value_if_no_match);
    EXPECT_EQ(i.type, agent::custom_type::integer);
    // timeout=0 counts as not given and takes the default of 10.
    EXPECT_EQ(i.timeout, 10);
    EXPECT_EQ(i.unit, "%");
    ASSERT_TRUE(i.pattern);
    // Blanks before the command are dropped, those within it stay.
    EXPECT_EQ(r.command, "p q");
    EXPECT_EQ(r.timeout, 3);
    EXPECT_EQ(r.no_value_exitcode, 7);
    // The key was given as 0 and still switches this on: its presence counts, not its number.
    EXPECT_TRUE(r.no_value_if_no_match);
    ASSERT_TRUE(r.pattern);
    EXPECT_EQ(d.type, agent::custom_type::diff_integer);
    // Of a key given twice, the last value holds.
    EXPECT_EQ(e.command, "last");
    EXPECT_EQ(logged().back(), "Custom check \"e\" found");

    // The default patterns: the real one needs a decimal point.
    struct {
        const agent::custom_check* check;
        const char* line;
        bool matches;
    } lines[] = {{&i, "Result: 42", true},   {&i, "Result:42  ", true}, {&i, "Result: 4.5", false},
                 {&i, "Result: -3", false},  {&i, " Result: 1", false}, {&r, "Result: 42", false},
                 {&r, "Result: 42.5", true}, {&r, "Result: 42.", true}, {&r, "Result: .5", false}};
    // The blank after the colon is optional and blanks may follow the number, but none may precede
    // "Result". Neither default takes a sign. The real pattern needs digits before the point but
    // not after it, so "42." matches and ".5" does not.
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        EXPECT_EQ(::regexec(l.check->pattern->get(), l.line, 0, nullptr, 0) == 0, l.matches);
    }
}

TEST_F(CustomChecks, TheScanOffersOneDevnodePerDefinitionInFileOrder) {
    definitions(
        "[first]\ncommand=p\nunit=%\n[second]\ncommand=p\ntype=integer\nunit=MB\n"
        "[third]\ncommand=p\ntype=real\n[fourth]\ncommand=p\ntype=diff_integer\n"
        "[fifth]\ncommand=p\ntype=diff_real\n");
    agent::devtree& group = scan();
    EXPECT_EQ(group.label, "Custom AgentChecks");
    EXPECT_EQ(group.name_template, "Custom check %0r");
    struct {
        const char* id;
        // Both difference types are real whatever they read, since they report a rate: 11 counted
        // in 10 seconds is 1.1.
        int32_t type;
        // A boolean's unit gets a 1 in front, so "%" becomes "1%"; other types keep theirs, and a
        // definition without a unit has none.
        std::optional<std::string> unit;
    } expected[] = {{"first", agent::kBoolean, "1%"},
                    {"second", agent::kIntegerContinuous, "MB"},
                    {"third", agent::kRealContinuous, std::nullopt},
                    {"fourth", agent::kRealContinuous, std::nullopt},
                    {"fifth", agent::kRealContinuous, std::nullopt}};
    // Stops the test on a wrong count, before the loop indexes past the end.
    ASSERT_EQ(group.devnodes.size(), 5u);
    for (std::size_t n = 0; n < 5; ++n) {
        const agent::devnode& node = *group.devnodes[n];
        SCOPED_TRACE(node.id);
        // The list holds the definitions in reverse; the devnodes are back in the order of the
        // file.
        EXPECT_EQ(node.id, expected[n].id);
        EXPECT_EQ(node.name, expected[n].id);
        EXPECT_EQ(node.comment, "");
        EXPECT_EQ(node.unit, expected[n].unit);
        EXPECT_EQ(node.type, expected[n].type);
        EXPECT_EQ(node.description, 21);
        EXPECT_EQ(node.group, &group);
    }
    std::vector<std::string> lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Scanning custom checks"), lines.end());
    EXPECT_EQ(lines.back(), "Scan of custom checks complete");
}

TEST_F(CustomChecks, AFileOthersMayWriteOrAnotherUserOwnsGivesNoChecks) {
    definitions("[a]\ncommand=p\n");
    ::chmod(conf_file_.c_str(), 0666);
    EXPECT_TRUE(scan().devnodes.empty());
    // The list that runs look their definitions up in is empty as well, not just the tree.
    EXPECT_TRUE(agent::custom_checks().empty());
    std::vector<std::string> lines = logged();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Cannot read custom checks: Unsafe owner or mode"),
        lines.end());
    // A file that fails part-way gives no checks either.
    definitions("[a]\ncommand=p\n[b]\n");
    // read_custom_checks would leave "a" in its list here; the scan discards it along with the
    // broken section.
    EXPECT_TRUE(scan().devnodes.empty());
    definitions("[a]\ncommand=p\n");
    // A failed scan leaves nothing behind that keeps the next one from succeeding.
    EXPECT_EQ(scan().devnodes.size(), 1u);
    // Only root may give a file away, so for other users the test ends here, with the checks above
    // already made.
    if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
    ASSERT_EQ(::chown(conf_file_.c_str(), 65534, 65534), 0);
    agent::custom_check_list list;
    EXPECT_EQ(agent::read_custom_checks(conf_file_.string(), list), "Unsafe owner or mode");
    EXPECT_TRUE(scan().devnodes.empty());
}

TEST_F(CustomChecks, AFifoOrAPlantedLinkAtTheFileIsNotRead) {
    definitions("[a]\ncommand=p\n");
    const fs::path elsewhere = dir_ / "elsewhere.conf";
    // Moves the valid file away, which frees the name for the FIFO and gives the link something
    // readable to point at.
    fs::rename(conf_file_, elsewhere);
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    conf_file_ = shared / "custom.conf";
    // The scan takes the path from the configuration, so it has to change together with
    // conf_file_.
    conf_.custom_chk_conf = conf_file_.string();
    agent::custom_check_list list;
    // Without the non-blocking open the FIFO would hold the agent in open.
    ASSERT_EQ(::mkfifo(conf_file_.c_str(), 0600), 0);
    EXPECT_EQ(agent::read_custom_checks(conf_file_.string(), list), "Cannot open file");
    fs::remove(conf_file_);
    fs::create_symlink(elsewhere, conf_file_);
    // World-writable with the sticky bit, as /tmp is: any user could have put the link there. The
    // target is a valid file, so the refusal is due to the link's place alone.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    EXPECT_EQ(agent::read_custom_checks(conf_file_.string(), list), "Cannot open file");
    EXPECT_TRUE(scan().devnodes.empty());
    // In a directory of ours the link is followed.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    // The same link to the same file as before; only the directory's mode has changed.
    EXPECT_EQ(agent::read_custom_checks(conf_file_.string(), list), std::nullopt);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a"}));
}

TEST_F(CustomChecks, TheExitCodeAndTheFirstMatchingLineFormTheResult) {
    // Each row becomes a section with a script of its own. Output is judged line by line and the
    // first match counts. The tail of the overlong line, "Result: 8", is not taken for a line of
    // its own, so the value is 3. 2147483647 is the largest value an int32_t holds; one more is an
    // error, not a wrapped number.
    struct {
        const char* label;
        std::string keys;  // beside command=
        std::string body;
        // An error still has a result, with value 0; none is for the runs that a no_value key
        // silences.
        std::optional<int32_t> value;  // none: no result at all
        double real;
        std::string comment;  // of an error or a boolean
    } cases[] = {
        {"integer", "type=integer", "echo 'Result: 42'", 42, 0, ""},
        {"integer default pattern refuses a sign", "type=integer", "echo 'Result: -3'", 0, 0,
         "Custom check returned no value"},
        {"own pattern with a sign", "type=integer\nresult_pattern=^Result: *(-?[0-9]+)$",
         "echo 'Result: -3'", 0, 0,
         "own_pattern_with_a_sign: Error parsing result \"-3\": Negative numbers are not "
         "supported"},
        {"no value without a match", "type=integer\nno_value_if_no_match=0", "echo nothing",
         std::nullopt, 0, ""},
        {"real needs a point", "type=real", "echo 'Result: 42'", 0, 0,
         "Custom check returned no value"},
        {"real", "type=real", "echo 'Result: 42.5'", 0, 42.5, ""},
        {"first match counts", "type=integer", "echo 'Result: 1'; echo 'Result: 2'", 1, 0, ""},
        {"boolean success", "", "exit 0", 1, 0, "Success"},
        {"boolean failure", "", "echo 'Result: 1'; exit 3", 0, 0, "Failed"},
        {"boolean with a pattern", "result_pattern=(.*)", "echo 'Result: 5'", 1, 0, "Success"},
        {"failed exit", "type=integer", "echo 'Result: 4'; exit 2", 0, 0,
         "Failed with exit code 2"},
        {"no value exit code", "type=integer\nno_value_exitcode=4", "echo 'Result: 4'; exit 4",
         std::nullopt, 0, ""},
        {"no value exit code of a boolean", "no_value_exitcode=4", "exit 4", std::nullopt, 0, ""},
        {"largest integer", "type=integer", "echo 'Result: 2147483647'", 2147483647, 0, ""},
        {"too large", "type=integer", "echo 'Result: 2147483648'", 0, 0,
         "Number too large to fit in an integer check result. Use type=real instead."},
        {"standard error", "type=integer", "echo 'Result: 7' >&2", 7, 0, ""},
        {"carriage return", "type=integer", "printf 'Result: 5\\r\\n'", 5, 0, ""},
        {"last line without line end", "type=integer", "printf 'Result: 9'", 9, 0, ""},
        {"overlong line", "type=integer",
         "printf '" + std::string(300, 'x') + "Result: 8\\nResult: 3\\n'", 3, 0, ""},
        {"value after blanks", "type=integer\nresult_pattern=^Value:(.*)$", "echo 'Value:   12'",
         12, 0, ""},
        {"reduced environment", "",
         "[ -z \"$KELVUN_REGISTRY_DIR\" ] && [ \"$LANG\" = C ] && [ -n \"$PATH\" ]", 1, 0,
         "Success"},
        {"no input", "", "read line; [ $? -ne 0 ]", 1, 0, "Success"},
    };
    std::string text;
    for (auto& c : cases) {
        // Section names come from the labels: "own pattern with a sign" turns into
        // own_pattern_with_a_sign, the name seen in that case's expected comment.
        const std::string name = testnames::fromLabel(c.label);
        text += "[" + name + "]\ncommand=" + program(name + ".sh", c.body) + "\n" + c.keys + "\n";
    }
    // All cases share one file and one scan; afterwards each is run by its name.
    definitions(text);
    scan();
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<agent::resnode> r = run(testnames::fromLabel(c.label));
        ASSERT_EQ(r.has_value(), c.value.has_value());
        if (!r) continue;
        // "Failed" is no error: a boolean whose program exits with 3 has value 0 and status kGood.
        // Any other comment in the table belongs to an error.
        const bool error = c.comment != "" && c.comment != "Success" && c.comment != "Failed";
        EXPECT_EQ(r->status, error ? agent::kError : agent::kGood);
        EXPECT_EQ(r->value, *c.value);
        // Compared exactly, which works because 42.5 has an exact binary form.
        EXPECT_EQ(r->real_value, c.real);
        EXPECT_EQ(r->comment.value_or(""), c.comment);
    }
}

TEST_F(CustomChecks, TheCommandLineIsSplitLikeTheCRunTimeAndNoShellSeesIt) {
    // Prints the number of arguments as the result, then each argument in brackets, which shows
    // where the command line was split.
    const std::string args =
        program("args.sh", "echo \"Result: $#\"; for a in \"$@\"; do echo \"[$a]\"; done");
    const std::string marker = (dir_ / "touched").string();
    definitions("[args]\ncommand=\"" + args + "\" $(touch " + marker +
                ") \"two words\" a\\\"b ;ls\ntype=integer\n");
    scan();
    std::optional<agent::resnode> r = run("args");
    ASSERT_TRUE(r);
    // The five are "$(touch", the marker's path with ")", "two words", a"b and ";ls". The quotes
    // around the program's own path are removed as well.
    EXPECT_EQ(r->value, 5);
    // A shell would have run the touch and created this file.
    EXPECT_FALSE(fs::exists(marker));
    std::vector<std::string> lines = logged();
    for (const char* word :
         {"args : [$(touch", "args : [two words]", "args : [a\"b]", "args : [;ls]"})
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(word, 0) == 0; }),
                  lines.end())
            << word;
}

TEST_F(CustomChecks, AProgramThatCannotStartOrAnUnknownNameIsAnError) {
    definitions("[missing]\ncommand=/nonexistent/kelvun-check\n");
    scan();
    std::optional<agent::resnode> r = run("missing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, agent::kError);
    EXPECT_EQ(r->comment,
              "Failed executing '/nonexistent/kelvun-check': No such file or directory");
    // Renames only the node. The definition keeps its old name, so the lookup by id finds nothing.
    device("missing").id = "renamed";
    r = run("renamed");
    EXPECT_EQ(r->comment, "Cannot find custom check name \"renamed\"");
}

TEST_F(CustomChecks, ABareProgramNameIsTakenFromTheAgentsOwnDirectoryFirst) {
    // The test program itself lies in the running program's directory, which
    // is not on PATH; a filter that matches no test makes it end with 0.
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    definitions("[own]\ncommand=" + self + " --gtest_filter=NoSuchTest\n[path]\ncommand=true\n");
    scan();
    EXPECT_EQ(run("own")->comment, "Success");
    // A name that the agent's directory lacks is still looked for on PATH.
    EXPECT_EQ(run("path")->comment, "Success");
}

TEST_F(CustomChecks, DifferenceTypesGiveARatePerSecondFromTheSecondReading) {
    const std::string counter = (dir_ / "counter").string();
    // The script prints whatever the counter file holds, so each step can change the reading
    // without touching the definition or scanning again.
    const std::string reader = program("counter.sh", "cat '" + counter + "'");
    definitions("[ints]\ncommand=" + reader + "\ntype=diff_integer\n[reals]\ncommand=" + reader +
                "\ntype=diff_real\n");
    scan();
    struct {
        const char* label;
        const char* device;
        const char* output;
        int64_t now;
        // The change divided by the seconds since the same device's previous reading: 5 to 105 in
        // 50 seconds is 2.0, 10.0 to 15.5 in 5 is 1.1. Only integers are taken as wrapped when
        // they fall; a real going from 15.5 to 5.5 gives -2.0.
        std::optional<double> rate;  // none: the first reading's error
    } steps[] = {
        {"first integer", "ints", "Result: 4294967290", 1000, std::nullopt},
        // A 32-bit counter that wrapped: 4294967290 to 5 is 11.
        {"wrapped", "ints", "Result: 5", 1010, 1.1},
        {"growing", "ints", "Result: 105", 1060, 2.0},
        {"first real", "reals", "Result: 10.0", 2000, std::nullopt},
        {"real", "reals", "Result: 15.5", 2005, 1.1},
        {"real falling", "reals", "Result: 5.5", 2010, -2.0},
    };
    // The order matters: each step is measured against the one before it on the same device. The
    // two devices keep separate readings, so "reals" starts with an error of its own.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        agenttest::writeFile(counter, std::string(s.output) + "\n");
        std::optional<agent::resnode> r = run(s.device, s.now);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->time, s.now);
        if (s.rate) {
            EXPECT_EQ(r->status, agent::kGood);
            // 1.1 has no exact binary form, hence a comparison that allows for rounding.
            EXPECT_DOUBLE_EQ(r->real_value, *s.rate);
        } else {
            EXPECT_EQ(r->status, agent::kError);
            EXPECT_EQ(r->comment, "Value available after one more reading");
        }
    }
    // A new scan starts the readings afresh.
    scan();
    agenttest::writeFile(counter, "Result: 200\n");
    // Had the reading of 105 at 1060 survived the scan, a rate would have come back instead of
    // this error.
    EXPECT_EQ(run("ints", 5000)->comment, "Value available after one more reading");

    // The first reading sets the real value -1 before the error path clears it.
    agenttest::writeFile(counter, "Result: 1.5\n");
    agent::resnode raw;
    raw.time = 9000;
    // Only "ints" has run since the last scan, so this is again a first reading for "reals".
    agent::devnode& reals = device("reals");
    // Called directly, since check_device would return the result only after the error path had
    // cleared the value.
    agent::check_outcome first = agent::custom_execute(reals, &raw, context_);
    EXPECT_EQ(first.error, "Value available after one more reading");
    EXPECT_EQ(raw.real_value, -1.0);
}

TEST_F(CustomChecks, AProgramPastItsTimeOutDiesWithEverythingItStarted) {
    // The script notes two process ids here, first that of the sleep it leaves in the background,
    // then its own.
    const std::string pids = (dir_ / "pids").string();
    definitions("[slow]\ncommand=" +
                program("slow.sh", "sleep 60 & echo $! > '" + pids + "'; echo $$ >> '" + pids +
                                       "'; echo 'Result: 1'; sleep 60") +
                "\ntype=integer\ntimeout=1\n");
    scan();
    std::optional<agent::resnode> r = run("slow");
    ASSERT_TRUE(r);
    // The "Result: 1" printed before the limit does not count: a run that times out is an error.
    EXPECT_EQ(r->comment, "Timeout (1 s)");
    std::ifstream in(pids);
    pid_t grandchild = 0, child = 0;
    in >> grandchild >> child;
    // Zero would mean that the script never got as far as writing its ids, and the checks below
    // would prove nothing.
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(child, 0);
    // The shell did not wait for this process, so ending the shell alone would leave it asleep for
    // a minute.
    EXPECT_TRUE(agenttest::waitGone(grandchild));
    EXPECT_TRUE(agenttest::waitGone(child));
}

TEST_F(CustomChecks, AProgramThatClosesItsOutputButRunsOnTimesOutToo) {
    // One id is enough: exec without a program only redirects the output, and the shell stays the
    // same process.
    const std::string pid = (dir_ / "pid").string();
    definitions("[quiet]\ncommand=" +
                program("quiet.sh", "echo $$ > '" + pid +
                                        "'; echo 'Result: 1'; exec >/dev/null 2>&1; sleep 60") +
                "\ntype=integer\ntimeout=1\n");
    scan();
    std::optional<agent::resnode> r = run("quiet");
    ASSERT_TRUE(r);
    // The end of the output comes at once here, long before the program's end, so the limit has to
    // cover the wait for the exit too and not just the reading.
    EXPECT_EQ(r->comment, "Timeout (1 s)");
    std::ifstream in(pid);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // The program is ended at its limit and not left to finish its sleep.
    EXPECT_TRUE(agenttest::waitGone(child));
}

}  // namespace
