// The counter text and the processing trace of a skipped object.
#include "server/nodeclass/trace.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

// A count of zero is left out together with its comma, so three zeros give an empty text. The
// counters stand in the order created, updated, deleted.
TEST(CountersTest, Text) {
    const struct {
        change_counters_t counters;
        const char* text;
    } cases[] = {
        {{0, 2, 0}, "updated 2"}, {{1, 0, 3}, "created 1, deleted 3"},
        {{0, 0, 0}, ""},          {{4, 5, 6}, "created 4, updated 5, deleted 6"},
        {{0, 0, 1}, "deleted 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(countersText(c.counters), c.text);
}

using TraceTest = EngineTest;

TEST_F(TraceTest, SkipIsTracedOnlyUnderTheTraceCategory) {
    // The subject brings its own leading space, which is why the expected text has two spaces
    // after "Processing". The identical call is made before and after the mask changes, so the
    // mask alone decides.
    engine.processing_subject = " alpha";
    const errors::tql vanished(1, "");
    log_skip(engine, ident(1, 7), vanished);
    EXPECT_TRUE(log.lines.empty());
    setLogMask(kTrace);
    log_skip(engine, ident(1, 7), vanished);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text,
              "Processing  alpha, skipping 1.7: Specified ID not found in database");
    EXPECT_EQ(log.lines[0].category, static_cast<int32_t>(kTrace));
}

}  // namespace
}  // namespace nodeclass::test
