#include "server/main/server_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

class ServerLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvun-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ / "server.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // The texts of the file's lines, without their time stamps; every line
    // must carry a stamp and end with CR LF.
    static std::vector<std::string> texts(const fs::path& path) {
        static const std::regex kLine(
            R"(([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}): (.*)\r)");
        std::vector<std::string> out;
        std::istringstream in(read(path));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, kLine))
                out.push_back(m[2]);
            else
                out.push_back("<unstamped> " + line);
        }
        return out;
    }
    static void setCreated(const fs::path& path, int64_t seconds) {
        const std::string text = std::to_string(seconds);
        ASSERT_EQ(::setxattr(path.c_str(), "user.kelvun.created", text.data(), text.size(), 0), 0);
    }
    static std::string generation(const fs::path& log, int g) {
        return log.string() + "." + std::to_string(g) + ".txt";
    }

    const std::string banner = kelvund::logBanner();
    fs::path dir_;
    fs::path log_;
};

TEST(LogBanner, NamesTheRunningSystem) {
    EXPECT_TRUE(std::regex_match(
        kelvund::logBanner(), std::regex(R"(Kelvun v\.3\.8\.0 build 5153 on \S+ [0-9.]+ \(\S+\))")))
        << kelvund::logBanner();
    EXPECT_EQ(kelvund::logBanner().find('_'), std::string::npos);
}

TEST_F(ServerLogFile, RepeatedTextsAreCounted) {
    {
        kelvund::ServerLog log(dir_.string());
        for (const char* text : {"a", "a", "a", "b", "c", "c", "d", "e", "e"}) log.log(text);
    }
    EXPECT_EQ(texts(log_), (std::vector<std::string>{
                               banner + " Log initialized", "a", "Last message repeated 3 times",
                               "b", "c", "Last message repeated 2 times", "d", "e",
                               "Last message repeated 2 times", "Closing log."}));
}

TEST_F(ServerLogFile, RestartAppends) {
    { kelvund::ServerLog log(dir_.string()); }
    {
        kelvund::ServerLog log(dir_.string());
        log.log("again");
    }
    EXPECT_EQ(texts(log_),
              (std::vector<std::string>{banner + " Log initialized", "Closing log.",
                                        banner + " Log initialized", "again", "Closing log."}));
}

TEST_F(ServerLogFile, FileIsReadableByItsGroupOnly) {
    const mode_t old = ::umask(027);
    { kelvund::ServerLog log(dir_.string()); }
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ServerLogFile, OpenFailureNamesThePath) {
    const std::string missing = (dir_ / "nowhere").string();
    try {
        kelvund::ServerLog log(missing);
        FAIL();
    } catch (const error::EFileNotFoundError& e) {
        EXPECT_EQ(e.message(),
                  "Cannot open log-file `" + missing + "/server.log': No such file or directory");
    }
    EXPECT_EQ(kelvund::oldestLogCreation(), INT32_MAX);
}

TEST_F(ServerLogFile, ProgramLinesAreFilteredByCategory) {
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::logProgramLine(log, "DBMS", 0, 0x10, "always");
        kelvund::logProgramLine(log, "DBMS", 0x2, 0x10, "dropped");
        kelvund::logProgramLine(log, "SCHD", 0x12, 0x10, "shares a bit");
    }
    EXPECT_EQ(texts(log_), (std::vector<std::string>{banner + " Log initialized", "[DBMS]: always",
                                                     "[SCHD]: shares a bit", "Closing log."}));
}

TEST_F(ServerLogFile, AgedFileRotatesThroughFiveGenerations) {
    const int64_t now = ::time(nullptr);
    write(log_, "old current\n");
    setCreated(log_, now - 8 * kDay);
    for (int g = 1; g <= 5; ++g) write(generation(log_, g), "generation " + std::to_string(g));
    {
        kelvund::ServerLog log(dir_.string());
        EXPECT_EQ(log.creationTime(), now - 8 * kDay);
        log.log("x");
        log.log("x");
        kelvund::checkLogAge(now, 7);
        EXPECT_GE(log.creationTime(), now);
        log.log("after");
    }
    const std::vector<std::string> rotated = texts(generation(log_, 1));
    EXPECT_EQ(rotated, (std::vector<std::string>{
                           "<unstamped> old current", banner + " Log initialized", "x",
                           "Last message repeated 2 times", banner + " Flushing log..."}));
    for (int g = 2; g <= 5; ++g)
        EXPECT_EQ(read(generation(log_, g)), "generation " + std::to_string(g - 1)) << g;
    EXPECT_FALSE(fs::exists(log_.string() + ".6.txt"));
    EXPECT_EQ(texts(log_),
              (std::vector<std::string>{banner + " Log re-opened.", "after", "Closing log."}));
    // The new file carries its own creation time.
    char buffer[32] = {};
    ASSERT_GT(::getxattr(log_.c_str(), "user.kelvun.created", buffer, sizeof buffer - 1), 0);
    EXPECT_GE(std::stoll(buffer), now);
}

TEST_F(ServerLogFile, YoungFileIsKept) {
    const int64_t now = ::time(nullptr);
    write(log_, "");
    setCreated(log_, now - 6 * kDay);
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::checkLogAge(now, 7);
        // Exactly log_days old is not older than log_days.
        kelvund::checkLogAge(now + kDay, 7);
    }
    EXPECT_FALSE(fs::exists(generation(log_, 1)));
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::checkLogAge(now + kDay + 1, 7);
    }
    EXPECT_TRUE(fs::exists(generation(log_, 1)));
}

TEST_F(ServerLogFile, MissingGenerationLeavesAGapThatMovesUp) {
    write(log_, "");
    for (int g : {1, 2, 4}) write(generation(log_, g), "generation " + std::to_string(g));
    EXPECT_EQ(kelvund::rotateFiles(log_.string(), 5), std::nullopt);
    EXPECT_EQ(read(generation(log_, 2)), "generation 1");
    EXPECT_EQ(read(generation(log_, 3)), "generation 2");
    EXPECT_FALSE(fs::exists(generation(log_, 4)));
    EXPECT_EQ(read(generation(log_, 5)), "generation 4");
    EXPECT_TRUE(fs::exists(generation(log_, 1)));
    EXPECT_FALSE(fs::exists(log_));
    // One generation or none: nothing moves.
    write(log_, "stay");
    EXPECT_EQ(kelvund::rotateFiles(log_.string(), 1), std::nullopt);
    EXPECT_EQ(read(log_), "stay");
}

TEST_F(ServerLogFile, FailedRenameKeepsAppendingToTheSameFile) {
    // Every generation is a directory that holds something, so that no
    // generation can move and the current file cannot take the place of the
    // first.
    for (int g = 1; g <= 5; ++g) {
        fs::create_directories(generation(log_, g));
        write(fs::path(generation(log_, g)) / "inside", "");
    }
    const int64_t now = ::time(nullptr);
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::rotateLogs();
        EXPECT_GE(log.creationTime(), now);
        log.log("still here");
    }
    EXPECT_EQ(texts(log_), (std::vector<std::string>{
                               banner + " Log initialized", banner + " Flushing log...",
                               banner + " Log re-opened.",
                               "Error rotating logs: Rename failed with error: Is a directory",
                               "still here", "Closing log."}));
}

TEST_F(ServerLogFile, ImplausibleCreationTimeCountsAsNow) {
    const int64_t now = ::time(nullptr);
    for (const char* stored : {"5000000000", "-5", "soon", "0"}) {
        write(log_, "");
        ASSERT_EQ(::setxattr(log_.c_str(), "user.kelvun.created", stored, std::strlen(stored), 0),
                  0);
        kelvund::ServerLog log(dir_.string());
        EXPECT_GE(log.creationTime(), now) << stored;
        EXPECT_EQ(kelvund::oldestLogCreation(), log.creationTime());
    }
}

}  // namespace
