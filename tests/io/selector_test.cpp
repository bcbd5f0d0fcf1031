#include "io/selector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <vector>

#include "fakes.h"
#include "io/pipe_stream.h"
#include "io/stacked.h"
#include "io/timer.h"

namespace {

using iotest::EventSelectable;
using iotest::FakeSelectable;

TEST(Selector, PollWithNothingReadyRaisesNotReady) {
    io::Selector<int> sel;
    FakeSelectable a("A");
    sel.add(&a, 1);
    try {
        sel.poll();
        FAIL() << "poll returned";
    } catch (const io::ENotReady& e) {
        EXPECT_EQ(e.text(), "Selectable <unknown> not ready");
    }
    // A later poll may succeed.
    a.ready = true;
    EXPECT_EQ(sel.poll().second, 1);
}

// The poll without the exception: empty while nothing is ready, else the
// ready selectable with its key.
TEST(Selector, TryPollGivesNothingInsteadOfRaising) {
    io::Selector<int> sel;
    FakeSelectable a("A");
    EventSelectable ev;
    sel.add(&a, 1);
    sel.add(&ev, 2);
    EXPECT_FALSE(sel.tryPoll().has_value());
    ev.signal();
    auto got = sel.tryPoll();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, &ev);
    EXPECT_EQ(got->second, 2);
    sel.remove(&ev);
    EXPECT_FALSE(sel.tryPoll().has_value());
    a.ready = true;
    EXPECT_EQ(sel.tryPoll()->second, 1);
    sel.remove(&a);
}

TEST(Selector, ReadyOnAddIsHandedOutWithoutWaiting) {
    io::Selector<int> sel;
    FakeSelectable a("A", true);
    sel.add(&a, 7);
    auto [s, key] = sel.wait();
    EXPECT_EQ(s, &a);
    EXPECT_EQ(key, 7);
    // Taken from the pending set before any selectable was asked to prepare.
    EXPECT_EQ(a.prepares, 0);
}

TEST(Selector, BecomesReadyInPrepareWait) {
    struct Late : FakeSelectable {
        void prepareWait() override {
            ++prepares;
            ready = true;
        }
    } late;
    io::Selector<int> sel;
    sel.add(&late, 3);
    EXPECT_EQ(sel.poll().first, &late);
    EXPECT_EQ(late.prepares, 1);
}

TEST(Selector, SignalledHandleComesBeforeDueTimer) {
    io::Selector<int> sel;
    EventSelectable ev;
    io::Timer timer(utime_diff(utime_now(), utime(1, 0)));
    sel.add(&ev, 1);
    sel.add(&timer, 2);
    ev.signal();
    EXPECT_EQ(sel.wait().first, &ev);
    sel.remove(&ev);
    EXPECT_EQ(sel.poll().first, &timer);
}

// Members that stay ready never let a wait time out: a timer that is due
// is handed out all the same, after a bounded number of them, whether they
// are ready by their own state or through the system (a handle that stays
// signalled). Else a server kept busy by a crowd never ends a connection
// at its time.
TEST(Selector, ADueTimerIsHandedOutBesideMembersThatStayReady) {
    for (const bool byHandle : {false, true}) {
        SCOPED_TRACE(byHandle ? "a handle that stays signalled" : "a member that stays ready");
        io::Selector<int> sel;
        FakeSelectable busy("Busy", true);
        EventSelectable ev;
        if (byHandle) {
            sel.add(&ev, 1);
            ev.signal();
        } else {
            sel.add(&busy, 1);
        }
        io::Timer timer(utime_diff(utime_now(), utime(1, 0)));
        sel.add(&timer, 2);
        int before = 0;
        while (before < 1000 && sel.wait().first != &timer) ++before;
        EXPECT_LE(before, static_cast<int>(io::OsSelector::kMostWithoutSystemWait) + 1);
        // Once handed out and moved on, the busy member is handed out again.
        timer.deadline = utime_never;
        EXPECT_EQ(sel.wait().second, 1);
    }
}

TEST(Selector, EqualDeadlinesOnePerCallLowestAddressFirst) {
    utime due = utime_diff(utime_now(), utime(0, 1000));
    auto timers = std::make_unique<io::Timer[]>(2);
    timers[0].deadline = due;
    timers[1].deadline = due;
    io::Selector<int> sel;
    sel.add(&timers[1], 1);
    sel.add(&timers[0], 0);
    EXPECT_EQ(sel.poll().first, &timers[0]);
    sel.remove(&timers[0]);
    EXPECT_EQ(sel.poll().first, &timers[1]);
}

TEST(Selector, RemovedAfterReadyIsNeverHandedOut) {
    io::Selector<int> sel;
    FakeSelectable a("A", true), b("B", true);
    sel.add(&a, 1);
    sel.add(&b, 2);
    sel.remove(&a);
    EXPECT_EQ(sel.poll().first, &b);
    b.ready = false;
    EXPECT_THROW(sel.poll(), io::ENotReady);
}

TEST(Selector, NoLongerReadyWhenItsTurnComesIsDropped) {
    io::Selector<int> sel;
    FakeSelectable a("A", true);
    sel.add(&a, 1);
    a.ready = false;
    EXPECT_THROW(sel.poll(), io::ENotReady);
}

TEST(Selector, DestroyedSelectableLeavesEverySelector) {
    io::Selector<int> one, two;
    auto a = std::make_unique<FakeSelectable>("A");
    one.add(a.get(), 1);
    two.add(a.get(), 2);
    EXPECT_EQ(a->selectors().size(), 2u);
    a.reset();
    EXPECT_EQ(one.size(), 0u);
    EXPECT_EQ(two.size(), 0u);
}

TEST(Selector, DestroyedSelectorLeavesItsSelectables) {
    FakeSelectable a("A");
    {
        io::Selector<int> sel;
        sel.add(&a, 1);
    }
    EXPECT_TRUE(a.selectors().empty());
}

TEST(Selector, AnyNumberOfHandlesInOneWait) {
    std::vector<std::unique_ptr<EventSelectable>> events;
    io::Selector<int> sel;
    for (int i = 0; i < 100; ++i) {
        events.push_back(std::make_unique<EventSelectable>("Event" + std::to_string(i)));
        sel.add(events.back().get(), i);
    }
    events[70]->signal();
    EXPECT_EQ(sel.wait().second, 70);
}

TEST(Selector, SeveralSignalledHandlesLowestPositionFirst) {
    io::Selector<int> sel;
    EventSelectable a("A"), b("B"), c("C");
    sel.add(&a, 1);
    sel.add(&b, 2);
    sel.add(&c, 3);
    c.signal();
    b.signal();
    EXPECT_EQ(sel.wait().second, 2);
    // Removing a handle moves the last one into its place.
    sel.remove(&a);
    ASSERT_EQ(sel.handles().size(), 2u);
    EXPECT_EQ(sel.handles()[0], c.fd);
    EXPECT_EQ(sel.wait().second, 3);
}

TEST(Selector, IgnoredSignalIsDropped) {
    io::Selector<int> sel;
    EventSelectable a("A");
    a.ignore = true;
    sel.add(&a, 1);
    a.signal();
    // The first report is dropped and the selector waits again.
    EXPECT_EQ(sel.wait().first, &a);
    EXPECT_EQ(a.ignore_asked, 2);
}

// A member that is ready at every look (a handler that never takes what
// makes it ready) is handed out again and again: the operating system is
// still asked within the bound, so a signalled handle (the stop) and a
// transfer that finishes only in a wait are handed out too.
TEST(Selector, AnAlwaysReadyMemberDoesNotKeepTheSystemWaitAway) {
    const unsigned bound = io::OsSelector::kMostWithoutSystemWait;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    io::PipeIStream pipe("bound", fds[0]);
    EventSelectable stop("Stop");
    struct Case {
        const char* what;
        io::Selectable* other;
        unsigned within;
    } cases[] = {
        {"a signalled handle", &stop, bound + 1},
        // Found ready by the walk after the wait that finished its read,
        // beside the busy member.
        {"a read that finishes in a wait", &pipe, bound + 2},
    };
    for (const Case& c : cases) {
        io::Selector<int> sel;
        FakeSelectable busy("Busy", true);
        sel.add(&busy, 1);
        sel.add(c.other, 2);
        if (c.other == &stop) stop.signal();
        unsigned handOuts = 0;
        bool seen = false;
        while (handOuts < 10 * bound && !seen) {
            ++handOuts;
            seen = sel.wait().first == c.other;
        }
        EXPECT_TRUE(seen) << c.what;
        EXPECT_LE(handOuts, c.within) << c.what;
        EXPECT_GE(busy.prepares, 1) << c.what;
    }
    ::close(fds[1]);
}

// A stack whose underlying member stays ready while none of its fronts
// becomes ready has nothing to hand out: that look ends in a wait of the
// operating system, which a poll does not sleep in and a wait sleeps in
// until something is due, instead of finding the member ready for ever.
TEST(Selector, AStackThatHandsOutNothingEndsTheTurnInTheSystemWait) {
    struct Front : io::StackedSelectableFront {
        explicit Front(io::StackedSelectableBack* b) : StackedSelectableFront(b) {}
        std::string name() const override { return "Front"; }
    };
    struct StuckBack : io::StackedSelectableBack {
        void underlyingIsReady(io::Selectable*) override { ++calls; }
        int calls = 0;
    } back;
    FakeSelectable under("Under", true);
    Front front(&back);
    back.watchUnderlying(&under, true);
    io::Selector<int> sel;
    sel.add(&front, 1);
    EXPECT_FALSE(sel.tryPoll().has_value());
    EXPECT_LE(back.calls, 2);
    io::Timer timer(utime_add(utime_now(), utime(0, 20000)));
    sel.add(&timer, 2);
    const int before = back.calls;
    EXPECT_EQ(sel.wait().first, &timer);
    // One look before the sleep and one after it, not one per pass.
    EXPECT_LE(back.calls - before, 4);
    sel.remove(&timer);
    sel.remove(&front);
}

struct TimeoutCase {
    utime diff;
    int ms;
};

TEST(Selector, TimeOutIsRoundedUpAndZeroWhenDue) {
    const TimeoutCase cases[] = {
        {{0, 0}, 0},
        {utime_diff(utime(0, 0), utime(0, 1)), 0},
        {{0, 1}, 1},
        {{0, 1000}, 1},
        {{0, 1001}, 2},
        {{2, 500000}, 2500},
        {{3000000, 0}, INT_MAX},
    };
    utime now(1000000, 0);
    for (const auto& c : cases) {
        EXPECT_EQ(io::OsSelector::timeoutMs(utime_add(now, c.diff), now), c.ms)
            << c.diff.sec << "." << c.diff.usec;
    }
}

TEST(WaitReady, ZeroTimeoutRaisesWithoutSleeping) {
    FakeSelectable a("Quiet");
    const utime timeouts[] = {{0, 0}, utime_diff(utime(0, 0), utime(1, 0))};
    for (const utime& t : timeouts) {
        try {
            io::waitReady(&a, t);
            FAIL() << "returned";
        } catch (const io::ETimeout& e) {
            EXPECT_EQ(e.text(), "Timeout waiting for Quiet");
        }
    }
    EXPECT_TRUE(a.selectors().empty());
}

TEST(WaitReady, TimeoutElapses) {
    FakeSelectable a("Quiet");
    EXPECT_THROW(io::waitReady(&a, utime(0, 10000)), io::ETimeout);
}

TEST(WaitReady, ReadyOrNeverTimeoutReturns) {
    FakeSelectable a("A", true);
    io::waitReady(&a);
    io::waitReady(&a, utime_never);
    io::waitReady(&a, utime(0, 0));
    EventSelectable ev;
    ev.signal();
    io::waitReady(&ev, utime(5, 0));
}

TEST(SelectorDeath, RegistrationMisuse) {
    EXPECT_DEATH(
        {
            io::Selector<int> sel;
            FakeSelectable a("A");
            sel.add(&a, 1);
            sel.add(&a, 2);
        },
        "Assertion failed: Added selectable A twice");
    EXPECT_DEATH(
        {
            io::BareSelector sel;
            FakeSelectable a("A");
            sel.add(&a, nullptr);
            sel.add(&a, nullptr);
        },
        "Assertion failed: A added twice to Selector");
    EXPECT_DEATH(
        {
            io::BareSelector sel;
            FakeSelectable a("A");
            sel.remove(&a);
        },
        "Assertion failed: Unknown A removed twice from Selector");
    EXPECT_DEATH(
        {
            FakeSelectable a("A");
            a.removeSelector(nullptr);
        },
        "Assertion failed: Unable to remove selector in: A");
}

}  // namespace

namespace {

TEST(IoExceptions, Texts) {
    FakeSelectable a("PipeIStream(x)");
    const std::pair<std::string, std::string> cases[] = {
        {io::ENotReady().text(), "Selectable <unknown> not ready"},
        {io::ENotReady(&a).text(), "Selectable PipeIStream(x) not ready"},
        {io::ETimeout("Timer").text(), "Timeout waiting for Timer"},
        {io::EEndOfStream(&a, "").text(), "EOS from PipeIStream(x)"},
        {io::EEndOfStream(&a, "peer gone").text(), "EOS from PipeIStream(x) (peer gone)"},
        {io::ENoConnection().text(), "No connection to other SiblingMessenger"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    // The name is taken when the exception is made.
    io::EEndOfStream e(&a, "");
    a.label = "renamed";
    EXPECT_EQ(e.text(), "EOS from PipeIStream(x)");
}

}  // namespace
