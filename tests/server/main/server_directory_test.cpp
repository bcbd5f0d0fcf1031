/*
 * Exercises ServerDirectory against real directories made on disk. The fixture gives every test a
 * fresh scratch directory and removes it afterwards, so a test plants what it needs there,
 * constructs the server object on that path, and then inspects permission bits and leftovers. One
 * test expects construction to throw with an exact message, the other expects it to succeed.
 */
#include "server/main/server_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/errors.h"
#include "tests/support/scratch.h"

namespace kelvund {
namespace {

namespace fs = std::filesystem;

class RunDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-rundir-XXXXXX";
        // mkdtemp writes the generated name over the XXXXXX in this buffer, so dir_ can be set
        // only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // lstat reports on a link itself, not its target. If it fails, the zeroed struct yields mode
    // 0, which matches no expected value here.
    static mode_t modeOf(const fs::path& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    fs::path dir_;
};

// What is found at the run directory's path may have been put there by
// someone else: it is refused by name, and neither followed nor changed.
TEST_F(RunDirectoryTest, WhatIsPlantedAtTheRunDirectoryIsRefusedByName) {
    const fs::path target = dir_ / "elsewhere";
    fs::create_directory(target);
    // Creation is subject to the umask; setting the mode explicitly makes the later 0755
    // comparison exact.
    fs::permissions(target, fs::perms(0755));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string text;  // after "Run directory <path>"
        bool needsRoot;
    };
    const Case cases[] = {
        {"link to a directory",
         [&](const fs::path& at) { fs::create_directory_symlink(target, at); },
         " is a symbolic link", false},
        {"dangling link", [&](const fs::path& at) { fs::create_symlink(dir_ / "made", at); },
         " is a symbolic link", false},
        {"file", [](const fs::path& at) { std::ofstream(at) << "x"; }, " is not a directory",
         false},
        {"another user's directory",
         [](const fs::path& at) {
             fs::create_directory(at);
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         " is owned by another user (uid 65534)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        const fs::path run = dir_ / "run";
        c.plant(run);
        try {
            ServerDirectory server(run.string());
            ADD_FAILURE() << "taken: " << server.path();
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(e.message(), "Run directory " + run.string() + c.text);
        }
        // A followed link would show here as a changed mode, an entry inside the target, or a
        // created "made".
        EXPECT_EQ(modeOf(target), 0755u);
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_FALSE(fs::exists(dir_ / "made"));
        // Removes a planted link but not what it points to, leaving target for the next case.
        fs::remove_all(run);
    }
}

// A directory of ours is taken and made private; a missing one is made.
TEST_F(RunDirectoryTest, OursIsMadePrivate) {
    const fs::path run = dir_ / "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms(0755));
    {
        ServerDirectory server(run.string());
        EXPECT_EQ(modeOf(run), 0700u);
        EXPECT_EQ(modeOf(server.path()), 0700u);
    }
    fs::remove_all(run);
    // Neither "new" nor "run" exists yet, so the parent has to be created too.
    ServerDirectory server((dir_ / "new" / "run").string());
    EXPECT_EQ(modeOf(dir_ / "new" / "run"), 0700u);
}

}  // namespace
}  // namespace kelvund
