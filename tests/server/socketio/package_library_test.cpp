// The upgrade packages: a directory of package files written here, the
// search for an agent's upgrade (a table), the first of two equal entries,
// damaged and short files, and directories that are not scanned.
#include "server/socketio/package_library.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/server/socketio/harness.h"
#include "tests/server/socketio/package_files.h"

namespace socketio {
namespace {

using Item = sockettest::PackageItem;

std::string package(uint32_t version, const std::vector<Item>& items, uint32_t format = 1) {
    return sockettest::packageFile(version, items, format);
}

struct Packages : ::testing::Test {
    sockettest::FakeParent parent;
    sockettest::Settings settings;
    std::string dir;

    void SetUp() override {
        std::string templ = testsupport::temporaryDirectory() + "/kelvun-packages-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // The test's library: "a.kvp" (checksummed) and "b.kvp" (plain), each
    // with an entry (7, 2, 1, 500, 0), and a file that is no package.
    void writeLibrary() {
        write("b.kvp",
              package(1, {{7, 2, 1, 500, 0, 0, "second 500"}, {8, 0, 0, 1, 0, 0, "package 8"}}));
        write("a.kvp", package(2, {{7, 2, 1, 500, 0, 0, "first 500"},
                                   {7, 2, 1, 501, 0, 0, "build 501"},
                                   {7, 2, 1, 510, 0, 4, "build 510 needs 4"},
                                   {7, 2, 2, 0, 0, 0, "version 2.2"},
                                   {7, 3, 0, 0, 0, 4, "version 3.0 needs 4"}}));
        write("notes.txt", "not a package");
    }

    std::string data(const PackageLibrary& library, const PackageLibrary::Entry& entry) {
        std::string out;
        library.readEntryData(entry, out);
        return out;
    }
};

struct Search {
    const char* label;
    uint32_t package, major, minor, build, capabilities;
    int leap;
    const char* found;  // null: nothing
};

class Searches : public Packages, public ::testing::WithParamInterface<Search> {};

TEST_P(Searches, OfferTheNewestEntryTheAgentMayRun) {
    writeLibrary();
    PackageLibrary library(dir);
    const Search& s = GetParam();
    const PackageLibrary::Entry* entry =
        library.findUpgrade(s.package, s.major, s.minor, s.build, s.capabilities, s.leap);
    EXPECT_EQ(library.hasUpgrade(s.package, s.major, s.minor, s.build, s.capabilities, s.leap),
              entry != nullptr);
    if (s.found == nullptr) {
        EXPECT_EQ(entry, nullptr);
    } else {
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(data(library, *entry), s.found);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Upgrades, Searches,
    ::testing::Values(Search{"AnyLaterVersionOfThePackage", 7, 2, 1, 500, 7, 2,
                             "version 3.0 needs 4"},
                      Search{"SkipsWhatTheAgentCannotRun", 7, 2, 1, 500, 3, 2, "version 2.2"},
                      Search{"WithinTheMajorVersion", 7, 2, 1, 500, 3, 1, "version 2.2"},
                      Search{"WithinTheMinorVersion", 7, 2, 1, 500, 3, 0, "build 501"},
                      Search{"NewerBuildOnly", 7, 2, 1, 509, 7, 0, "build 510 needs 4"},
                      Search{"NothingAboveTheNewest", 7, 3, 0, 0, 7, 2, nullptr},
                      Search{"NeverAnotherPackage", 7, 9, 9, 9, 7, 2, nullptr},
                      Search{"UnknownPackage", 9, 0, 0, 0, 7, 2, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Packages, KeepTheEntryOfTheFileListedFirst) {
    writeLibrary();
    PackageLibrary library(dir);
    ASSERT_EQ(library.files().size(), 2u);
    EXPECT_EQ(library.files()[0].path, path("a.kvp"));
    EXPECT_TRUE(library.files()[0].checksummed);
    EXPECT_FALSE(library.files()[1].checksummed);
    EXPECT_EQ(library.entries().size(), 6u);
    EXPECT_EQ(data(library, library.entries().at({7, 2, 1, 500, 0})), "first 500");
}

TEST_F(Packages, ReadPlainDataUncheckedAndRefuseDamagedChecksummedData) {
    std::string plain = package(1, {{1, 0, 0, 1, 0, 0, "plain bytes"}});
    std::string summed = package(2, {{2, 0, 0, 1, 0, 0, "summed bytes"}});
    plain.back() = '!';
    summed.back() = '!';
    write("plain.kvp", plain);
    write("summed.kvp", summed);
    PackageLibrary library(dir);
    EXPECT_EQ(data(library, library.entries().at({1, 0, 0, 1, 0})), "plain byte!");
    try {
        data(library, library.entries().at({2, 0, 0, 1, 0}));
        ADD_FAILURE() << "damaged data was read";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.text(), "CRC error while reading from: " + path("summed.kvp"));
    }
}

TEST_F(Packages, ReportAnEntryWhoseDataLiesBeyondTheFile) {
    std::string bytes = package(2, {{1, 0, 0, 1, 0, 0, "0123456789"}});
    bytes.resize(bytes.size() - 4);
    write("cut.kvp", bytes);
    PackageLibrary library(dir);
    try {
        data(library, library.entries().at({1, 0, 0, 1, 0}));
        ADD_FAILURE() << "a cut entry was read";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.text(), "Could not read from \"" + path("cut.kvp") + "\": End of file");
    }
}

TEST_F(Packages, SkipBadFilesAndKeepWhatWasReadBefore) {
    write("1format.kvp", package(1, {{1, 0, 0, 1, 0, 0, "x"}}, 2));
    write("2version.kvp", package(3, {{2, 0, 0, 1, 0, 0, "x"}}));
    std::string shortFile = package(1, {{3, 0, 0, 1, 0, 0, "x"}, {3, 0, 0, 2, 0, 0, "y"}});
    write("3short.kvp", shortFile.substr(0, 12 + 32 + 10));
    write("4tiny.kvp", "\x00\x00\x00");
    write("5good.kvp", package(1, {{5, 0, 0, 1, 0, 0, "good"}}));
    PackageLibrary library(dir);
    EXPECT_EQ(parent.count("Wrong package format \"" + path("1format.kvp") + "\"", 0), 1);
    EXPECT_EQ(parent.count("Unsupported package version \"" + path("2version.kvp") + "\"", 0), 1);
    EXPECT_EQ(parent.count("Error in file " + path("3short.kvp") + ", skipping", 0), 1);
    EXPECT_EQ(parent.count("Error in file " + path("4tiny.kvp") + ", skipping", 0), 1);
    std::vector<PackageLibrary::EntryKey> keys;
    for (const auto& [key, entry] : library.entries()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<PackageLibrary::EntryKey>{{3, 0, 0, 1, 0}, {5, 0, 0, 1, 0}}));
}

// A FIFO, a directory or a link to a device named like a package is
// skipped with a line, without blocking; a symbolic link to a package is
// followed only in a directory nobody else may write.
TEST_F(Packages, SkipWhatIsNoRegularFileAndLinksInADirectoryOthersMayWrite) {
    write("5good.kvp", package(1, {{5, 0, 0, 1, 0, 0, "good"}}));
    ASSERT_EQ(::mkfifo(path("1fifo.kvp").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("2dir.kvp").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("3zero.kvp").c_str()), 0);
    ASSERT_EQ(::symlink(path("5good.kvp").c_str(), path("4link.kvp").c_str()), 0);
    {
        PackageLibrary library(dir);
        for (const char* name : {"1fifo.kvp", "2dir.kvp", "3zero.kvp"})
            EXPECT_EQ(parent.count("Skipping package \"" + path(name) + "\": not a regular file", 0),
                      1)
                << name;
        EXPECT_EQ(library.entries().size(), 1u);
        EXPECT_EQ(parent.count("Skipping package \"" + path("4link.kvp") + "\"", 0), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    PackageLibrary shared(dir);
    EXPECT_EQ(parent.count("Skipping package \"" + path("4link.kvp") +
                               "\": symbolic link in a directory that others may write",
                           0),
              1);
    EXPECT_EQ(shared.entries().size(), 1u);
}

TEST_F(Packages, AreNotScannedInADirectoryOthersMayWrite) {
    writeLibrary();
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    PackageLibrary library(dir);
    EXPECT_TRUE(library.entries().empty());
    EXPECT_EQ(parent.count(
                  "Could not scan directory " + dir + ": the directory is writable by others", 0),
              1);
}

TEST_F(Packages, OfAMissingDirectoryAreNone) {
    PackageLibrary library(dir + "/none");
    EXPECT_TRUE(library.files().empty());
    EXPECT_EQ(
        parent.count("Could not scan directory " + dir + "/none: No such file or directory", 0), 1);
}

TEST_F(Packages, ListTheScanAndTheSearchUnderTheUpgradeDebugBit) {
    setLogMask(LOG_UPGRADE_DEBUG);
    writeLibrary();
    PackageLibrary library(dir);
    EXPECT_EQ(parent.count("Scanning for autoupgrade packages in " + dir, LOG_UPGRADE_DEBUG), 1);
    EXPECT_EQ(parent.count("  found a.kvp", LOG_UPGRADE_DEBUG), 1);
    library.findUpgrade(7, 2, 1, 500, 3, 2);
    EXPECT_EQ(parent.count("Looking for Entry(7, 2, 1, 501, 0, 0) - Entry(8, 0, 0, 0, 0, 0)",
                           LOG_UPGRADE_DEBUG),
              1);
    EXPECT_EQ(parent.count(" b  Entry(7, 2, 1, 501, 0, 0)", LOG_UPGRADE_DEBUG), 1);
    EXPECT_EQ(parent.count("  e Entry(8, 0, 0, 1, 0, 0)", LOG_UPGRADE_DEBUG), 1);
    EXPECT_EQ(parent.count("   ", LOG_UPGRADE_DEBUG), 1);
}

TEST(PackageSearch, KnowsThreeLeaps) {
    const VersionKey key{{7, 2, 1, 501, 0, 0}};
    EXPECT_EQ(PackageLibrary::calcLimit(key, 0).text(), "Entry(7, 2, 2, 0, 0, 0)");
    EXPECT_EQ(PackageLibrary::calcLimit(key, 1).text(), "Entry(7, 3, 0, 0, 0, 0)");
    EXPECT_EQ(PackageLibrary::calcLimit(key, 2).text(), "Entry(8, 0, 0, 0, 0, 0)");
    try {
        PackageLibrary::calcLimit(key, 3);
        ADD_FAILURE() << "leap 3 was taken";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Unknown leap in PackageLibrary::calcLimit");
    }
}

}  // namespace
}  // namespace socketio
