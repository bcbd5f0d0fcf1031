// kelvun-exporter and kelvun-importer against the real servers: a domain
// tree with series of every kind exported, imported into a fresh server and
// exported again gives the same document but for ids, the timestamp and the
// outermost domain's own name; class filters, names that need quoting, a
// missing MIB object, a refused statistics put, and the rights around the
// files and passwords. The command-line refusals come before any
// connection.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "porter/xml_format.h"
#include "tests/kvtools/served_tools.h"
#include "tests/support/scratch.h"

namespace {

using namespace servedtools;

constexpr int32_t kStart = 1048551903;

// The document without its ids, its timestamp, the outermost element's
// name and the incidents the servers log themselves, in an order of lines
// that the servers' own order of children does not change.
std::string normalised(std::string document) {
    document = std::regex_replace(document, std::regex("timestamp=\"[^\"]*\""), "timestamp=\"\"");
    document =
        std::regex_replace(document,
                           std::regex("(<Object id=\"|type=\"Object\" name=\"[^\"]*\" value=\"|"
                                      "type=\"ObjectSet\" name=\"[^\"]*\" value=\")[0-9.,]+\""),
                           "$1#\"");
    const std::size_t name = document.find("name=\"name\" value=\"");
    if (name != std::string::npos)
        document.erase(name + 19, document.find('"', name + 19) - name - 19);
    // The lines in one order: each element's lines keep their indentation,
    // so only the order of siblings is lost.
    std::vector<std::string> kept;
    std::istringstream lines(document);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("<Data time=\"20") != std::string::npos &&
            line.find("<Data time=\"2003") == std::string::npos)
            continue;
        kept.push_back(line);
    }
    std::sort(kept.begin(), kept.end());
    std::string out;
    for (const std::string& line : kept) out += line + "\n";
    return out;
}

TEST(PorterPrograms, CommandLineRefusals) {
    std::string templ = testsupport::temporaryDirectory() + "/kvporter-XXXXXX";
    const std::string dir = ::mkdtemp(templ.data());
    const std::string exporter = std::string(KELVUN_BIN_DIR) + "/kelvun-exporter";
    const std::string importer = std::string(KELVUN_BIN_DIR) + "/kelvun-importer";
    struct Case {
        std::string program;
        std::vector<std::string> words;
        int status;
        std::string errors;  // the beginning of standard error
    };
    for (const Case& c : std::vector<Case>{
             {"kelvun-exporter", {"-h"}, 0, "Kelvun database exporting utility\nUsage:\n\n"},
             {"kelvun-exporter",
              {"-l"},
              1,
              "Error: Option -l needs a argument.\n'" + exporter + " -h' for help.\n"},
             {"kelvun-exporter",
              {"-ladmin", "backup.dat"},
              1,
              "Error: backup.dat is not a valid option. Probably a missing option flag.\n'" +
                  exporter + " -h' for help.\n"},
             {"kelvun-exporter",
              {"-x"},
              1,
              "Error: -x is not a valid option. \n'" + exporter + " -h' for help.\n"},
             {"kelvun-exporter",
              {"-i", "Node", "-I", "Domain"},
              1,
              "Error: -i and -I may be given at most once\n'" + exporter + " -h' for help.\n"},
             {"kelvun-exporter",
              {"-ladmin", "-z"},
              1,
              "Error: when using -z flag you must also use the -f flag.\n"},
             {"kelvun-exporter",
              {"-ladmin", "-t", "csv"},
              1,
              "Error: nu such format : 'csv'\nKelvun database exporting utility\n"},
             {"kelvun-exporter", {"-f", "x"}, 1, "Error: Missing login argument!\n\nKelvun"},
             {"kelvun-exporter", {"-ladmin"}, 1, "Error getting password\n"},
             {"kelvun-importer", {"-h"}, 0, "Kelvun database XML importing utility\nUsage:\n\n"},
             // Only "-" starts an option; a word beginning with "/" is a
             // value, so an option followed by an absolute path takes it.
             {"kelvun-importer",
              {"/h"},
              1,
              "Error: /h is not a valid option. Probably a missing option flag.\n'" + importer +
                  " -h' for help.\n"},
             {"kelvun-exporter", {"-f", "/backup/move.xml"}, 1, "Error: Missing login argument!\n"},
             {"kelvun-importer",
              {"-f", "/backup/move.xml"},
              1,
              "Error: Missing login parameter!\n"},
             {"kelvun-importer",
              {"-l", "-z"},
              1,
              "Error: Option -l needs a argument. '" + importer + " -h' for help.\n"},
             {"kelvun-importer",
              {"-ladmin", "backup.dat"},
              1,
              "Error: backup.dat is not a valid option. Probably a missing option flag.\n'" +
                  importer + " -h' for help.\n"},
             {"kelvun-importer",
              {"-y"},
              1,
              "Error: -y is not a valid option.\n'" + importer + " -h' for help.\n"},
             {"kelvun-importer",
              {"-ladmin", "-z"},
              1,
              "Error: when using -z flag you must also use the -f flag.\n"},
             {"kelvun-importer", {"-q", "x", "-o", "y"}, 1, "Error: Missing login parameter!\n\n"},
             {"kelvun-importer", {"-l", "admin"}, 1, "Error getting password\n"},
             {"kelvun-importer",
              {"/l", "admin"},
              1,
              "Error: /l is not a valid option. Probably a missing option flag.\n"},
         }) {
        const ProgramRun r = runProgram(dir, c.program, c.words);
        EXPECT_EQ(r.status, c.status) << c.program << " " << c.words.back();
        EXPECT_TRUE(r.errors.starts_with(c.errors)) << c.program << " " << c.words.back() << "\n"
                                                    << r.errors;
    }
    // The usage texts end as they should.
    EXPECT_TRUE(runProgram(dir, "kelvun-exporter", {"-h"})
                    .errors.ends_with("\nExample: kelvun-exporter -ladmin -f backup.dat\n\n"));
    EXPECT_TRUE(runProgram(dir, "kelvun-importer", {"-h"})
                    .errors.ends_with("   -h\t\t: This help text.\n\n\nExample: kelvun-importer "
                                      "-ladmin -f backup.dat\n"));
    // The class lists are echoed, and listed with the empty name.
    const ProgramRun lists =
        runProgram(dir, "kelvun-importer", {"-e", "Check,,Node ", "-n", "User"});
    EXPECT_EQ(lists.out,
              "inserting Check\ninserting Node\n,  0\n, Check 1\n, Node 1\n\n"
              "inserting User\n,  0\n, User 1\n\n");
    std::filesystem::remove_all(dir);
}

// The password given with -P is gone from the argument memory by the time
// the program connects; a server that never answers keeps it waiting.
TEST(PorterPrograms, PasswordLeavesTheArgumentMemory) {
    for (const std::string program : {"kelvun-exporter", "kelvun-importer"}) {
        const servedstack::SilentListener listener;
        ASSERT_NE(listener.port(), 0);
        const std::string marker = "argv-marker-5521";
        const pid_t pid = servedstack::startProgram(
            "/", program,
            {"-s127.0.0.1", "-p", std::to_string(listener.port()), "-ladmin", "-P" + marker},
            "/dev/null", "/dev/null");
        ASSERT_TRUE(listener.connected());
        const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_NE(cmdline.find("-ladmin"), std::string::npos) << program;
        EXPECT_EQ(cmdline.find(marker), std::string::npos) << program;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A tree in the login domain: nodes with agent checks of the three
// measuring kinds, a node's incident log, users, an alert group a node
// refers to, and a subdomain.
class PorterServed : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (HasFatalFailure()) return;
        root = session->domainId();
        sub =
            create(root, "Domain", {text("name", "Backbone"), text("comment", "core \"routers\"")});
        protocol::Property members;
        tql::encode(members, "members", 8, std::list<std::string>{});
        alerts = create(root, "AlertGroup", {text("name", "oncall"), members});
        node = create(sub, "Node", {text("name", "edge-1")});
        group = create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
        for (const auto& [name, type] :
             std::vector<std::pair<std::string, uint32_t>>{{"cont", 0}, {"saw", 4}, {"en", 2}})
            checks[name] = create(group, "Check", agentCheck(name, type));
        const std::pair<const char*, int32_t> kinds[] = {{"cont", 5}, {"saw", 2}, {"en", 3}};
        for (const auto& [name, type] : kinds) {
            dataquery::PutData::Intervals list;
            for (int i = 0; i < 4; ++i) {
                auto* interval = new protocol::DataInterval;
                const int32_t b = kStart + i * 300;
                if (type == 3)
                    dataquery::setEnum(*interval, b, b + 300, 0x29u, 5, 2);
                else if (type == 2)
                    dataquery::setSawtooth(*interval, b, b + 300, 9.5, 8.25, 7, 3, 1);
                else
                    dataquery::setContinuous(*interval, b, b + 300, 100.5, 50.125, -0.5, 1, 0);
                list.emplace_back(interval);
            }
            ASSERT_EQ(put(checks[name], "tsdbIndex", type, std::move(list)), 0) << name;
        }
        dataquery::PutData::Intervals log;
        log.emplace_back(new protocol::DataInterval);
        dataquery::setIncident(*log.front(), kStart, 2, "link <down> & \"up\"");
        ASSERT_EQ(put(node, "tsdbIncident", 4, std::move(log)), 0);
        // A reference to an object that comes later in the document.
        protocol::Property ref;
        tql::encode(ref, "alertGroup", 7, alerts);
        update(node, {ref});
    }

    void update(const std::string& id, tqlquery::PropertyList properties) {
        auto* select = new tqlquery::Select(id, ".!", 0);
        session->send(*select);
        session->await(*select);
        const std::string version = select->find_result(id).version();
        select->release();
        auto* request = new tqlquery::Update(id, version, std::move(properties));
        session->send(*request);
        EXPECT_EQ(session->await(*request), 0) << d.log();
        request->release();
    }

    std::vector<std::string> with(const std::vector<std::string>& login,
                                  std::vector<std::string> words) {
        words.insert(words.begin(), login.begin(), login.end());
        return words;
    }

    std::string root, sub, alerts, node, group;
    std::map<std::string, std::string> checks;
};

// A run of either tool ends the session it logged in with as it ends, so
// that scripted runs never fill the user's sessions.
TEST_F(PorterServed, ARunEndsTheSessionItLoggedInWith) {
    using kelvund::daemontest::countOf;
    const int before = kelvund::daemontest::sessionsFreed(d.log());
    const ProgramRun exported =
        runProgram(d.dir(), "kelvun-exporter", with(login(), {"-f" + d.dir() + "/ended.xml"}));
    ASSERT_EQ(exported.status, 0) << exported.errors;
    EXPECT_TRUE(kelvund::daemontest::waitFor([&] {
        return kelvund::daemontest::sessionsFreed(d.log()) == before + 1;
    })) << d.log();
    const ProgramRun imported =
        runProgram(d.dir(), "kelvun-importer", with(login(), {"-f" + d.dir() + "/ended.xml"}));
    ASSERT_EQ(imported.status, 0) << imported.errors;
    EXPECT_TRUE(kelvund::daemontest::waitFor([&] {
        return kelvund::daemontest::sessionsFreed(d.log()) == before + 2;
    })) << d.log();
    EXPECT_NE(read(node, "."), nullptr);
}

TEST_F(PorterServed, ExportImportExportIsTheSameDocument) {
    // The importer makes sure of the MIB root; the first server gets it the
    // same way, from a document with nothing in it.
    writeFile(d.dir() + "/empty.xml",
              "<?xml version=\"1.0\"?>\n<Meta version=\"1.0\" description=\"Kelvun exported "
              "database\" timestamp=\"2010-03-01-T13:05:09\">\n</Meta><Object id=\"1.1\" "
              "type=\"Domain\">\n</Object>\n");
    const ProgramRun prepared =
        runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "empty.xml"}));
    ASSERT_EQ(prepared.status, 0) << prepared.errors;
    for (const bool gzip : {false, true}) {
        // The second server, fresh from the creation tool, for each round.
        Daemon other{Daemon::allPrograms()};
        testsupport::LoopbackPort otherPort;
        const std::string failure = servedstack::startServers(other, otherPort.port(), kPassword);
        ASSERT_TRUE(failure.empty()) << failure;
        const std::vector<std::string> otherLogin{
            "-s", "127.0.0.1", "-p", std::to_string(otherPort.port()),
            "-l", "admin",     "-P", kPassword};
        const std::string first = gzip ? "first.xml.gz" : "first.xml";
        // An absolute file name goes with its option in one word, or in
        // the next word.
        const std::string path = d.dir() + "/" + first;
        std::vector<std::string> words =
            gzip ? std::vector<std::string>{"-f", path} : std::vector<std::string>{"-f" + path};
        if (gzip) words.push_back("-z");
        ProgramRun r = runProgram(d.dir(), "kelvun-exporter", with(login(), words));
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_TRUE(
            r.errors.starts_with(gzip ? "Exporting database using gz " : "Exporting database\n"))
            << r.errors;
        EXPECT_TRUE(r.errors.ends_with("\nDone\n")) << r.errors;
        struct stat st {};
        ASSERT_EQ(::stat((d.dir() + "/" + first).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        std::vector<std::string> in =
            gzip ? std::vector<std::string>{"-f", path} : std::vector<std::string>{"-f" + path};
        if (gzip) in.push_back("-z");
        r = runProgram(other.dir(), "kelvun-importer", with(otherLogin, in));
        ASSERT_EQ(r.status, 0) << r.errors << other.log();
        EXPECT_TRUE(r.errors.starts_with("Importing database into domain ")) << r.errors;
        EXPECT_TRUE(r.errors.ends_with("\t\t\tDone\n")) << r.errors;

        r = runProgram(other.dir(), "kelvun-exporter", with(otherLogin, {"-f", "second.xml"}));
        ASSERT_EQ(r.status, 0) << r.errors;
        std::string firstText;
        if (gzip) {
            // Read back through the plain export of the same server.
            r = runProgram(d.dir(), "kelvun-exporter", with(login(), {"-f", "plain.xml"}));
            ASSERT_EQ(r.status, 0);
            firstText = readFile(d.dir() + "/plain.xml");
            EXPECT_NE(readFile(d.dir() + "/" + first).substr(0, 2), firstText.substr(0, 2));
        } else {
            firstText = readFile(d.dir() + "/" + first);
        }
        const std::string second = readFile(other.dir() + "/second.xml");
        EXPECT_TRUE(firstText.find("\n</Meta><Object id=") != std::string::npos);
        EXPECT_EQ(normalised(second), normalised(firstText));
        for (const char* part :
             {"datatype=\"continuous\"", "datatype=\"sawtooth\"", "datatype=\"enum\"",
              "datatype=\"incidents\"", "message=\"link &#60;down&#62; &#38; &#34;up&#34;\"",
              "value=\"core &#34;routers&#34;\"", "name=\"alertGroup\""})
            EXPECT_NE(second.find(part), std::string::npos) << part;
    }
    // Without a file the document goes to standard output, and the progress
    // has no frame.
    const ProgramRun piped = runProgram(d.dir(), "kelvun-exporter", with(login(), {"-c"}));
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out.starts_with("<?xml version=\"1.0\"?>\n")) << piped.errors;
    EXPECT_EQ(piped.out.find("type=\"Data\""), std::string::npos);
    EXPECT_EQ(piped.errors.find("Exporting database"), std::string::npos);
}

// An import retried after an interruption, or run twice by mistake,
// merged every series' rows again: counts doubled, incidents twice. Rows
// the server holds already are passed over, so that the second import
// leaves the server as the first did. The import domain's update carries
// only what the session may change there: a fresh server's root import
// printed the server's refusal of the domain's dependsOn every time.
// Beyond the newest minutes the server keeps, it merges rows into coarser
// ones; a row that lies within one of those is stored as well, and was
// sent again by every run. A row overlapping stored rows only in part is
// still sent, and named.
TEST_F(PorterServed, AnImportRunTwiceAddsNothing) {
    ProgramRun r = runProgram(d.dir(), "kelvun-exporter", with(login(), {"-f", "twice.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    // More minutes after the continuous check's rows than the newest
    // level of a series holds (seven days of them), each counting 10.
    constexpr int kMinutes = 12000;
    constexpr int32_t kFirstMinute = kStart + 1200;
    constexpr int32_t kLastEnd = kFirstMinute + kMinutes * 60;
    const auto minuteRow = [](int32_t begin, int32_t end, int ngood) {
        return "        <Data start=\"" + porter::iso_time2str(begin) + "\" end=\"" +
               porter::iso_time2str(end) + "\" max=\"3\" avg=\"2\" min=\"1\" ngood=\"" +
               std::to_string(ngood) + "\" nbad=\"0\"/>\n";
    };
    std::string minutes;
    for (int i = 0; i < kMinutes; ++i)
        minutes += minuteRow(kFirstMinute + i * 60, kFirstMinute + i * 60 + 60, 10);
    std::string document = readFile(d.dir() + "/twice.xml");
    const std::size_t check = document.find("name=\"agentId\" value=\"cont\"");
    ASSERT_NE(check, std::string::npos) << document;
    // After the check's own rows, in the order of time as an export has them.
    const std::size_t series = document.find("datatype=\"continuous\">\n", check);
    ASSERT_NE(series, std::string::npos) << document;
    const std::size_t closing = document.rfind('\n', document.find("</Object>", series)) + 1;
    document.insert(closing, minutes);
    writeFile(d.dir() + "/twice.xml", document);
    // The same with its last minute in place of a row that runs past the
    // last stored minute: rows of one document that overlap are refused,
    // so the row overlaps only what the server holds.
    const std::size_t last = document.find(minutes) + minutes.size();
    const std::size_t lastMinute = minuteRow(kLastEnd - 60, kLastEnd, 10).size();
    writeFile(d.dir() + "/past.xml", document.substr(0, last - lastMinute) +
                                         minuteRow(kLastEnd - 30, kLastEnd + 30, 7) +
                                         document.substr(last));

    Daemon other{Daemon::allPrograms()};
    testsupport::LoopbackPort otherPort;
    const std::string failure = servedstack::startServers(other, otherPort.port(), kPassword);
    ASSERT_TRUE(failure.empty()) << failure;
    const std::vector<std::string> otherLogin{
        "-s", "127.0.0.1", "-p", std::to_string(otherPort.port()), "-l", "admin", "-P", kPassword};
    // The counts of every row the server exports.
    const auto ngood = [](const std::string& text) {
        static const std::regex count("ngood=\"([0-9]+)\"");
        uint64_t sum = 0;
        for (auto at = std::sregex_iterator(text.begin(), text.end(), count);
             at != std::sregex_iterator(); ++at)
            sum += std::stoull((*at)[1]);
        return sum;
    };
    std::string exported[4];
    for (int round = 0; round < 4; ++round) {
        const std::string file = d.dir() + (round == 3 ? "/past.xml" : "/twice.xml");
        r = runProgram(other.dir(), "kelvun-importer", with(otherLogin, {"-f", file}));
        ASSERT_EQ(r.status, 0) << r.errors << other.log();
        EXPECT_EQ(r.errors.find("During update"), std::string::npos) << r.errors;
        EXPECT_EQ(r.errors.find("not authorized"), std::string::npos) << r.errors;
        EXPECT_EQ(r.errors.find("rows stored already") != std::string::npos, round > 0) << r.errors;
        EXPECT_EQ(r.errors.find("\nSending 1 rows that overlap stored rows only in part.") !=
                      std::string::npos,
                  round == 3)
            << r.errors;
        r = runProgram(other.dir(), "kelvun-exporter", with(otherLogin, {"-f", "again.xml"}));
        ASSERT_EQ(r.status, 0) << r.errors;
        exported[round] = readFile(other.dir() + "/again.xml");
    }
    EXPECT_NE(exported[0].find("datatype=\"incidents\""), std::string::npos);
    // The server merged minutes: it exports fewer rows than it took.
    EXPECT_LT(std::count(exported[0].begin(), exported[0].end(), '\n'),
              std::count(document.begin(), document.end(), '\n'));
    EXPECT_GE(ngood(exported[0]), uint64_t{kMinutes} * 10);
    EXPECT_EQ(ngood(exported[1]), ngood(exported[0]));
    EXPECT_EQ(ngood(exported[2]), ngood(exported[0]));
    // Compared whole, not printed: the documents hold thousands of rows.
    EXPECT_TRUE(normalised(exported[1]) == normalised(exported[0]));
    EXPECT_TRUE(normalised(exported[2]) == normalised(exported[0]));
    EXPECT_EQ(ngood(exported[3]), ngood(exported[0]) + 7);
}

// Past the file-size limit the exporter died of SIGXFSZ and left its
// temporary file: now the write fails with its reason, the run removes
// the file and ends with 1.
TEST_F(PorterServed, TheFileSizeLimitEndsTheExportWithItsReason) {
    const std::string dir = d.dir() + "/limited";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ChildSetup limited;
    limited.fileSize = 2048;
    const ProgramRun r =
        runChild(dir, "kelvun-exporter", with(login(), {"-f", "big.xml"}), limited);
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find("Error writing big.xml: " + std::string(std::strerror(EFBIG))),
              std::string::npos)
        << r.errors;
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"child.err", "child.out"}));
}

// Stopped by SIGTERM, SIGHUP or SIGINT the exporter left its temporary
// file beside the name: now it removes it and dies of the signal. The
// time-series server, held stopped, keeps the export at its first series
// with the file open.
TEST_F(PorterServed, AStopSignalRemovesTheTemporaryFile) {
    const std::string spawned = "Spawned kelvun-tsdb with pid ";
    const std::string log = d.log();
    const std::size_t at = log.rfind(spawned);
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t tsdb = std::atoi(log.c_str() + at + spawned.size());
    ASSERT_GT(tsdb, 0);
    for (const int stop : {SIGTERM, SIGHUP, SIGINT}) {
        const std::string dir = d.dir() + "/stopped-" + std::to_string(stop);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        const auto files = [&] { return servedstack::namesIn(dir); };
        ASSERT_EQ(::kill(tsdb, SIGSTOP), 0);
        const pid_t pid =
            servedstack::startProgram(dir, "kelvun-exporter", with(login(), {"-f", "out.xml"}),
                                      d.dir() + "/stopped.out", d.dir() + "/stopped.err");
        const bool writing = kelvund::daemontest::waitFor([&] {
            const std::set<std::string> names = files();
            return names.size() == 1 && names.begin()->starts_with("out.xml.");
        });
        const int status = servedstack::stopWhileHeld(pid, stop, tsdb);
        ASSERT_TRUE(writing) << readFile(d.dir() + "/stopped.err");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << status;
        EXPECT_EQ(files(), std::set<std::string>{}) << stop;
    }

    // Started with the hang-up ignored (nohup), the run outlives it and
    // writes its document.
    const std::string dir = d.dir() + "/nohup";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(::kill(tsdb, SIGSTOP), 0);
    ::signal(SIGHUP, SIG_IGN);
    const pid_t pid =
        servedstack::startProgram(dir, "kelvun-exporter", with(login(), {"-f", "out.xml"}),
                                  d.dir() + "/nohup.out", d.dir() + "/nohup.err");
    ::signal(SIGHUP, SIG_DFL);
    const bool writing = kelvund::daemontest::waitFor([&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("out.xml.")) return true;
        return false;
    });
    ::kill(pid, SIGHUP);
    ::kill(tsdb, SIGCONT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(writing) << readFile(d.dir() + "/nohup.err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " " << readFile(d.dir() + "/nohup.err");
    EXPECT_TRUE(std::filesystem::exists(dir + "/out.xml"));
}

// Every capability a user can hold: the transfer users manage users and
// everything else.
tqlquery::PropertyList allCapabilities() {
    tqlquery::PropertyList caps;
    for (const char* cap :
         {"capSetCap", "capUsers", "capDomains", "capNodes", "capChecks", "capGroups", "capRead",
          "capSelf", "capReports", "capAction", "capAck", "capClusterConf"})
        caps.push_back(flag(cap, true));
    return caps;
}

// A whole database with users besides the administrator, a community and
// series moves to a fresh server through the transfer users: the export
// by "Exporter" carries every user's digest and the community, the import
// by "Importer" stores the digests as they are (each user logs in with the
// password it had) and the second server's export is the first but for
// ids. An export by the administrator says which secrets it left out, and
// an import by the administrator keeps the passwords users have.
TEST_F(PorterServed, TheTransferUsersMoveUsersCommunitiesAndSeries) {
    const std::string transferPassword = "transfer-pw";
    auto user = [&](const std::string& name, const std::string& password, bool all) {
        tqlquery::PropertyList p = all ? allCapabilities() : tqlquery::PropertyList{};
        p.push_back(text("name", name));
        p.push_back(text("realName", "The " + name));
        p.push_back(text("password", password));
        return p;
    };
    create(root, "User", user("Exporter", transferPassword, true));
    create(root, "User", user("Importer", transferPassword, true));
    create(root, "User", user("alice", "alice-pw", false));
    update(node, {text("snmpCommunity", "campus-secret")});
    protocol::Property ftp;
    tql::encode(ftp, "remoteType", 0x10004, uint32_t{7});
    create(node + ".0", "Check",
           {ftp, text("remoteName", "ftp1"), text("user", "ftpuser"),
            text("checkPassword", "ftp-secret")});
    writeFile(d.dir() + "/empty.xml",
              "<?xml version=\"1.0\"?>\n<Meta version=\"1.0\" description=\"Kelvun exported "
              "database\" timestamp=\"2010-03-01-T13:05:09\">\n</Meta><Object id=\"1.1\" "
              "type=\"Domain\">\n</Object>\n");
    ProgramRun r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "empty.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    auto as = [&](uint16_t at, const std::string& name, std::vector<std::string> words) {
        words.insert(words.begin(), {"-s", "127.0.0.1", "-p", std::to_string(at), "-l", name, "-P",
                                     transferPassword});
        return words;
    };

    r = runProgram(d.dir(), "kelvun-exporter", as(port.port(), "Exporter", {"-f", "first.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors.find("Left out"), std::string::npos) << r.errors;
    const std::string first = readFile(d.dir() + "/first.xml");
    std::size_t digests = 0;
    for (std::size_t at = first.find("name=\"password\""); at != std::string::npos;
         at = first.find("name=\"password\"", at + 1))
        ++digests;
    EXPECT_EQ(digests, 4u) << first;
    EXPECT_NE(first.find("name=\"snmpCommunity\" value=\"campus-secret\""), std::string::npos);
    EXPECT_NE(first.find("name=\"checkPassword\" value=\"ftp-secret\""), std::string::npos);
    EXPECT_EQ(first.find("alice-pw"), std::string::npos);

    // Any other user's export leaves the digests out and says so.
    r = runProgram(d.dir(), "kelvun-exporter", with(login(), {"-c", "-f", "admin.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("\nLeft out of the export, as only the transfer user may read them:\n"),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.errors.find("\tpassword of User \"alice\" ("), std::string::npos) << r.errors;
    const std::string byAdmin = readFile(d.dir() + "/admin.xml");
    EXPECT_EQ(byAdmin.find("name=\"password\""), std::string::npos);
    EXPECT_NE(byAdmin.find("value=\"campus-secret\""), std::string::npos);

    // The administrator's import of a transfer document keeps what the
    // users have: the digests it may not store as they are stay out.
    r = runProgram(d.dir(), "kelvun-exporter",
                   as(port.port(), "Exporter", {"-c", "-f", "users.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "users.xml"}));
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("Password of User \"alice\" left out: only the transfer user stores "
                            "a digest as it is"),
              std::string::npos)
        << r.errors;
    EXPECT_NO_THROW(servedstack::logIn(port.port(), "alice", "alice-pw")) << d.log();

    Daemon other{Daemon::allPrograms()};
    testsupport::LoopbackPort otherPort;
    const std::string failure = servedstack::startServers(other, otherPort.port(), kPassword);
    ASSERT_TRUE(failure.empty()) << failure;
    {
        std::unique_ptr<comquery::Session> admin =
            servedstack::logIn(otherPort.port(), "admin", kPassword);
        servedstack::create(*admin, admin->domainId(), "User",
                            user("Importer", transferPassword, true));
    }
    r = runProgram(other.dir(), "kelvun-importer",
                   as(otherPort.port(), "Importer", {"-f" + d.dir() + "/first.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors << other.log();
    EXPECT_EQ(r.errors.find("left out"), std::string::npos) << r.errors;
    for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "alice-pw"}, {"Exporter", transferPassword}, {"admin", kPassword}})
        EXPECT_NO_THROW(servedstack::logIn(otherPort.port(), name, password)) << name;

    r = runProgram(other.dir(), "kelvun-exporter",
                   as(otherPort.port(), "Exporter", {"-f", "second.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string second = readFile(other.dir() + "/second.xml");
    EXPECT_EQ(normalised(second), normalised(first));
    EXPECT_NE(second.find("name=\"snmpCommunity\" value=\"campus-secret\""), std::string::npos);
    EXPECT_NE(second.find("name=\"checkPassword\" value=\"ftp-secret\""), std::string::npos);
    EXPECT_NE(second.find("datatype=\"continuous\""), std::string::npos);
}

// A restore into a fresh server printed "Sending..." and ended 0 while the
// server kept nothing of a switched-off check's series (switching a check
// off deletes its series) nor of a series whose data type is not its
// check's. The importer refuses the second before sending, reads every
// series back after its put, names each the server did not keep, and ends
// with 1; the checks measured as the document says come in whole, and a
// never-measured check of the fresh server is no failure.
TEST_F(PorterServed, ARestoreNamesEverySeriesTheServerDidNotKeep) {
    ProgramRun r = runProgram(d.dir(), "kelvun-exporter", with(login(), {"-f", "restore.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    std::string document = readFile(d.dir() + "/restore.xml");
    // The check "en" switched off in the document: its element's own
    // "active" (before its first child element).
    const std::size_t en = document.find("name=\"agentId\" value=\"en\"");
    ASSERT_NE(en, std::string::npos) << document;
    const std::size_t element = document.rfind("<Object ", en);
    const std::string on = "name=\"active\" value=\"true\"";
    const std::size_t active = document.find(on, element);
    ASSERT_LT(active, document.find("<Object ", en)) << document;
    document.replace(active, on.size(), "name=\"active\" value=\"false\"");
    // The sawtooth check's rows named continuous: the rows read the same.
    const std::string sawtooth = "datatype=\"sawtooth\"";
    const std::size_t saw = document.find(sawtooth);
    ASSERT_NE(saw, std::string::npos) << document;
    document.replace(saw, sawtooth.size(), "datatype=\"continuous\"");
    writeFile(d.dir() + "/restore.xml", document);

    Daemon other{Daemon::allPrograms()};
    testsupport::LoopbackPort otherPort;
    const std::string failure = servedstack::startServers(other, otherPort.port(), kPassword);
    ASSERT_TRUE(failure.empty()) << failure;
    const std::vector<std::string> otherLogin{
        "-s", "127.0.0.1", "-p", std::to_string(otherPort.port()), "-l", "admin", "-P", kPassword};
    r = runProgram(other.dir(), "kelvun-importer",
                   with(otherLogin, {"-f", d.dir() + "/restore.xml"}));
    EXPECT_EQ(r.status, 1) << r.errors << other.log();
    const std::regex wrongType(
        "\nNot sending 4 rows of continuous data to series tsdbIndex of \"saw\" \\([0-9.]+\\): "
        "it holds sawtooth data\n");
    EXPECT_TRUE(std::regex_search(r.errors, wrongType)) << r.errors;
    const std::regex notKept(
        "\nThe server kept none of the 4 rows sent to series tsdbIndex of \"en\" \\([0-9.]+\\): "
        "it holds no series \\(a check switched off keeps none\\)\n");
    EXPECT_TRUE(std::regex_search(r.errors, notKept)) << r.errors;
    // The rest of the document came in.
    EXPECT_TRUE(r.errors.ends_with("\t\t\tDone\n")) << r.errors;
    r = runProgram(other.dir(), "kelvun-exporter", with(otherLogin, {"-f", "restored.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string restored = readFile(other.dir() + "/restored.xml");
    EXPECT_NE(restored.find("datatype=\"continuous\""), std::string::npos);
    EXPECT_NE(restored.find("datatype=\"incidents\""), std::string::npos);
    EXPECT_EQ(restored.find("datatype=\"enum\""), std::string::npos);
    EXPECT_EQ(restored.find("datatype=\"sawtooth\""), std::string::npos);
}

TEST_F(PorterServed, ClassFiltersChooseTheirObjects) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> present, absent;
    };
    for (const Case& c : std::vector<Case>{
             {{"-I", "Domain,Node"},
              {"type=\"Domain\"", "type=\"Node\""},
              {"type=\"Check\"", "type=\"AlertGroup\""}},
             // The root passes; its only Node lives in a subdomain, which
             // does not.
             {{"-I", "Node+"}, {"type=\"Domain\""}, {"type=\"Node\"", "value=\"Backbone\""}},
             // Below a Domain named by -e the root has to pass the filter.
             {{"-e", "Backbone", "-I", "Node+"}, {"</Meta>"}, {"type=\"Domain\"", "type=\"Node\""}},
             {{"-e", "Backbone", "-I", "Domain,Node+"},
              {"type=\"Node\"", "type=\"Check\"", "type=\"CheckGroup\""},
              {"type=\"AlertGroup\""}},
             {{"-i", "Node"}, {"value=\"Backbone\"", "type=\"AlertGroup\""}, {"type=\"Node\""}},
         }) {
        const ProgramRun r = runProgram(d.dir(), "kelvun-exporter", with(login(), c.words));
        EXPECT_EQ(r.status, 0) << r.errors;
        for (const std::string& p : c.present)
            EXPECT_NE(r.out.find(p), std::string::npos) << c.words.back() << " " << p << r.out;
        for (const std::string& p : c.absent)
            EXPECT_EQ(r.out.find(p), std::string::npos) << c.words.back() << " " << p;
    }
    const ProgramRun missing =
        runProgram(d.dir(), "kelvun-exporter", with(login(), {"-e", "Nowhere"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.errors, "Error\nDomain \"Nowhere\" does not exist.\n");
    // The session's user may not see digests: none goes out.
    const ProgramRun all = runProgram(d.dir(), "kelvun-exporter", with(login(), {"-c"}));
    EXPECT_NE(all.out.find("type=\"User\""), std::string::npos);
    EXPECT_EQ(all.out.find("name=\"password\""), std::string::npos);
    EXPECT_EQ(all.out.find("name=\"signKeyPrivate_d\""), std::string::npos);
    EXPECT_EQ(all.out.find("name=\"cryptKeyPrivate_d\""), std::string::npos);
}

// Documents written by hand: names that need quoting, -m into a subdomain,
// a missing MIB object, a refused statistics put and malformed input.
TEST_F(PorterServed, ImportedNamesMibsAndRefusals) {
    const std::string head =
        "<?xml version=\"1.0\"?>\n<Meta version=\"1.0\" description=\"Kelvun exported database\" "
        "timestamp=\"2010-03-01-T13:05:09\">\n</Meta><Object id=\"9.1\" type=\"Domain\">\n";
    const char* const names[] = {"q\"uote", "back\\slash", "br{ace}s", "pi|pe",
                                 "x\" } > Node { "
                                 "name ~= \"a"};
    std::string doc = head +
                      "  <Object id=\"9.2\" type=\"Domain\">\n"
                      "    <Property type=\"String\" name=\"name\" value=\"Imported\"/>\n"
                      "    <Property type=\"Computed String\" name=\"siblingName\" "
                      "value=\"Imported\"/>\n";
    int n = 3;
    for (const char* name : names) {
        doc += "    <Object id=\"9." + std::to_string(n++) +
               "\" type=\"Node\">\n      <Property type=\"String\" name=\"name\" value=\"" +
               porter::xmlEscape(name) +
               "\"/>\n      <Property type=\"Computed String\" name=\"siblingName\" value=\"" +
               porter::xmlEscape(name) + "\"/>\n    </Object>\n";
    }
    doc += "  </Object>\n</Object>\n";
    writeFile(d.dir() + "/names.xml", doc);
    for (int round = 0; round < 2; ++round) {
        const ProgramRun r =
            runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "names.xml"}));
        ASSERT_EQ(r.status, 0) << r.errors;
    }
    // Each name once, in the one domain.
    auto* select = new tqlquery::Select(root, ". > Domain { name = \"Imported\" } > Node[name]", 0);
    session->send(*select);
    session->await(*select);
    const tqlquery::Object& top = select->find_result(root);
    ASSERT_EQ(top.children().size(), 1u);
    std::multiset<std::string> seen;
    for (const auto& child : top.children().front()->children())
        seen.insert(child->get_text("name"));
    EXPECT_EQ(seen, std::multiset<std::string>(std::begin(names), std::end(names)));
    select->release();

    // -m into a subdomain: the outermost element becomes a new object.
    const std::string nested = head +
                               "  <Property type=\"String\" name=\"name\" value=\"Outer\"/>\n"
                               "  <Object id=\"9.20\" type=\"Node\">\n"
                               "    <Property type=\"String\" name=\"name\" value=\"inner\"/>\n"
                               "  </Object>\n</Object>\n";
    writeFile(d.dir() + "/nested.xml", nested);
    ProgramRun r = runProgram(d.dir(), "kelvun-importer",
                              with(login(), {"-m", "-i", "Backbone", "-f", "nested.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find(" into domain " + sub + " in a new domain.\n"), std::string::npos)
        << r.errors;
    r = runProgram(d.dir(), "kelvun-tool",
                   with(login(), {"listnodes", "-o", "p", "Backbone.Outer"}));
    EXPECT_EQ(r.out, "Backbone.Outer,inner\n") << r.errors;

    // A check whose MIB object the server lacks is left out with its
    // subtree; its sibling comes in.
    const std::string mib =
        head +
        "  <Object id=\"9.30\" type=\"Node\">\n"
        "    <Property type=\"String\" name=\"name\" value=\"snmp-1\"/>\n"
        "    <Property type=\"Computed String\" name=\"siblingName\" value=\"snmp-1\"/>\n"
        "  </Object>\n"
        "  <Object id=\"9.32\" type=\"Check\">\n"
        "    <Property type=\"Computed String\" name=\"siblingName\" value=\"1.3.6.1.9.9\"/>\n"
        "    <Property type=\"Object\" name=\"mibObject\" value=\"9.99\"/>\n"
        "    <Object id=\"9.33\" type=\"Check\">\n"
        "    </Object>\n"
        "  </Object>\n"
        "  <Object id=\"9.34\" type=\"Node\">\n"
        "    <Property type=\"String\" name=\"name\" value=\"after-1\"/>\n"
        "    <Property type=\"Computed String\" name=\"siblingName\" value=\"after-1\"/>\n"
        "  </Object>\n</Object>\n";
    writeFile(d.dir() + "/mib.xml", mib);
    r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "mib.xml"}));
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("\nCould not lookup MIB object for OID '1.3.6.1.9.9'. \n"
                            "Please make sure that you have parsed the MIB file associated with "
                            "this OID.\nThis OID will NOT be imported now.\n"),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.errors.find("The IDs is:\n9.99 in: (9.32,mibObject)\n"), std::string::npos)
        << r.errors;
    r = runProgram(d.dir(), "kelvun-tool", with(login(), {"listnodes", "-o", "p", "."}));
    EXPECT_NE(r.out.find(".,snmp-1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".,after-1\n"), std::string::npos) << r.out;

    // A series the object does not hold is refused with its line before
    // anything is asked of it: the front end ends the connection of a
    // client that asks, and the rest of the document was lost. The
    // objects after it are still imported, and the run fails.
    const std::string refused =
        head +
        "  <Object id=\"tsdbNoSuch\" type=\"Data\" datatype=\"continuous\">\n"
        "    <Data start=\"2003-03-25-T00:25:03\" end=\"2003-03-25-T00:30:03\" max=\"1\" "
        "avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"0\"/>\n"
        "  </Object>\n"
        "  <Object id=\"9.61\" type=\"Node\">\n"
        "    <Property type=\"String\" name=\"name\" value=\"past-data-1\"/>\n"
        "  </Object>\n</Object>\n";
    writeFile(d.dir() + "/refused.xml", refused);
    r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "refused.xml"}));
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find("Importing statistics. Please wait.\nData element at line 4 refused: "
                            "object " +
                            root + " holds no series tsdbNoSuch\n"),
              std::string::npos)
        << r.errors;
    EXPECT_EQ(r.errors.find("end of stream"), std::string::npos) << r.errors;
    EXPECT_TRUE(r.errors.ends_with("\t\t\tDone\n")) << r.errors;
    r = runProgram(d.dir(), "kelvun-tool", with(login(), {"listnodes", "-o", "p", "."}));
    EXPECT_NE(r.out.find(".,past-data-1\n"), std::string::npos) << r.out;

    // A number beyond the 32 bits its property is sent in stops the
    // import with its property and value named, and nothing of its object
    // is sent: the node is not created. Cut to 4294967295 (or, for -1,
    // wrapped to it) the port was stored.
    const auto wide = [&](const std::string& value) {
        writeFile(d.dir() + "/wide.xml",
                  head +
                      "  <Object id=\"9.40\" type=\"Node\">\n"
                      "    <Property type=\"String\" name=\"name\" value=\"wide-1\"/>\n"
                      "    <Property type=\"Computed String\" name=\"siblingName\" "
                      "value=\"wide-1\"/>\n"
                      "    <Property type=\"Unsigned Integer\" name=\"snmpPort\" value=\"" +
                      value + "\"/>\n  </Object>\n</Object>\n");
        return runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "wide.xml"}));
    };
    const auto listed = [&] {
        return runProgram(d.dir(), "kelvun-tool", with(login(), {"listnodes", "-o", "p", "."}))
                   .out.find(".,wide-1\n") != std::string::npos;
    };
    for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
             {"4294967296",
              "Unsigned value 4294967296 of property snmpPort does not fit the 32 bits it is sent "
              "in"},
             {"-1",
              "Unsigned value -1 of property snmpPort does not fit the 32 bits it is sent in"},
             {"99999999999999999999999999",
              "Unsigned value 99999999999999999999999999 of property snmpPort does not fit the 32 "
              "bits it is sent in"},
         }) {
        r = wide(value);
        EXPECT_EQ(r.status, 1) << value << r.errors;
        EXPECT_NE(r.errors.find(error), std::string::npos) << r.errors;
        EXPECT_FALSE(listed()) << value;
    }
    // A date the calendar lacks stops the import in the same way, naming
    // the value, and so do a real beyond what the series holds and an empty
    // count in a Data block, after the node it belongs to: carried over, the
    // date was stored as 2023-03-02, month 13 as no date, the row was passed
    // over by the series and the count stored as 0.
    const auto odd = [&](const std::string& element) {
        writeFile(d.dir() + "/odd.xml",
                  head +
                      "  <Object id=\"9.40\" type=\"Node\">\n"
                      "    <Property type=\"String\" name=\"name\" value=\"wide-1\"/>\n"
                      "    <Property type=\"Computed String\" name=\"siblingName\" "
                      "value=\"wide-1\"/>\n" +
                      element + "  </Object>\n</Object>\n");
        return runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "odd.xml"}));
    };
    const std::string rows =
        "    <Object id=\"tsdbIncident\" type=\"Data\" datatype=\"continuous\">\n"
        "      <Data start=\"2003-03-25-T00:25:03\" end=\"2003-03-25-T00:30:03\" ";
    for (const auto& [element, error] : std::vector<std::pair<std::string, std::string>>{
             {"    <Property type=\"Date\" name=\"lastChange\" "
              "value=\"2023-02-30-T00:00:00\"/>\n",
              "Date value 2023-02-30-T00:00:00 of property lastChange is no such date and time"},
             {"    <Property type=\"Date\" name=\"lastChange\" "
              "value=\"2023-13-01-T00:00:00\"/>\n",
              "Date value 2023-13-01-T00:00:00 of property lastChange is no such date and time"},
             {rows + "max=\"1e400\" avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"0\"/>\n    </Object>\n",
              "Real value 1e400 of row attribute max is beyond what the series holds"},
             {rows + "max=\"1\" avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"\"/>\n    </Object>\n",
              "Count \"\" of row attribute nbad is no number"},
         }) {
        r = odd(element);
        EXPECT_EQ(r.status, 1) << element << r.errors;
        EXPECT_NE(r.errors.find(error), std::string::npos) << r.errors;
        if (element.find("<Data ") == std::string::npos) {
            EXPECT_FALSE(listed()) << element;
        }
    }

    // The widest number the message carries reaches the server, which
    // holds a port to 1 to 65535 and refuses it by its bound; the highest
    // port is stored.
    r = wide("4294967295");
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find("Value for snmpPort too high"), std::string::npos) << r.errors;
    r = wide("65535");
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(listed());

    // Malformed documents stop with their error before the element is used.
    struct Case {
        std::string text;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"<Meta>", "Illformed import data - No xml version information"},
             {"<?xml version=\"1.0\"?>\n<Object id=\"1\">",
              "Illformed import data - No header information"},
             // Said once where it struck; the run then ends without an
             // end-of-element error of each element still open.
             {head + "  <Object type=\"Node\">\n  </Object>\n</Object>\n",
              "[9.1]: no type or id for class node\n"},
             {head + "  <Object type=\"Node\">\n  </Object>\n</Object>\n",
              "\t\t\tError\nnothing was imported before the error\n"},
             {head + std::string(70, '<') + "Object id=\"1\" type=\"Domain\">", "Unknown XML tag"},
         }) {
        writeFile(d.dir() + "/bad.xml", c.text);
        r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "bad.xml"}));
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
    }

    // An object without a siblingName: what it lacks is said.
    writeFile(d.dir() + "/nameless.xml",
              head +
                  "  <Object id=\"9.41\" type=\"Node\">\n"
                  "    <Property type=\"String\" name=\"name\" value=\"nameless-1\"/>\n" +
                  rows + "max=\"1\" avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"0\"/>\n    </Object>\n" +
                  "  </Object>\n</Object>\n");
    r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "nameless.xml"}));
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find(" (it has no siblingName): it holds incidents data"), std::string::npos)
        << r.errors;
    EXPECT_EQ(r.errors.find("\"\" ("), std::string::npos) << r.errors;

    // A property no class has is named as the document gives it.
    writeFile(d.dir() + "/colour.xml",
              head +
                  "  <Object id=\"9.42\" type=\"Node\">\n"
                  "    <Property type=\"String\" name=\"name\" value=\"coloured-1\"/>\n"
                  "    <Property type=\"Computed String\" name=\"siblingName\" "
                  "value=\"coloured-1\"/>\n"
                  "    <Property type=\"String\" name=\"colour\" value=\"blue\"/>\n"
                  "  </Object>\n</Object>\n");
    r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "colour.xml"}));
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find("Attempted update of unknown property \"colour\""), std::string::npos)
        << r.errors;
    EXPECT_EQ(r.errors.find("<unknown property"), std::string::npos) << r.errors;

    // Two gigabytes of NULs (a sparse file, so nothing is written): the
    // reader's refusal is said with its line and what was made.
    const std::string nuls = d.dir() + "/nuls.xml";
    writeFile(nuls, "");
    std::filesystem::resize_file(nuls, std::uintmax_t{2} << 30);
    r = runProgram(d.dir(), "kelvun-importer", with(login(), {"-f", "nuls.xml"}));
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find("\t\t\tError\nAttribute too long at line 1\n"
                            "nothing was imported before the error\n"),
              std::string::npos)
        << r.errors;
}

// A node's incident of no text, and one of a long text, are stored as the
// document has them: the restore keeps them and ends 0.
TEST_F(PorterServed, IncidentsOfAnyTextAreKeptByARestore) {
    dataquery::PutData::Intervals log;
    for (const auto& [at, message] : std::vector<std::pair<int32_t, std::string>>{
             {kStart + 60, ""}, {kStart + 120, std::string(3000, 'x')}}) {
        log.emplace_back(new protocol::DataInterval);
        dataquery::setIncident(*log.back(), at, 3, message);
    }
    ASSERT_EQ(put(node, "tsdbIncident", 4, std::move(log)), 0);
    ProgramRun r = runProgram(d.dir(), "kelvun-exporter", with(login(), {"-f", "log.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    Daemon other{Daemon::allPrograms()};
    testsupport::LoopbackPort otherPort;
    const std::string failure = servedstack::startServers(other, otherPort.port(), kPassword);
    ASSERT_TRUE(failure.empty()) << failure;
    const std::vector<std::string> otherLogin{
        "-s", "127.0.0.1", "-p", std::to_string(otherPort.port()), "-l", "admin", "-P", kPassword};
    r = runProgram(other.dir(), "kelvun-importer", with(otherLogin, {"-f", d.dir() + "/log.xml"}));
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors.find("did not keep"), std::string::npos) << r.errors;
    r = runProgram(other.dir(), "kelvun-exporter", with(otherLogin, {"-f", "log2.xml"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string restored = readFile(other.dir() + "/log2.xml");
    EXPECT_NE(restored.find("<Data time=\"2003-03-25-T00:26:03\" severity=\"3\" message=\"\"/>"),
              std::string::npos)
        << restored;
    EXPECT_NE(restored.find("severity=\"3\" message=\"" + std::string(3000, 'x') + "\"/>"),
              std::string::npos);
}

}  // namespace
