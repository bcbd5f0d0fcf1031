// The messenger between real processes: the test is the parent (sibling 0)
// and starts smem-test-child processes.
#include "io/sibling_messenger.h"

#include <gtest/gtest.h>

#include "smem_harness.h"
#include "tests/io/messenger_testing.h"

namespace smemtest {
namespace {

// Every child reported that it got every DATA record of every sender, once
// and in order.
void expectAllDelivered(Harness& h, const std::vector<int>& ids) {
    std::map<int, ChildReport> reports;
    uint64_t total = 0;
    for (int id : ids) {
        reports[id] = h.report(id);
        for (const auto& [to, n] : reports[id].sent) total += n;
    }
    EXPECT_GT(total, 0u) << "no child reported what it sent";
    for (int from : ids) {
        for (const auto& [to, n] : reports[from].sent) {
            SenderStats st = to == 0 ? h.received[from] : reports[to].received[from];
            EXPECT_EQ(st.count, n) << from << " -> " << to;
            EXPECT_EQ(st.next_seq, n) << from << " -> " << to;
            EXPECT_EQ(st.out_of_order, 0u) << from << " -> " << to;
            EXPECT_EQ(st.corrupt, 0u) << from << " -> " << to;
        }
    }
}

void shutdownAll(Harness& h, const std::vector<int>& ids) {
    for (int id : ids) h.send(id, Record{CMD_SHUTDOWN, 0, 0, {}});
    ASSERT_TRUE(h.runUntil([&] { return h.allEnded(ids); })) << "children did not end";
    for (int id : ids) EXPECT_EQ(h.children[id].exit_code, 0) << "child " << id;
}

class Introductions : public ::testing::TestWithParam<bool> {};

TEST_P(Introductions, ChildrenMeetAndExchangeBothWays) {
    const bool one_by_one = GetParam();
    Harness h;
    std::vector<int> ids = {1, 2, 3, 4};
    for (int id : ids) {
        h.start(id);
        if (one_by_one) {
            ASSERT_TRUE(h.runUntil([&] { return h.hello.count(id) != 0; }));
        }
    }
    ASSERT_TRUE(h.runUntil([&] { return h.allHello(ids); }));
    EXPECT_EQ(h.introduced.size(), ids.size());
    // Each child's area lies where the parent placed it, after the parent's.
    EXPECT_EQ(h.parent.areas().begin()->second.sibling, 0);
    EXPECT_EQ(h.parent.areas().begin()->first, h.parent.pageSize());
    for (int id : ids) h.command(id, 200, 1, 3000, 100 + id, {0, 1, 2, 3, 4});
    ASSERT_TRUE(h.runUntil([&] {
        for (int id : ids)
            if (h.done[id] != 1) return false;
        return true;
    }));
    shutdownAll(h, ids);
    expectAllDelivered(h, ids);
    // Clean shutdowns give the areas back (kept for the ids).
    for (const auto& [off, a] : h.parent.areas()) EXPECT_EQ(a.in_use, a.sibling == 0);
}

INSTANTIATE_TEST_SUITE_P(Order, Introductions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OneByOne" : "AllAtOnce");
                         });

TEST(SiblingFlowControl, FullAreaHoldsTheWriterUntilAcknowledged) {
    Harness h;
    h.parent.slices[1] = 16 * 1024;
    std::vector<int> ids = {1, 2};
    for (int id : ids) h.start(id);
    ASSERT_TRUE(h.runUntil([&] { return h.allHello(ids); }));
    ASSERT_TRUE(h.setReading(2, false));
    h.command(1, 100, 1000, 1000, 1, {2});
    // Child 2 reads nothing: child 1's area fills to the brim and child 1
    // waits without having finished.
    ASSERT_TRUE(h.runUntil([&] { return h.areaFull(1); }));
    EXPECT_EQ(h.done[1], 0);
    ASSERT_TRUE(h.setReading(2, true));
    ASSERT_TRUE(h.runUntil([&] { return h.done[1] == 1; }));
    shutdownAll(h, ids);
    expectAllDelivered(h, ids);
    EXPECT_EQ(h.report(2).received[1].count, 100u);
}

TEST(SiblingShutdown, SenderLeavesAfterEveryMessageIsRead) {
    Harness h;
    std::vector<int> ids = {1, 2};
    for (int id : ids) h.start(id);
    ASSERT_TRUE(h.runUntil([&] { return h.allHello(ids); }));
    // Child 2 reads nothing for now: child 1's messages stay unread while
    // it asks to leave.
    ASSERT_TRUE(h.setReading(2, false));
    h.command(1, 300, 10, 500, 7, {2});
    h.send(1, Record{CMD_SHUTDOWN, 0, 0, {}});
    ASSERT_TRUE(h.runUntil([&] { return h.done[1] == 1; }));
    ASSERT_TRUE(h.setReading(2, true));
    ASSERT_TRUE(h.runUntil([&] { return h.children[1].ended; }));
    EXPECT_EQ(h.children[1].exit_code, 0);
    shutdownAll(h, {2});
    expectAllDelivered(h, ids);
    EXPECT_EQ(h.report(2).received[1].count, 300u);
}

TEST(SiblingShutdown, ReceiverLeavesWhileMessagesAreInFlight) {
    Harness h;
    std::vector<int> ids = {1, 2};
    for (int id : ids) h.start(id);
    ASSERT_TRUE(h.runUntil([&] { return h.allHello(ids); }));
    h.command(1, 2000, 10, 2000, 9, {2});
    h.send(2, Record{CMD_SHUTDOWN, 0, 0, {}});
    ASSERT_TRUE(h.runUntil([&] { return h.children[2].ended; }));
    EXPECT_EQ(h.children[2].exit_code, 0);
    ASSERT_TRUE(h.runUntil([&] { return h.done[1] == 1; }));
    shutdownAll(h, {1});
    // What reached child 2 came once, in order and whole.
    SenderStats st = h.report(2).received[1];
    EXPECT_EQ(st.out_of_order, 0u);
    EXPECT_EQ(st.corrupt, 0u);
    EXPECT_EQ(st.next_seq, st.count);
}

TEST(SiblingDeath, KilledChildIsReportedAndItsBlocksFreed) {
    Harness h;
    h.parent.slices[1] = 64 * 1024;
    std::vector<int> ids = {1, 2, 3};
    for (int id : ids) h.start(id);
    ASSERT_TRUE(h.runUntil([&] { return h.allHello(ids); }));
    // Child 2 reads nothing, so child 1's blocks for it stay in use, then
    // child 2 dies with them.
    ASSERT_TRUE(h.setReading(2, false));
    h.command(1, 400, 100, 1500, 3, {2, 3});
    ASSERT_TRUE(h.runUntil([&] { return h.areaFull(1); }));
    ASSERT_EQ(h.children[2].proc.kill(), 0);
    ASSERT_TRUE(h.runUntil([&] { return h.children[2].ended; }));
    // Child 1 gets its blocks back, finishes (its writes to 2 now fail) and
    // leaves cleanly; child 3 got everything child 1 sent it.
    ASSERT_TRUE(h.runUntil([&] { return h.done[1] == 1; }));
    EXPECT_GT(h.failures[1], 0u);
    shutdownAll(h, {1, 3});
    ChildReport r1 = h.report(1), r3 = h.report(3);
    EXPECT_EQ(r3.received[1].count, r1.sent[3]);
    EXPECT_EQ(r3.received[1].out_of_order, 0u);
    EXPECT_EQ(r3.received[1].corrupt, 0u);
}

TEST(SiblingSoak, EightChildrenRandomTraffic) {
    Harness h(32 << 20);
    std::vector<int> ids = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int id : ids) h.parent.slices[id] = 128 * 1024;
    for (int id : ids) h.start(id);
    ASSERT_TRUE(h.runUntil([&] { return h.allHello(ids); }));
    for (int id : ids) h.command(id, 4000, 1, 16000, 1000 + id, ids);
    ASSERT_TRUE(h.runUntil(
        [&] {
            for (int id : ids)
                if (h.done[id] != 1) return false;
            return true;
        },
        50));
    for (int id : ids) EXPECT_EQ(h.failures[id], 0u);
    shutdownAll(h, ids);
    expectAllDelivered(h, ids);
}

// Eight children send each other bursts of small and large messages while
// one of them stops its whole loop: its FIFO fills until every write to it
// meets EAGAIN, so its senders hold their signals back (and, keeping the
// global order, their signals for everybody else). Then the stalled child
// either goes on or is killed with signals of its own queued but unwritten.
enum class StallEnd { Resumes, Dies };

class StalledFifo : public ::testing::TestWithParam<StallEnd> {};

TEST_P(StalledFifo, NothingIsLostDuplicatedOrReordered) {
    const bool dies = GetParam() == StallEnd::Dies;
    const int stalled = 8;
    Harness h(32 << 20);
    std::vector<int> ids = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int id : ids) h.parent.slices[id] = 256 * 1024;
    for (int id : ids) h.start(id, "", true, id == stalled);
    ASSERT_TRUE(h.runUntil([&] { return h.allHello(ids); }));
    // Small messages: many signals per byte sent.
    for (int id : ids) h.send(id, Record{CMD_CHUNK, 0, 24, {}});
    h.send(stalled, Record{CMD_STALL, 0, 0, {}});
    for (int id : ids) {
        if (id != stalled) h.command(id, 12000, 1, 40, 2000 + id, ids);
    }
    ASSERT_TRUE(h.runUntil([&] { return h.fifoFull(stalled); })) << "the FIFO never filled";
    std::vector<int> survivors;
    for (int id : ids)
        if (id != stalled) survivors.push_back(id);
    if (dies) {
        ASSERT_EQ(h.children[stalled].proc.kill(), 0);
        ASSERT_TRUE(h.runUntil([&] { return h.children[stalled].ended; }));
    } else {
        ASSERT_TRUE(h.release(stalled));
    }
    auto allDone = [&](int n) {
        return h.runUntil(
            [&] {
                for (int id : survivors)
                    if (h.done[id] != n) return false;
                return true;
            },
            60);
    };
    ASSERT_TRUE(allDone(1));
    // Then large messages, in a burst of their own.
    for (int id : survivors) h.command(id, 300, 4000, 30000, 3000 + id, ids);
    ASSERT_TRUE(allDone(2));
    if (dies) {
        shutdownAll(h, survivors);
        // Between the survivors everything arrived once and in order; what
        // the dead child got before its end came in order and whole.
        std::map<int, ChildReport> reports;
        for (int id : survivors) reports[id] = h.report(id);
        for (int from : survivors) {
            EXPECT_GT(h.failures[from], 0u) << from << " wrote to the dead child";
            for (int to : survivors) {
                SenderStats st = reports[to].received[from];
                EXPECT_EQ(st.count, reports[from].sent[to]) << from << " -> " << to;
                EXPECT_EQ(st.next_seq, st.count) << from << " -> " << to;
                EXPECT_EQ(st.out_of_order, 0u) << from << " -> " << to;
                EXPECT_EQ(st.corrupt, 0u) << from << " -> " << to;
            }
            SenderStats fromDead = reports[from].received[stalled];
            EXPECT_EQ(fromDead.out_of_order, 0u) << stalled << " -> " << from;
            EXPECT_EQ(fromDead.corrupt, 0u) << stalled << " -> " << from;
        }
    } else {
        for (int id : survivors) EXPECT_EQ(h.failures[id], 0u) << id;
        shutdownAll(h, ids);
        expectAllDelivered(h, ids);
    }
    // Every child left only once everything it wrote was acknowledged and
    // everything it got was read (exit code 0); so did the parent's
    // messages to the living.
    if (!dies) {
        EXPECT_TRUE(io::inside(*h.sm).unacked().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(SiblingSoak, StalledFifo,
                         ::testing::Values(StallEnd::Resumes, StallEnd::Dies),
                         [](const ::testing::TestParamInfo<StallEnd>& info) {
                             return std::string(info.param == StallEnd::Dies ? "Dies" : "Resumes");
                         });

TEST(SiblingChildEnd, ShutdownRefusesWritesAndChecksItsOrder) {
    Harness h;
    h.start(1, "refusals");
    ASSERT_TRUE(h.runUntil([&] { return h.children[1].ended; }));
    const std::string& err = h.children[1].err;
    EXPECT_NE(err.find("write to 1: Write to non-parent disabled during shutdown\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("write to 0: Write disabled due to acknowledged shutdown\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Assertion failed: Protocol violation; duplicate completeShutdown()"),
              std::string::npos)
        << err;
    // The parent saw the completed shutdown before the abort.
    EXPECT_FALSE(h.parent.areas().rbegin()->second.in_use);
}

TEST(SiblingChildEnd, PrematureCompleteShutdownIsAViolation) {
    Harness h;
    h.start(1, "premature");
    ASSERT_TRUE(h.runUntil([&] { return h.children[1].ended; }));
    EXPECT_EQ(h.children[1].exit_code, 128 + SIGABRT);
    EXPECT_NE(h.children[1].err.find(
                  "Assertion failed: Protocol violation; premature completeShutdown()"),
              std::string::npos)
        << h.children[1].err;
}

TEST(SiblingChildStart, WrongPoolHeaderStopsTheChild) {
    Harness h;
    io::smem::store32(h.parent.poolBase(), 0x12345678);
    h.start(1, "premature");
    ASSERT_TRUE(h.runUntil([&] { return h.children[1].ended; }));
    EXPECT_EQ(h.children[1].exit_code, 128 + SIGABRT);
    EXPECT_NE(h.children[1].err.find("Assertion failed: Wrong header of shared memory pool"),
              std::string::npos)
        << h.children[1].err;
}

TEST(SiblingChildStart, MissingEnvironmentIsAnError) {
    Harness h;
    h.start(1, "premature", false);
    ASSERT_TRUE(h.runUntil([&] { return h.children[1].ended; }));
    EXPECT_EQ(h.children[1].exit_code, 1);
    EXPECT_NE(h.children[1].err.find("No mapfile passed in environment"), std::string::npos)
        << h.children[1].err;
}

}  // namespace
}  // namespace smemtest
