#include "platform/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string nobodyName() {
    const passwd* p = ::getpwuid(65534);
    return p != nullptr ? p->pw_name : "65534";
}

class OutputFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testsupport::scratchDirectory("output-file");
        ASSERT_FALSE(dir.empty());
        // A directory every account may write, as /tmp is.
        ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
        victim = dir + "/../victim-" + fs::path(dir).filename().string();
        writeFile(victim, "kept\n");
        name = dir + "/out";
    }
    void TearDown() override { fs::remove(victim); }
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }

    std::string dir, victim, name;
};

// What an account that may write the directory can put at the name is
// refused by what it is, opened in place or replaced; the name, and what a
// link there reaches, stay as they were, and nothing is left beside it.
TEST_F(OutputFile, ANameAnotherAccountReachesIsRefusedByWhatItHolds) {
    struct Case {
        const char* label;
        std::function<bool()> plant;  // false: cannot be planted by this user
        std::string refusal;
    };
    const Case cases[] = {
        {"a link", [&] { return ::symlink(victim.c_str(), name.c_str()) == 0; },
         name + " is a symbolic link: not written"},
        {"a link to nothing", [&] { return ::symlink((dir + "/none").c_str(), name.c_str()) == 0; },
         name + " is a symbolic link: not written"},
        {"a FIFO", [&] { return ::mkfifo(name.c_str(), 0666) == 0; },
         name + " is not a regular file: not written"},
        {"a directory", [&] { return ::mkdir(name.c_str(), 0777) == 0; },
         name + " is not a regular file: not written"},
        {"another account's file",
         [&] {
             writeFile(name, "theirs\n");
             return ::chown(name.c_str(), 65534, 65534) == 0;
         },
         name + " is owned by user " + nobodyName() + ": not written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(name);
        if (!c.plant()) {
            ASSERT_NE(::geteuid(), 0u) << "not planted";
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::lstat(name.c_str(), &before), 0);
        EXPECT_EQ(platform::outputRefusal(name), c.refusal);
        std::string why;
        EXPECT_EQ(platform::openOutput(name, O_WRONLY | O_CREAT | O_TRUNC, 0600, why), -1);
        EXPECT_EQ(why, c.refusal);
        platform::ReplacementFile file;
        EXPECT_FALSE(file.open(name, why));
        EXPECT_EQ(why, c.refusal);
        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(readFile(victim), "kept\n");
        EXPECT_EQ(entries(), 1u);
    }
    fs::remove_all(name);
}

// Root writes no file of its own through a second name that another account
// may have made to it.
TEST_F(OutputFile, RootOpensNoFileOfManyNamesInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root is refused another name of its file";
    ASSERT_EQ(::link(victim.c_str(), name.c_str()), 0);
    std::string why;
    EXPECT_EQ(platform::openOutput(name, O_WRONLY | O_TRUNC, 0600, why), -1);
    EXPECT_EQ(why, name + " has more than one link: not written");
    EXPECT_EQ(readFile(victim), "kept\n");
}

// A replacement leaves the name as it was until it is committed: dropped,
// the new file goes; committed, it takes the name whole with mode 0600.
// What was put at the name meanwhile is refused at the commit as well.
TEST_F(OutputFile, AReplacementTakesTheNameOnlyWhenCommitted) {
    writeFile(name, "old\n");
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    std::string why, made;
    {
        platform::ReplacementFile file;
        ASSERT_TRUE(file.open(name, why, [&](const std::string& n) { made = n; })) << why;
        EXPECT_EQ(made, file.temporaryPath());
        ASSERT_EQ(::write(file.fd(), "new\n", 4), 4);
        EXPECT_EQ(readFile(name), "old\n");
    }
    EXPECT_EQ(readFile(name), "old\n");
    EXPECT_FALSE(fs::exists(made));
    platform::ReplacementFile file;
    ASSERT_TRUE(file.open(name, why)) << why;
    ASSERT_EQ(::write(file.fd(), "new\n", 4), 4);
    ASSERT_TRUE(file.commit(why)) << why;
    EXPECT_EQ(readFile(name), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), 1u);

    platform::ReplacementFile late;
    ASSERT_TRUE(late.open(name, why)) << why;
    ASSERT_EQ(::write(late.fd(), "late\n", 5), 5);
    fs::remove(name);
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    EXPECT_FALSE(late.commit(why));
    EXPECT_EQ(why, name + " is a symbolic link: not written");
    EXPECT_EQ(readFile(victim), "kept\n");
    EXPECT_TRUE(fs::is_symlink(name));
    EXPECT_EQ(entries(), 1u);
    fs::remove(name);
}

}  // namespace
