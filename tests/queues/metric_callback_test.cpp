/*
 * Builds a small tree of metrics whose values come from callbacks, publishes it and queries it
 * with GET_METRIC events through an in-memory parent queue. The check runs in a child process, so
 * it collects its findings as text, which the test prints to stderr and turns into the exit code,
 * 0 when there are none.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/meter.h"
#include "queues/messages.h"
#include "tests/queues/memory_parent_queue.h"

namespace {

// The answers of the callback metrics to GET_METRIC, as the parent reads
// them; the problems found, one a line.
std::string checkCallbackAnswers() {
    std::string problems;
    auto problem = [&](const std::string& text) { problems += text + "\n"; };

    struct Rows : meter::Table {
        using meter::Table::Table;
        std::vector<std::string> rowNames() const override { return {"dbms", "alrm"}; }
    };
    // A request names the path through this tree, with the row between the table and its metric:
    // event, proc, dbms, time.
    meter::Group event(nullptr, "event");
    Rows proc(&event, "proc");
    meter::IntegerCounterCallback count(&event, "count", "", "", [] { return uint64_t{42}; });
    // The row asked for is on top of the stack. alrm is a listed row too, but the callback refuses
    // it, which the third request relies on. The record fits the samples 1, 3 and 5: sum 9,
    // squares 1 + 9 + 25 = 35.
    meter::TimingCallback time(&proc, "time", "us", "", [](const meter::InstanceStack& s) {
        if (s.empty() || s.top() != "dbms") throw meter::ENoSuchInstance();
        return meter::TimingRecord{3, 1, 5, 9, 35};
    });
    // Must exist before publishing, because its constructor sets the parent queue.
    testing_streams::ParentQueue parent;
    meter::publishMetrics();
    // Takes the announcement out of the output; otherwise the first ask() would return it in place
    // of the answer.
    parent.sent();  // SUPPORTS_METRICS

    auto counter = parent.ask(queues::event_of<queues::GET_METRIC>(6, 71, {{"event", "count"}}));
    // Null and the type are tested before the cast, which is valid only for the matching event
    // class.
    if (counter == nullptr || counter->type != queues::RETURN_METRIC_UINT64 ||
        counter->inresponse != 71 || counter->dest != 6 ||
        static_cast<queues::event_of<queues::RETURN_METRIC_UINT64>&>(*counter).payload != 42)
        problem("the counter's answer is not RETURN_METRIC_UINT64 42 to 6 re 71");

    auto timing = parent.ask(
        queues::event_of<queues::GET_METRIC>(6, 72, {{"event", "proc", "dbms", "time"}}));
    if (timing == nullptr || timing->type != queues::RETURN_METRIC_TIMING ||
        timing->inresponse != 72) {
        problem("the timing's answer is not RETURN_METRIC_TIMING re 72");
    } else {
        const auto& t =
            static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*timing).payload;
        if (t.n != 3 || t.min != 1 || t.max != 5 || t.sum != 9 || t.sum_squares != 35)
            problem("the timing's words are not 3 1 5 9 35");
    }

    auto missing = parent.ask(
        queues::event_of<queues::GET_METRIC>(6, 73, {{"event", "proc", "alrm", "time"}}));
    if (missing == nullptr || missing->type != queues::RETURN_METRIC_ERROR ||
        missing->inresponse != 73 ||
        static_cast<queues::event_of<queues::RETURN_METRIC_ERROR>&>(*missing).payload !=
            "No such instance")
        problem("a missing instance is not answered \"No such instance\"");
    return problems;
}

TEST(MetricCallbacks, AnswerGetMetricWithTheirValues) {
    // Publishing is once per process: the check runs in a new copy of this
    // program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit does not promise to flush stdio, hence the fflush before it. The empty pattern accepts
    // any output, so the exit code alone decides.
    EXPECT_EXIT(
        {
            std::string problems = checkCallbackAnswers();
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
