#include "platform/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

// A link on the way to the name decides where the file goes: one of
// another account's (in the shared directory, or one that a link of root's
// leads through) is refused by its own name, and root's directory behind it
// stays as it was; a link of the caller's own is gone through.
TEST_F(OutputFile, ALinkOfAnotherAccountOnTheWayIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another account's needs root";
    const std::string roots = dir + "/../roots-" + fs::path(dir).filename().string();
    ASSERT_TRUE(fs::create_directory(roots));
    writeFile(roots + "/secret", "root's\n");
    const std::string theirs = dir + "/theirs";
    ASSERT_EQ(::symlink(roots.c_str(), theirs.c_str()), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    // A link of root's whose target goes through theirs.
    const std::string own = dir + "/own";
    ASSERT_EQ(::symlink("theirs", own.c_str()), 0);
    const std::string refusal = theirs + " is owned by user " + nobodyName() + ": not written";
    for (const std::string& path : {theirs + "/secret", theirs + "/new", own + "/secret"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(platform::outputRefusal(path), refusal);
        std::string why;
        EXPECT_EQ(platform::openOutput(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, why), -1);
        EXPECT_EQ(why, refusal);
        platform::ReplacementFile file;
        EXPECT_FALSE(file.open(path, why));
        EXPECT_EQ(why, refusal);
    }
    EXPECT_EQ(readFile(roots + "/secret"), "root's\n");
    EXPECT_FALSE(fs::exists(roots + "/new"));
    EXPECT_EQ(std::distance(fs::directory_iterator(roots), fs::directory_iterator()), 1);

    // Root's own link to root's directory is gone through.
    ASSERT_EQ(::lchown(theirs.c_str(), 0, 0), 0);
    platform::ReplacementFile file;
    std::string why;
    ASSERT_TRUE(file.open(own + "/written", why)) << why;
    ASSERT_EQ(::write(file.fd(), "new\n", 4), 4);
    ASSERT_TRUE(file.commit(why)) << why;
    EXPECT_EQ(readFile(roots + "/written"), "new\n");
    fs::remove(theirs);
    fs::remove(own);
    fs::remove_all(roots);
}

// A link of root's is followed only where no other account can have put it:
// one in another account's directory (which that account may have made by
// a hard link to any link of root's), one of more than one name, and one in
// a directory others may write that is not sticky are refused by their own
// names; root's directory behind them stays as it was.
TEST_F(OutputFile, ALinkOfRootsWhereAnotherAccountCouldPutItIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's directory needs root";
    const std::string roots = dir + "/../roots2-" + fs::path(dir).filename().string();
    ASSERT_TRUE(fs::create_directory(roots));
    const std::string theirs = dir + "/theirs", open = dir + "/open";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::symlink(roots.c_str(), (theirs + "/in").c_str()), 0);
    ASSERT_EQ(::symlink(roots.c_str(), (open + "/in").c_str()), 0);
    ASSERT_EQ(::symlink(roots.c_str(), (dir + "/one").c_str()), 0);
    ASSERT_EQ(::linkat(AT_FDCWD, (dir + "/one").c_str(), AT_FDCWD, (dir + "/two").c_str(), 0), 0);
    const struct {
        std::string path, refusal;
    } cases[] = {
        {theirs + "/in/x",
         theirs + "/in lies in a directory of user " + nobodyName() + ": not written"},
        {open + "/in/x", open + "/in lies in a directory others may write: not written"},
        {dir + "/two/x", dir + "/two has more than one link: not written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::outputRefusal(c.path), c.refusal);
        std::string why;
        EXPECT_EQ(platform::openOutput(c.path, O_WRONLY | O_CREAT, 0600, why), -1);
        EXPECT_EQ(why, c.refusal);
        platform::ReplacementFile file;
        EXPECT_FALSE(file.open(c.path, why));
        EXPECT_EQ(why, c.refusal);
    }
    EXPECT_TRUE(fs::is_empty(roots));
    fs::remove_all(theirs);
    fs::remove_all(open);
    fs::remove(dir + "/one");
    fs::remove(dir + "/two");
    fs::remove_all(roots);
}

// A name as long as a directory takes still gets its new file beside it,
// and a name that ends in "/" names no file.
TEST_F(OutputFile, TheLongestNameIsReplacedAndADirectoryNameRefused) {
    const std::string longest = dir + "/" + std::string(NAME_MAX, 'n');
    writeFile(longest, "old\n");
    platform::ReplacementFile file;
    std::string why;
    ASSERT_TRUE(file.open(longest, why)) << why;
    ASSERT_EQ(::write(file.fd(), "new\n", 4), 4);
    ASSERT_TRUE(file.commit(why)) << why;
    EXPECT_EQ(readFile(longest), "new\n");
    EXPECT_EQ(entries(), 1u);
    fs::remove(longest);

    platform::ReplacementFile slashed;
    EXPECT_FALSE(slashed.open(dir + "/out/", why));
    EXPECT_EQ(why, dir + "/out/: Is a directory");
    EXPECT_EQ(entries(), 0u);
}

// A path longer than the system takes in one name is gone a part at a time:
// its new file is made and, held for the signals that end a run, removed by
// their handler.
TEST_F(OutputFile, APathLongerThanOneNameIsWalkedAndItsFileInWritingRemoved) {
    const std::string part(200, 'd');
    std::string deep = dir;
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0700), 0);
        const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deep += "/" + part;
    }
    ASSERT_GT(deep.size(), std::size_t{PATH_MAX});
    platform::ReplacementFile file;
    std::string why;
    ASSERT_TRUE(file.open(deep + "/out", why, {}, true)) << why.substr(0, 200);
    struct stat st {};
    const std::string made = fs::path(file.temporaryPath()).filename().string();
    EXPECT_EQ(::fstatat(fd, made.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    platform::removeFileInWriting();
    EXPECT_NE(::fstatat(fd, made.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    file.discard();
    ::close(fd);
    // The tree is taken apart from its top, a part at a time.
    EXPECT_EQ(std::system(("rm -rf '" + dir + "/" + part + "'").c_str()), 0);
}

// The new file held for the signals that end a run is what their handler
// removes; once committed, nothing is held and the file stays.
TEST_F(OutputFile, TheFileInWritingIsRemovedByTheStopHandlerUntilCommitted) {
    writeFile(name, "old\n");
    std::string why;
    {
        platform::ReplacementFile file;
        ASSERT_TRUE(file.open(name, why, {}, true)) << why;
        const std::string made = file.temporaryPath();
        EXPECT_TRUE(fs::exists(made));
        platform::removeFileInWriting();
        EXPECT_FALSE(fs::exists(made));
    }
    EXPECT_EQ(readFile(name), "old\n");
    platform::ReplacementFile file;
    ASSERT_TRUE(file.open(name, why, {}, true)) << why;
    ASSERT_EQ(::write(file.fd(), "new\n", 4), 4);
    ASSERT_TRUE(file.commit(why)) << why;
    platform::removeFileInWriting();
    EXPECT_EQ(readFile(name), "new\n");
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
