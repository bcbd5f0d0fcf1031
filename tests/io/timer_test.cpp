/*
 * Tests when a selector hands out a timer: once its deadline has passed, by poll without blocking
 * or by wait after sleeping until then. Deadlines are set relative to the current time, so the
 * hour-long ones cannot pass during a test.
 */
#include "io/timer.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "io/selector.h"

namespace {

utime inPast() { return utime_diff(utime_now(), utime(0, 500)); }

TEST(Timer, PastDeadlineIsHandedOutByNonBlockingPoll) {
    io::Selector<int> sel;
    io::Timer t(inPast());
    EXPECT_EQ(t.name(), "Timer");
    sel.add(&t, 1);
    EXPECT_EQ(sel.poll().first, &t);
    // Not re-armed: handed out again.
    EXPECT_EQ(sel.poll().first, &t);
}

TEST(Timer, FutureDeadlineFiresThroughTimedOutWait) {
    io::Selector<int> sel;
    io::Timer t(utime_add(utime_now(), utime(3600, 0)));
    sel.add(&t, 1);
    EXPECT_THROW(sel.poll(), io::ENotReady);
    // The timer is already in the selector, so wait must use the deadline as it is now, not as it
    // was when added.
    t.deadline = utime_add(utime_now(), utime(0, 5000));
    EXPECT_EQ(sel.wait().first, &t);
    // Guards against waking early.
    EXPECT_FALSE(io::utimeBefore(utime_now(), t.deadline));
}

TEST(Timer, MovingTheDeadlineLaterDelaysIt) {
    io::Selector<int> sel;
    io::Timer t(inPast());
    sel.add(&t, 1);
    t.deadline = utime_add(utime_now(), utime(3600, 0));
    EXPECT_THROW(sel.poll(), io::ENotReady);
}

TEST(Timer, NeverDeadlineNeverFires) {
    io::Selector<int> sel;
    // Gives the final wait something to return, since the timer never ends it.
    io::Timer t(utime_never);
    iotest::FakeSelectable other("Other");
    sel.add(&t, 1);
    sel.add(&other, 2);
    EXPECT_FALSE(t.isReady());
    EXPECT_THROW(sel.poll(), io::ENotReady);
    other.ready = true;
    EXPECT_EQ(sel.wait().second, 2);
}

TEST(Timer, EarliestOfSeveralFiresFirst) {
    io::Selector<int> sel;
    io::Timer late(utime_add(utime_now(), utime(3600, 0)));
    io::Timer soon(utime_add(utime_now(), utime(0, 2000)));
    // The later timer is added first, so the order of adding cannot produce key 2.
    sel.add(&late, 1);
    sel.add(&soon, 2);
    EXPECT_EQ(sel.wait().second, 2);
}

}  // namespace
