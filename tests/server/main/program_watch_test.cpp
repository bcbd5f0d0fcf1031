#include "server/main/program_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "queues/messages.h"

namespace kelvund {
namespace {

constexpr int kFrontEnd = 4;
constexpr int kDbms = 2;
constexpr int kTsdb = 20;

// The watch with a limit of 10 s on a clock the test turns, its lines kept.
class Watch : public ::testing::Test {
  protected:
    Watch()
        : watch(
              utime(10, 0), [this](const std::string& l) { lines.push_back(l); },
              [](int q) {
                  return q == kFrontEnd ? std::string("kelvun-socketio")
                         : q == kDbms   ? std::string("kelvun-dbms")
                                        : std::string("kelvun-tsdb");
              }) {}

    // A tick at second t over the programs; the probes it asks for leave,
    // and with answering they are answered at once.
    std::vector<int> tickAt(int t, const std::vector<ProgramWatch::Seen>& programs,
                            bool answering = false) {
        std::vector<int> probed = watch.tick(utime(1000 + t, 0), programs);
        for (int id : probed) watch.sent(id, utime(1000 + t, 0));
        if (answering)
            for (int id : probed) watch.answered(id, utime(1000 + t, 0));
        return probed;
    }
    static ProgramWatch::Seen up(int id, std::optional<io::SiblingWait> wait = std::nullopt) {
        ProgramWatch::Seen s;
        s.id = id;
        s.reachable = true;
        s.wait = wait;
        return s;
    }
    // A wait since second t for peer's answer to a request of that type.
    static io::SiblingWait waitSince(int t, int peer, int request) {
        return io::SiblingWait{int64_t{1000 + t} * 1000, peer, request};
    }

    std::vector<std::string> lines;
    ProgramWatch watch;
};

TEST_F(Watch, AProgramThatAnswersItsProbesIsNeverNamed) {
    for (int t = 0; t < 100; t += 3) {
        EXPECT_EQ(tickAt(t, {up(kFrontEnd)}), std::vector<int>{kFrontEnd});
        // Answered before the next tick, however late within the limit.
        watch.answered(kFrontEnd, utime(1000 + t + 2, 0));
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(Watch, AProbeLeftUnansweredNamesTheProgramOnceAndItsAnswerOnceMore) {
    EXPECT_EQ(tickAt(0, {up(kFrontEnd), up(kDbms)}), (std::vector<int>{kFrontEnd, kDbms}));
    watch.answered(kDbms, utime(1001, 0));
    // One probe at a time: none more while it waits.
    EXPECT_EQ(tickAt(5, {up(kFrontEnd), up(kDbms)}), std::vector<int>{kDbms});
    EXPECT_TRUE(tickAt(9, {up(kFrontEnd)}).empty());
    EXPECT_TRUE(lines.empty());
    for (int t = 10; t < 60; t += 2) tickAt(t, {up(kFrontEnd)});
    EXPECT_EQ(lines, std::vector<std::string>{
                         "kelvun-socketio has left its messages unread for 10 s; what the other "
                         "programs send it waits until it reads again"});
    watch.answered(kFrontEnd, utime(1063, 0));
    EXPECT_EQ(lines.back(),
              "kelvun-socketio reads its messages again: it left them unread for 63 s");
    EXPECT_EQ(lines.size(), 2u);
    // A second answer, or one of a program never probed, says nothing.
    watch.answered(kFrontEnd, utime(1064, 0));
    watch.answered(kTsdb, utime(1064, 0));
    EXPECT_EQ(lines.size(), 2u);
    // And it is probed again, and named again should it hang again.
    EXPECT_EQ(tickAt(65, {up(kFrontEnd)}), std::vector<int>{kFrontEnd});
    tickAt(80, {up(kFrontEnd)});
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(Watch, AProgramThatCannotBeReachedIsNotNamedNorProbed) {
    tickAt(0, {up(kTsdb)});
    ProgramWatch::Seen leaving = up(kTsdb);
    leaving.reachable = false;
    // Its shutdown began, or its channel ended: its end is another story.
    EXPECT_TRUE(tickAt(20, {leaving}).empty());
    EXPECT_TRUE(tickAt(40, {leaving}).empty());
    watch.answered(kTsdb, utime(1041, 0));
    EXPECT_TRUE(lines.empty());
    // A program gone from the table is forgotten with its probe.
    tickAt(50, {up(kTsdb)});
    tickAt(52, {});
    tickAt(70, {up(kTsdb)});
    EXPECT_TRUE(lines.empty());
}

TEST_F(Watch, AWaitPastTheLimitIsNamedOnceWithItsRequestAndOnceMoreAtItsEnd) {
    const io::SiblingWait describe = waitSince(0, kTsdb, queues::DESCRIBE_TIMESERIES);
    tickAt(9, {up(kDbms, describe)}, true);
    EXPECT_TRUE(lines.empty());
    tickAt(10, {up(kDbms, describe)}, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "kelvun-dbms has waited 10 s for kelvun-tsdb to answer DESCRIBE_TIMESERIES; what it "
              "serves waits meanwhile");
    // The next wait for the same peer, begun between two ticks, is the same
    // stall: nothing more is said until the waits end.
    tickAt(20, {up(kDbms, describe)}, true);
    tickAt(30, {up(kDbms, waitSince(30, kTsdb, queues::GET_DATA))}, true);
    tickAt(40, {up(kDbms, waitSince(30, kTsdb, queues::GET_DATA))}, true);
    EXPECT_EQ(lines.size(), 1u);
    tickAt(45, {up(kDbms)}, true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "kelvun-dbms waits for kelvun-tsdb no more: it waited 45 s");
    tickAt(50, {up(kDbms)}, true);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Watch, ShortWaitsAreNotNamedAndAWaitOfUnknownRequestNamesThePeer) {
    for (int t = 0; t < 60; t += 3) tickAt(t, {up(kFrontEnd, waitSince(t - 2, kDbms, 0))}, true);
    EXPECT_TRUE(lines.empty());
    tickAt(80, {up(kFrontEnd, waitSince(65, kDbms, 0))}, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "kelvun-socketio has waited 15 s for kelvun-dbms's answer; what it serves waits "
              "meanwhile");
    // A wait for another peer ends the one named, and is named itself once
    // past the limit.
    tickAt(82, {up(kFrontEnd, waitSince(81, kTsdb, queues::GET_DATA))}, true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "kelvun-socketio waits for kelvun-dbms no more: it waited 17 s");
    tickAt(95, {up(kFrontEnd, waitSince(81, kTsdb, queues::GET_DATA))}, true);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[2].rfind("kelvun-socketio has waited 14 s for kelvun-tsdb to answer GET_DATA", 0),
        0u);
}

}  // namespace
}  // namespace kelvund
