// kelvun-tool's data commands against the real servers: select writes a
// check's series and a node's incident log as CSV, insert reads that CSV
// back into another object, update changes properties, listmetrics and
// monitormetrics show the server's own metrics. The command-line refusals
// come before any connection.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/kvtools/served_tools.h"

namespace {

using namespace servedtools;

std::string usage(const std::string& message) {
    return "Error: " + message + "\n\nFor usage information, use:\n  kelvun-tool -h\n\n";
}

void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

constexpr int32_t kStart = 1048551903;  // 2003-03-25 00:25:03 UTC

TEST(ToolDataCommands, CommandLineRefusals) {
    char templ[] = "/tmp/kvtool-data-XXXXXX";
    const std::string dir = ::mkdtemp(templ);
    testsupport::LoopbackPort closed;
    const std::vector<std::string> login{"-s", "127.0.0.1", "-p", std::to_string(closed.port()),
                                         "-l", "admin",     "-P", "pw"};
    struct Case {
        std::vector<std::string> words;
        std::string errors;
    };
    const std::string caught = "Caught error: ";
    for (const Case& c : std::vector<Case>{
             {{"select", "-n", "2", "-m", "3", "."},
              usage("Cannot use both -n and -m at the same time.")},
             {{"select", "-m", "3", "-n", "2", "."},
              usage("Cannot use both -n and -m at the same time.")},
             {{"select", "-n", "0", "."}, usage("Cannot limit first number entries.")},
             {{"select", "-m", "-4", "."}, usage("Cannot limit last number entries.")},
             {{"select", "-n", "5x", "."}, caught + "Error parsing: \"5x\"\n"},
             {{"select", "-u", "-t", "%Y", "."},
              usage("Cannot use both -u and -t at the same time.")},
             {{"select", "-u", "-u", "."}, usage("Cannot use both -u and -t at the same time.")},
             {{"select", "-b", "0", "."}, usage("Cannot starttime.")},
             {{"select", "-e", "0", "."}, usage("Cannot endtime.")},
             // An ISO time is exactly 20 characters; one out of range reads
             // as 0.
             {{"select", "-b", "2003-03-25T00:25:03", "."}, caught + "string not in iso_format\n"},
             {{"select", "-b", "2003-03-25-T00:25:030", "."},
              caught + "string not in iso_format\n"},
             {{"select", "-b", "2003-13-25-T00:25:03", "."}, usage("Cannot starttime.")},
             {{"select", "-b", "2003-0x-25-T00:25:03", "."}, caught + "Error parsing: \"0x\"\n"},
             {{"select", "-b", "1048551903", "-e", "1048551903", "."},
              usage("endtime must be higher than starttime")},
             {{"select", "-b", "2003-03-25-T00:25:04", "-e", "1048551903", "."},
              usage("endtime must be higher than starttime")},
             {{"select", "-b", "4000000000", "."}, usage("endtime must be higher than starttime")},
             {{"select", "-x", "."}, usage("Unknown option -x")},
             {{"select", "-bb", "1", "."}, usage("Unknown option -bb")},
             {{"select", "-b"}, usage("Missing parameter to option -b")},
             {{"select"}, usage("No path specified. Either use -i or supply a path.")},
             {{"select", ".", "more"}, usage("No arguments allowed after the object path.")},
             {{"insert"}, usage("No path specified. Either use -i or supply a path.")},
             {{"insert", "-i"}, usage("Missing parameter to option -i")},
             {{"insert", ".", "x"}, usage("No arguments allowed after the object path.")},
             {{"update"}, usage("No path specified. Either use -i or supply a path.")},
             {{"update", "-x", "."}, usage("Unknown option -x")},
             {{"update", "-i"}, usage("Missing parameter to option -i")},
             {{"update", ".", "comment"}, usage("attribute=value expected, got: comment")},
             // A name enters the query where it cannot be quoted.
             {{"update", ".", "a]>User[b=1"}, caught + "Malformed property name: \"a]>User[b\"\n"},
         }) {
        std::vector<std::string> words = login;
        words.insert(words.end(), c.words.begin(), c.words.end());
        const ProgramRun r = runProgram(dir, "kelvun-tool", words);
        EXPECT_EQ(r.status, 1) << c.words.back();
        EXPECT_EQ(r.out, "") << c.words.back();
        EXPECT_EQ(r.errors, c.errors) << c.words[0] << " " << c.words[1];
    }
    std::filesystem::remove_all(dir);
}

// A node with the three kinds of measuring check, each with a twin to
// insert into, every series seeded through the test's own session.
class ToolData : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (HasFatalFailure()) return;
        root = session->domainId();
        node = create(root, "Node", {text("name", "n1")});
        other = create(root, "Node", {text("name", "n2")});
        group = create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
        for (const auto& [name, type] : std::vector<std::pair<std::string, uint32_t>>{{"cont", 0},
                                                                                      {"saw", 4},
                                                                                      {"en", 2},
                                                                                      {"cont2", 0},
                                                                                      {"saw2", 4},
                                                                                      {"en2", 2},
                                                                                      {"cont3", 0},
                                                                                      {"saw3", 4},
                                                                                      {"en3", 2},
                                                                                      {"empty", 0}})
            checks[name] = create(group, "Check", agentCheck(name, type));
        ASSERT_EQ(dataTypeOf(checks["cont"], "tsdbIndex"), 5);
        ASSERT_EQ(dataTypeOf(checks["saw"], "tsdbIndex"), 2);
        ASSERT_EQ(dataTypeOf(checks["en"], "tsdbIndex"), 3);
        ASSERT_EQ(dataTypeOf(node, "tsdbIncident"), 4);
    }

    // Six intervals of five minutes from the start, of the check's kind.
    static dataquery::PutData::Intervals rows(int32_t dataType, int count = 6,
                                              int32_t start = kStart) {
        dataquery::PutData::Intervals list;
        for (int i = 0; i < count; ++i) {
            auto* interval = new protocol::DataInterval;
            const int32_t begin = start + i * 300, end = begin + 300;
            if (dataType == 3)
                dataquery::setEnum(*interval, begin, end, 0x29u << i, 5 + i, 2);
            else if (dataType == 2)
                dataquery::setSawtooth(*interval, begin, end, 9.5 + i, 8.25, 7, 3, 4000000000u);
            else
                dataquery::setContinuous(*interval, begin, end, 100.5 + i, 50.125, -1e-3, 1, 0);
            list.emplace_back(interval);
        }
        return list;
    }

    ProgramRun tool(std::vector<std::string> words) {
        std::vector<std::string> all = login();
        all.insert(all.end(), words.begin(), words.end());
        return runProgram(d.dir(), "kelvun-tool", all);
    }

    std::string file(const std::string& name) { return readFile(d.dir() + "/" + name); }

    std::string root, node, other, group;
    std::map<std::string, std::string> checks;
};

// select -> file -> insert into a twin (which holds one interval of its
// own an hour before) -> select of the span again gives the same CSV, in
// seconds and in the default form.
TEST_F(ToolData, CsvRoundTripOfEveryKind) {
    const std::string span[] = {"-b", std::to_string(kStart), "-e", "1048600000"};
    for (const auto& [name, type] :
         std::vector<std::pair<std::string, int32_t>>{{"cont", 5}, {"saw", 2}, {"en", 3}}) {
        ASSERT_EQ(put(checks[name], "tsdbIndex", type, rows(type)), 0) << name;
        for (const std::string twin : {"2", "3"})
            ASSERT_EQ(put(checks[name + twin], "tsdbIndex", type, rows(type, 1, kStart - 3600)), 0)
                << name;
        for (const std::string& form : {std::string("-u"), std::string()}) {
            const std::string twin = name + (form.empty() ? "3" : "2");
            std::vector<std::string> words{"-f", name + ".csv", "select"};
            if (!form.empty()) words.push_back(form);
            words.insert(words.end(), std::begin(span), std::end(span));
            words.insert(words.end(), {"-i", checks[name]});
            ProgramRun r = tool(words);
            ASSERT_EQ(r.status, 0) << r.errors;
            const std::string csv = file(name + ".csv");
            const std::string header =
                type == 3 ? "Begin,End,Mask,ngood,nbad\n" : "Begin,End,Min,Avg,Max,ngood,nbad\n";
            ASSERT_TRUE(csv.starts_with(header)) << csv;
            EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7) << csv;
            struct stat st {};
            ASSERT_EQ(::stat((d.dir() + "/" + name + ".csv").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);

            r = tool({"-f", name + ".csv", "insert", ".,n1,agentchecks^grp^" + twin});
            ASSERT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(r.out, "");
            words[1] = twin + ".csv";
            words.back() = checks[twin];
            r = tool(words);
            ASSERT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(file(twin + ".csv"), csv) << name << " " << form;
        }
    }
    // The seconds form is plain; the counts keep their full 32 bits.
    const ProgramRun seconds =
        tool({"select", "-u", "-n", "2", span[0], span[1], "-i", checks["saw"]});
    EXPECT_EQ(seconds.out,
              "Begin,End,Min,Avg,Max,ngood,nbad\n1048551903,1048552203,7,8.25,9.5,3,4000000000\n"
              "1048552203,1048552503,7,8.25,10.5,3,4000000000\n")
        << seconds.errors;
    const ProgramRun last =
        tool({"select", "-u", "-m", "2", "-e", "1048600000", "-i", checks["en"]});
    EXPECT_EQ(last.out,
              "Begin,End,Mask,ngood,nbad\n1048553103,1048553403,656,9,2\n"
              "1048553403,1048553703,1312,10,2\n")
        << last.errors;
    // -m 1 without -e asks for the newest record only.
    const ProgramRun newest =
        tool({"select", "-u", "-m", "1", "-b", "1048551903", "-i", checks["en"]});
    EXPECT_EQ(newest.out, "Begin,End,Mask,ngood,nbad\n1048553403,1048553703,1312,10,2\n")
        << newest.errors;
    // Nothing in the span: no header either.
    const ProgramRun none = tool({"select", "-u", "-e", "1048000000", "-i", checks["cont"]});
    EXPECT_EQ(none.status, 0) << none.errors;
    EXPECT_EQ(none.out, "");
}

TEST_F(ToolData, IncidentsAndInsertRefusals) {
    dataquery::PutData::Intervals incidents;
    for (const char* message : {"say \"hi\"", "plain"}) {
        auto* interval = new protocol::DataInterval;
        dataquery::setIncident(*interval, kStart + static_cast<int32_t>(incidents.size()), 3,
                               message);
        incidents.emplace_back(interval);
    }
    ASSERT_EQ(put(node, "tsdbIncident", 4, std::move(incidents)), 0);
    dataquery::PutData::Intervals seed;
    seed.emplace_back(new protocol::DataInterval);
    dataquery::setIncident(*seed.front(), kStart - 100, 1, "seed");
    ASSERT_EQ(put(other, "tsdbIncident", 4, std::move(seed)), 0);

    ProgramRun r =
        tool({"-f", "log.csv", "select", "-u", "-b", "1048551000", "-e", "1048600000", ".,n1"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(file("log.csv"),
              "Time,Severity,Text\n1048551903,3,\"say \"hi\"\"\n1048551904,3,\"plain\"\n");
    r = tool({"-f", "log.csv", "insert", ".,n2"});
    ASSERT_EQ(r.status, 0) << r.errors;
    // The quotes that select put around the text are stored with it.
    r = tool({"select", "-u", "-b", "1048551000", "-e", "1048600000", ".,n2"});
    EXPECT_EQ(r.out,
              "Time,Severity,Text\n1048551803,1,\"seed\"\n1048551903,3,\"\"say \"hi\"\"\"\n"
              "1048551904,3,\"\"plain\"\"\n")
        << r.errors;

    const std::string caught = "Caught error: ";
    struct Case {
        std::string csv;
        std::string target;
        int status;
        std::string errors;
    };
    for (const Case& c : std::vector<Case>{
             {"Time,Severity,Text\n1,2,\"a,b\"\n", ".,n2", 1,
              caught + "In line 2: number of fields not 3 as it should be for incidents\n"},
             {"Begin,End\n\n", ".,n1,agentchecks^grp^cont", 1,
              caught + "In line 2: number of fields not 7 as it should be for continuous\n"},
             {"x\n1,2,3,4,5\n1,2\n", ".,n1,agentchecks^grp^en", 1,
              caught + "In line 3: number of fields not 5 as it should be for enum\n"},
             {"x\n1,2,x,4,5\n", ".,n1,agentchecks^grp^en", 1, caught + "Error parsing: \"x\"\n"},
             // A time too short for its positions is never read beyond.
             {"x\n2003-03-25,2,1,1,1\n", ".,n1,agentchecks^grp^en", 1,
              "Caught unknown exception.\n"},
             // The header alone sends nothing.
             {"Begin,End,Mask,ngood,nbad\n", ".,n1,agentchecks^grp^en", 0, ""},
             {"x\n1,2,3,4,5\n", ".,n1,agentchecks^grp^empty", 1, caught + "no such check\n"},
         }) {
        writeFile(d.dir() + "/bad.csv", c.csv);
        if (c.target.find("^en") != std::string::npos) {
            ASSERT_EQ(put(checks["en"], "tsdbIndex", 3, rows(3, 1)), 0);
        }
        if (c.target.find("^cont") != std::string::npos) {
            ASSERT_EQ(put(checks["cont"], "tsdbIndex", 5, rows(5, 1)), 0);
        }
        r = tool({"-f", "bad.csv", "insert", c.target});
        EXPECT_EQ(r.status, c.status) << c.csv;
        EXPECT_EQ(r.errors, c.errors) << c.csv;
    }
    // A missing input file.
    r = tool({"-f", "absent.csv", "insert", ".,n2"});
    EXPECT_EQ(r.errors, usage("Cannot create file \"absent.csv\""));
    // Standard input is read when no file is named.
    writeFile(d.dir() + "/in.csv", "Time,Severity,Text\n1048560000,2,stdin\n");
    r = runProgram(
        d.dir(), "kelvun-tool",
        [&] {
            std::vector<std::string> w = login();
            w.insert(w.end(), {"insert", ".,n2"});
            return w;
        }(),
        d.dir() + "/in.csv");
    EXPECT_EQ(r.status, 0) << r.errors;
    r = tool({"select", "-u", "-m", "1", ".,n2"});
    EXPECT_EQ(r.out, "Time,Severity,Text\n1048560000,2,\"stdin\"\n") << r.errors;
    // Lines of 1,024 characters and more, the header among them, are read
    // whole, and so are the rows after them.
    const std::string longText(1500, 'w');
    writeFile(d.dir() + "/long.csv", "Time,Severity,Text" + std::string(1100, ',') + "\n" +
                                         "1048570000,2," + longText + "\n1048570001,2,after\n");
    r = tool({"-f", "long.csv", "insert", ".,n2"});
    EXPECT_EQ(r.status, 0) << r.errors;
    r = tool({"select", "-u", "-b", "1048569999", "-e", "1048570002", ".,n2"});
    EXPECT_EQ(r.out,
              "Time,Severity,Text\n1048570000,2,\"" + longText + "\"\n1048570001,2,\"after\"\n")
        << r.errors;
}

TEST_F(ToolData, UpdateChangesOnlyWhatDiffers) {
    const std::string path = ".,n1";
    ProgramRun r = tool({"update", path, "comment=a=b", "comment=x=y"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "Succesfully updated object.\n");
    r = tool({"listproperties", path, "comment"});
    EXPECT_EQ(r.out, "comment=\"x=y\"\n") << r.errors;
    r = tool({"update", "-i", node, "comment=x=y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Values are the same, not updating object.\n");
    r = tool({"update", path});
    EXPECT_EQ(r.out, "Values are the same, not updating object.\n");
    // Typed conversions: booleans, null and the refused word.
    r = tool({"update", ".,n1,agentchecks^grp^cont", "active=FALSE"});
    EXPECT_EQ(r.out, "Succesfully updated object.\n") << r.errors;
    r = tool({"listproperties", ".,n1,agentchecks^grp^cont", "active"});
    EXPECT_EQ(r.out, "active=false\n");
    r = tool({"update", ".,n1,agentchecks^grp^cont", "active=2"});
    EXPECT_EQ(r.out, "Succesfully updated object.\n") << r.errors;
    r = tool({"update", ".,n1,agentchecks^grp^cont", "active=yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Caught error: Error parsing: \"yes\"\n");
    r = tool({"update", path, "comment=null"});
    EXPECT_EQ(r.out, "Succesfully updated object.\n") << r.errors;
    r = tool({"listproperties", path, "comment"});
    EXPECT_EQ(r.out, "comment=(NULL)\n");
    // A refusal is the server's text on standard output, exit 0: a name
    // the object lacks goes as a new string property, a name another node
    // has is refused.
    r = tool({"update", path, "checkinScore=notanumber"});
    EXPECT_EQ(r.status, 1);
    for (const std::string assignment : {"fresh=new", "name=n2"}) {
        r = tool({"update", path, assignment});
        EXPECT_EQ(r.status, 0) << assignment;
        EXPECT_TRUE(r.out.starts_with("Error updating " + node + ":\n")) << r.out << r.errors;
    }
}

TEST_F(ToolData, MetricsListedAndMonitored) {
    const ProgramRun list = tool({"listmetrics"});
    ASSERT_EQ(list.status, 0) << list.errors;
    EXPECT_EQ(list.errors, "");
    // Every line: a dotted path, the kind, the unit and the description.
    std::istringstream lines(list.out);
    std::string line, counter;
    int metrics = 0;
    while (std::getline(lines, line)) {
        if (line.starts_with("Where * in {")) continue;
        ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
        ++metrics;
        const std::string path = line.substr(0, line.find('\t'));
        if (counter.empty() && line.find("\tCounterInt64\t") != std::string::npos &&
            path.find('*') == std::string::npos)
            counter = path;
    }
    EXPECT_GT(metrics, 5);
    ASSERT_FALSE(counter.empty()) << list.out;
    // The server's order of the processes may change between two calls.
    const ProgramRun again = tool({"lm"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'),
              std::count(list.out.begin(), list.out.end(), '\n'));

    // Monitoring runs until it is stopped: the first line shows "-" for a
    // difference and the value for -a.
    std::vector<std::string> words = login();
    words.insert(words.end(), {"mm", counter, "-a", counter, "no.such.metric"});
    const std::string out = d.dir() + "/mm.out", err = d.dir() + "/mm.err";
    pid_t pid = servedstack::startProgram(d.dir(), "kelvun-tool", words, out, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An unknown path ends the run before the first line.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // The call's own error text first.
    EXPECT_EQ(readFile(err), "Unknown metric\nCould not monitor: no.such.metric\n");

    words.pop_back();
    pid = servedstack::startProgram(d.dir(), "kelvun-tool", words, out, err);
    EXPECT_TRUE(kelvund::daemontest::waitFor(
        [&] { return readFile(out).find('\n') != std::string::npos; }));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(readFile(err), "Got 2 metrics\n");
    const std::string first = readFile(out).substr(0, readFile(out).find('\n'));
    ASSERT_TRUE(first.starts_with("-\t")) << first;
    EXPECT_EQ(first.substr(2).find_first_not_of("0123456789"), std::string::npos) << first;
}

}  // namespace
