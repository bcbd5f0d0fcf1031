#include "client/agent_actions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/wait_sets.h"
#include "platform/spawn.h"
#include "tests/client/definition_fixture.h"
#include "tests/client/process_watch.h"

namespace {

namespace fs = std::filesystem;

class AgentActions : public agenttest::DefinitionFixture {
  protected:
    AgentActions() : DefinitionFixture("actions.conf", &agent::agent_conf::actions_conf) {}

    agent::devtree& scan() { return scanGroup(agent::action_scan, "action"); }
    std::vector<std::string> ids(const agent::devtree& group) {
        std::vector<std::string> out;
        for (const auto& node : group.devnodes) out.push_back(node->id);
        return out;
    }
};

TEST_F(AgentActions, ReadsSectionsWithTheSharedLineRules) {
    struct {
        const char* label;
        std::string text;
        std::optional<std::string> error;
        std::vector<std::string> names;  // in list order: reverse
    } cases[] = {
        {"empty", "", std::nullopt, {}},
        {"two",
         "# actions\n[restart]\ncommand=a\n\n[cleanup]\nexecfile=  b  \n",
         std::nullopt,
         {"cleanup", "restart"}},
        {"other keys ignored", "[a]\ntimeout=5\ncommand=x\n", std::nullopt, {"a"}},
        {"empty command", "[a]\ncommand=\n", "Executable name expected", {}},
        {"no command", "[a]\nexec=x\n", "No executeable is given for action", {}},
        {"blank key", "[a]\ncommand =x\n", "No executeable is given for action", {}},
        {"no equals", "[a]\ncommand\n", "Expected equalsign", {}},
        {"key first", "command=x\n", "Expected \"[actioname]\", got \"command=x\"", {}},
        {"empty name", "[]\n", "Action without a name found", {}},
        {"second fails", "[a]\ncommand=x\n[b]\n", "No executeable is given for action", {"a"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        definitions(c.text);
        agent::agent_action_list list;
        EXPECT_EQ(agent::read_agent_actions(conf_file_.string(), list), c.error);
        std::vector<std::string> names;
        for (const agent::agent_action& a : list) names.push_back(a.name);
        EXPECT_EQ(names, c.names);
    }
    definitions("[a]\ncommand=  x y  \n");
    agent::agent_action_list list;
    ASSERT_FALSE(agent::read_agent_actions(conf_file_.string(), list));
    EXPECT_EQ(list[0].command, "x y");
    EXPECT_EQ(logged().back(), "AgentAction \"a\" found");
}

TEST_F(AgentActions, TheScanOffersOneActionDevnodePerDefinitionInFileOrder) {
    definitions("[restart]\ncommand=a\n[cleanup]\ncommand=b\n");
    agent::devtree& group = scan();
    EXPECT_EQ(group.label, "AgentActions");
    EXPECT_EQ(group.name_template, "AgentAction %0r");
    EXPECT_EQ(ids(group), (std::vector<std::string>{"restart", "cleanup"}));
    for (const auto& node : group.devnodes) {
        EXPECT_EQ(node->name, node->id);
        EXPECT_EQ(node->type, agent::kAgentAction);
        EXPECT_EQ(node->description, 0);
        EXPECT_EQ(node->comment, "");
        EXPECT_EQ(node->unit, "");
    }
    // A bad file, or one others may write, gives no actions.
    definitions("[restart]\ncommand=a\n[x\n");
    EXPECT_TRUE(scan().devnodes.empty());
    definitions("[restart]\ncommand=a\n");
    ::chmod(conf_file_.c_str(), 0646);
    EXPECT_TRUE(scan().devnodes.empty());
    std::vector<std::string> lines = logged();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Cannot read AgentActions: Unsafe owner or mode"),
        lines.end());
    conf_.actions_conf.reset();
    EXPECT_TRUE(scan().devnodes.empty());
}

TEST_F(AgentActions, AnActionThatKeepsRunningSucceedsAtOnceInASessionOfItsOwn) {
    const std::string touched = (dir_ / "touched").string();
    // The action says its pid through a FIFO, which the test can wait on.
    const std::string fifo = (dir_ / "pid").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int said = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(said, 0);
    definitions(
        "[start]\ncommand=" +
        program("start.sh", "touch '" + touched + "'; echo $$ > '" + fifo + "'; exec sleep 60") +
        "\n");
    agent::devtree& group = scan();
    agent::devnode& node = *group.devnodes[0];
    agent::resnode result;
    agent::check_outcome outcome = agent::action_execute(node, &result, context_);
    EXPECT_EQ(outcome.what, agent::check_outcome::kind::done);
    EXPECT_EQ(result.value, 1);
    EXPECT_EQ(result.comment, "Success");

    struct pollfd p = {said, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char text[32] = {};
    ASSERT_GT(::read(said, text, sizeof text - 1), 0);
    ::close(said);
    const pid_t pid = static_cast<pid_t>(std::atol(text));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fs::exists(touched));
    EXPECT_NE(agenttest::processState(pid), 0);
    EXPECT_NE(agenttest::processState(pid), 'Z');
    EXPECT_EQ(::getsid(pid), pid);

    // Once it ends, the agent's next wait reaps it: no zombie stays.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(agenttest::waitGone(pid));
    agent::wait_for_objects(0);
    EXPECT_EQ(agenttest::processState(pid), 0);
    EXPECT_EQ(platform::orphanCount(), 0u);
}

TEST_F(AgentActions, AnActionThatCannotStartGivesValue0AndTheError) {
    definitions("[broken]\ncommand=/nonexistent/kelvun-action --now\n");
    agent::devtree& group = scan();
    agent::resnode result;
    agent::check_outcome outcome = agent::action_execute(*group.devnodes[0], &result, context_);
    EXPECT_EQ(outcome.what, agent::check_outcome::kind::done);
    EXPECT_EQ(result.value, 0);
    EXPECT_EQ(result.comment,
              "AgentAction \"broken\", failed executing \"/nonexistent/kelvun-action --now\": No "
              "such file or directory");
    std::vector<std::string> lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "AgentAction broken failed with error: " + *result.comment),
              lines.end());

    group.devnodes[0]->id = "other";
    outcome = agent::action_execute(*group.devnodes[0], &result, context_);
    EXPECT_EQ(outcome.what, agent::check_outcome::kind::failed);
    EXPECT_EQ(outcome.error, "Cannot find AgentAction with the name \"other\"");
}

TEST_F(AgentActions, RunningAnActionThroughItsRowQueuesNoResult) {
    definitions("[touch]\ncommand=/usr/bin/env true\n");
    scan();
    agent::devnode& node = *agent::find_top(tree_, "action")->devnodes[0];
    agent::run_check(node, context_, 100);
    EXPECT_TRUE(node.results.empty());
    std::vector<std::string> lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Executing AgentAction touch"), lines.end());
}

}  // namespace
