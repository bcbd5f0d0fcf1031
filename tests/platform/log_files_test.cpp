#include "platform/log_files.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class LogFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvun-logfiles-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ / "agent.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string generation(int g) const { return log_.string() + "." + std::to_string(g) + ".txt"; }

    fs::path dir_;
    fs::path log_;
};

TEST_F(LogFiles, MissingGenerationLeavesAGapThatMovesUp) {
    write(log_, "");
    for (int g : {1, 2, 4}) write(generation(g), "generation " + std::to_string(g));
    EXPECT_EQ(platform::rotate_logs(log_.string(), 5), std::nullopt);
    EXPECT_EQ(read(generation(2)), "generation 1");
    EXPECT_EQ(read(generation(3)), "generation 2");
    EXPECT_FALSE(fs::exists(generation(4)));
    EXPECT_EQ(read(generation(5)), "generation 4");
    EXPECT_TRUE(fs::exists(generation(1)));
    EXPECT_FALSE(fs::exists(log_));
    // One generation or none: nothing moves.
    write(log_, "stay");
    for (int count : {1, 0, -3}) {
        EXPECT_EQ(platform::rotate_logs(log_.string(), count), std::nullopt);
        EXPECT_EQ(read(log_), "stay");
    }
}

TEST_F(LogFiles, TheOldestGenerationIsDropped) {
    write(log_, "current");
    write(generation(1), "one");
    write(generation(2), "two");
    EXPECT_EQ(platform::rotate_logs(log_.string(), 2), std::nullopt);
    EXPECT_EQ(read(generation(1)), "current");
    EXPECT_EQ(read(generation(2)), "one");
    EXPECT_FALSE(fs::exists(generation(3)));
}

TEST_F(LogFiles, AFailedLastRenameIsTheResult) {
    EXPECT_EQ(platform::rotate_logs(log_.string(), 3),
              "Rename failed with error: No such file or directory");
}

TEST_F(LogFiles, CreationTimeOfAMissingFileIsZero) {
    EXPECT_EQ(platform::file_creation_time(log_.string()), 0);
}

TEST_F(LogFiles, RecordedCreationTimeIsRead) {
    write(log_, "");
    const std::string stored = "1700000000";
    if (::setxattr(log_.c_str(), "user.kelvun.created", stored.data(), stored.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_EQ(platform::file_creation_time(log_.string()), 1700000000);
}

// A file that records no usable time is taken as begun now, and that time is
// kept for the next question.
TEST_F(LogFiles, WithoutARecordedTimeTheFileCountsAsBegunNow) {
    write(log_, "");
    const int64_t before = ::time(nullptr);
    const int64_t first = platform::file_creation_time(log_.string());
    EXPECT_GE(first, before - 5);
    EXPECT_LE(first, static_cast<int64_t>(::time(nullptr)));
    EXPECT_EQ(platform::file_creation_time(log_.string()), first);
}

TEST_F(LogFiles, ImplausibleRecordedTimesCountAsNow) {
    write(log_, "");
    for (const char* stored : {"5000000000", "-5", "soon", "0"}) {
        SCOPED_TRACE(stored);
        if (::setxattr(log_.c_str(), "user.kelvun.created", stored, std::strlen(stored), 0) != 0)
            GTEST_SKIP() << "no user attributes on this file system";
        const int64_t before = ::time(nullptr);
        EXPECT_GE(platform::file_creation_time(log_.string()), before);
    }
}

}  // namespace
