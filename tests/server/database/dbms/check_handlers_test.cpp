// The real kelvun-dbms answering the custom network-check definitions and
// taking check states from a peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

class DbmsChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        createEmptyDatabase(d.dbPath());
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override { EXPECT_EQ(d.stop(), 0) << d.stderrText(); }

    void define(std::vector<::dbms::NetCheck_Definition> checks) {
        queues::event_of<queues::UPDATE_NETCHECKS> update(kDbms, 0);
        update.payload.checks = std::move(checks);
        d.send(update);
    }
    // The definition the server answers with, or the exception's text
    // behind "refused: ".
    std::string ask(const std::string& name, int32_t serial) {
        d.send(queues::event_of<queues::GET_NETCHECK_INFO>(kDbms, serial, name));
        std::unique_ptr<queues::event> answer;
        d.runUntil([&] {
            for (auto it = d.received.begin(); it != d.received.end(); ++it)
                if ((*it)->dest == kDbms && ((*it)->type == queues::RETURN_NETCHECK_INFO ||
                                             (*it)->type == queues::MESSAGE_EXCEPTION)) {
                    answer = std::move(*it);
                    d.received.erase(it);
                    return true;
                }
            return false;
        });
        if (!answer) return "no answer";
        EXPECT_EQ(answer->inresponse, serial);
        if (answer->type == queues::MESSAGE_EXCEPTION)
            return "refused: " + static_cast<queues::exevent&>(*answer).text;
        const auto& p =
            static_cast<queues::event_of<queues::RETURN_NETCHECK_INFO>&>(*answer).payload;
        return p.command + " | " + p.result_pattern;
    }

    FakeDaemon d;
};

TEST_F(DbmsChecks, KeepsTheLastDefinitionOfEachName) {
    EXPECT_EQ(ask("ping", 1), "refused: Unknown custom netcheck \"ping\"");
    define({{"ping", "ping -c1", "one"}, {"ping", "ping -c2", "two"}, {"dig", "dig", "ok"}});
    EXPECT_EQ(ask("ping", 2), "ping -c2 | two");
    EXPECT_EQ(ask("dig", 3), "dig | ok");
    EXPECT_EQ(ask("Ping", 4), "refused: Unknown custom netcheck \"Ping\"");
    EXPECT_TRUE(d.hasLog("Got update for NetCheck: dig"));
    define({{"dig", "dig +short", "ok2"}});
    EXPECT_EQ(ask("dig", 5), "dig +short | ok2");
    const size_t lines = d.logs.size();
    define({});
    EXPECT_EQ(ask("ping", 6), "ping -c2 | two");
    for (size_t i = lines; i < d.logs.size(); ++i)
        EXPECT_EQ(d.logs[i].text.find("Got update for NetCheck"), std::string::npos);
}

TEST_F(DbmsChecks, AStateForAGoneCheckIsLoggedAndTheServerGoesOn) {
    d.send(queues::event_of<queues::PUT_CHECK_STATE>(kDbms, 0,
                                                     ::dbms::Put_Check_State_Data{{1, 77}, 2}));
    EXPECT_TRUE(d.waitLog("put_check_stat got obsolete id"));
    define({{"x", "y", "z"}});
    EXPECT_EQ(ask("x", 9), "y | z");
}

}  // namespace
}  // namespace dbmstest
