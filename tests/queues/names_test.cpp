/*
 * Pins the texts that event types and queues print as, first on chosen numbers and then by
 * expanding the message table against the enum and the event classes.
 */
#include <gtest/gtest.h>

#include "queues/messages.h"
#include "queues/queue_names.h"

namespace {

TEST(Names, EventTypeNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "INVALID_HEAD"},
        {196, "INVALID_TAIL"},
        {195, "MESSAGE_EXCEPTION"},
        {1, "DAEMONIZE_SYSTEM"},
        {79, "TQL_SELECT"},
        {17, "RETURN_METRIC_UINT64"},
        {194, "EPSECCHANGENOTIFICATION"},
        {68, "CLEAR_FIRE_FLAG"},
        {72, "AUDIT_EVENT"},
        {69, "LIST_TIMESERIES"},
        {70, "RETURN_LIST_TIMESERIES"},
        {71, "(event_t)71"},
        {-1, "(event_t)-1"},
        {197, "(event_t)197"},
    };
    for (const auto& [n, name] : cases) EXPECT_EQ(queues::eventTypeName(n), name) << n;
}

// Numbers without a name are padded with x to four characters, so 21 gives xx21 and 100 gives
// x100, while -2 prints as its unsigned 32-bit value.
TEST(Names, QueueNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {22, "extra"},  {-1, "none"},       {0, "main"},   {2, "dbms"},
        {20, "tsdb"},   {21, "xx21"},       {23, "xx23"},  {5, "alrm"},
        {1000, "1000"}, {-2, "4294967294"}, {100, "x100"}, {12345, "12345"},
    };
    for (const auto& [q, name] : cases) EXPECT_EQ(queues::queueName(q), name) << q;
}

TEST(Names, EveryTableRowHasItsNumberAndName) {
    // Each expanded row adds one, so 193 rows are expected and the exception event makes the
    // 194th.
    int rows = 0;
#define KV_MESSAGE(n, NAME, Payload)              \
    EXPECT_EQ(queues::eventTypeName(n), #NAME);   \
    EXPECT_EQ(queues::NAME, n);                   \
    EXPECT_EQ(queues::event_of<n>(0, 0).type, n); \
    ++rows;
#include "queues/message_types.def"
#undef KV_MESSAGE
    // 1 to 195 without 71; 195 is the exception event.
    EXPECT_EQ(rows + 1, 194);
}

}  // namespace
