// kelvun-tool's data commands against the real servers: select writes a
// check's series and a node's incident log as CSV, insert reads that CSV
// back into another object, update changes properties, listmetrics and
// monitormetrics show the server's own metrics. The command-line refusals
// come before any connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

#include "common/text_parse.h"
#include "tests/kvtools/served_tools.h"
#include "tests/support/scratch.h"

namespace {

using namespace servedtools;

std::string usage(const std::string& message) {
    return "Error: " + message + "\n\nFor usage information, use:\n  kelvun-tool -h\n\n";
}

constexpr int32_t kStart = 1048551903;  // 2003-03-25 00:25:03 UTC

// Runs kelvun-tool in dir as runProgram does, its address space limited to
// limit bytes, its standard input the named file (a FIFO is opened by the
// program, as a shell would). The sanitizer build reserves its shadow
// memory up front and runs without the limit.
ProgramRun runLimited(const std::string& dir, const std::vector<std::string>& words, rlim_t limit,
                      const std::string& input = "/dev/null") {
    std::vector<std::string> all{std::string(KELVUN_BIN_DIR) + "/kelvun-tool"};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir + "/limited.out", err = dir + "/limited.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        ::dup2(::open(input.c_str(), O_RDONLY), 0);
#if !defined(__SANITIZE_ADDRESS__)
        const struct rlimit bound { limit, limit };
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(125);
#else
        (void)limit;
#endif
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, readFile(out), readFile(err)};
}

TEST(ToolDataCommands, CommandLineRefusals) {
    std::string templ = testsupport::temporaryDirectory() + "/kvtool-data-XXXXXX";
    const std::string dir = ::mkdtemp(templ.data());
    testsupport::LoopbackPort closed;
    const std::vector<std::string> login{"-s", "127.0.0.1", "-p", std::to_string(closed.port()),
                                         "-l", "admin",     "-P", "pw"};
    struct Case {
        std::vector<std::string> words;
        std::string errors;
    };
    const std::string caught = "Caught error: ";
    const std::string lateStart =
        "Cannot read past 2038-01-19 03:14:07 UTC: the start time is too late.";
    const std::string lateEnd =
        "Cannot read past 2038-01-19 03:14:07 UTC: the end time is too late.";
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
             // The series counts seconds in 31 bits: a later bound, cut to
             // them, asked for another span, and the refusal read as none.
             // A late start alone is refused for its lateness, not for the
             // order of the bounds.
             {{"select", "-e", "2147483648", "."}, usage(lateEnd)},
             {{"select", "-b", "2147483648", "-e", "4000000000", "."}, usage(lateStart)},
             {{"select", "-b", "1048551903", "-e", "2040-01-01-T00:00:00", "."}, usage(lateEnd)},
             {{"select", "-b", "2147483648", "."}, usage(lateStart)},
             {{"select", "-b", "4000000000", "."}, usage(lateStart)},
             {{"select", "-b", "4000000000", "-e", "1048551903", "."}, usage(lateStart)},
             {{"select", "-x", "."}, usage("Unknown option -x")},
             {{"select", "-bb", "1", "."}, usage("Unknown option -bb")},
             {{"select", "-b"}, usage("Missing parameter to option -b")},
             {{"select"}, usage("No path specified. Either use -i or supply a path.")},
             {{"select", ".", "more"}, usage("No arguments allowed after path specification.")},
             {{"insert"}, usage("No path specified. Either use -i or supply a path.")},
             {{"insert", "-i"}, usage("Missing parameter to option -i")},
             {{"insert", ".", "x"}, usage("No arguments allowed after path specification.")},
             // An option's value is never the next option, "-" and a letter.
             {{"select", "-t", "-u", "."}, usage("Missing parameter to option -t")},
             {{"select", "-b", "-e", "1048551903", "."}, usage("Missing parameter to option -b")},
             {{"select", "-i", "-u"}, usage("Missing parameter to option -i")},
             {{"insert", "-i", "-f"}, usage("Missing parameter to option -i")},
             {{"update", "-i", "-i", "a=b"}, usage("Missing parameter to option -i")},
             // Nothing may follow an id either.
             {{"select", "-i", "1.2", "more"},
              usage("No arguments allowed after path specification.")},
             {{"select", "-u", "-i", "1.2", ".,n1"},
              usage("No arguments allowed after path specification.")},
             {{"insert", "-i", "1.2", "x"},
              usage("No arguments allowed after path specification.")},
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
        std::string what;
        for (const std::string& w : c.words) what += " " + w;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.errors, c.errors) << what;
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
        return runProgram(d.dir(), "kelvun-tool", with(words));
    }

    // The login words, then these.
    std::vector<std::string> with(std::vector<std::string> words) const {
        std::vector<std::string> all = login();
        all.insert(all.end(), words.begin(), words.end());
        return all;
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
             {"Begin,End,Min,Avg,Max,ngood,nbad\n\n", ".,n1,agentchecks^grp^cont", 1,
              caught + "In line 2: number of fields not 7 as it should be for continuous\n"},
             {"Begin,End,Mask,ngood,nbad\n1,2,3,4,5\n1,2\n", ".,n1,agentchecks^grp^en", 1,
              caught + "In line 3: number of fields not 5 as it should be for enum\n"},
             {"Begin,End,Mask,ngood,nbad\n1,2,x,4,5\n", ".,n1,agentchecks^grp^en", 1,
              caught + "In line 2: Error parsing: \"x\"\n"},
             // A time too short for its positions is never read beyond.
             {"Begin,End,Mask,ngood,nbad\n2003-03-25,2,1,1,1\n", ".,n1,agentchecks^grp^en", 1,
              caught + "In line 2: Error parsing: \"2003-03-25\"\n"},
             // The header alone sends nothing.
             {"Begin,End,Mask,ngood,nbad\n", ".,n1,agentchecks^grp^en", 0, ""},
             // A check that has never measured reads rows of its data type.
             {"x\n1,2,3,4,5\n", ".,n1,agentchecks^grp^empty", 1,
              caught +
                  "In line 1: Not the header \"Begin,End,Min,Avg,Max,ngood,nbad\" of continuous "
                  "data\n"},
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

// 600,000 rows, several times what one request may carry, go in from a
// pipe under an address-space bound far below what they take in memory
// together (about 120 MiB as intervals, over 40 MiB as one request), and
// every one of them is counted in the series read back: the newest level
// holds the newest rows as they were written, the coarser levels the sums
// of the older ones. The same file with a malformed last line sends
// nothing.
TEST_F(ToolData, ALargeFileGoesInRequestsUnderTheBound) {
    constexpr int kRows = 600000;
    constexpr rlim_t kLimit = rlim_t{40} << 20;
    // Each holds one interval an hour before, so that it has data.
    for (const char* name : {"cont", "cont2"})
        ASSERT_EQ(put(checks[name], "tsdbIndex", 5, rows(5, 1, kStart - 3600)), 0);
    const std::string large = d.dir() + "/large.csv";
    std::string lastRows;
    uint64_t bad = 0;
    {
        std::ofstream csv(large, std::ios::binary);
        csv << "Begin,End,Min,Avg,Max,ngood,nbad\n";
        for (int i = 0; i < kRows; ++i) {
            std::ostringstream row;
            const int32_t begin = kStart + 60 * i;
            row << begin << ',' << begin + 60 << ',' << i % 1000 << ',' << i % 1000 << ','
                << i % 1000 << ",1," << i % 3 << '\n';
            csv << row.str();
            if (i >= kRows - 5000) lastRows += row.str();
            bad += i % 3;
        }
    }
    const std::string fifo = d.dir() + "/rows.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer ends when the reader does, whatever it has read.
    ::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        const int to = ::open(fifo.c_str(), O_WRONLY);
        const std::string rows = readFile(large);
        for (std::size_t at = 0; to >= 0 && at < rows.size();) {
            const ssize_t n = ::write(to, rows.data() + at, rows.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        if (to >= 0) ::close(to);
    });
    ProgramRun r = runLimited(d.dir(), with({"insert", "-i", checks["cont"]}), kLimit, fifo);
    writer.join();
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");

    const std::vector<std::string> span{"select", "-u",
                                        "-b",     std::to_string(kStart - 1),
                                        "-e",     std::to_string(kStart + 60 * kRows + 1),
                                        "-i"};
    std::vector<std::string> words = span;
    words.push_back(checks["cont"]);
    r = tool(words);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.out.ends_with(lastRows));
    EXPECT_TRUE(
        r.out.starts_with("Begin,End,Min,Avg,Max,ngood,nbad\n" + std::to_string(kStart) + ","))
        << r.out.substr(0, 100);
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    uint64_t goodRead = 0, badRead = 0;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = splitToList(line, ',', false);
        ASSERT_EQ(f.size(), 7u) << line;
        goodRead += std::stoull(f[5]);
        badRead += std::stoull(f[6]);
    }
    EXPECT_EQ(goodRead, uint64_t{kRows});
    EXPECT_EQ(badRead, bad);

    // A malformed last line, read from the named file: nothing is sent.
    words[3] = std::to_string(kStart - 3601);
    words.back() = checks["cont2"];
    const std::string before = tool(words).out;
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 2) << before;
    std::ofstream(large, std::ios::binary | std::ios::app) << "1,2,3\n";
    r = runLimited(d.dir(), with({"-f", large, "insert", "-i", checks["cont2"]}), kLimit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Caught error: In line " + std::to_string(kRows + 2) +
                            ": number of fields not 7 as it should be for continuous\n");
    EXPECT_EQ(tool(words).out, before);
}

// A line longer than any row can be is refused as soon as it passes that
// length, before more of it is held: read whole, a line of 100 MB through
// a pipe failed its allocation within the bound, the failure was taken for
// the end of the input, and the rows before it were stored, the one after
// it lost, with exit code 0. Nothing is sent.
TEST_F(ToolData, ALineLongerThanAnyRowIsRefusedAtOnce) {
    constexpr rlim_t kLimit = rlim_t{64} << 20;
    ASSERT_EQ(put(checks["cont3"], "tsdbIndex", 5, rows(5, 1, kStart - 3600)), 0);
    const std::vector<std::string> select{"select", "-u", "-b", "1", "-i", checks["cont3"]};
    const std::string before = tool(select).out;
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 2) << before;
    const std::string fifo = d.dir() + "/long.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        const int to = ::open(fifo.c_str(), O_WRONLY);
        std::string head = "Begin,End,Min,Avg,Max,ngood,nbad\n";
        for (int i = 0; i < 3; ++i)
            head += std::to_string(kStart + 60 * i) + "," + std::to_string(kStart + 60 * i + 60) +
                    ",1,2,3,1,0\n";
        const std::string block(1 << 20, '1');
        bool open = to >= 0 && ::write(to, head.data(), head.size()) > 0;
        for (int i = 0; open && i < 100; ++i)
            for (std::size_t at = 0; open && at < block.size();) {
                const ssize_t n = ::write(to, block.data() + at, block.size() - at);
                open = n > 0;
                if (open) at += static_cast<std::size_t>(n);
            }
        const std::string tail = "\n" + std::to_string(kStart + 600) + "," +
                                 std::to_string(kStart + 660) + ",1,2,3,1,0\n";
        // The tool may have stopped reading: a failed write is what the test sees then.
        if (open) (void)!::write(to, tail.data(), tail.size());
        if (to >= 0) ::close(to);
    });
    const ProgramRun r = runLimited(d.dir(), with({"insert", "-i", checks["cont3"]}), kLimit, fifo);
    writer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors,
              "Caught error: In line 5: Longer than 4194304 characters, more than any row "
              "needs\n");
    EXPECT_EQ(tool(select).out, before);
}

// Under a tight bound on its memory the tool died of an uncaught exception
// (the thread that takes the stop signals could not start: "terminate
// called", status 134) or named a failed allocation "std::bad_alloc":
// each bound now ends the run with a failure that names its reason.
// Nothing is sent. (Below about 19 MB the allocator and the C++ runtime
// fail at start-up, before the tool runs.)
TEST_F(ToolData, TightMemoryEndsTheInsertWithItsReason) {
    ASSERT_EQ(put(checks["cont3"], "tsdbIndex", 5, rows(5, 1, kStart - 3600)), 0);
    const std::vector<std::string> select{"select", "-u", "-b", "1", "-i", checks["cont3"]};
    const std::string before = tool(select).out;
    const std::string input = d.dir() + "/wide.csv";
    writeFile(input, "Begin,End,Min,Avg,Max,ngood,nbad\n" + std::to_string(kStart) + "," +
                         std::to_string(kStart + 60) + ",1,2," + std::string(4000000, '3') +
                         ",1,0\n");
    for (rlim_t megabytes = 20; megabytes <= 56; megabytes += 2) {
        const ProgramRun r = runLimited(d.dir(), with({"insert", "-i", checks["cont3"]}),
                                        megabytes * 1000000, input);
        EXPECT_EQ(r.status, 1) << megabytes << " MB: " << r.errors;
        // The sanitizer build runs without the bound: the line is read.
        EXPECT_TRUE(std::regex_match(
            r.errors, std::regex("Error: Cannot start the thread that takes the stop signals: "
                                 "Resource temporarily unavailable\n|"
                                 "Caught error: In line 2: (Not enough memory to (read|check) "
                                 "the line|Max out of range)\n")))
            << megabytes << " MB: " << r.errors;
    }
    EXPECT_EQ(tool(select).out, before);
}

// A tool started with a standard file closed had its connection to the
// server take that number: insert read the socket as its input. Now the
// closed descriptor is /dev/null: an empty input stores nothing, and the
// output of a select goes nowhere, the protocol untouched. A write to
// standard output that fails fails the run with its reason.
TEST_F(ToolData, ClosedStandardFilesAndALostOutput) {
    ASSERT_EQ(put(checks["cont3"], "tsdbIndex", 5, rows(5, 2, kStart - 3600)), 0);
    const std::vector<std::string> select{"select", "-u", "-b", "1", "-i", checks["cont3"]};
    const std::string before = tool(select).out;
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;

    // Reading its own connection, the insert waited for the front end to
    // drop it, long after this deadline.
    ChildSetup noInput;
    noInput.closed = 0;
    noInput.deadlineSeconds = 20;
    ProgramRun r =
        runChild(d.dir(), "kelvun-tool", with({"insert", "-i", checks["cont3"]}), noInput);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(tool(select).out, before);

    ChildSetup noOutput;
    noOutput.closed = 1;
    // Written into the connection, the rows were garbage to the front end.
    using kelvund::daemontest::countOf;
    const int freed = kelvund::daemontest::sessionsFreed(d.log());
    r = runChild(d.dir(), "kelvun-tool", with(select), noOutput);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    EXPECT_TRUE(kelvund::daemontest::waitFor([&] {
        return kelvund::daemontest::sessionsFreed(d.log()) > freed;
    })) << d.log();
    EXPECT_EQ(d.log().find("I/O error"), std::string::npos) << d.log();

    ChildSetup full;
    full.output = "/dev/full";
    r = runChild(d.dir(), "kelvun-tool", with(select), full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Caught error: Cannot write to standard output: " +
                            std::string(std::strerror(ENOSPC)) + "\n");
}

// The series keeps single-precision values, and with good samples only
// finite ones in order: a row it cannot hold is refused with its line
// before anything is sent, never passed over with exit code 0. Without
// good samples an infinite average is kept and read back.
TEST_F(ToolData, RowsTheSeriesCannotHoldAreRefused) {
    ASSERT_EQ(put(checks["cont3"], "tsdbIndex", 5, rows(5, 1, kStart - 3600)), 0);
    ASSERT_EQ(put(checks["saw3"], "tsdbIndex", 2, rows(2, 1, kStart - 3600)), 0);
    dataquery::PutData::Intervals seed;
    seed.emplace_back(new protocol::DataInterval);
    dataquery::setIncident(*seed.front(), kStart - 100, 1, "seed");
    ASSERT_EQ(put(other, "tsdbIncident", 4, std::move(seed)), 0);
    const std::string cont = ".,n1,agentchecks^grp^cont3", saw = ".,n1,agentchecks^grp^saw3";
    const std::string good = "1048551903,1048551963,1,2,3,1,0\n";
    const std::string header = "Begin,End,Min,Avg,Max,ngood,nbad\n";
    const std::string nines(1 << 20, '9');
    struct Case {
        std::string target;
        std::string rows;  // after the header and a good row
        std::string refusal;
    };
    for (const Case& c : std::vector<Case>{
             {cont, "1048552000,1048552060,1,inf,3,1,0\n", "In line 3: Avg out of range"},
             {cont, "1048552000,1048552060,1,1e400,3,1,0\n", "In line 3: Avg out of range"},
             {cont, "1048552000,1048552060,1," + nines + ",3,1,0\n", "In line 3: Avg out of range"},
             {saw, "1048552000,1048552060,-inf,2,3,4,0\n", "In line 3: Min out of range"},
             {saw, "1048552000,1048552060,1,2,nan,4,0\n", "In line 3: Max out of range"},
             // Finite, but no single-precision value: refused with or without
             // good samples.
             {cont, "1048552000,1048552060,1,2,1e39,0,5\n", "In line 3: Max out of range"},
             {cont, "1048552000,1048552060,-1e39,2,3,1,0\n", "In line 3: Min out of range"},
             {cont, "1048552000,1048552060,5,2,9,1,0\n",
              "In line 3: Min, Avg and Max not in order"},
             {saw, "1048552000,1048552060,1,4,3,1,0\n", "In line 3: Min, Avg and Max not in order"},
             // Times beyond 2^31 - 1 seconds.
             {cont, "2147483648,2147483700,1,2,3,1,0\n", "In line 3: Begin out of range"},
             {cont, "1048552000,2100-01-01 00:00:00,1,2,3,1,0\n", "In line 3: End out of range"},
             {".,n2", "2040-01-01 00:00:00,2,x\n", "In line 3: Time out of range"},
             // A text longer than an interval may carry on the wire.
             {".,n2", "1048552000,2," + std::string(70000, 't') + "\n",
              "In line 3: String exceeds allowed length 70000 > 65536"},
         }) {
        const bool incident = c.target == ".,n2";
        const std::string csv =
            incident ? "Time,Severity,Text\n1048551903,2,first\n" + c.rows : header + good + c.rows;
        writeFile(d.dir() + "/unheld.csv", csv + (incident ? "1048552001,2,last\n" : good));
        const std::vector<std::string> select{"select", "-u", "-b", "1", c.target};
        const std::string before = tool(select).out;
        const ProgramRun r = tool({"-f", "unheld.csv", "insert", c.target});
        EXPECT_EQ(r.status, 1) << c.refusal;
        EXPECT_EQ(r.errors, "Caught error: " + c.refusal + "\n");
        EXPECT_EQ(tool(select).out, before) << c.refusal;
    }

    // No good samples: the average is no measurement, and an infinite one
    // is stored as it is; "1e400" reads as infinite.
    writeFile(
        d.dir() + "/idle.csv",
        header + "1048560000,1048560060,1,inf,3,0,4\n1048560060,1048560120,-inf,1e400,3,0,4\n");
    ProgramRun r = tool({"-f", "idle.csv", "insert", cont});
    ASSERT_EQ(r.status, 0) << r.errors;
    r = tool({"select", "-u", "-b", "1048559999", "-e", "1048560121", cont});
    EXPECT_EQ(r.out,
              header + "1048560000,1048560060,1,inf,3,0,4\n1048560060,1048560120,-inf,inf,3,0,4\n")
        << r.errors;
}

// Every refusal of an insert names its line, and nothing of the file is
// stored: rows out of time order (which the series would pass over when
// read) or overlapping the row before, counts beyond their fields, dates
// the calendar does not have, times that are no times. A file with CR LF
// line ends goes in as one with LF, and rows that follow one another
// exactly, or incidents at the same second, are all stored.
TEST_F(ToolData, InsertRefusalsNameTheLineAndCrLfIsRead) {
    ASSERT_EQ(put(checks["cont3"], "tsdbIndex", 5, rows(5, 1, kStart - 3600)), 0);
    ASSERT_EQ(put(checks["en3"], "tsdbIndex", 3, rows(3, 1, kStart - 3600)), 0);
    dataquery::PutData::Intervals seed;
    seed.emplace_back(new protocol::DataInterval);
    dataquery::setIncident(*seed.front(), kStart - 100, 1, "seed");
    ASSERT_EQ(put(other, "tsdbIncident", 4, std::move(seed)), 0);
    const std::string cont = ".,n1,agentchecks^grp^cont3", en = ".,n1,agentchecks^grp^en3",
                      log = ".,n2";
    const std::string header = "Begin,End,Min,Avg,Max,ngood,nbad\n";
    const std::string row = "1048552000,1048552060,1,2,3,1,0\n";
    const std::string enumHeader = "Begin,End,Mask,ngood,nbad\n";
    struct Case {
        std::string target;
        std::string csv;
        std::string refusal;
    };
    for (const Case& c : std::vector<Case>{
             {cont, header + row + "1048551900,1048551960,1,2,3,1,0\n",
              "In line 3: Begin before the End of line 2"},
             {cont, header + row + "1048552030,1048552090,1,2,3,1,0\n",
              "In line 3: Begin before the End of line 2"},
             // An interval that ends before it begins is no interval.
             {cont, header + row + "1048552070,1048552000,1,2,3,1,0\n",
              "In line 3: End before Begin"},
             // A time is the form select writes, with nothing after it, and
             // one the series can count (from 1970).
             {cont, header + "2003-06-01 10:00:00 junk,2003-06-01 10:01:00,1,2,3,1,0\n",
              "In line 2: Error parsing: \"2003-06-01 10:00:00 junk\""},
             {cont, header + row + "1048552060,2003-06-01 10:01:00x,1,2,3,1,0\n",
              "In line 3: Error parsing: \"2003-06-01 10:01:00x\""},
             // Each part of a time is its digits alone.
             {cont, header + row + "1048552060,2003-06-01 10:01: 5,1,2,3,1,0\n",
              "In line 3: Error parsing: \"2003-06-01 10:01: 5\""},
             {cont, header + row + "1048552060,2003-06-01 10:01:+5,1,2,3,1,0\n",
              "In line 3: Error parsing: \"2003-06-01 10:01:+5\""},
             {cont, header + "1969-06-01 10:00:00,1048552060,1,2,3,1,0\n",
              "In line 2: No such date and time: \"1969-06-01 10:00:00\""},
             // Lines ended with CR alone read as one header line.
             {cont, "Begin,End,Min,Avg,Max,ngood,nbad\r1048552000,1048552060,1,2,3,1,0\r",
              "In line 1: Lines end with CR alone; end them with LF or CR LF"},
             {cont, header + "1048552000,1048552060,1,2,3,-1,0\n", "In line 2: ngood out of range"},
             {cont, header + row + "1048552060,1048552120,1,2,3,1,4294967296\n",
              "In line 3: nbad out of range"},
             {cont, header + "1048552000,1048552060,1,2,3,99999999999999999999999,0\n",
              "In line 2: ngood out of range"},
             {cont, header + "2026-02-30 00:00:00,2026-03-01 00:00:00,1,2,3,1,0\n",
              "In line 2: No such date and time: \"2026-02-30 00:00:00\""},
             {cont, header + row + "1048552060,2003-13-01 00:00:00,1,2,3,1,0\n",
              "In line 3: No such date and time: \"2003-13-01 00:00:00\""},
             {cont, header + "2003-02-29 00:00:00,2003-03-01 00:00:00,1,2,3,1,0\n",
              "In line 2: No such date and time: \"2003-02-29 00:00:00\""},
             {cont, header + "2003-04-01 24:00:00,2003-04-02 00:00:00,1,2,3,1,0\n",
              "In line 2: No such date and time: \"2003-04-01 24:00:00\""},
             {cont, header + "2003-04-01 00:00:62,2003-04-02 00:00:00,1,2,3,1,0\n",
              "In line 2: No such date and time: \"2003-04-01 00:00:62\""},
             {cont, header + "-1,1048552060,1,2,3,1,0\n", "In line 2: Error parsing: \"-1\""},
             {cont, header + "2003-03-25,1048552060,1,2,3,1,0\n",
              "In line 2: Error parsing: \"2003-03-25\""},
             {cont, header + row + "1048552060,1048552120,1,2,3,x,0\n",
              "In line 3: Error parsing: \"x\""},
             {en, enumHeader + "1048552000,1048552060,4294967296,1,0\n",
              "In line 2: Mask out of range"},
             {en, enumHeader + "1048552000,1048552060,7,-1,0\n", "In line 2: ngood out of range"},
             {en, enumHeader + "1048552000,1048552060,7,1,x\n", "In line 2: Error parsing: \"x\""},
             // The first line is the header of the object's kind: a file
             // without it lost its first row unseen, and one of NUL bytes
             // stored nothing and succeeded.
             {cont, row,
              "In line 1: Not the header \"Begin,End,Min,Avg,Max,ngood,nbad\" of "
              "continuous data"},
             {cont, std::string(4096, '\0'),
              "In line 1: Not the header \"Begin,End,Min,Avg,Max,ngood,nbad\" of continuous data"},
             // An editor's byte-order mark is named: the header behind it
             // looks right on the screen.
             {cont, "\xEF\xBB\xBF" + header + row,
              "In line 1: Not the header \"Begin,End,Min,Avg,Max,ngood,nbad\" of continuous "
              "data: the file begins with a UTF-8 byte-order mark"},
             {cont, "\xFF\xFE" + header + row,
              "In line 1: Not the header \"Begin,End,Min,Avg,Max,ngood,nbad\" of continuous "
              "data: the file begins with a UTF-16 byte-order mark"},
             {en, header + "1048552000,1048552060,7,1,0\n",
              "In line 1: Not the header \"Begin,End,Mask,ngood,nbad\" of enum data"},
             {log, "Time,Severity\n1048552000,2,a\n",
              "In line 1: Not the header \"Time,Severity,Text\" of incident data"},
             {log, "Time,Severity,Text\n1048552000,2147483648,a\n",
              "In line 2: Severity out of range"},
             {log, "Time,Severity,Text\n1048552000,-2147483649,a\n",
              "In line 2: Severity out of range"},
             {log, "Time,Severity,Text\n1048552000,2,a\n1048551999,2,b\n",
              "In line 3: Time before the Time of line 2"},
             {log, "Time,Severity,Text\r\n1048552000,2,a\r\n1048552001,2x,b\r\n",
              "In line 3: Error parsing: \"2x\""},
         }) {
        writeFile(d.dir() + "/refused.csv", c.csv);
        const std::vector<std::string> select{"select", "-u", "-b", "1", c.target};
        const std::string before = tool(select).out;
        const ProgramRun r = tool({"-f", "refused.csv", "insert", c.target});
        EXPECT_EQ(r.status, 1) << c.refusal;
        EXPECT_EQ(r.errors, "Caught error: " + c.refusal + "\n");
        EXPECT_EQ(tool(select).out, before) << c.refusal;
    }

    // CR LF line ends; rows that touch; a zero-length row; a leap day.
    writeFile(d.dir() + "/crlf.csv",
              "Begin,End,Min,Avg,Max,ngood,nbad\r\n1048560000,1048560060,1,2,3,1,0\r\n"
              "1048560060,1048560060,4,5,6,2,0\r\n1048560060,1048560120,7,8,9,3,1\r\n"
              "2004-02-29 00:00:00,2004-02-29 00:01:00,1,1,1,1,1");
    ProgramRun r = tool({"-f", "crlf.csv", "insert", cont});
    ASSERT_EQ(r.status, 0) << r.errors;
    r = tool({"select", "-u", "-b", "1048559999", "-e", "1048560121", cont});
    EXPECT_EQ(r.out, header +
                         "1048560000,1048560060,1,2,3,1,0\n1048560060,1048560060,4,5,6,2,0\n"
                         "1048560060,1048560120,7,8,9,3,1\n")
        << r.errors;
    r = tool({"select", "-m", "1", cont});
    EXPECT_EQ(r.out, header + "2004-02-29 00:00:00,2004-02-29 00:01:00,1,1,1,1,1\n") << r.errors;
    writeFile(d.dir() + "/crlf.csv",
              "Time,Severity,Text\r\n1048560000,2,crlf\r\n1048560000,3,same second\r\n");
    r = tool({"-f", "crlf.csv", "insert", log});
    ASSERT_EQ(r.status, 0) << r.errors;
    r = tool({"select", "-u", "-b", "1048559999", "-e", "1048560001", log});
    EXPECT_EQ(r.out, "Time,Severity,Text\n1048560000,2,\"crlf\"\n1048560000,3,\"same second\"\n")
        << r.errors;
}

// Under Europe/Berlin the hour before the clock is set back in autumn is
// shown twice, written with the offset of each pass, and the hour it skips
// in spring is none: select's file of both nights reads back into a fresh
// check as it was, a time the clock skipped is refused with its line, and
// -b and -e read an ambiguous time as its earlier instant whatever the
// calls before it.
TEST_F(ToolData, SelectsFileReadsBackAcrossBothClockChanges) {
    const ZoneOfRuns berlin("Europe/Berlin");
    // 23:00 UTC the evening before each change up to 04:00 UTC, in rows of
    // 20 minutes and of an hour (whose row across the autumn change begins
    // and ends with the same text).
    constexpr int32_t kSpring = 1743289200, kAutumn = 1761433200, kSpan = 18000;
    for (const auto& [night, start, length] :
         std::vector<std::tuple<std::string, int32_t, int32_t>>{{"spring", kSpring, 1200},
                                                                {"autumn", kAutumn, 1200},
                                                                {"spring", kSpring, 3600},
                                                                {"autumn", kAutumn, 3600}}) {
        const std::string name = length == 1200 ? night : night + "hours";
        const int32_t kRows = kSpan / length;
        const std::string from = create(group, "Check", agentCheck(name, 0));
        const std::string into = create(group, "Check", agentCheck(name + "2", 0));
        dataquery::PutData::Intervals list;
        for (int i = 0; i < kRows; ++i) {
            auto* interval = new protocol::DataInterval;
            dataquery::setContinuous(*interval, start + i * length, start + i * length + length,
                                     3 + i, 2, 1, 1, 0);
            list.emplace_back(interval);
        }
        ASSERT_EQ(put(from, "tsdbIndex", 5, std::move(list)), 0);
        // insert takes the kind of the rows from what the check holds.
        ASSERT_EQ(put(into, "tsdbIndex", 5, rows(5, 1, start - 3600)), 0);
        const std::vector<std::string> span{
            "select", "-b", std::to_string(start), "-e", std::to_string(start + kSpan), "-i"};
        std::vector<std::string> words = span;
        words.push_back(from);
        words.insert(words.begin(), {"-f", name + ".csv"});
        ProgramRun r = tool(words);
        ASSERT_EQ(r.status, 0) << r.errors;
        const std::string csv = file(name + ".csv");
        ASSERT_EQ(std::count(csv.begin(), csv.end(), '\n'), kRows + 1) << csv;
        r = tool({"-f", name + ".csv", "insert", "-i", into});
        EXPECT_EQ(r.status, 0) << name << ": " << r.errors;
        words.back() = into;
        words[1] = name + "2.csv";
        r = tool(words);
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(file(name + "2.csv"), csv) << name;
        // The same texts could name other instants: the seconds tell.
        std::vector<std::string> seconds = span;
        seconds.insert(seconds.begin() + 1, "-u");
        seconds.push_back(from);
        const std::string stored = tool(seconds).out;
        seconds.back() = into;
        EXPECT_EQ(tool(seconds).out, stored) << name;
    }
    // The autumn file holds the texts of 02:00 to 03:00 twice, each with
    // the offset of its pass.
    const std::string autumn = file("autumn.csv");
    EXPECT_EQ(std::count(autumn.begin(), autumn.end(), '\n'), kSpan / 1200 + 1);
    EXPECT_NE(file("autumnhours.csv").find("2025-10-26 02:00:00+02:00,2025-10-26 02:00:00+01:00"),
              std::string::npos)
        << file("autumnhours.csv");
    for (const char* pass : {"+02:00", "+01:00"})
        EXPECT_NE(
            autumn.find("2025-10-26 02:20:00" + std::string(pass) + ",2025-10-26 02:40:00" + pass),
            std::string::npos)
            << autumn;
    // The spring night has no 02:xx at all.
    EXPECT_EQ(file("spring.csv").find("2025-03-30 02:"), std::string::npos) << file("spring.csv");

    writeFile(d.dir() + "/skipped.csv",
              "Begin,End,Min,Avg,Max,ngood,nbad\n"
              "2025-03-30 01:40:00,2025-03-30 03:00:00,1,2,3,1,0\n"
              "2025-03-30 03:00:00,2025-03-30 02:30:00,1,2,3,1,0\n");
    ProgramRun r = tool({"-f", "skipped.csv", "insert", ".,n1,agentchecks^grp^spring2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors,
              "Caught error: In line 3: No such local time, the clock skipped it: "
              "\"2025-03-30 02:30:00\"\n");

    // 02:30 on the autumn night is 00:30 UTC and 01:30 UTC: the earlier
    // always, whatever time was read before it.
    const std::string autumnCheck = ".,n1,agentchecks^grp^autumn";
    const std::string fromEarlier =
        tool({"select", "-u", "-b", "1761438600", "-e", "1761451200", autumnCheck}).out;
    const std::string toEarlier =
        tool({"select", "-u", "-b", "1761433200", "-e", "1761438600", autumnCheck}).out;
    ASSERT_FALSE(fromEarlier.empty());
    ASSERT_FALSE(toEarlier.empty());
    const std::string fromLater =
        tool({"select", "-u", "-b", "1761442200", "-e", "1761451200", autumnCheck}).out;
    ASSERT_NE(fromEarlier, fromLater);
    struct Case {
        std::vector<std::string> options;
        const std::string& out;
    };
    for (const Case& c : std::vector<Case>{
             {{"-b", "2025-10-26-T02:30:00", "-e", "1761451200"}, fromEarlier},
             {{"-b", "2025-10-26-T02:30:00", "-e", "2025-10-26-T05:00:00"}, fromEarlier},
             // Its offset, as select writes it, names the pass.
             {{"-b", "2025-10-26-T02:30:00+02:00", "-e", "1761451200"}, fromEarlier},
             {{"-b", "2025-10-26-T02:30:00+01:00", "-e", "1761451200"}, fromLater},
             // A time of winter read first.
             {{"-e", "2025-10-26-T05:00:00", "-b", "2025-10-26-T02:30:00"}, fromEarlier},
             {{"-b", "1761433200", "-e", "2025-10-26-T02:30:00"}, toEarlier},
             // A time of summer read first.
             {{"-b", "2025-10-26-T01:00:00", "-e", "2025-10-26-T02:30:00"}, toEarlier},
         }) {
        std::vector<std::string> words{"select", "-u"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.push_back(autumnCheck);
        r = tool(words);
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.out, c.out) << c.options[1] << " " << c.options[3];
    }
    // A time the clock skipped is no start or end.
    r = tool({"select", "-u", "-b", "2025-03-30-T02:30:00", autumnCheck});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors,
              "Caught error: No such local time, the clock skipped it: "
              "\"2025-03-30-T02:30:00\"\n");
    // Nor is a day past its month's end.
    r = tool({"select", "-u", "-b", "2026-02-31-T01:00:00", autumnCheck});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Caught error: No such date and time: \"2026-02-31-T01:00:00\"\n");
}

// The server's answer to an update decides its exit code; a number beyond
// what the property's type holds never reaches the server.
TEST_F(ToolData, UpdateRangeAndRefusalExitCodes) {
    const std::string path = ".,n1";
    ProgramRun r = tool({"update", path, "checkinFrequency=60"});
    ASSERT_EQ(r.status, 0) << r.errors;
    for (const std::string value : {"-1", "4294967296", "99999999999999999999"}) {
        r = tool({"update", path, "checkinFrequency=" + value});
        EXPECT_EQ(r.status, 1) << value;
        EXPECT_EQ(r.out, "") << value;
        EXPECT_EQ(r.errors, "Caught error: Value \"" + value +
                                "\" is out of range for property checkinFrequency\n");
    }
    r = tool({"update", path, "checkinScore=2147483648"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors,
              "Caught error: Value \"2147483648\" is out of range for property checkinScore\n");
    // Within the type but not what the server allows: its answer, exit 1.
    r = tool({"update", path, "checkinFrequency=90000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Error updating " + node + ":\n")) << r.out << r.errors;
    EXPECT_GT(r.out.size(), ("Error updating " + node + ":\n").size()) << r.out;
    r = tool({"listproperties", path, "checkinFrequency"});
    EXPECT_EQ(r.out, "checkinFrequency=60\n") << r.errors;
}

// Only "-" starts an option: after a command word, a word beginning with
// "/" is the path of an object of that name, and an option's value may be
// an absolute file name or begin with "/".
TEST_F(ToolData, WordsBeginningWithASlashAreNotOptions) {
    const std::string srv = create(root, "Domain", {text("name", "/srv")});
    ASSERT_FALSE(srv.empty());
    ProgramRun r = tool({"listproperties", "/srv", "name"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "name=\"/srv\"\n");
    r = tool({"update", "/srv", "comment=/backup"});
    EXPECT_EQ(r.out, "Succesfully updated object.\n") << r.errors;
    r = tool({"listproperties", "/srv", "comment"});
    EXPECT_EQ(r.out, "comment=\"/backup\"\n") << r.errors;
    r = tool({"listdomains", "-o", "i", "/srv"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "");
    r = tool({"listnodes", "-o", "i", "/srv"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "");

    ASSERT_EQ(put(checks["en"], "tsdbIndex", 3, rows(3, 1)), 0);
    ASSERT_EQ(put(checks["en2"], "tsdbIndex", 3, rows(3, 1)), 0);
    const std::string file = d.dir() + "/absolute.csv";
    r = tool({"-f", file, "select", "-t", "/%Y/%m", "-b", std::to_string(kStart - 1), "-e",
              std::to_string(kStart + 301), "-i", checks["en"]});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readFile(file), "Begin,End,Mask,ngood,nbad\n/2003/03,/2003/03,41,5,2\n");
    writeFile(file, "Begin,End,Mask,ngood,nbad\n1048560000,1048560300,7,1,1\n");
    r = tool({"-f", file, "insert", "-i", checks["en2"]});
    ASSERT_EQ(r.status, 0) << r.errors;
    r = tool({"select", "-u", "-m", "1", "-i", checks["en2"]});
    EXPECT_EQ(r.out, "Begin,End,Mask,ngood,nbad\n1048560000,1048560300,7,1,1\n") << r.errors;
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
    // A refusal is the server's text on standard output, exit 1: a name
    // the object lacks goes as a new string property, a name another node
    // has is refused.
    r = tool({"update", path, "checkinScore=notanumber"});
    EXPECT_EQ(r.status, 1);
    for (const std::string assignment : {"fresh=new", "name=n2"}) {
        r = tool({"update", path, assignment});
        EXPECT_EQ(r.status, 1) << assignment;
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
