// Server programs in miniature under a stand-in daemon: start-up, logging,
// metric requests from the parent and from siblings, synchronous requests
// with other events kept aside, and their failures.
#include <gtest/gtest.h>

#include "mini_server.h"
#include "queues/messages.h"
#include "tests/param_names.h"

namespace {

using skeleton::MiniServer;

// A child that has logged its configuration line is up: it has its queue,
// published its metrics and read the configuration.
void startUp(MiniServer& m, int id) {
    m.start(id);
    ASSERT_TRUE(m.waitForLog(id, "configured ")) << "child " << id << " did not start";
}

TEST(Skeleton, StartsAsAServerProgram) {
    MiniServer m;
    startUp(m, 1);
    const std::vector<skeleton::LogLine>& logs = m.logs;
    ASSERT_GE(logs.size(), 2u);
    // The greeting before the configuration; serials drawn from one counter
    // that starts at 1, the configuration request taking the one between.
    EXPECT_EQ(logs[0].text, "Skeleton running");
    EXPECT_EQ(logs[0].serial, 2);
    EXPECT_EQ(logs[0].category, 0);
    EXPECT_EQ(logs[1].text, "configured mini-host");
    EXPECT_EQ(logs[1].serial, 4);
    ASSERT_EQ(m.supports.size(), 1u);
    EXPECT_EQ(m.supports[0], std::make_pair(1, 0));
    // Before its queue existed the line went to standard error.
    EXPECT_NE(skeleton::readFile(m.children[1].stderrPath).find("Log: Skeleton starting\n"),
              std::string::npos);
}

// While a program waits for the answer to a request, its wait record in
// the pool says for whom and what it asked, for the daemon's watch; once
// the answer has come, it says nothing.
TEST(SkeletonDialog, AWaitForAnAnswerIsInTheProgramsWaitRecord) {
    MiniServer m;
    std::unique_ptr<queues::event> held;
    m.intercept = [&](const queues::event& e) {
        if (e.type != queues::REQUEST_SERVER_CONFIGURATION || held) return false;
        held = std::make_unique<queues::event_of<queues::REQUEST_SERVER_CONFIGURATION>>(
            e.dest, e.inresponse);
        return true;
    };
    m.start(1);
    ASSERT_TRUE(m.runUntil([&] { return held != nullptr; }));
    const std::optional<io::SiblingWait> wait = m.sm->waitOf(1);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->peer, 0);
    EXPECT_EQ(wait->request, queues::REQUEST_SERVER_CONFIGURATION);
    const utime now = utime_now();
    const int64_t nowMs = int64_t{now.sec} * 1000 + now.usec / 1000;
    EXPECT_LE(wait->sinceMs, nowMs);
    EXPECT_GT(wait->sinceMs, nowMs - 60000);
    m.answerConfiguration(*held);
    ASSERT_TRUE(m.waitForLog(1, "configured "));
    EXPECT_FALSE(m.sm->waitOf(1).has_value());
}

struct MaskCase {
    int32_t mask;
    bool debugSent;
};

class SkeletonLogMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SkeletonLogMask, DebugLinesFollowTheConfiguredMask) {
    MiniServer m;
    m.config.log_mask = GetParam().mask;
    startUp(m, 1);
    // The child logs its debug line right after the configuration line; a
    // line after both shows that nothing else is coming.
    m.command(1, "unknown-marker");
    ASSERT_TRUE(m.waitForLog(1, "unknown command"));
    const skeleton::LogLine* debug = m.logFrom(1, "general debug line");
    EXPECT_EQ(debug != nullptr, GetParam().debugSent);
    if (debug != nullptr) {
        EXPECT_EQ(debug->category, 0x4);
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, SkeletonLogMask,
                         ::testing::Values(MaskCase{0x10, false}, MaskCase{0x14, true},
                                           MaskCase{-1, true}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) {
                             return info.param.mask < 0 ? std::string("everything")
                                                        : "mask" + std::to_string(info.param.mask);
                         });

std::unique_ptr<queues::event> ask(MiniServer& m, int id, queues::event_t type,
                                   queues::string_list path, int32_t serial) {
    if (type == queues::LIST_METRICS) {
        m.q->send(queues::event_of<queues::LIST_METRICS>(id, serial, 0));
    } else if (type == queues::GET_METRIC) {
        m.q->send(queues::event_of<queues::GET_METRIC>(id, serial, {path}));
    } else {
        m.q->send(queues::event_of<queues::GET_METRIC_TYPE>(id, serial, {path}));
    }
    // Answers come back in order: the next event from the child is it.
    std::unique_ptr<queues::event> got;
    m.runUntil([&] {
        for (auto it = m.received.begin(); it != m.received.end(); ++it) {
            if ((*it)->dest == id && (*it)->inresponse == serial) {
                got = std::move(*it);
                m.received.erase(it);
                return true;
            }
        }
        return false;
    });
    return got;
}

TEST(SkeletonMetrics, AnswersTheParent) {
    MiniServer m;
    startUp(m, 1);
    // The first answer of the metering timing has no sample yet: the time of
    // a request is added after its answer.
    auto first = ask(m, 1, queues::GET_METRIC, {"metering", "time"}, 70);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, queues::RETURN_METRIC_TIMING);
    auto& t0 = static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*first).payload;
    EXPECT_EQ(t0.n, 0u);
    EXPECT_EQ(t0.min, 18446744073709551615u);
    EXPECT_EQ(t0.max, 0u);
    auto second = ask(m, 1, queues::GET_METRIC, {"metering", "time"}, 71);
    ASSERT_TRUE(second);
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*second).payload.n, 1u);

    struct {
        queues::string_list path;
        const char* text;
    } unknown[] = {{{"metering"}, "Unknown metric"},
                   {{}, "Unknown metric"},
                   {{"metering", "time", "more"}, "Unknown metric"},
                   {{"nothing"}, "Unknown metric"}};
    int32_t serial = 100;
    for (const auto& c : unknown) {
        auto e = ask(m, 1, queues::GET_METRIC, c.path, ++serial);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->type, queues::RETURN_METRIC_ERROR);
        EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_ERROR>&>(*e).payload, c.text);
    }

    auto counter = ask(m, 1, queues::GET_METRIC, {"queues", "noblockings"}, 200);
    ASSERT_TRUE(counter);
    ASSERT_EQ(counter->type, queues::RETURN_METRIC_UINT64);
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_UINT64>&>(*counter).payload, 0u);

    auto type = ask(m, 1, queues::GET_METRIC_TYPE, {"metering", "time"}, 201);
    ASSERT_TRUE(type);
    ASSERT_EQ(type->type, queues::RETURN_GET_METRIC_TYPE);
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_GET_METRIC_TYPE>&>(*type).payload,
              (control::Metric{"time", "us", "Time spent in metering routines", 3}));
    auto noType = ask(m, 1, queues::GET_METRIC_TYPE, {"queues"}, 202);
    ASSERT_TRUE(noType);
    EXPECT_EQ(noType->type, queues::RETURN_METRIC_ERROR);

    auto list = ask(m, 1, queues::LIST_METRICS, {}, 203);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->type, queues::RETURN_LIST_METRICS);
    const control::Metric_Group& root =
        static_cast<queues::event_of<queues::RETURN_LIST_METRICS>&>(*list).payload;
    EXPECT_EQ(root.name, "");
    std::map<std::string, std::vector<std::string>> members;
    for (const auto& g : root.groups)
        for (const auto& metric : g.metrics) members[g.name].push_back(metric.name);
    EXPECT_EQ(members["metering"], std::vector<std::string>{"time"});
    EXPECT_EQ(members["queues"], (std::vector<std::string>{"blockings", "noblockings"}));
    // Listing and typing are not timed: two GET_METRIC answers, two samples
    // (the earlier unknown paths count too).
    auto last = ask(m, 1, queues::GET_METRIC, {"metering", "time"}, 204);
    ASSERT_TRUE(last);
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*last).payload.n, 7u);
}

TEST(SkeletonDialog, RequestsBetweenSiblingsKeepOtherEventsAside) {
    MiniServer m;
    startUp(m, 1);
    startUp(m, 2);
    m.command(2, "hold");
    ASSERT_TRUE(m.waitForLog(2, "holding"));
    m.command(1, "ask 2");
    ASSERT_TRUE(m.waitForLog(1, "asking 2 serial "));
    ASSERT_TRUE(m.waitForLog(2, "held GET_METRIC"));
    const int32_t s = std::stoi(m.logFrom(1, "asking 2 serial ")->text.substr(16));

    // While child 1 waits for child 2: a reply with the right serial from
    // the wrong peer, the early answer to the configuration request that
    // comes next, and an unrelated event.
    m.q->send(queues::event_of<queues::RETURN_METRIC_UINT64>(1, s, 999));
    control::Server_Configuration_Fields early = m.config;
    early.host_name = "early-host";
    m.q->send(queues::event_of<queues::SERVER_CONFIGURATION>(1, s + 1, early));
    m.q->send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(1, 55, "aside"));
    m.command(2, "release");

    ASSERT_TRUE(m.waitForLog(1, "asked 2: "));
    // The reply came from child 2 (which had no immediate reply yet), and the
    // configuration was found waiting, without a wait.
    EXPECT_EQ(m.logFrom(1, "asked 2: ")->text, "asked 2: 0 config early-host");
    auto noblockings = ask(m, 1, queues::GET_METRIC, {"queues", "noblockings"}, 300);
    ASSERT_TRUE(noblockings);
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_UINT64>&>(*noblockings).payload,
              1u);
    auto blockings = ask(m, 1, queues::GET_METRIC, {"queues", "blockings"}, 301);
    ASSERT_TRUE(blockings);
    // Two waits that blocked: the start-up configuration and the request to
    // child 2.
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*blockings).payload.n,
              2u);

    // The events put aside come out in arrival order, before anything read
    // later (the second answer to the configuration request).
    ASSERT_TRUE(m.waitForLog(1, "got 5 "));
    std::vector<std::string> after;
    bool seen = false;
    for (const std::string& t : m.textsFrom(1)) {
        if (t.rfind("asked 2: ", 0) == 0) seen = true;
        if (seen && t.rfind("got ", 0) == 0) after.push_back(t);
    }
    EXPECT_EQ(after, (std::vector<std::string>{"got 17 from 0 re " + std::to_string(s),
                                               "got 14 from 0 re 55: aside",
                                               "got 5 from 0 re " + std::to_string(s + 1)}));
}

// Two programs that write to each other more than their areas hold, each
// reading nothing until it is done: each sets aside what the other sent
// while it waits for room, so neither waits for ever, and every event
// arrives in the order it was written.
TEST(SkeletonDialog, TwoProgramsFloodingEachOtherBothGetThrough) {
    MiniServer m;
    startUp(m, 1);
    startUp(m, 2);
    m.command(1, "flood 2 100");
    m.command(2, "flood 1 100");
    ASSERT_TRUE(m.waitForLog(1, "flooded 2"));
    ASSERT_TRUE(m.waitForLog(2, "flooded 1"));
    ASSERT_TRUE(m.waitForLog(1, "flood from 2: "));
    ASSERT_TRUE(m.waitForLog(2, "flood from 1: "));
    EXPECT_EQ(m.logFrom(1, "flood from 2: ")->text, "flood from 2: 100 in order");
    EXPECT_EQ(m.logFrom(2, "flood from 1: ")->text, "flood from 1: 100 in order");
    // Both go on serving.
    auto e = ask(m, 1, queues::GET_METRIC, {"queues", "noblockings"}, 500);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, queues::RETURN_METRIC_UINT64);
}

TEST(SkeletonDialog, APeerThatDiesEndsTheWait) {
    MiniServer m;
    startUp(m, 1);
    startUp(m, 2);
    m.command(2, "hold");
    ASSERT_TRUE(m.waitForLog(2, "holding"));
    m.command(1, "ask 2");
    ASSERT_TRUE(m.waitForLog(2, "held GET_METRIC"));
    m.children[2].proc.kill();
    ASSERT_TRUE(m.ended(2));
    ASSERT_TRUE(m.waitForLog(1, "ask failed: "));
    EXPECT_EQ(m.logFrom(1, "ask failed: ")->text, "ask failed: Peer 2 returned EOS");
    // The queue goes on serving the others.
    auto e = ask(m, 1, queues::GET_METRIC, {"queues", "noblockings"}, 400);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, queues::RETURN_METRIC_UINT64);
}

class SkeletonRefusal : public ::testing::TestWithParam<std::string> {};

TEST_P(SkeletonRefusal, AnExceptionReplyIsARemoteErrorWithItsText) {
    MiniServer m;
    startUp(m, 1);
    const std::string text = GetParam();
    m.intercept = [&](const queues::event& e) {
        if (e.type != queues::REQUEST_SERVER_CONFIGURATION) return false;
        m.q->send(queues::exevent(e.dest, e.inresponse, text));
        return true;
    };
    m.command(1, "config");
    ASSERT_TRUE(m.waitForLog(1, "remote error: "));
    EXPECT_EQ(m.logFrom(1, "remote error: ")->text, "remote error: [" + text + "]");
}

INSTANTIATE_TEST_SUITE_P(Texts, SkeletonRefusal,
                         ::testing::Values(std::string(), std::string("no \"config\"\n\x01"),
                                           std::string("plain")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return testnames::fromLabel(info.param);
                         });

// A reply of another type is the peer's fault: the request fails with the
// mismatch text, which is also logged, and the process goes on.
TEST(SkeletonDialog, AReplyOfAnotherTypeFailsTheRequest) {
    MiniServer m;
    startUp(m, 1);
    int32_t serial = 0;
    m.intercept = [&](const queues::event& e) {
        if (e.type != queues::REQUEST_SERVER_CONFIGURATION) return false;
        serial = e.inresponse;
        m.q->send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(e.dest, e.inresponse, "x"));
        return true;
    };
    m.command(1, "config");
    ASSERT_TRUE(m.waitForLog(1, "remote error: "));
    const std::string text =
        "Dialog to main, sent REQUEST_SERVER_CONFIGURATION expected SERVER_CONFIGURATION got "
        "RETURN_PSEUDO_RANDOM uid=" +
        std::to_string(serial);
    EXPECT_EQ(m.logFrom(1, "remote error: ")->text, "remote error: [" + text + "]");
    EXPECT_NE(m.logFrom(1, text), nullptr);
    EXPECT_FALSE(m.children[1].ended);
}

TEST(Skeleton, EndsOrderly) {
    MiniServer m;
    startUp(m, 1);
    m.command(1, "exit");
    ASSERT_TRUE(m.ended(1));
    EXPECT_EQ(m.children[1].exit_code, 0);
}

// A line logged once the daemon has acknowledged the end (a sub-process
// still reporting) cannot reach it: it is dropped, and the end stays
// orderly instead of failing the whole server's stop.
TEST(Skeleton, ALineLoggedAfterTheAcknowledgedEndLeavesTheEndOrderly) {
    MiniServer m;
    startUp(m, 1);
    m.command(1, "exit logging");
    ASSERT_TRUE(m.ended(1));
    EXPECT_EQ(m.children[1].exit_code, 0);
    EXPECT_EQ(m.logFrom(1, "a line after the acknowledged end"), nullptr);
}

}  // namespace
