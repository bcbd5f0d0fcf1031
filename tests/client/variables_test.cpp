#include "client/variables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/agent_conf.h"
#include "tests/client/agent_fixture.h"

namespace {

using agenttest::AgentFixture;

class AgentVariables : public AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        // The agent's settings exist, so SOFTWARE\Kelvun does.
        settings(false, {{"server_list", "alpha"}, {"domain", "dom"}});
    }
    agent::variable_store store() {
        return agent::variable_store([this] { return now_; });
    }
    std::string hiveText(bool user = false) const {
        return agenttest::readFile(hive(user) / "KVAgent.ini");
    }
    static std::vector<std::string> names(const agent::variable_store& s) {
        std::vector<std::string> out;
        for (const auto& v : s.list()) out.push_back(v.name);
        return out;
    }

    int64_t now_ = 1000000;
};

TEST_F(AgentVariables, ANewVariableIsWrittenByTheNextCall) {
    agent::variable_store s = store();
    ASSERT_EQ(s.set("hostkey", "12345"), std::nullopt);
    EXPECT_EQ(s.write(false), std::nullopt);
    EXPECT_NE(hiveText().find("[SOFTWARE\\Kelvun\\KVAgent\\Variables]\nhostkey = sz:12345\n"),
              std::string::npos)
        << hiveText();
    EXPECT_EQ(s.dirty_since(), 0);
}

// A change waits 30 seconds from the time the store became dirty, unless
// the write is forced.
TEST_F(AgentVariables, AChangeWaitsThirtySeconds) {
    agent::variable_store s = store();
    s.set("hostkey", "1");
    s.write(false);
    now_ += 100;
    s.set("hostkey", "2");
    EXPECT_EQ(s.dirty_since(), now_);
    now_ += 29;
    s.set("hallmark", "h");  // a new one while dirty keeps the time
    EXPECT_EQ(s.write(false), std::nullopt);
    EXPECT_EQ(hiveText().find("hallmark"), std::string::npos);
    now_ += 1;
    EXPECT_EQ(s.write(false), std::nullopt);
    EXPECT_NE(hiveText().find("hostkey = sz:2\n"), std::string::npos);
    EXPECT_NE(hiveText().find("hallmark = sz:h\n"), std::string::npos);

    s.set("hostkey", "3");
    EXPECT_EQ(s.write(true), std::nullopt);
    EXPECT_NE(hiveText().find("hostkey = sz:3\n"), std::string::npos);
    // Nothing to write: nothing happens.
    EXPECT_EQ(s.write(true), std::nullopt);
}

TEST_F(AgentVariables, NewestFirstAndAReplacedOneKeepsItsPlace) {
    agent::variable_store s = store();
    for (const char* name : {"a", "b", "c"}) s.set(name, "1");
    s.set("b", "2");
    s.set("B", "3");  // names are compared exactly
    EXPECT_EQ(names(s), (std::vector<std::string>{"B", "c", "b", "a"}));
    EXPECT_EQ(s.get("b"), "2");
    EXPECT_EQ(s.get("missing"), std::nullopt);
    s.remove("c");
    EXPECT_EQ(names(s), (std::vector<std::string>{"B", "b", "a"}));
}

TEST_F(AgentVariables, WritesLogNamesAndLengthsOnly) {
    agent::variable_store s = store();
    s.set("hostkey", "987654321");
    s.set("hallmark", "25d55ad283aa400af464c76d713c07ad");
    s.write(true);
    EXPECT_EQ(logged(), (std::vector<std::string>{"hallmark: 32", "hostkey: 9"}));
}

// Removing is in memory only: a restart brings the value last written back.
TEST_F(AgentVariables, ARestartBringsBackARemovedHallmark) {
    {
        agent::variable_store s = store();
        s.set("hostkey", "12345");
        s.set("hallmark", "25d55ad283aa400af464c76d713c07ad");
        s.write(true);
        s.remove("hallmark");
        s.set("host_id", "7");
        s.write(true);
    }
    agent::variable_store restarted = store();
    ASSERT_EQ(restarted.load(), std::nullopt);
    EXPECT_EQ(restarted.get("hallmark"), "25d55ad283aa400af464c76d713c07ad");
    EXPECT_EQ(restarted.get("hostkey"), "12345");
    EXPECT_EQ(restarted.get("host_id"), "7");
    // Registry order, and loading makes nothing dirty.
    EXPECT_EQ(names(restarted), (std::vector<std::string>{"hallmark", "hostkey", "host_id"}));
    EXPECT_EQ(restarted.dirty_since(), 0);
}

TEST_F(AgentVariables, AnOverlongVariableIsSkippedAndTheRestLoads) {
    {
        agent::variable_store s = store();
        s.set("hostkey", "12345");
        s.set("server_list_cluster", std::string(1100, 'a'));
        s.set("fits", std::string(1023, 'b'));
        s.write(true);
    }
    agent::variable_store restarted = store();
    EXPECT_EQ(restarted.load(), std::nullopt);
    EXPECT_EQ(restarted.get("hostkey"), "12345");
    EXPECT_EQ(restarted.get("fits"), std::string(1023, 'b'));
    EXPECT_EQ(restarted.get("server_list_cluster"), std::nullopt);
    const auto lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Cannot read variabel key \"server_list_cluster\" - skipped"),
              lines.end());
}

TEST_F(AgentVariables, ValuesWithLineBreaksComeBack) {
    {
        agent::variable_store s = store();
        s.set("multi", "a\nb\r\nc");
        s.write(true);
    }
    agent::variable_store restarted = store();
    restarted.load();
    EXPECT_EQ(restarted.get("multi"), "a\nb\r\nc");
}

// The hive holds the master key: its file is kept to its owner.
TEST_F(AgentVariables, TheHiveIsPrivate) {
    ASSERT_EQ(::chmod((hive(false) / "KVAgent.ini").c_str(), 0644), 0);
    agent::variable_store s = store();
    s.set("hostkey", "1");
    s.write(true);
    struct stat st;
    ASSERT_EQ(::stat((hive(false) / "KVAgent.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With no agent file in the hive the variables' own file is made, 0600 in
// its 0700 directory.
TEST_F(AgentVariables, AMissingAgentFileIsMade) {
    agenttest::fs::remove(hive(false) / "KVAgent.ini");
    agenttest::fs::remove_all(hive(false));
    agenttest::fs::create_directories(hive(false));
    agenttest::writeFile(hive(false) / "KVServer.ini", "[SOFTWARE\\Kelvun\\KVServer]\n");
    agent::variable_store s = store();
    s.set("hostkey", "1");
    ASSERT_EQ(s.write(true), std::nullopt);
    EXPECT_EQ(hiveText(), "[SOFTWARE\\Kelvun\\KVAgent\\Variables]\nhostkey = sz:1\n");
    struct stat st;
    ASSERT_EQ(::stat((hive(false) / "KVAgent.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentVariables, TheyFollowTheSettingsToTheCurrentUser) {
    settings(true, {{"loglevel", "2"}});
    ASSERT_TRUE(agent::read_agent_conf());
    agent::variable_store s = store();
    s.set("hostkey", "1");
    ASSERT_EQ(s.write(true), std::nullopt);
    EXPECT_NE(hiveText(true).find("hostkey = sz:1"), std::string::npos);
    EXPECT_EQ(hiveText(false).find("hostkey"), std::string::npos);
}

// Without a hive nothing can be opened; the store stays dirty and tries
// again at the next call.
TEST_F(AgentVariables, AFailedWriteStaysDirty) {
    agenttest::fs::remove_all(hive(false));
    agent::variable_store s = store();
    s.set("hostkey", "1");
    EXPECT_EQ(s.write(true), "Cannot open variables path for write returncode ");
    EXPECT_EQ(s.load(), "Cannot open variables registrykey. returncode ");
    EXPECT_EQ(s.dirty_since(), 1);
    agenttest::fs::create_directories(hive(false));
    settings(false, {{"server_list", "alpha"}});
    EXPECT_EQ(s.write(false), std::nullopt);
    EXPECT_NE(hiveText().find("hostkey = sz:1"), std::string::npos);
}

TEST_F(AgentVariables, AHiveThatCannotBeWrittenFailsTheValue) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    agent::variable_store s = store();
    s.set("a", "1");
    ASSERT_EQ(s.write(true), std::nullopt);
    ASSERT_EQ(::chmod(hive(false).c_str(), 0500), 0);
    s.set("a", "2");
    EXPECT_EQ(s.write(true), "Couldn't create registryvalue in key variables");
    ASSERT_EQ(::chmod(hive(false).c_str(), 0700), 0);
    EXPECT_EQ(s.dirty_since(), now_);
}

}  // namespace
