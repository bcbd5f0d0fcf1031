#include "server/remcheck/netcheck_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "tests/server/remcheck/child_link_harness.h"

namespace remchecktest {
namespace {

const std::string kStub = std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck-stub";

remcheck::remcheck_conf check(uint32_t number, const std::string& host = "quiet") {
    remcheck::remcheck_conf c;
    c.host = host;
    c.id = tql::id_t{1, number};
    c.service = 6;
    return c;
}

std::vector<uint32_t> inFlightIds(const remcheck::NetCheckPool::SubProcess& child) {
    std::vector<uint32_t> ids;
    for (const remcheck::remcheck_conf& c : child.inFlight()) ids.push_back(c.id[1]);
    return ids;
}

TEST(NetcheckPool, SpreadsChecksAndReplacesAChildThatEnds) {
    MemoryParent parent;
    remcheck::Loop loop;
    Sink sink;
    remcheck::NetCheckPool pool(loop, sink, 4, kStub);
    for (uint32_t i = 0; i < 10; ++i) pool.submit(check(i));
    std::vector<std::vector<uint32_t>> spread;
    std::vector<pid_t> pids;
    for (const auto& child : pool.children()) {
        spread.push_back(inFlightIds(*child));
        pids.push_back(child->process().pid());
    }
    EXPECT_EQ(spread, (std::vector<std::vector<uint32_t>>{{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}}));

    // The third child dies with two checks: both are reported as "No
    // connection" and a fifth child takes the last place.
    ASSERT_EQ(::kill(pids[2], SIGKILL), 0);
    ASSERT_TRUE(runUntil(loop, [&] { return sink.results.size() == 2; }));
    std::set<uint32_t> lost;
    for (const services::remcheck_stat& r : sink.results) {
        lost.insert(r.check_id[1]);
        EXPECT_EQ(r.result, 3);
        EXPECT_EQ(r.replytime, -1);
        EXPECT_EQ(r.attempts, 1u);
        EXPECT_NE(r.ctime, 0);
    }
    EXPECT_EQ(lost, (std::set<uint32_t>{2, 6}));
    std::vector<pid_t> now;
    for (const auto& child : pool.children()) now.push_back(child->process().pid());
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ((std::vector<pid_t>{now[0], now[1], now[2]}),
              (std::vector<pid_t>{pids[0], pids[1], pids[3]}));
    EXPECT_NE(now[3], pids[2]);
    EXPECT_TRUE(pool.children().back()->inFlight().empty());
    // The fewest in flight is now the new child's.
    pool.submit(check(20));
    EXPECT_EQ(inFlightIds(*pool.children().back()), std::vector<uint32_t>{20});
}

// Whether the process has ended (a zombie not yet reaped), looked at
// again until a deadline.
bool ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
            return true;
        std::this_thread::yield();
    }
    return false;
}

// A child that died before the loop saw it end refuses the write of the
// next check (a broken pipe): it is replaced and the check goes on to a
// living child instead of failing with "Could not initiate check".
TEST(NetcheckPool, ACheckForAChildJustDeadGoesToAnother) {
    ::signal(SIGPIPE, SIG_IGN);
    MemoryParent parent;
    remcheck::Loop loop;
    Sink sink;
    remcheck::NetCheckPool pool(loop, sink, 2, kStub);
    pool.submit(check(1));
    // The first child holds one check; the second, with none, is next.
    const pid_t doomed = pool.children().back()->process().pid();
    ASSERT_EQ(::kill(doomed, SIGKILL), 0);
    ASSERT_TRUE(ended(doomed));
    EXPECT_NO_THROW(pool.submit(check(2)));
    ASSERT_EQ(pool.children().size(), 2u);
    std::set<uint32_t> held;
    for (const auto& child : pool.children()) {
        EXPECT_NE(child->process().pid(), doomed);
        for (uint32_t id : inFlightIds(*child)) held.insert(id);
    }
    EXPECT_EQ(held, (std::set<uint32_t>{1, 2}));
    EXPECT_TRUE(sink.results.empty());
}

TEST(NetcheckPool, RelaysResultsAndTheLinesTheLogMaskLetsThrough) {
    MemoryParent parent;
    remcheck::Loop loop;
    Sink sink;
    remcheck::NetCheckPool pool(loop, sink, 1, kStub);
    for (uint32_t mask : {0u, 0x400u}) {
        setLogMask(mask);
        sink.results.clear();
        pool.submit(check(mask == 0 ? 1 : 2, "answer"));
        ASSERT_TRUE(runUntil(loop, [&] { return sink.results.size() == 1; }));
        EXPECT_EQ(sink.results[0].result, 0);
        EXPECT_EQ(sink.results[0].replytime, 7);
        EXPECT_TRUE(pool.children().front()->inFlight().empty());
    }
    EXPECT_TRUE(parent.logged("(SUB) got 1.1"));
    EXPECT_FALSE(parent.logged("(SUB) debug 1.1"));
    EXPECT_TRUE(parent.logged("(SUB) got 1.2"));
    EXPECT_TRUE(parent.logged("(SUB) debug 1.2"));
}

TEST(NetcheckPool, TakesOnlyWhatItsChildrenRun) {
    MemoryParent parent;
    remcheck::Loop loop;
    Sink sink;
    remcheck::NetCheckPool none(loop, sink, 0, kStub);
    // No children: the check is dropped without a word.
    none.submit(check(1));
    EXPECT_TRUE(sink.results.empty());
    remcheck::remcheck_conf icmp = check(2);
    icmp.service = 2;
    EXPECT_THROW(none.submit(icmp), error::EFatal);
}

}  // namespace
}  // namespace remchecktest
