#include "server/main/server_variables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace kelvund {
namespace {

namespace fs = std::filesystem;

class ServerVariablesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvun-variables-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "user");
        std::ofstream(dir_ / "user" / "KVServer.ini") << "[" << kVariablesKey << "]\n";
        ::setenv("KELVUN_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVUN_REGISTRY_DIR");
        fs::remove_all(dir_);
    }
    std::string file() const {
        std::ifstream in(dir_ / "user" / "KVServer.ini", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

// Names that the file must quote or escape are stored in one request with
// plain ones, and a later start reads every one of them back from the
// current user's file, which still parses.
TEST_F(ServerVariablesTest, AwkwardNamesComeBackAsStored) {
    const std::map<std::string, std::string> stored = {
        {"plain", "1"},
        {"a=b", "2"},
        {"[section]", "3"},
        {"#hash", "4"},
        {"\"quoted\"", "5"},
        {"back\\slash", "6"},
        {"cr\rname", "7"},
        {"lf\nname", "8"},
        {std::string("nul\0name", 8), "9"},
        {"\r\n[SOFTWARE\\Kelvun\\KVServer]\r\nx = sz:y", "10"},
        {" padded ", "11"},
        {"last", "12"},
    };
    ServerVariables vars;
    vars.load();
    vars.store(stored);
    EXPECT_EQ(vars.all(), stored);

    ServerVariables again;
    again.load();
    EXPECT_EQ(again.all(), stored) << file();
    // Nothing fell back to the local machine's hive.
    EXPECT_FALSE(fs::exists(dir_ / "machine")) << file();

    // The file takes further stores.
    again.set("entropy", "e");
    ServerVariables third;
    third.load();
    EXPECT_EQ(third.get("entropy"), "e");
    EXPECT_EQ(third.get(std::string("nul\0name", 8)), "9");
}

}  // namespace
}  // namespace kelvund
