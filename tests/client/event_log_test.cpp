// The event-log check on journal entries of a JSON-lines fixture: the
// position's start and clamps, the lines given to the rules, the users and
// the skip list.
#include "client/event_log.h"

#include <gtest/gtest.h>

#include "client/log_checks.h"
#include "client/log_conditions.h"
#include "client/log_config.h"
#include "client/log_list.h"
#include "tests/client/agent_fixture.h"

namespace {

std::string entry(uint64_t at, const char* source, int priority, int facility, const char* message,
                  const char* uid = nullptr) {
    std::string line =
        "{\"__REALTIME_TIMESTAMP\":\"" + std::to_string(at) + "\",\"SYSLOG_IDENTIFIER\":\"" +
        source + "\",\"PRIORITY\":\"" + std::to_string(priority) + "\",\"SYSLOG_FACILITY\":\"" +
        std::to_string(facility) + "\",\"_HOSTNAME\":\"box\",\"MESSAGE\":\"" + message + "\"";
    if (uid != nullptr) line += std::string(",\"_UID\":\"") + uid + "\"";
    return line + "}\n";
}

class EventLogs : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        journal_ = (dir_ / "journal.json").string();
        agenttest::writeFile(journal_, entry(100, "kernel", 3, 0, "disk error") +
                                           entry(200, "sshd", 6, 4, "accepted") +
                                           entry(300, "cron", 4, 9, "job late", "0") +
                                           entry(400, "app", 6, 1, "app started") +
                                           entry(500, "systemd", 6, 3, "unit started", "4000000"));
        agent::set_event_reader_factory([this] { return agent::json_lines_reader(journal_); });
        context_.vars = &vars_;
        context_.conf = &conf_;
        context_.clock = [] { return int64_t{1700000000}; };
        agent::devtree root;
        agent::scan_log_checks(root, {*agent::parse_log_check_line("eventlog: *")});
        tree_ = agent::take_top_groups(root);
        for (auto& g : agent::find_top(tree_, "log")->children)
            if (g->name == "eventlog")
                for (auto& n : g->devnodes)
                    if (n->id == "System") system_ = n.get();
        ASSERT_NE(system_, nullptr);
        agent::lognode& conf = agent::attach_lognode(*system_);
        agent::logrule rule;
        std::unique_ptr<agent::log_check_cond> tree;
        ASSERT_EQ(agent::parse_condition("'.'", tree), std::nullopt);
        rule.tree = std::move(tree);
        rule.decision = 0;
        rule.status = 1;
        conf.rules.push_back(std::move(rule));
    }
    void TearDown() override {
        agent::set_event_reader_factory(nullptr);
        AgentFixture::TearDown();
    }
    std::vector<std::string> run() {
        EXPECT_EQ(agent::log_check(*system_, nullptr, context_).what,
                  agent::check_outcome::kind::done);
        std::vector<std::string> lines;
        for (const auto& r : system_->results)
            if (r.log_text) lines.push_back(*r.log_text);
        system_->results.clear();
        return lines;
    }

    std::string journal_;
    agent::variable_store vars_;
    agent::agent_conf conf_;
    agent::check_context context_;
    agent::devtree_list tree_;
    agent::devnode* system_ = nullptr;
};

TEST_F(EventLogs, AFirstRunStartsAtTheEndAndASavedPositionIsClamped) {
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(vars_.get(agent::device_path(*system_)), "501");
    const auto lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Checked event log System, 0 lines of which 0 matched"),
              lines.end());

    const std::vector<std::string> all = {"kernel:Error:0:0:N/A:box:disk error",
                                          "cron:Warning:9:0:root:box:job late",
                                          "systemd:Information:3:0:<unknown>:box:unit started"};
    for (const char* saved : {"0x20", "9999", "-5", "100"}) {
        SCOPED_TRACE(saved);
        agent::release_state(system_->state);
        ASSERT_EQ(vars_.set(agent::device_path(*system_), saved), std::nullopt);
        EXPECT_EQ(run(), all);
    }
    ASSERT_EQ(vars_.set(agent::device_path(*system_), "300"), std::nullopt);
    agent::release_state(system_->state);
    EXPECT_EQ(run(), (std::vector<std::string>{all[1], all[2]}));
    // The next run goes on after the last entry read.
    EXPECT_TRUE(run().empty());
}

TEST_F(EventLogs, SkippedSourcesStillReachTheRules) {
    conf_.skip_event_source = "ker, cro";
    ASSERT_EQ(vars_.set(agent::device_path(*system_), "0"), std::nullopt);
    EXPECT_EQ(run(), (std::vector<std::string>{
                         "kernel:Error:0:0:N/A:box:<Skipping message from kernel, beacuse of "
                         "skip_event_source setting>",
                         "cron:Warning:9:0:root:box:job late",
                         "systemd:Information:3:0:<unknown>:box:unit started"}));
}

TEST(SkipEventSource, PrefixesButTheLastEntry) {
    EXPECT_TRUE(agent::skip_event_source("ker, cron", "kernel"));
    EXPECT_FALSE(agent::skip_event_source("ker, cro", "cron"));
    EXPECT_TRUE(agent::skip_event_source("ker, cron", "cron"));
    EXPECT_FALSE(agent::skip_event_source("Ker,cron", "kernel"));
    EXPECT_TRUE(agent::skip_event_source("sshd", "sshd"));
    EXPECT_FALSE(agent::skip_event_source("sshd", "sshd2"));
}

TEST(EventLogOf, MapsFacilities) {
    EXPECT_STREQ(agent::event_log_of(0), "System");
    EXPECT_STREQ(agent::event_log_of(9), "System");
    EXPECT_STREQ(agent::event_log_of(4), "Security");
    EXPECT_STREQ(agent::event_log_of(10), "Security");
    EXPECT_STREQ(agent::event_log_of(1), "Application");
    EXPECT_STREQ(agent::event_log_of(std::nullopt), "Application");
}

}  // namespace
