#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "io/selector.h"
#include "tests/support/scratch.h"
#include "websrv/config.h"
#include "websrv/connection_loop.h"
#include "websrv/error_web_object.h"
#include "websrv/logger.h"
#include "websrv/web_object.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Logger, LinesLevelsAndMask) {
    const std::string dir = testsupport::scratchDirectory("weblog");
    const std::string file = dir + "/error.log";
    {
        logger::FileLogger log(7, file, nullptr);
        log.write_log(logger::DEBUG, "Handled connection from x");
        log.write_log(logger::INFORMATION, "a \"quoted\"\nline");
        log.write_log(logger::CRITICAL, "c");
    }
    const std::string text = readFile(file);
    EXPECT_EQ(text.find("Handled"), std::string::npos);
    const std::size_t first = text.find(": INFORMATION: \"a \\\"quoted\\\"\\nline\"\r\n");
    ASSERT_NE(first, std::string::npos) << text;
    // "Thu Sep 29 00:07:59 2011" before it.
    EXPECT_EQ(first, 24u);
    EXPECT_NE(text.find(": CRITICAL: \"c\"\r\n"), std::string::npos);
    logger::FileLogger all(15, file, nullptr);
    all.write_log(logger::DEBUG, "now");
    EXPECT_NE(readFile(file).find(": DEBUG: \"now\""), std::string::npos);
    EXPECT_DEATH(all.write_log(3, "x"), "Unknown log level in write_log");
}

TEST(Logger, RotationKeepsFiveGenerations) {
    const std::string dir = testsupport::scratchDirectory("weblog");
    const std::string file = dir + "/error.log";
    logger::FileLogger log(7, file, nullptr);
    for (int i = 0; i < 6; ++i) {
        log.write_log(logger::INFORMATION, "generation " + std::to_string(i));
        log.rotate();
    }
    log.write_log(logger::INFORMATION, "current");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"error.log", "error.log.1.txt", "error.log.2.txt",
                                        "error.log.3.txt", "error.log.4.txt", "error.log.5.txt"}));
    EXPECT_NE(readFile(file + ".1.txt").find("generation 5"), std::string::npos);
    EXPECT_NE(readFile(file + ".5.txt").find("generation 1"), std::string::npos);
    EXPECT_NE(readFile(file).find("current"), std::string::npos);
}

TEST(Logger, FailedRenameIsLoggedInTheReopenedFile) {
    const std::string dir = testsupport::scratchDirectory("weblog");
    const std::string file = dir + "/error.log";
    // No generation can be moved up, nor can the file be moved onto the first.
    for (int g = 1; g <= 5; ++g) fs::create_directories(file + "." + std::to_string(g) + ".txt/x");
    logger::FileLogger log(7, file, nullptr);
    log.write_log(logger::INFORMATION, "before");
    log.rotate();
    const std::string text = readFile(file);
    const std::size_t before = text.find("before");
    const std::size_t error =
        text.find(": CRITICAL: \"Error rotating logs: Rename failed with error: ");
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_LT(before, error);
}

// Collecting, the lines wait for the loop's next wait of the system, for
// a CRITICAL line, for the end of collecting or for the logger's end, and
// leave in the order they were written.
TEST(Logger, CollectedLinesLeaveTogetherInOrder) {
    const std::string dir = testsupport::scratchDirectory("weblog");
    const std::string file = dir + "/error.log";
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(24));
        return out;
    };
    {
        logger::FileLogger log(7, file, nullptr);
        log.collectTurns(true);
        log.write_log(logger::INFORMATION, "one");
        log.write_log(logger::WARNING, "two");
        log.write_log(logger::DEBUG, "not written");
        EXPECT_TRUE(lines().empty());
        EXPECT_TRUE(io::runBeforeSystemWait());
        EXPECT_EQ(lines(),
                  (std::vector<std::string>{": INFORMATION: \"one\"\r", ": WARNING: \"two\"\r"}));
        EXPECT_FALSE(io::runBeforeSystemWait());
        log.write_log(logger::INFORMATION, "three");
        log.write_log(logger::CRITICAL, "four");
        EXPECT_EQ(lines().size(), 4u);
        EXPECT_EQ(lines()[3], ": CRITICAL: \"four\"\r");
        log.write_log(logger::INFORMATION, "five");
        log.collectTurns(false);
        EXPECT_EQ(lines().size(), 5u);
        log.write_log(logger::INFORMATION, "six");
        EXPECT_EQ(lines().size(), 6u);
        log.collectTurns(true);
        log.write_log(logger::INFORMATION, "seven");
        EXPECT_EQ(lines().size(), 6u);
    }
    EXPECT_EQ(lines(),
              (std::vector<std::string>{": INFORMATION: \"one\"\r", ": WARNING: \"two\"\r",
                                        ": INFORMATION: \"three\"\r", ": CRITICAL: \"four\"\r",
                                        ": INFORMATION: \"five\"\r", ": INFORMATION: \"six\"\r",
                                        ": INFORMATION: \"seven\"\r"}));
    // A logger gone owes nothing.
    EXPECT_FALSE(io::runBeforeSystemWait());
}

// Collected lines fill kCollected bytes: they leave without a wait.
TEST(Logger, CollectedLinesLeaveWhenTheyFillTheBuffer) {
    const std::string dir = testsupport::scratchDirectory("weblog");
    const std::string file = dir + "/error.log";
    logger::FileLogger log(7, file, nullptr);
    log.collectTurns(true);
    const std::string text(1000, 'x');
    std::size_t written = 0;
    while (written < logger::FileLogger::kCollected) {
        EXPECT_TRUE(readFile(file).empty());
        log.write_log(logger::INFORMATION, text);
        written += 24 + 17 + text.size() + 2;
    }
    EXPECT_EQ(readFile(file).size(), written);
    log.collectTurns(false);
}

// What the event logger was told.
class Recorder : public logger::Logger {
  public:
    Recorder() : Logger(15) {}
    void write(int, const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// Each line of a log file after its time stamp (": LEVEL: \"text\""); a
// line without its line end, or without a whole stamp, as it stands.
std::vector<std::string> stampedTexts(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        out.push_back(end == std::string::npos || line.size() < 24 ? "cut: " + line
                                                                   : line.substr(24));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return out;
}

// The descriptor of the process that has path open.
int descriptorOf(const std::string& path) {
    const fs::path target = fs::canonical(path);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code e;
        if (fs::read_symlink(entry.path(), e) == target)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// A file logger of a scratch file, with the event logger it tells of its
// failures, in a child of its own that limits the size of the files it
// writes: a write past the limit fails (EFBIG, its SIGXFSZ ignored). The
// file holds one line, "fits", before any limit.
struct LimitedLog {
    LimitedLog() {
        ::signal(SIGXFSZ, SIG_IGN);
        log.write_log(logger::INFORMATION, "fits");
    }
    // The process's limit of a file's size, in bytes (RLIM_INFINITY: none).
    static void limit(rlim_t bytes) {
        const rlimit l{bytes, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &l);
    }

    const std::string file = testsupport::scratchDirectory("weblog") + "/error.log";
    Recorder events;
    logger::FileLogger log{7, file, &events};
};

// With the file at its size limit, the next line is cut after ten bytes and
// the others refused: the cut line is taken back, every line is lost and
// counted, the event logger hears of the run's first failure alone, and
// the first write that goes through again tells the count before its
// line; also when the lines were collected and fail in one write. Runs in
// a child of its own (a file size limit).
[[noreturn]] void loseLinesToAFullFile(bool collected) {
    LimitedLog l;
    LimitedLog::limit(static_cast<rlim_t>(fs::file_size(l.file) + 10));
    l.log.collectTurns(collected);
    for (int i = 0; i < 5; ++i) l.log.write_log(logger::INFORMATION, "lost");
    l.log.collectTurns(false);
    LimitedLog::limit(RLIM_INFINITY);
    l.log.write_log(logger::INFORMATION, "back");
    const bool ok = stampedTexts(readFile(l.file)) ==
                        std::vector<std::string>{": INFORMATION: \"fits\"",
                                                 ": WARNING: \"5 log lines lost: File too large\"",
                                                 ": INFORMATION: \"back\""} &&
                    l.events.lines == std::vector<std::string>{"Couldn't write to file: " + l.file +
                                                               ": File too large"};
    std::exit(ok ? 0 : 1);
}

TEST(Logger, LinesLostToAFullFileAreCountedAndReportedOnceARun) {
    for (const bool collected : {false, true})
        EXPECT_EXIT(loseLinesToAFullFile(collected), ::testing::ExitedWithCode(0), "") << collected;
}

// Room for the count of the lines lost and a few bytes more: the count is
// not left alone in the file with the next line cut, but taken back with
// it, and told once, with every line lost, when there is room again.
[[noreturn]] void tellTheCountOnceWithALineAfterIt() {
    LimitedLog l;
    const auto size = fs::file_size(l.file);
    LimitedLog::limit(static_cast<rlim_t>(size));
    for (int i = 0; i < 3; ++i) l.log.write_log(logger::INFORMATION, "lost");
    // A stamp of 24 bytes, ": WARNING: ", the text in quotes, CR LF.
    const std::string notice = "3 log lines lost: File too large";
    LimitedLog::limit(static_cast<rlim_t>(size + 24 + 11 + notice.size() + 2 + 2 + 5));
    l.log.write_log(logger::INFORMATION, "lost too");
    const bool alone = fs::file_size(l.file) == size;
    LimitedLog::limit(RLIM_INFINITY);
    l.log.write_log(logger::INFORMATION, "back");
    const bool ok = alone &&
                    stampedTexts(readFile(l.file)) ==
                        std::vector<std::string>{": INFORMATION: \"fits\"",
                                                 ": WARNING: \"4 log lines lost: File too large\"",
                                                 ": INFORMATION: \"back\""} &&
                    l.events.lines.size() == 1;
    std::exit(ok ? 0 : 1);
}

TEST(Logger, TheCountOfTheLinesLostStandsOnlyWithALineAfterIt) {
    EXPECT_EXIT(tellTheCountOnceWithALineAfterIt(), ::testing::ExitedWithCode(0), "");
}

// Writes that fail with ENOSPC (the descriptor writes to /dev/full) in two
// runs with a line written between them: each run's lines are counted in
// the line after it, and the event logger hears once a run.
TEST(Logger, EachRunOfFailuresIsToldOnceInTheFile) {
    const std::string dir = testsupport::scratchDirectory("weblog");
    const std::string file = dir + "/error.log";
    Recorder events;
    {
        logger::FileLogger log(7, file, &events);
        const int fd = descriptorOf(file);
        ASSERT_GE(fd, 0);
        const int saved = ::dup(fd);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        auto run = [&](int lines) {
            ASSERT_EQ(::dup2(full, fd), fd);
            for (int i = 0; i < lines; ++i) log.write_log(logger::WARNING, "lost");
            ASSERT_EQ(::dup2(saved, fd), fd);
        };
        run(100);
        log.write_log(logger::INFORMATION, "between");
        run(3);
        log.write_log(logger::INFORMATION, "after");
        ::close(full);
        ::close(saved);
    }
    EXPECT_EQ(
        stampedTexts(readFile(file)),
        (std::vector<std::string>{": WARNING: \"100 log lines lost: No space left on device\"",
                                  ": INFORMATION: \"between\"",
                                  ": WARNING: \"3 log lines lost: No space left on device\"",
                                  ": INFORMATION: \"after\""}));
    EXPECT_EQ(events.lines.size(), 2u);
}

TEST(Logger, MissingDirectory) {
    try {
        logger::FileLogger log(7, "/nonexistent/dir/error.log", nullptr);
        FAIL();
    } catch (const error::EFileNotFoundError& e) {
        EXPECT_EQ(e.text(),
                  "Cannot open log-file: /nonexistent/dir/error.log: No such file or directory");
    }
}

// Hives in a scratch directory; the current user's first.
class WebConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::scratchDirectory("webconf");
        fs::create_directories(dir_ + "/user");
        fs::create_directories(dir_ + "/machine");
        ::setenv("KELVUN_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KELVUN_REGISTRY_DIR"); }
    void hive(const std::string& which, const std::string& values) {
        std::ofstream(dir_ + "/" + which + "/webserver.ini") << "[SOFTWARE\\Kelvun\\webserver]\n"
                                                             << values;
    }
    std::string file(const std::string& text) {
        const std::string path = dir_ + "/w.conf";
        std::ofstream(path) << text;
        return path;
    }
    std::string failure(const std::string& fileName) {
        try {
            websrv::config_t c;
            websrv::readConfiguration(fileName, c);
        } catch (const error::Exception& e) {
            return e.text();
        }
        return "";
    }
    std::string dir_;
};

TEST_F(WebConfig, DefaultsFromAnEmptyKey) {
    hive("machine", "");
    websrv::config_t c;
    websrv::readConfiguration("", c);
    EXPECT_EQ(c.html_dir, "html/");
    EXPECT_EQ(c.cgi_dir, "cgi/");
    EXPECT_EQ(c.log_file, "error.log");
    EXPECT_EQ(c.port, 1234);
    EXPECT_EQ(c.cgi_ext, "cgi");
    EXPECT_EQ(c.index_file, "index.cgi");
    EXPECT_EQ(c.max_connections, 32u);
    EXPECT_EQ(c.time_out.sec, 90);
    EXPECT_EQ(c.tick_time.sec, 1800);
    EXPECT_EQ(c.log_level, 7);
    EXPECT_EQ(c.log_rotate_time.sec, 604800);
    EXPECT_TRUE(c.server_string.starts_with("Kelvun Webserver v.3.8.0 build 5153 on Linux"));
}

TEST_F(WebConfig, RegistryValues) {
    hive("user",
         "port = sz:8080\nhtml_dir = sz:\ncgi_dir = sz:/srv/cgi\nmax_connections = sz:1024\n");
    hive("machine", "port = sz:1\n");
    websrv::config_t c;
    websrv::readConfiguration("", c);
    EXPECT_EQ(c.port, 8080);
    // An empty value counts as absent.
    EXPECT_EQ(c.html_dir, "html/");
    EXPECT_EQ(c.cgi_dir, "/srv/cgi/");
    EXPECT_EQ(c.max_connections, 1024u);
    hive("user", "port = sz:80\nextra = sz:1\n");
    EXPECT_EQ(failure(""), "Unknown configuration option: \"extra\"");
}

TEST_F(WebConfig, FileFirstRegistryForABadFile) {
    hive("user", "port = sz:9000\nlog_file = sz:reg.log\n");
    websrv::config_t c;
    websrv::readConfiguration(file("html_dir = \"web\"\nport = 81\n"), c);
    EXPECT_EQ(c.html_dir, "web/");
    EXPECT_EQ(c.port, 81);
    EXPECT_EQ(c.log_file, "error.log");
    // What the file gave before its bad line stays first.
    websrv::readConfiguration(file("port = 82\nbad line = 3\n"), c);
    EXPECT_EQ(c.port, 82);
    EXPECT_EQ(c.log_file, "reg.log");
    websrv::readConfiguration(dir_ + "/missing.conf", c);
    EXPECT_EQ(c.port, 9000);
}

TEST_F(WebConfig, InvalidSettings) {
    EXPECT_NE(failure(""), "");  // no key anywhere
    const std::pair<std::string, std::string> cases[] = {
        {"port = 0\n", "Integer value too low in line 1"},
        {"port = 65536\n", "Integer value too high in line 1"},
        {"porT = 1\n", "Unknown configuration option: \"porT\""},
        {"html_dir = web\n", "Expected string value in line 1"},
        {"max_connections = 1025\n", "Integer value too high in line 1"},
        {"log_level = 17\n", "Integer value too high in line 1"},
        {"time_out = x\n", "Error parsing: \"x\""},
    };
    for (const auto& [text, error] : cases) {
        const std::string got = failure(file(text));
        EXPECT_TRUE(got.starts_with(error)) << text << ": " << got;
    }
}

TEST(Dispatch, Names) {
    for (const char* good : {"index.cgi", "a", "", "A-b_9.html", ".cgi"})
        EXPECT_TRUE(websrv::isValidFilename(good)) << good;
    for (const char* bad : {"a/b", "a\\b", "../x", "a.b.c", "a:b", "a b", "..", "a%b"})
        EXPECT_FALSE(websrv::isValidFilename(bad)) << bad;
    EXPECT_EQ(websrv::WebObject::excerpt(std::string(19, 'a')), std::string(19, 'a'));
    EXPECT_EQ(websrv::WebObject::excerpt(std::string(20, 'a')), std::string(17, 'a') + "...");
}

TEST(Dispatch, ErrorPage) {
    const std::string page = websrv::ErrorWebObject::page(403, "Access denied to: <a&\"");
    std::size_t count = 0;
    for (std::size_t at = page.find("403 Forbidden"); at != std::string::npos;
         at = page.find("403 Forbidden", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);
    EXPECT_NE(page.find("Access denied to: &lt;a&amp;&quot;<br>\r\n"), std::string::npos);
    EXPECT_TRUE(
        page.starts_with("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01Transitional//EN\""));
    EXPECT_NE(page.find("charset=utf-8"), std::string::npos);
}

TEST(Dispatch, MaskedTarget) {
    EXPECT_EQ(websrv::maskedTarget("/index.cgi?user=a&passwd=x&PASSWD=y&session_id=z&b"),
              "/index.cgi?user=a&passwd=***&PASSWD=***&session_id=***&b");
    EXPECT_EQ(websrv::maskedTarget("/a"), "/a");
    EXPECT_EQ(websrv::maskedTarget("/a?mypasswd=1"), "/a?mypasswd=1");
}

// The form token grants a session's writes: it is masked wherever it stands,
// the first, a middle and the last parameter, and empty.
TEST(Dispatch, MaskedFormToken) {
    const struct {
        const char* target;
        const char* logged;
    } cases[] = {
        {"/index.cgi?kvtoken=ab12&path=1.1", "/index.cgi?kvtoken=***&path=1.1"},
        {"/index.cgi?path=1.1&kvtoken=ab12&x=y", "/index.cgi?path=1.1&kvtoken=***&x=y"},
        {"/index.cgi?path=1.1&kvtoken=ab12", "/index.cgi?path=1.1&kvtoken=***"},
        {"/index.cgi?kvtoken=", "/index.cgi?kvtoken=***"},
        {"/index.cgi?mykvtoken=1&kvtokens=2", "/index.cgi?mykvtoken=1&kvtokens=2"},
        // Names as a program may read them: decoded, and in any case.
        {"/index.cgi?kv%74oken=ab12", "/index.cgi?kv%74oken=***"},
        {"/index.cgi?%6B%76%74%6f%6b%65%6e=ab12", "/index.cgi?%6B%76%74%6f%6b%65%6e=***"},
        {"/index.cgi?KVTOKEN=ab12&KvToken=cd", "/index.cgi?KVTOKEN=***&KvToken=***"},
        {"/index.cgi?Session_ID=ab&pass%77d=x", "/index.cgi?Session_ID=***&pass%77d=***"},
        {"/index.cgi?kv%zztoken=1&kv%7=2", "/index.cgi?kv%zztoken=1&kv%7=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(websrv::maskedTarget(c.target), c.logged) << c.target;
        // The words of an error about a request line mask it the same way,
        // wherever the target stands in the line.
        const std::string line = std::string("GET ") + c.target + " HTTP/1.1 extra";
        EXPECT_EQ(websrv::maskedSecrets("Unable to parse request line: " + line),
                  std::string("Unable to parse request line: GET ") + c.logged + " HTTP/1.1 extra")
            << c.target;
        EXPECT_EQ(websrv::maskedSecrets(std::string("Unable to parse protocol type: ") + c.target),
                  std::string("Unable to parse protocol type: ") + c.logged)
            << c.target;
    }
    EXPECT_EQ(websrv::maskedSecrets("Unsupported method: kvtoken=ab12"),
              "Unsupported method: kvtoken=***");
    EXPECT_EQ(websrv::maskedSecrets("x passwd=a\tsession_id=b;kvtoken=c d=e"),
              "x passwd=***\tsession_id=***;kvtoken=*** d=e");
    EXPECT_EQ(websrv::maskedSecrets("no secret = here"), "no secret = here");
    // Whatever stands before a name ends it, and a quote or backslash after
    // a value ends it too: the words of errors quote what they could not read.
    for (const auto& [text, logged] : std::vector<std::pair<std::string, std::string>>{
             {"Unable to parse protocol version: Error parsing: \\\"passwd=PW\\\"",
              "Unable to parse protocol version: Error parsing: \\\"passwd=***\\\""},
             {"Invalid header (Error parsing: \"passwd=PW\")",
              "Invalid header (Error parsing: \"passwd=***\")"},
             {"Unable to parse protocol type: HTTP/1.1/passwd=PW",
              "Unable to parse protocol type: HTTP/1.1/passwd=***"},
             {"GET a=1,passwd=PW|kvtoken=TOK HTTP/1.1", "GET a=1,passwd=*** HTTP/1.1"},
             {"(passwd=PW)", "(passwd=***"},
             {"HTTP/1.passwd=PW", "HTTP/1.passwd=***"},
         })
        EXPECT_EQ(websrv::maskedSecrets(text), logged) << text;
    // A secret outside the query is masked in the access line's target too.
    EXPECT_EQ(websrv::maskedTarget("passwd=PW://x/"), "passwd=***");
    EXPECT_EQ(websrv::maskedTarget("http://x:passwd=PW/?kvtoken=T&a=b"),
              "http://x:passwd=***?kvtoken=***&a=b");
}

}  // namespace
