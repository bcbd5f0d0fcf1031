// The agent's command line, its settings given whole on it or as overrides
// of the registry's, the server list and host identifier chosen from the
// variables, and the reading of a down answer.
#include "client/agent_start.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/agent_log.h"
#include "client/upgrade.h"
#include "tests/client/agent_fixture.h"

namespace {

using agent::command_line;

command_line parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kvagent");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return agent::parse_command_line(static_cast<int>(args.size()), argv.data());
}

struct Line {
    const char* label;
    std::vector<std::string> args;
    std::function<void(const command_line&)> check;
};

class CommandLines : public ::testing::TestWithParam<Line> {
  protected:
    void SetUp() override { agent::upgrade_state().failed = false; }
    void TearDown() override {
        agent::upgrade_state().parent_read = -1;
        agent::upgrade_state().parent_write = -1;
        agent::upgrade_state().failed = false;
    }
};

TEST_P(CommandLines, AreRead) { GetParam().check(parse(GetParam().args)); }

const auto usage = [](const command_line& l) { EXPECT_EQ(l.what, command_line::action::usage); };

INSTANTIATE_TEST_SUITE_P(
    Agent, CommandLines,
    ::testing::Values(
        Line{"Nothing",
             {},
             [](const command_line& l) {
                 EXPECT_EQ(l.what, command_line::action::run);
                 EXPECT_FALSE(l.console);
                 EXPECT_FALSE(l.down);
             }},
        Line{"Values",
             {"-c", "n", "-s", "a,b", "-d", "dom", "-p", "99", "-l", "0", "-t", "vars", "-m", "log",
              "-f", "ignored", "-v"},
             [](const command_line& l) {
                 EXPECT_EQ(l.what, command_line::action::run);
                 EXPECT_EQ(l.name, "n");
                 EXPECT_EQ(l.servers, "a,b");
                 EXPECT_EQ(l.domain, "dom");
                 EXPECT_EQ(l.port, "99");
                 EXPECT_EQ(l.level, "0");
                 EXPECT_EQ(l.variables, "vars");
                 EXPECT_EQ(l.log_file, "log");
                 EXPECT_TRUE(l.console);
             }},
        Line{"Version",
             {"-V"},
             [](const command_line& l) { EXPECT_EQ(l.what, command_line::action::version); }},
        Line{"UnknownOption", {"-x"}, usage}, Line{"OptionsAreExact", {"--DOWN"}, usage},
        Line{"ValueOptionAtTheEnd", {"-v", "-c"}, usage}, Line{"ConfigFileAtTheEnd", {"-f"}, usage},
        Line{"DownIsThirtyMinutes",
             {"--down"},
             [](const command_line& l) {
                 EXPECT_TRUE(l.down);
                 EXPECT_TRUE(l.console);
                 EXPECT_EQ(l.down_minutes, 30);
                 EXPECT_FALSE(l.quiet);
             }},
        Line{"DownWithMinutes",
             {"--down=5", "--quiet"},
             [](const command_line& l) {
                 EXPECT_EQ(l.down_minutes, 5);
                 EXPECT_TRUE(l.quiet);
             }},
        Line{"DownZeroIsOne",
             {"--down=0"},
             [](const command_line& l) { EXPECT_EQ(l.down_minutes, 1); }},
        Line{"DownTextIsOne",
             {"--down=soon"},
             [](const command_line& l) { EXPECT_EQ(l.down_minutes, 1); }},
        Line{"DownLowBitsZeroIsOne",
             {"--down=4294967296"},
             [](const command_line& l) { EXPECT_EQ(l.down_minutes, 1); }},
        Line{"RegressionDefaults",
             {"--regression-test"},
             [](const command_line& l) {
                 EXPECT_EQ(l.simulation.active, agent::simulation_settings::mode::regression);
                 EXPECT_EQ(l.simulation.fake_devices, 1);
                 EXPECT_EQ(l.simulation.first_time, -1);
                 EXPECT_EQ(l.simulation.end_time, -1);
                 EXPECT_EQ(l.simulation.repeat, 1000);
             }},
        Line{"RegressionNumbers",
             {"--regression-test", "3", "0x10", "-1", "7", "-v"},
             [](const command_line& l) {
                 EXPECT_EQ(l.simulation.fake_devices, 3);
                 EXPECT_EQ(l.simulation.first_time, 16);
                 EXPECT_EQ(l.simulation.end_time, -1);
                 EXPECT_EQ(l.simulation.repeat, 7);
                 EXPECT_TRUE(l.console);
             }},
        Line{"RegressionSomeNumbers",
             {"--regression-test", "2", "-v"},
             [](const command_line& l) {
                 EXPECT_EQ(l.simulation.fake_devices, 2);
                 EXPECT_EQ(l.simulation.first_time, -1);
                 EXPECT_TRUE(l.console);
             }},
        Line{"FakeResults",
             {"--fake-results"},
             [](const command_line& l) {
                 EXPECT_EQ(l.simulation.active, agent::simulation_settings::mode::fake_results);
             }},
        Line{"ParentPipes",
             {"--parent-pipes", "7", "9", "--upgrade-failed"},
             [](const command_line& l) {
                 EXPECT_EQ(l.what, command_line::action::run);
                 EXPECT_EQ(agent::upgrade_state().parent_read, 7);
                 EXPECT_EQ(agent::upgrade_state().parent_write, 9);
                 EXPECT_TRUE(agent::upgrade_state().failed);
             }},
        Line{"ParentPipesWithOneValue", {"--parent-pipes", "7"}, usage}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Usage, IsTheFixedText) {
    EXPECT_EQ(agent::usage_text("/opt/kvagent"),
              "Usage:  /opt/kvagent  [-v][-V] [-f <config file>]\n"
              "                 [-c <name>] [-d <domain>]\n"
              "                 [-s <server name>] [-p <server port>]\n"
              "                 [-t <variables file>]\n"
              "                 [-l <log level>]\n"
              "                 [-m <log file>]\n"
              "                 [--down[=<minutes>]] --quiet\n");
    const std::string v = agent::version_text();
    EXPECT_EQ(v.rfind("\n Kelvun Agent : v.3.8.0 build 5153 on Linux ", 0), 0u) << v;
    EXPECT_EQ(v.substr(v.size() - 3), ")\n\n");
}

TEST(Settings, FromTheCommandLineNeedAllFive) {
    command_line l = parse({"-c", "n", "-s", "srv:99", "-d", "dom", "-t", "vars", "-m", "log"});
    std::optional<agent::agent_conf> conf = agent::settings_from_command_line(l);
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->name, "n");
    EXPECT_EQ(conf->domain, "dom");
    EXPECT_EQ(conf->port, 3241);
    EXPECT_EQ(conf->loglevel, 1);
    EXPECT_EQ(conf->log_file, "log");
    EXPECT_EQ(conf->variable_file, "vars");
    EXPECT_EQ(conf->log_days, 0);
    EXPECT_EQ(conf->max_data_retention_days, 0);
    EXPECT_FALSE(conf->allow_autoupgrade);

    l = parse({"-c", "n", "-s", "srv", "-d", "dom", "-t", "v", "-m", "log", "-p", "0", "-l", "0"});
    conf = agent::settings_from_command_line(l);
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->port, 3241);
    EXPECT_EQ(conf->loglevel, 1);
    l = parse({"-c", "n", "-s", "srv", "-d", "dom", "-t", "v", "-m", "log", "-p", "80", "-l", "2"});
    conf = agent::settings_from_command_line(l);
    EXPECT_EQ(conf->port, 80);
    EXPECT_EQ(conf->loglevel, 2);

    EXPECT_FALSE(agent::settings_from_command_line(
        parse({"-c", "n", "-s", "srv", "-d", "dom", "-t", "vars"})));
}

class Overrides : public agenttest::AgentFixture {};

// A -p past 16 bits would be cut to another port (89626 to 24090; through
// a 32-bit reading 4294967376 to 80): the agent ends naming the switch.
TEST_F(Overrides, APortSwitchThatIsNoPortEndsTheAgent) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const char* value : {"89626", "-1", "4294967376"}) {
        agent::agent_conf conf;
        EXPECT_EXIT(
            {
                agent::log_use_stderr();
                agent::apply_overrides(parse({"-p", value}), conf);
            },
            ::testing::ExitedWithCode(1),
            std::string("-p: Port ") + value + " is not a port \\(1 to 65535\\)")
            << value;
        EXPECT_EXIT(
            {
                agent::log_use_stderr();
                agent::settings_from_command_line(parse(
                    {"-c", "n", "-s", "srv", "-d", "dom", "-t", "v", "-m", "log", "-p", value}));
            },
            ::testing::ExitedWithCode(1), "is not a port")
            << value;
    }
    agent::agent_conf conf;
    agent::apply_overrides(parse({"-p", "65535"}), conf);
    EXPECT_EQ(conf.port, 65535);
}

TEST_F(Overrides, OfTheRegistryAreLoggedAndKeepLevelZero) {
    agent::agent_conf conf;
    conf.loglevel = 1;
    agent::apply_overrides(parse({"-c", "n", "-s", "a", "-d", "dom", "-t", "vars", "-p", "12", "-l",
                                  "0", "-m", "elsewhere"}),
                           conf);
    EXPECT_EQ(conf.name, "n");
    EXPECT_EQ(conf.server_list, "a");
    EXPECT_EQ(conf.port, 12);
    EXPECT_EQ(conf.loglevel, 0);
    EXPECT_NE(conf.log_file, "elsewhere");
    const std::vector<std::string> expected = {
        "Config: Using specified name \"n\"",     "Config: Using specified server-names \"a\"",
        "Config: Using specified domain \"dom\"", "Config: Using specified variables file \"vars\"",
        "Config: Using specified server-port 12", "Config: Using specified loglevel: 0"};
    EXPECT_EQ(logged(), expected);

    agent::apply_overrides(parse({"-p", "none"}), conf);
    EXPECT_EQ(conf.port, 3241);
    EXPECT_EQ(logged().back(), "Config: Couldn't parse server-port. Using default");
}

class Identity : public agenttest::AgentFixture {
  protected:
    agent::variable_store vars;
    agent::agent_conf conf;
};

TEST_F(Identity, ClusterListAndHostIdHoldOnlyForTheSameSettings) {
    conf.server_list = "a,b";
    conf.name = "host";
    ASSERT_EQ(agent::choose_servers_and_identity(conf, vars), std::nullopt);
    EXPECT_EQ(vars.get("server_list_conf"), "a,b");
    EXPECT_EQ(vars.get("name_conf"), "host");
    ASSERT_EQ(conf.servers.size(), 2u);
    EXPECT_FALSE(conf.host_id);

    vars.set("server_list_cluster", "c:1,d:2,e:3,");
    vars.set("host_id", "7.42");
    ASSERT_EQ(agent::choose_servers_and_identity(conf, vars), std::nullopt);
    ASSERT_EQ(conf.servers.size(), 3u);
    EXPECT_EQ(conf.servers[0].name, "c");
    EXPECT_EQ(conf.host_id, "7.42");

    // Another configured list or name: the cluster's list and the
    // identifier are not used, and the variables keep the new settings.
    conf.server_list = "a";
    conf.name = std::nullopt;
    ASSERT_EQ(agent::choose_servers_and_identity(conf, vars), std::nullopt);
    ASSERT_EQ(conf.servers.size(), 1u);
    EXPECT_EQ(conf.servers[0].name, "a");
    EXPECT_FALSE(conf.host_id);
    EXPECT_EQ(vars.get("server_list_conf"), "a");
    EXPECT_EQ(vars.get("server_list_cluster"), "c:1,d:2,e:3,");
    EXPECT_EQ(vars.get("name_conf"), "");
}

TEST(DownAnswer, SucceedsOnlyWithOk) {
    const struct {
        const char* answer;
        bool ok;
        const char* shown;
    } cases[] = {
        {"OK down for 5", true, "OK down for 5"},
        {"OK ", false, "Too short message from server received"},
        {"OK x", true, "OK x"},
        {"OK", false, "Too short message from server received"},
        {"", false, "Too short message from server received"},
        {"OKAY", false, "OKAY"},
        {"FAILURE not permitted", false, "FAILURE not permitted"},
    };
    for (const auto& c : cases) {
        std::string answer = c.answer;
        EXPECT_EQ(agent::down_answer_ok(answer), c.ok) << c.answer;
        EXPECT_EQ(answer, c.shown);
    }
}

}  // namespace
