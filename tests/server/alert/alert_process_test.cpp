// The alert frame with its parent queue over memory: the test writes the
// daemon's and the siblings' messages into the queue's input and reads the
// log lines and requests the frame sent from its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/alert/alert_process.h"
#include "tests/queues/event_bytes.h"
#include "tests/queues/memory_streams.h"

namespace {

class AlertFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        queues::setParentQueue(&q_);
        // The start-up line takes the next serial, the configuration
        // request the one after it.
        control::Server_Configuration_Fields config;
        config.log_mask = 0;
        in_.feed(testing_streams::encodeEvent(
            queues::event_of<queues::SERVER_CONFIGURATION>(0, q_.serial() + 2, config)));
        process = std::make_unique<alert::AlertProcess>(q_);
    }
    void TearDown() override {
        process.reset();
        queues::setParentQueue(nullptr);
        setLogMask(~0u);
    }
    // Feeds the event and lets the frame take it as the loop does.
    void deliver(const queues::event& e) {
        in_.feed(testing_streams::encodeEvent(e));
        process->handleParentMessage();
    }
    std::vector<std::string> logs() {
        pump();
        return logs_;
    }
    std::vector<int> sentTypes() {
        pump();
        return sent_;
    }

    std::unique_ptr<alert::AlertProcess> process;

  private:
    void pump() {
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    logs_.push_back(
                        static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
                else
                    sent_.push_back(e->type);
            } catch (const testing_streams::EndOfData&) {
                return;
            }
        }
    }

    testing_streams::FeedIStream in_;
    testing_streams::MemoryOStream out_;
    fdio link_{&in_, &out_};
    queues::childqueue q_{link_};
    std::vector<std::string> logs_;
    std::vector<int> sent_;
};

TEST(StatusCounter, LogsAtDoublingCountsUpTo1024AndThenEvery1024) {
    alert::StatusCounter counter;
    std::vector<uint32_t> logged;
    for (uint32_t n = 1; n <= 4096; ++n)
        if (counter.count()) logged.push_back(n);
    EXPECT_EQ(logged, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048,
                                             3072, 4096}));
}

TEST_F(AlertFrame, StartsWithItsLineAndTheConfigurationAndReportsInitOk) {
    EXPECT_EQ(logs(), std::vector<std::string>{"Alert Messenger Subsystem running"});
    EXPECT_FALSE(process->eventLogOpen());
    process->announce();
    const std::vector<int> sent = sentTypes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), queues::INIT_OK);
    EXPECT_NE(std::find(sent.begin(), sent.end(), queues::TQL_SELECT), sent.end())
        << "the job subscription";
    EXPECT_EQ(process->dueTimer().deadline.sec, 2147483647);
}

TEST_F(AlertFrame, DropsAndLogsAMessageOfAnotherType) {
    deliver(queues::event_of<queues::PAGER_STATUS>(6, 0));
    EXPECT_EQ(logs().back(), "kelvund-alert: Received bad event type from parent: PAGER_STATUS");
    EXPECT_FALSE(process->exiting());
}

TEST_F(AlertFrame, CountsStatusChanges) {
    for (int n = 0; n < 5; ++n) deliver(queues::event_of<queues::OBJECT_STATUS_CHANGE>(6, 0));
    std::vector<std::string> counted;
    for (const std::string& l : logs())
        if (l.rfind("Got ", 0) == 0) counted.push_back(l);
    EXPECT_EQ(counted, (std::vector<std::string>{"Got 1 status notifications",
                                                 "Got 2 status notifications",
                                                 "Got 4 status notifications"}));
}

TEST_F(AlertFrame, TracesEventsOnlyWithTheDecisionBit) {
    deliver(queues::event_of<queues::FORECAST_WARNING>(6, 0));
    setLogMask(0x40);
    deliver(queues::event_of<queues::FORECAST_WARNING>(6, 0));
    int traced = 0;
    for (const std::string& l : logs()) traced += l == "Got event: FORECAST_WARNING";
    EXPECT_EQ(traced, 1);
}

}  // namespace
