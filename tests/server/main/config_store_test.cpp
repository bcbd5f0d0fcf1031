/*
 * Checks how read_config_file fills an option map from name=value lines and how it reports a path
 * it cannot read, with a scratch directory made and removed around each test.
 */
#include "server/main/config_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/syserror.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-cfgfile-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so pattern is the real path only
        // after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ConfigFile, MissingFileToleratedOnlyWhenAsked) {
    option_map_t map;
    const std::string path = (dir_ / "none.cfg").string();
    kelvund::read_config_file(path, map, true);
    EXPECT_TRUE(map.empty());
    EXPECT_THROW(kelvund::read_config_file(path, map, false), error::EFStreamError);
}

TEST_F(ConfigFile, DirectoryIsNotAConfigurationFile) {
    option_map_t map;
    try {
        kelvund::read_config_file(dir_.string(), map, false);
        // Reached only when the call did not throw.
        FAIL();
    } catch (const error::EFStreamError& e) {
        EXPECT_EQ(e.message(),
                  "Cannot open configuration file \"" + dir_.string() + "\": Is a directory");
    }
}

TEST_F(ConfigFile, NamesValuesAndLineNumbers) {
    const fs::path file = dir_ / "k.cfg";
    std::ofstream(file) << "# c\n\n  a=\"x\"  # keep\nb \t=   7\n=empty name\nlast = tail";
    option_map_t map;
    kelvund::read_config_file(file.string(), map, false);
    ASSERT_EQ(map.size(), 4u);
    // Quotes and a # after the value stay in it; only the spaces around name and value go.
    EXPECT_EQ(map["a"].value, "\"x\"  # keep");
    EXPECT_EQ(map["a"].line, 3);
    EXPECT_FALSE(map["a"].verbatim);
    EXPECT_EQ(map["b"].value, "7");
    EXPECT_EQ(map["b"].line, 4);
    EXPECT_EQ(map[""].value, "empty name");
    // The last line is read though no newline ends it.
    EXPECT_EQ(map["last"].value, "tail");
    EXPECT_EQ(map["last"].line, 6);
}

}  // namespace
