// What the agent's tests share: a temporary directory with the two registry
// hives below it (KELVUN_REGISTRY_DIR), the agent's log in a file there, and
// the texts of the log's lines without their time stamps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/agent_conf.h"
#include "client/agent_log.h"
#include "tests/support/scratch.h"

namespace agenttest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The texts of a log's lines; every line must carry the 24-character stamp
// and end with a line feed alone.
inline std::vector<std::string> logTexts(const fs::path& path) {
    static const std::regex kLine(
        R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: (.*))");
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, kLine))
            out.push_back(m[1]);
        else
            out.push_back("<unstamped> " + line);
    }
    return out;
}

// The directory of the test that runs, for the death-test children it
// starts.
inline constexpr const char* kParentDirVariable = "KELVUN_AGENT_TEST_DIR";

class AgentFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // A death-test child started afresh (the "threadsafe" style) runs
        // SetUp again but never TearDown, and may end without running
        // anything at all: its directory lies inside its parent's, which the
        // parent removes.
        const char* parent = std::getenv(kParentDirVariable);
        const bool child = parent != nullptr && !GTEST_FLAG_GET(internal_run_death_test).empty();
        if (child) {
            std::string pattern = std::string(parent) + "/kelvun-agent-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
            dir_ = pattern;
        } else {
            // In the process's run directory: it goes at the process's end,
            // or at a later run's start when the process was killed.
            dir_ = testsupport::scratchDirectory("kelvun-agent");
            ASSERT_FALSE(dir_.empty());
        }
        if (!child) ::setenv(kParentDirVariable, dir_.c_str(), 1);
        fs::create_directories(dir_ / "registry" / "user");
        fs::create_directories(dir_ / "registry" / "machine");
        ::setenv("KELVUN_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
        agent::set_variables_root(platform::RegistryRoot::LocalMachine);
        log_ = dir_ / "agent.log";
        agent::log_open(log_.string());
        agent::log_set_level(-1);
    }
    void TearDown() override {
        agent::log_use_stderr();
        agent::log_set_level(0);
        ::unsetenv("KELVUN_REGISTRY_DIR");
        ::unsetenv(kParentDirVariable);
        fs::remove_all(dir_);
    }

    fs::path hive(bool user) const { return dir_ / "registry" / (user ? "user" : "machine"); }
    // The agent's settings file of a hive, "name = sz:value" lines below the
    // key's section.
    void settings(bool user, const std::vector<std::pair<std::string, std::string>>& values) {
        std::string text = "[SOFTWARE\\Kelvun\\KVAgent]\n";
        for (const auto& [name, value] : values) text += name + " = sz:" + value + "\n";
        writeFile(hive(user) / "KVAgent.ini", text);
    }
    std::vector<std::string> logged() const { return logTexts(log_); }

    fs::path dir_;
    fs::path log_;
};

}  // namespace agenttest
