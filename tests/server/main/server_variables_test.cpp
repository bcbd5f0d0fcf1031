#include "server/main/server_variables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace kelvund {
namespace {

namespace fs = std::filesystem;

class ServerVariablesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-variables-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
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
        {";semicolon", "13"},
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

// The current user's key refuses the write (a symbolic link planted at its
// lock): the variables go to the local machine's key, and the reason, with
// the lock file it names, goes to the failure log first. Without a key of
// the current user, falling back is the rule and nothing is logged.
TEST_F(ServerVariablesTest, AFailureOfTheCurrentUsersKeyIsLoggedBeforeTheFallBack) {
    ServerVariables vars;
    vars.load();
    std::vector<std::string> logged;
    vars.setFailureLog([&](const std::string& text) { logged.push_back(text); });
    fs::create_directories(dir_ / "machine");
    std::ofstream(dir_ / "machine" / "KVServer.ini") << "[" << kVariablesKey << "]\n";
    const fs::path lock = dir_ / "user" / "KVServer.ini.lock";
    fs::create_symlink(dir_ / "elsewhere", lock);
    vars.set("entropy", "e");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Cannot store the server variables in the current user's key, "
                              "storing them in the local machine's: ",
                              0),
              0u)
        << logged[0];
    EXPECT_NE(logged[0].find(lock.string() + ": "), std::string::npos) << logged[0];
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_EQ(file().find("entropy"), std::string::npos);
    std::ifstream in(dir_ / "machine" / "KVServer.ini");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("entropy = sz:e"),
              std::string::npos);

    logged.clear();
    fs::remove(lock);
    fs::remove(dir_ / "user" / "KVServer.ini");
    vars.set("entropy", "f");
    EXPECT_TRUE(logged.empty()) << logged[0];
}

// Neither key takes the variables (the current user's refuses the write and
// the local machine's hive has no file, as when a full disk refuses both):
// the store is logged and the variables are kept, and the next change that
// can be written stores them all. Before, the failure escaped and ended the
// whole server.
TEST_F(ServerVariablesTest, VariablesThatNoKeyTakesAreKeptAndStoredLater) {
    ServerVariables vars;
    vars.load();
    std::vector<std::string> logged;
    vars.setFailureLog([&](const std::string& text) { logged.push_back(text); });
    const fs::path lock = dir_ / "user" / "KVServer.ini.lock";
    fs::create_symlink(dir_ / "elsewhere", lock);
    fs::create_directories(dir_ / "machine");
    // A directory where the machine's file would be: it cannot be written.
    fs::create_directories(dir_ / "machine" / "KVServer.ini");
    ASSERT_NO_THROW(vars.set("entropy", "e"));
    EXPECT_EQ(vars.get("entropy"), "e");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].rfind("Cannot store the server variables in the local machine's key "
                              "either: ",
                              0),
              0u)
        << logged[1];
    EXPECT_NE(logged[1].find("; they are kept in memory until a later change can be stored"),
              std::string::npos)
        << logged[1];

    fs::remove(lock);
    vars.set("pool", "p");
    ServerVariables again;
    again.load();
    EXPECT_EQ(again.get("entropy"), "e") << file();
    EXPECT_EQ(again.get("pool"), "p") << file();
}

}  // namespace
}  // namespace kelvund
