// The gate of the lines a peer's message causes: a few a second of a kind
// written whoever caused them, the rest counted by source and told in one
// count line ten seconds after the first, or sooner when flushed; what a
// count line says of its sources; a local account's first line beside the
// budget; sources not told apart.
#include "common/line_gate.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace {

using logging::LineGate;
using logging::LineSource;
using logging::SourceTally;

struct Recorder : logging::ParentLog {
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : lines) n += l == text;
        return n;
    }
    std::vector<std::string> startingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    std::vector<std::string> lines;
};

struct Gate : ::testing::Test {
    void SetUp() override { logging::setParentLog(&parent); }
    void TearDown() override {
        logging::writeAllCounts();
        logging::setParentLog(nullptr);
    }
    std::vector<std::string> counts() const { return parent.startingWith("counted: "); }

    Recorder parent;
    LineGate gate{"counted"};
};

TEST_F(Gate, PastAFewASecondLinesAreCountedAndTheirCountWrittenTenSecondsOn) {
    for (int i = 0; i < 10; ++i)
        gate.log("line", LineSource::peer(i < 6 ? "p" : "q"), utime(1000, i));
    EXPECT_EQ(parent.count("line"), LineGate::kLinesASecond);
    EXPECT_EQ(gate.counted(), 7);
    EXPECT_TRUE(utime_equal(logging::nextCountDue(), utime(1010, 3)));
    logging::writeDueCounts(utime(1010, 2));
    EXPECT_TRUE(counts().empty());
    logging::writeDueCounts(utime(1010, 3));
    // 3 of p's and 4 of q's were counted: q's are more than half.
    EXPECT_EQ(counts(), std::vector<std::string>{"counted: 7, from 2 sources, most from q (4)"});
    EXPECT_TRUE(utime_equal(logging::nextCountDue(), utime_never));
}

TEST_F(Gate, EachSecondHasABudgetOfItsOwn) {
    for (int second = 0; second < 5; ++second)
        for (int i = 0; i < 2; ++i)
            gate.log("line", LineSource::peer("p"), utime(2000 + second, i));
    EXPECT_EQ(parent.count("line"), 10);
    EXPECT_EQ(gate.counted(), 0);
}

// A count that falls due is written before the next line any gate lets
// through, so that the log keeps the order of what it counts.
TEST_F(Gate, ADueCountStandsBeforeTheNextLineThatPasses) {
    LineGate other("other");
    for (int i = 0; i < 4; ++i) gate.log("line", LineSource::peer("p"), utime(3000, i));
    other.log("after", LineSource::peer("p"), utime(3010, 5));
    ASSERT_EQ(parent.lines.size(), 5u);
    EXPECT_EQ(parent.lines[3], "counted: 1, from 1 source, most from p (1)");
    EXPECT_EQ(parent.lines[4], "after");
}

// A flood of a line a tenth of a second for a minute, flushed every
// second (as a success flushes the failures before it): the count is
// written at each flush and never in between.
TEST_F(Gate, FlushesBetweenAFloodWriteOneCountEach) {
    int flushed = 0;
    for (int64_t tenth = 0; tenth < 600; ++tenth) {
        const utime now(static_cast<int32_t>(4000 + tenth / 10),
                        static_cast<int32_t>(tenth % 10 * 100000));
        logging::writeDueCounts(now);
        gate.log("line", LineSource::peer("p"), now);
        if (tenth % 10 == 9) {
            const std::size_t before = counts().size();
            gate.flush();
            flushed += static_cast<int>(counts().size() - before);
        }
    }
    EXPECT_EQ(flushed, 60);
    EXPECT_EQ(counts().size(), 60u);
    EXPECT_EQ(parent.count("line"), 60 * LineGate::kLinesASecond);
}

// Sources forged at will are counted, not told apart: the count line
// names none.
TEST_F(Gate, UnknownSourcesAreCountedOnly) {
    for (int i = 0; i < 20; ++i) gate.log("line", LineSource::unknown(), utime(5000, i));
    gate.flush();
    EXPECT_EQ(counts(), std::vector<std::string>{"counted: 17"});
}

// A crowd spends each second's budget; a local account's first line
// since the last count still stands, its next ones are counted, and after
// the count line its first stands again.
TEST_F(Gate, ALocalAccountsFirstLineStandsBesideTheCrowdsBudget) {
    int crowd = 0;
    auto flood = [&](int32_t second) {
        for (int i = 0; i < 20; ++i)
            gate.log("crowd", LineSource::peer("10.0.0." + std::to_string(crowd++ % 250)),
                     utime(second, i));
    };
    flood(6000);
    gate.log("user", LineSource::localOwner("uid 1000"), utime(6000, 100));
    gate.log("user", LineSource::localOwner("uid 1000"), utime(6000, 101));
    flood(6001);
    gate.log("user", LineSource::localOwner("uid 1000"), utime(6001, 100));
    EXPECT_EQ(parent.count("user"), 1);
    logging::writeDueCounts(utime(6010, 10));
    ASSERT_EQ(counts().size(), 1u);
    flood(6010);
    gate.log("user", LineSource::localOwner("uid 1000"), utime(6010, 100));
    EXPECT_EQ(parent.count("user"), 2);
    // The crowd's lines, its budget's aside, and the user's two counted.
    gate.flush();
    const std::vector<std::string> c = counts();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].rfind("counted: 36, from 35 sources, none above 2: ", 0), 0u) << c[0];
    EXPECT_EQ(c[1].rfind("counted: 17, from 17 sources, none above 1: ", 0), 0u) << c[1];
}

TEST_F(Gate, ASummaryOfItsOwnIsGivenTheCountAndTheSources) {
    LineGate own([](int64_t n, const std::string& sources) {
        return "own " + std::to_string(n) + " [" + sources + "]";
    });
    for (int i = 0; i < 5; ++i) own.log("line", LineSource::peer("p"), utime(7000, i));
    own.flush();
    EXPECT_EQ(parent.count("own 2 [from 1 source, most from p (2)]"), 1);
}

TEST_F(Gate, AWriterOfItsOwnTakesEveryLine) {
    static std::vector<std::string> written;
    written.clear();
    LineGate own("mine", 1, [](const std::string& line) { written.push_back(line); });
    for (int i = 0; i < 3; ++i) own.log("line", LineSource::peer("p"), utime(8000, i));
    own.flush();
    EXPECT_EQ(written,
              (std::vector<std::string>{"line", "mine: 2, from 1 source, most from p (2)"}));
    EXPECT_TRUE(parent.lines.empty());
}

// A gate that goes with counts untold leaves no count due behind it.
TEST_F(Gate, AGateThatGoesIsNoLongerDue) {
    {
        LineGate brief("brief");
        for (int i = 0; i < 5; ++i) brief.log("line", LineSource::peer("p"), utime(9000, i));
        EXPECT_FALSE(utime_equal(logging::nextCountDue(), utime_never));
    }
    EXPECT_TRUE(utime_equal(logging::nextCountDue(), utime_never));
    logging::writeDueCounts(utime(9100, 0));
}

struct Tallied {
    std::vector<std::pair<std::string, int64_t>> added;
    std::string described;
};

class Tally : public ::testing::TestWithParam<Tallied> {};

TEST_P(Tally, DescribesItsSources) {
    SourceTally t;
    for (const auto& [source, n] : GetParam().added) t.add(source, n);
    EXPECT_EQ(t.describe(), GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tally,
    ::testing::Values(Tallied{{}, ""}, Tallied{{{"a", 5}}, "from 1 source, most from a (5)"},
                      // More than half is "most"; half is not.
                      Tallied{{{"a", 3}, {"b", 2}}, "from 2 sources, most from a (3)"},
                      Tallied{{{"a", 2}, {"b", 2}}, "from 2 sources, none above 2: a (2); b (2)"},
                      // The user who mistyped twice beside a guesser from 22 addresses.
                      Tallied{{{"user", 2}, {"g1", 1}, {"g2", 1}, {"g3", 1}, {"g4", 1}},
                              "from 5 sources, none above 2: user (2); g1 (1); g2 (1)"},
                      Tallied{{{"z", 1}, {"y", 4}, {"x", 4}, {"w", 1}},
                              "from 4 sources, none above 4: x (4); y "
                              "(4); w (1)"}));

// Past the sources told apart, new ones are counted together, and the
// line says how many lines they hold.
TEST(TallyOfMany, SourcesPastTheBoundAreCountedTogether) {
    SourceTally t;
    for (std::size_t i = 0; i < SourceTally::kSourcesKept + 500; ++i)
        t.add("s" + std::to_string(i));
    t.add("s0", 10);
    EXPECT_EQ(t.lines(), static_cast<int64_t>(SourceTally::kSourcesKept + 510));
    EXPECT_EQ(t.describe(),
              "from 1024 sources and other sources holding 500 lines, none above 11: s0 (11); s1 "
              "(1); s10 (1)");
    SourceTally crowd;
    for (std::size_t i = 0; i < SourceTally::kSourcesKept + 3000; ++i)
        crowd.add("c" + std::to_string(i));
    crowd.add("c5", 3000);
    EXPECT_EQ(std::regex_search(crowd.describe(), std::regex(", most from c5 \\(3001\\)$")), false)
        << crowd.describe();
}

}  // namespace
