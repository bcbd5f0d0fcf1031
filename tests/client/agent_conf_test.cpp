#include "client/agent_conf.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/client/agent_fixture.h"
#include "tests/platform/datagrams.h"
#include "tests/support/as_user.h"

namespace {

using agent::agent_conf;
using agent::server_entry;
using agenttest::AgentFixture;
namespace fs = std::filesystem;

class AgentSettings : public AgentFixture {
  protected:
    // The settings every read needs, and more.
    void machine(std::vector<std::pair<std::string, std::string>> more) {
        more.insert(more.begin(), {{"server_list", "alpha"}, {"domain", "dom"}});
        settings(false, more);
    }
    bool loggedLine(const std::string& text) const {
        const auto lines = logged();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    bool mentions(const std::string& name) const {
        for (const std::string& line : logged())
            if (line.find("\"" + name + "\"") != std::string::npos) return true;
        return false;
    }
};

struct SettingCase {
    const char* label;
    const char* name;
    const char* value;
    std::function<void(const agent_conf&)> check;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.label; }

class OneSetting : public AgentSettings, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(OneSetting, ReadsAsItsKindSays) {
    machine({{GetParam().name, GetParam().value}});
    const std::optional<agent_conf> conf = agent::read_agent_conf();
    ASSERT_TRUE(conf);
    GetParam().check(*conf);
}

const SettingCase kSettingCases[] = {
    {"BlankNameIsNoName", "name", "   ", [](const agent_conf& c) { EXPECT_FALSE(c.name); }},
    {"EmptyNameIsNoName", "name", "", [](const agent_conf& c) { EXPECT_FALSE(c.name); }},
    {"NameIsTrimmed", "name", "  host1 \t",
     [](const agent_conf& c) { EXPECT_EQ(c.name, "host1"); }},
    {"PortZeroIsTheDefault", "server_port", "0",
     [](const agent_conf& c) { EXPECT_EQ(c.port, 3241); }},
    {"PortTextIsTheDefault", "server_port", "port",
     [](const agent_conf& c) { EXPECT_EQ(c.port, 3241); }},
    {"PortStopsAtTheFirstNonDigit", "server_port", "4000x",
     [](const agent_conf& c) { EXPECT_EQ(c.port, 4000); }},
    {"UpperCaseTrueIsTrue", "allow_autoupgrade", "TRUE",
     [](const agent_conf& c) { EXPECT_TRUE(c.allow_autoupgrade); }},
    {"YesIsFalse", "allow_autoupgrade", "yes",
     [](const agent_conf& c) { EXPECT_FALSE(c.allow_autoupgrade); }},
    {"TrueWithBlanksIsTrue", "use_psapi", " true ",
     [](const agent_conf& c) { EXPECT_TRUE(c.use_psapi); }},
    {"SmartDisabled", "disable_smart", "True",
     [](const agent_conf& c) { EXPECT_TRUE(c.disable_smart); }},
    {"SafteTrueAssumesActive", "safte_assume_active", "true",
     [](const agent_conf& c) {
         EXPECT_TRUE(c.safte_assume_active);
         EXPECT_FALSE(c.safte_assume_inactive);
     }},
    {"SafteFalseAssumesInactive", "safte_assume_active", "FALSE",
     [](const agent_conf& c) {
         EXPECT_FALSE(c.safte_assume_active);
         EXPECT_TRUE(c.safte_assume_inactive);
     }},
    {"SafteOtherAssumesNothing", "safte_assume_active", "maybe",
     [](const agent_conf& c) {
         EXPECT_FALSE(c.safte_assume_active);
         EXPECT_FALSE(c.safte_assume_inactive);
     }},
    {"CounterLevelByName", "perf_cnt_level", "Expert",
     [](const agent_conf& c) { EXPECT_EQ(c.perf_cnt_level, 300u); }},
    {"CounterLevelNovice", "perf_cnt_level", "NOVICE",
     [](const agent_conf& c) { EXPECT_EQ(c.perf_cnt_level, 100u); }},
    {"CounterLevelWizard", "perf_cnt_level", "wizard",
     [](const agent_conf& c) { EXPECT_EQ(c.perf_cnt_level, 400u); }},
    {"CounterLevelNumber", "perf_cnt_level", "250",
     [](const agent_conf& c) { EXPECT_EQ(c.perf_cnt_level, 250u); }},
    {"CounterLevelNotAWholeNumber", "perf_cnt_level", "250x",
     [](const agent_conf& c) { EXPECT_EQ(c.perf_cnt_level, 200u); }},
    {"CounterLevelEmpty", "perf_cnt_level", "",
     [](const agent_conf& c) { EXPECT_EQ(c.perf_cnt_level, 200u); }},
    {"NumberStopsAtTheFirstNonDigit", "log_days", "3 days",
     [](const agent_conf& c) { EXPECT_EQ(c.log_days, 3); }},
    {"NumberWithoutDigitsIsZero", "max_log_files", "many",
     [](const agent_conf& c) { EXPECT_EQ(c.max_log_files, 0); }},
    {"NumberHasNoSign", "loglevel", "-1", [](const agent_conf& c) { EXPECT_EQ(c.loglevel, 0); }},
    {"RetentionDays", "max_data_retention_days", "30",
     [](const agent_conf& c) { EXPECT_EQ(c.max_data_retention_days, 30); }},
    {"EmptyDisabledChecksAreNone", "disable_checks", "",
     [](const agent_conf& c) { EXPECT_FALSE(c.disable_checks); }},
    {"DisabledChecksKeepTheirText", "disable_checks", "fs, mem",
     [](const agent_conf& c) { EXPECT_EQ(c.disable_checks, "fs, mem"); }},
    {"EmptySkippedSourcesStayEmpty", "skip_event_source", "",
     [](const agent_conf& c) { EXPECT_EQ(c.skip_event_source, ""); }},
    {"LogFile", "logfile", "/srv/agent.log",
     [](const agent_conf& c) {
         EXPECT_EQ(c.log_file, "/srv/agent.log");
         EXPECT_EQ(c.variable_file, agent::default_log_file());
     }},
    {"CheckFiles", "custom_chk_conf", "/etc/kvagent/custom.conf",
     [](const agent_conf& c) {
         EXPECT_EQ(c.custom_chk_conf, "/etc/kvagent/custom.conf");
         EXPECT_FALSE(c.actions_conf);
         EXPECT_FALSE(c.log_chk_conf);
     }},
};

INSTANTIATE_TEST_SUITE_P(Agent, OneSetting, ::testing::ValuesIn(kSettingCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A server_port past 16 bits would be cut to another port: 89626 to 24090,
// and one past 32 bits (4294967376) through a 32-bit reading to 80. The
// agent ends naming the setting; 65535 is a port.
TEST_F(AgentSettings, AServerPortThatIsNoPortEndsTheAgent) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const char* value : {"89626", "65536", "4294967376"}) {
        machine({{"server_port", value}});
        EXPECT_EXIT(
            {
                agent::log_use_stderr();
                agent::read_agent_conf();
            },
            ::testing::ExitedWithCode(1),
            std::string("server_port: Port ") + value + " is not a port \\(1 to 65535\\)")
            << value;
    }
    machine({{"server_port", "65535"}});
    const std::optional<agent_conf> conf = agent::read_agent_conf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->port, 65535);
}

TEST_F(AgentSettings, DefaultsOfAMinimalKey) {
    machine({});
    const std::optional<agent_conf> conf = agent::read_agent_conf();
    ASSERT_TRUE(conf);
    EXPECT_FALSE(conf->name);
    EXPECT_EQ(conf->domain, "dom");
    EXPECT_EQ(conf->server_list, "alpha");
    EXPECT_EQ(conf->port, 3241);
    EXPECT_EQ(conf->log_file, agent::default_log_file());
    EXPECT_EQ(conf->variable_file, conf->log_file);
    EXPECT_EQ(conf->loglevel, 1);
    EXPECT_EQ(conf->log_days, 7);
    EXPECT_EQ(conf->max_log_files, 5);
    EXPECT_EQ(conf->max_data_retention_days, 7);
    EXPECT_EQ(conf->perf_cnt_level, 200u);
    EXPECT_EQ(conf->checkin_interval, 30);
    EXPECT_FALSE(conf->skip_event_source);
    EXPECT_FALSE(conf->disable_checks);
    const std::string file = conf->log_file;
    if (::geteuid() == 0)
        EXPECT_EQ(file, "/var/log/kelvun-agent/agent.log");
    else
        EXPECT_TRUE(file == "/var/log/kelvun/agent.log" || file == "var/log/agent.log") << file;
    // A missing value is logged for each root, at the root's level.
    EXPECT_TRUE(loggedLine("Cannot read key \"loglevel\": No such file or directory"));
    EXPECT_TRUE(
        loggedLine("Cannot open path \"SOFTWARE\\Kelvun\\KVAgent\": No such file or "
                   "directory"));
}

// A first start with the settings in the current user's hive only: the
// missing machine key is not reported for every setting (it was, sixteen
// times), nor at all; with no key anywhere each hive's is said once.
TEST_F(AgentSettings, AMissingKeyIsSaidOnceAndNotAtAllWhenTheUserHiveHoldsIt) {
    const auto opens = [&] {
        const auto lines = logged();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("Cannot open path", 0) == 0;
        });
    };
    settings(true, {{"server_list", "alpha"}, {"domain", "dom"}});
    ASSERT_TRUE(agent::read_agent_conf());
    EXPECT_EQ(opens(), 0);
    std::filesystem::remove(hive(true) / "KVAgent.ini");
    EXPECT_FALSE(agent::read_agent_conf());
    EXPECT_EQ(opens(), 2);
}

TEST_F(AgentSettings, MissingServerListStopsBeforeThePort) {
    settings(false, {{"domain", "dom"}, {"server_port", "4000"}});
    EXPECT_FALSE(agent::read_agent_conf());
    EXPECT_TRUE(mentions("server_list"));
    EXPECT_FALSE(mentions("server_port"));
}

TEST_F(AgentSettings, MissingDomainStopsBeforeTheLogFile) {
    settings(false, {{"server_list", "alpha"}});
    EXPECT_FALSE(agent::read_agent_conf());
    EXPECT_TRUE(mentions("domain"));
    EXPECT_FALSE(mentions("logfile"));
}

TEST_F(AgentSettings, ReadingFollowsTheOrderOfTheSettings) {
    machine({});
    ASSERT_TRUE(agent::read_agent_conf());
    std::vector<std::string> order;
    for (const std::string& line : logged()) {
        const std::string prefix = "Cannot read key \"";
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string name =
            line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
        if (order.empty() || order.back() != name) order.push_back(name);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{
                  "max_data_retention_days", "name", "server_port", "logfile", "variable_file",
                  "custom_chk_conf", "actions_conf", "log_chk_conf", "log_days", "max_log_files",
                  "loglevel", "allow_autoupgrade", "use_psapi", "disable_smart",
                  "safte_assume_active", "perf_cnt_level", "skip_event_source", "disable_checks"}));
}

TEST_F(AgentSettings, TheCurrentUserOverridesTheMachine) {
    machine({{"loglevel", "3"}, {"log_days", "9"}});
    settings(true, {{"loglevel", "2"}});
    const std::optional<agent_conf> conf = agent::read_agent_conf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->loglevel, 2);
    EXPECT_EQ(conf->log_days, 9);
    EXPECT_EQ(agent::variables_root(), platform::RegistryRoot::CurrentUser);
}

// The note about the current user comes once in a process: a fresh process
// of its own is started for it.
TEST_F(AgentSettings, TheFirstCurrentUserValueIsNotedOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    machine({});
    settings(true, {{"loglevel", "2"}, {"log_days", "3"}});
    EXPECT_EXIT(
        {
            agent::log_open(log_.string());
            agent::log_set_level(-1);
            agent::read_agent_conf();
            agent::read_agent_conf();
            const auto lines = logged();
            const auto n =
                std::count(lines.begin(), lines.end(),
                           "Found key in current user's registry - will store variables there too");
            std::exit(n == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentSettings, AnOverlongValueFailsToRead) {
    machine({{"logfile", std::string(1023, 'a')}, {"variable_file", std::string(1024, 'b')}});
    const std::optional<agent_conf> conf = agent::read_agent_conf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->log_file, std::string(1023, 'a'));
    EXPECT_EQ(conf->variable_file, agent::default_log_file());
    EXPECT_TRUE(
        loggedLine("Cannot read key \"variable_file\": Value too large for defined data "
                   "type"));
}

// A hive file that does not parse fails like a missing key, so the
// local machine's value is used.
TEST_F(AgentSettings, AMalformedUserHiveFallsBackToTheMachine) {
    machine({{"loglevel", "3"}});
    agenttest::writeFile(hive(true) / "KVAgent.ini", "[SOFTWARE\\Kelvun\\KVAgent]\ngarbage\n");
    const std::optional<agent_conf> conf = agent::read_agent_conf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->loglevel, 3);
    EXPECT_EQ(agent::variables_root(), platform::RegistryRoot::LocalMachine);
    bool named = false;
    for (const std::string& line : logged())
        named = named || (line.rfind("Cannot open path \"SOFTWARE\\Kelvun\\KVAgent\": ", 0) == 0 &&
                          line.find("KVAgent.ini") != std::string::npos);
    EXPECT_TRUE(named);
}

TEST_F(AgentSettings, QuietReadsLogNothing) {
    EXPECT_FALSE(agent::read_registry_value(platform::RegistryRoot::LocalMachine, agent::kAgentKey,
                                            "name", true));
    EXPECT_TRUE(logged().empty());
}

// The default log by the agent's user: root's own directory for root,
// whether or not the service's exists, and nothing made in either; the
// service's for another user where it is a directory, else the working
// directory's.
TEST(AgentDefaultLog, RootsIsItsOwnAndAnotherUsersTheServicesWhereItIsThere) {
    const fs::path dir = testsupport::scratchDirectory("kelvun-default-log");
    ASSERT_FALSE(dir.empty());
    const fs::path own = dir / "kelvun-agent";
    const fs::path service = dir / "kelvun";
    struct Case {
        const char* label;
        bool asRoot;
        std::function<void()> plant;  // the service's directory, or what stands there
        std::string file;
    };
    const std::vector<Case> cases = {
        {"root beside the service's directory", true, [&] { fs::create_directory(service); },
         (own / "agent.log").string()},
        {"root without it", true, [] {}, (own / "agent.log").string()},
        {"another user beside it", false, [&] { fs::create_directory(service); },
         (service / "agent.log").string()},
        {"another user without it", false, [] {}, "var/log/agent.log"},
        {"another user beside a file in its place", false,
         [&] { agenttest::writeFile(service, "not a directory"); }, "var/log/agent.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(service);
        c.plant();
        const bool planted = fs::exists(fs::symlink_status(service));
        EXPECT_EQ(agent::default_log_file(c.asRoot, own.string(), service.string()), c.file);
        EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
        EXPECT_EQ(fs::exists(fs::symlink_status(service)), planted);
    }
    fs::remove_all(dir);
}

// The same as the process's user gives it, root's in this process and
// another user's in a child that becomes that user.
TEST_F(AgentSettings, TheDefaultLogFollowsTheAgentsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's default and another user's need root";
    const bool hadOwn = fs::exists(fs::symlink_status(agent::kRootLogDirectory));
    machine({});
    const std::optional<agent_conf> conf = agent::read_agent_conf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->log_file, std::string(agent::kRootLogDirectory) + "/agent.log");
    EXPECT_EQ(conf->variable_file, conf->log_file);
    // Reading the settings makes no directory: opening the log does.
    EXPECT_EQ(fs::exists(fs::symlink_status(agent::kRootLogDirectory)), hadOwn);

    const std::string answer =
        testsupport::answerAs(65534, [] { return agent::default_log_file(); });
    struct stat st {};
    const bool service = ::stat(agent::kServiceLogDirectory, &st) == 0 && S_ISDIR(st.st_mode);
    EXPECT_EQ(answer, service ? std::string(agent::kServiceLogDirectory) + "/agent.log"
                              : std::string("var/log/agent.log"));
}

struct ListCase {
    const char* label;
    const char* text;
    std::vector<server_entry> servers;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class ServerList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServerList, SplitsIntoServersAndPorts) {
    const std::vector<server_entry> servers = agent::parse_server_list(GetParam().text);
    ASSERT_EQ(servers.size(), GetParam().servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        EXPECT_EQ(servers[i].name, GetParam().servers[i].name) << i;
        EXPECT_EQ(servers[i].port, GetParam().servers[i].port) << i;
    }
}

const ListCase kListCases[] = {
    {"CommasAndSpaces",
     "alpha, beta:4000 gamma:0x10",
     {{"alpha", 0}, {"beta", 4000}, {"gamma", 16}}},
    {"EmptyPiecesAreSkipped", ",, a ,,b,", {{"a", 0}, {"b", 0}}},
    {"LeadingZeroIsOctal", "a:010", {{"a", 8}}},
    {"HighestPort", "a:65535", {{"a", 65535}}},
    {"EmptyPortIsTheDefault", "a:", {{"a", 0}}},
    {"Addresses", "10.0.0.1:3242,10.0.0.2", {{"10.0.0.1", 3242}, {"10.0.0.2", 0}}},
    {"Empty", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Agent, ServerList, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ServerListLimit, TwoHundredFiftyFiveServersFit) {
    std::string text;
    for (int i = 0; i < 255; ++i) text += "s" + std::to_string(i) + ",";
    EXPECT_EQ(agent::parse_server_list(text).size(), 255u);
}

// A fatal error is logged, reported to the system log and ends the process
// with 1.
class FatalServerList : public AgentFixture, public ::testing::WithParamInterface<ListCase> {};

TEST_P(FatalServerList, EndsTheAgent) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string socket = (dir_ / "syslog").string();
    testsupport::Datagrams syslog(socket);
    ASSERT_TRUE(syslog.bound());
    ::setenv("KELVUN_SYSLOG_SOCKET", socket.c_str(), 1);
    const std::string text = GetParam().text;
    EXPECT_EXIT(
        {
            agent::log_use_stderr();
            agent::parse_server_list(text);
        },
        ::testing::ExitedWithCode(1), std::string(": Fatal error: ") + GetParam().label);
    ::unsetenv("KELVUN_SYSLOG_SOCKET");
    EXPECT_EQ(syslog.next(), std::string("<27>Kelvun: ") + GetParam().label);
}

std::string tooMany() {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "s" + std::to_string(i) + " ";
    return text;
}

const std::string kTooMany = tooMany();

const ListCase kFatalCases[] = {
    {"Could not parse port number", "alpha:40x", {}},
    {"Too many servers in list", kTooMany.c_str(), {}},
};

// A port out of range would otherwise wrap to another one (70000 to 4464).
INSTANTIATE_TEST_SUITE_P(
    PortRange, FatalServerList,
    ::testing::Values(ListCase{"Could not parse port number", "alpha:70000", {}},
                      ListCase{"Could not parse port number", "alpha:-1", {}}),
    [](const auto& info) { return std::string(info.index == 0 ? "Above65535" : "Negative"); });

INSTANTIATE_TEST_SUITE_P(Agent, FatalServerList, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) {
                             std::string name = info.param.label;
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

}  // namespace
