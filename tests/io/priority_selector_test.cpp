#include "io/priority_selector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "io/stacked.h"
#include "io/timer.h"
#include "platform/completions.h"

namespace {

using iotest::EventSelectable;
using iotest::FakeSelectable;

// What the members of a test carry, as a protocol state or a job handler
// would.
struct Handler {
    std::string label;
};

using Selector4 = io::PrioritySelector<Handler*>;
using Got = std::pair<io::Selectable*, Handler*>;

TEST(PrioritySelector, TheMostUrgentReadyMemberComesFirst) {
    // Every pair of different priorities, both members ready, added in
    // either order.
    for (unsigned pa = 0; pa < 4; ++pa) {
        for (unsigned pb = 0; pb < 4; ++pb) {
            if (pa == pb) continue;
            for (bool aFirst : {true, false}) {
                Selector4 sel;
                FakeSelectable a("A", true), b("B", true);
                Handler ha{"a"}, hb{"b"};
                if (aFirst) sel.add(&a, &ha, pa);
                sel.add(&b, &hb, pb);
                if (!aFirst) sel.add(&a, &ha, pa);
                const bool aWins = pa < pb;
                const Got winner = aWins ? Got(&a, &ha) : Got(&b, &hb);
                EXPECT_EQ(sel.wait(), winner) << pa << " " << pb << " " << aFirst;
                // The other one once the winner is no longer ready.
                (aWins ? a : b).ready = false;
                EXPECT_EQ(sel.wait().first, aWins ? &b : &a) << pa << " " << pb;
                sel.remove(&a);
                sel.remove(&b);
            }
        }
    }
}

TEST(PrioritySelector, ALastLevelMemberWaitsForEveryMoreUrgentOne) {
    Selector4 sel;
    FakeSelectable rescan("rescan", true);
    FakeSelectable listen("listen"), queue("queue"), traffic("traffic");
    Handler h{"state"};
    sel.add(&rescan, nullptr, 3);
    sel.add(&listen, nullptr, 0);
    sel.add(&queue, nullptr, 1);
    sel.add(&traffic, &h, 2);
    struct Step {
        FakeSelectable* readyNow;  // null: only rescan is ready
        FakeSelectable* expected;
    };
    const Step steps[] = {{nullptr, &rescan},
                          {&traffic, &traffic},
                          {&queue, &queue},
                          {&listen, &listen},
                          {nullptr, &rescan}};
    for (const auto& step : steps) {
        for (FakeSelectable* f : {&listen, &queue, &traffic}) f->ready = f == step.readyNow;
        EXPECT_EQ(sel.wait().first, step.expected)
            << (step.readyNow ? step.readyNow->label : "none");
    }
    sel.remove(&listen);
    sel.remove(&queue);
    sel.remove(&traffic);
    sel.remove(&rescan);
}

TEST(PrioritySelector, HandlerValuesComeBackAsGivenNullIncluded) {
    Selector4 sel;
    FakeSelectable plain("plain", true), owned("owned");
    Handler h{"state"};
    sel.add(&plain, nullptr, 1);
    sel.add(&owned, &h, 2);
    EXPECT_EQ(sel.wait(), (Got{&plain, nullptr}));
    plain.ready = false;
    owned.ready = true;
    EXPECT_EQ(sel.wait(), (Got{&owned, &h}));
    sel.remove(&plain);
    sel.remove(&owned);
}

TEST(PrioritySelector, OnlyTheLastLevelSleeps) {
    // Nothing is ready and the first members' handles are never signalled:
    // the wait gets past their levels without blocking and sleeps on the
    // last level until its timer is due.
    Selector4 sel;
    EventSelectable listen("listen"), queue("queue");
    io::Timer rescan(utime_add(utime_now(), utime(0, 20000)));
    sel.add(&listen, nullptr, 0);
    sel.add(&queue, nullptr, 1);
    sel.add(&rescan, nullptr, 3);
    EXPECT_EQ(sel.wait(), (Got{&rescan, nullptr}));
    EXPECT_FALSE(io::utimeBefore(utime_now(), rescan.deadline));
    sel.remove(&rescan);
    sel.remove(&queue);
    sel.remove(&listen);
}

TEST(PrioritySelector, ADueTimerOrASignalledHandleOfAnUrgentLevelGoesFirst) {
    // A level hands out what its own wait finds: a handle that was signalled
    // and a timer that is due, not only members that say they are ready.
    Selector4 sel;
    EventSelectable queue("queue");
    io::Timer urgent(utime_diff(utime_now(), utime(1, 0)));
    FakeSelectable traffic("traffic", true);
    sel.add(&traffic, nullptr, 2);
    sel.add(&queue, nullptr, 1);
    sel.add(&urgent, nullptr, 0);
    EXPECT_EQ(sel.wait().first, &urgent);
    sel.remove(&urgent);
    queue.signal();
    EXPECT_EQ(sel.wait().first, &queue);
    sel.remove(&queue);
    EXPECT_EQ(sel.wait().first, &traffic);
    sel.remove(&traffic);
}

TEST(PrioritySelector, ManyReadyAtOnceComeOutMostUrgentFirstFromOneLook) {
    // Members of every level ready at the same time: ready by themselves,
    // signalled handles and due timers. Each wait hands out the most urgent
    // one left and looks at every member once (one pass of the selector, one
    // wait of the operating system), however many levels there are.
    Selector4 sel;
    EventSelectable listen("listen"), queueHandle("queue handle");
    FakeSelectable queueA("queue a", true), queueB("queue b", true);
    FakeSelectable traffic("traffic", true), rescan("rescan", true);
    io::Timer dueUrgent(utime_diff(utime_now(), utime(2, 0)));
    io::Timer dueLater(utime_diff(utime_now(), utime(1, 0)));
    sel.add(&rescan, nullptr, 3);
    sel.add(&dueLater, nullptr, 3);
    sel.add(&traffic, nullptr, 2);
    sel.add(&queueHandle, nullptr, 1);
    sel.add(&queueB, nullptr, 1);
    sel.add(&queueA, nullptr, 1);
    sel.add(&listen, nullptr, 0);
    sel.add(&dueUrgent, nullptr, 1);
    listen.signal();
    queueHandle.signal();
    // Within a level: members ready by themselves in address order, then
    // signalled handles, then due timers.
    FakeSelectable* firstQueue = &queueA < &queueB ? &queueA : &queueB;
    FakeSelectable* secondQueue = firstQueue == &queueA ? &queueB : &queueA;
    const std::vector<io::Selectable*> expected = {
        &listen, firstQueue, secondQueue, &queueHandle, &dueUrgent, &traffic, &rescan, &dueLater};
    std::vector<FakeSelectable*> fakes = {&queueA, &queueB, &traffic, &rescan};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::vector<int> before;
        for (FakeSelectable* f : fakes) before.push_back(f->prepares);
        io::Selectable* got = sel.wait().first;
        EXPECT_EQ(got, expected[i]) << i << ": " << got->name();
        for (std::size_t k = 0; k < fakes.size(); ++k)
            EXPECT_EQ(fakes[k]->prepares, before[k] + 1) << i << ": " << fakes[k]->label;
        sel.remove(got);
        fakes.erase(std::remove(fakes.begin(), fakes.end(), got), fakes.end());
    }
}

// Waits with a timer due in 2 ms beside the members, then takes the timer
// away again; true when the wait handed out the timer.
bool handsOutATimerDueSoon(Selector4& sel) {
    io::Timer soon(utime_add(utime_now(), utime(0, 2000)));
    sel.add(&soon, nullptr, 3);
    const bool timer = sel.wait().first == &soon;
    sel.remove(&soon);
    return timer;
}

// A member whose own preparation, once fade is set, leaves it unready (a
// stream whose buffered bytes its preparation used up).
struct Fading : FakeSelectable {
    using FakeSelectable::FakeSelectable;
    void prepareWait() override {
        FakeSelectable::prepareWait();
        if (fade) ready = false;
    }
    bool fade = false;
};

TEST(PrioritySelector, AMemberThatStopsBeingReadyWhilePreparingCostsNoSecondLook) {
    // A member left from the last look is ready when the wait starts and no
    // longer once it has prepared (a stream whose buffered bytes its own
    // preparation used up). The wait then sleeps at once: one pass over the
    // members and one wait of the operating system, not a look that finds
    // nothing followed by the sleep.
    Selector4 sel;
    FakeSelectable urgent("urgent", true);
    Fading fading("fading", true);
    sel.add(&urgent, nullptr, 1);
    sel.add(&fading, nullptr, 2);
    EXPECT_EQ(sel.wait().first, &urgent);
    sel.remove(&urgent);
    fading.fade = true;
    io::Timer soon(utime_add(utime_now(), utime(0, 2000)));
    sel.add(&soon, nullptr, 3);
    const int before = fading.prepares;
    EXPECT_EQ(sel.wait().first, &soon);
    EXPECT_EQ(fading.prepares, before + 1);
    sel.remove(&soon);
    sel.remove(&fading);
}

// Work owed at the end of a turn (the messenger's signals), counted.
struct OwedWork : io::TurnEnd {
    ~OwedWork() { io::forgetTurnEnd(this); }
    void endTurn() override { ++runs; }
    int runs = 0;
};

// Members an earlier look found ready belong to the turn: the owed work
// waits until none of them is ready any more, and runs before the wait
// sleeps.
TEST(PrioritySelector, OwedWorkWaitsForTheMembersAlreadyFoundReady) {
    Selector4 sel;
    FakeSelectable a("a", true), b("b", true);
    sel.add(&a, nullptr, 2);
    sel.add(&b, nullptr, 2);
    OwedWork owed;
    sel.wait();
    io::owedAtTurnEnd(&owed);
    sel.wait();
    EXPECT_EQ(owed.runs, 0);
    a.ready = b.ready = false;
    EXPECT_TRUE(handsOutATimerDueSoon(sel));
    EXPECT_EQ(owed.runs, 1);
    sel.remove(&a);
    sel.remove(&b);
}

// A member queued as ready that its own preparation leaves unready (its
// buffered bytes used up) lets the wait sleep: the owed work runs first.
TEST(PrioritySelector, OwedWorkRunsBeforeTheWaitSleepsWhenTheQueuedMemberFades) {
    Selector4 sel;
    FakeSelectable first("first", true);
    Fading fading("fading", true);
    sel.add(&first, nullptr, 1);
    sel.add(&fading, nullptr, 2);
    OwedWork owed;
    EXPECT_EQ(sel.wait().first, &first);
    sel.remove(&first);
    io::owedAtTurnEnd(&owed);
    fading.fade = true;
    EXPECT_TRUE(handsOutATimerDueSoon(sel));
    EXPECT_EQ(owed.runs, 1);
    sel.remove(&fading);
}

// A loop that always has members ready still ends its turns: the owed work
// runs at the bounded count of hand-outs.
TEST(PrioritySelector, OwedWorkRunsAfterABoundedNumberOfHandOuts) {
    Selector4 sel;
    FakeSelectable a("a", true), b("b", true);
    sel.add(&a, nullptr, 2);
    sel.add(&b, nullptr, 2);
    OwedWork owed;
    sel.wait();
    io::owedAtTurnEnd(&owed);
    unsigned waits = 0;
    while (owed.runs == 0 && waits < 2 * io::SelectorBase::kTurnHandOuts) {
        sel.wait();
        ++waits;
    }
    EXPECT_EQ(owed.runs, 1);
    EXPECT_EQ(waits, io::SelectorBase::kTurnHandOuts);
    sel.remove(&a);
    sel.remove(&b);
}

// The child queue's front is a stacked front: every level that holds it
// watches the queue's underlying stream.
struct QueueFront : io::StackedSelectableFront {
    explicit QueueFront(io::StackedSelectableBack* b) : StackedSelectableFront(b) {}
    std::string name() const override { return "parentqueue.in"; }
};

struct QueueBack : io::StackedSelectableBack {
    void underlyingIsReady(io::Selectable* s) override {
        static_cast<FakeSelectable*>(s)->ready = false;
        front->ready = true;
    }
    QueueFront* front = nullptr;
};

// A child queue whose back watches its stream.
struct WatchedQueue {
    WatchedQueue() {
        back.front = &front;
        back.watchUnderlying(&stream, true);
    }
    QueueBack back;
    QueueFront front{&back};
    FakeSelectable stream{"stream"};
};

TEST(PrioritySelector, AStackedFrontIsServedAtItsOwnPriority) {
    WatchedQueue q;
    QueueFront& front = q.front;
    FakeSelectable& stream = q.stream;
    Selector4 sel;
    FakeSelectable traffic("traffic", true);
    Handler h{"state"};
    sel.add(&traffic, &h, 2);
    sel.add(&front, nullptr, 1);
    EXPECT_EQ(sel.wait(), (Got{&traffic, &h}));
    // An event arrives on the stream: the queue goes before the traffic.
    stream.ready = true;
    EXPECT_EQ(sel.wait(), (Got{&front, nullptr}));
    front.ready = false;
    EXPECT_EQ(sel.wait(), (Got{&traffic, &h}));
    sel.remove(&front);
    EXPECT_TRUE(stream.selectors().empty());
    sel.remove(&traffic);
}

TEST(PrioritySelector, ARemovedMemberLeavesEveryLevelAndMayComeBack) {
    Selector4 sel;
    FakeSelectable conn("conn", true), rescan("rescan", true);
    Handler first{"first"}, second{"second"};
    sel.add(&rescan, nullptr, 3);
    sel.add(&conn, &first, 0);
    EXPECT_EQ(sel.wait(), (Got{&conn, &first}));
    sel.remove(&conn);
    EXPECT_EQ(sel.wait().first, &rescan);
    // Back at another priority, with another handler value.
    sel.add(&conn, &second, 2);
    EXPECT_EQ(sel.wait(), (Got{&conn, &second}));
    sel.remove(&conn);
    sel.remove(&rescan);
}

// A member queued as ready that leaves takes every entry it has with it,
// whatever its level: a stacked front gathers one entry as it is added ready
// and more each time the wait finds it ready by itself.
TEST(PrioritySelector, AMemberRemovedWhileQueuedNeverComesOut) {
    WatchedQueue q;
    QueueFront& front = q.front;
    front.ready = true;
    Selector4 sel;
    FakeSelectable m[4] = {FakeSelectable("m0", true), FakeSelectable("m1", true),
                           FakeSelectable("m2", true), FakeSelectable("m3", true)};
    sel.add(&m[0], nullptr, 0);
    sel.add(&m[1], nullptr, 3);
    sel.add(&m[2], nullptr, 2);
    sel.add(&m[3], nullptr, 2);
    sel.add(&front, nullptr, 1);
    // Every member is queued once this wait has looked.
    EXPECT_EQ(sel.wait().first, &m[0]);
    EXPECT_EQ(sel.wait().first, &m[0]);
    sel.remove(&m[0]);
    sel.remove(&front);
    sel.remove(&m[2]);
    const std::vector<io::Selectable*> expected = {&m[3], &m[1]};
    for (io::Selectable* e : expected) {
        io::Selectable* got = sel.wait().first;
        EXPECT_EQ(got, e) << got->name();
        static_cast<FakeSelectable*>(got)->ready = false;
    }
    EXPECT_TRUE(handsOutATimerDueSoon(sel));
    sel.remove(&m[1]);
    sel.remove(&m[3]);
}

// A member that leaves while queued and comes back at another level is
// queued anew, at its new level and behind what joined before it.
TEST(PrioritySelector, AMemberAddedAgainKeepsNoPlaceFromBefore) {
    Selector4 sel;
    FakeSelectable urgent("urgent", true);
    // The lower address is reported first, so its old entry would come out
    // before the other's.
    FakeSelectable m[2] = {FakeSelectable("back", true), FakeSelectable("stays", true)};
    sel.add(&urgent, nullptr, 0);
    sel.add(&m[0], nullptr, 2);
    sel.add(&m[1], nullptr, 2);
    EXPECT_EQ(sel.wait().first, &urgent);
    sel.remove(&urgent);
    sel.remove(&m[0]);
    sel.add(&m[0], nullptr, 3);
    EXPECT_EQ(sel.wait().first, &m[1]);
    m[1].ready = false;
    EXPECT_EQ(sel.wait().first, &m[0]);
    sel.remove(&m[0]);
    // Back at the level it had, it goes behind what was queued while it was
    // out.
    m[1].ready = true;
    sel.add(&urgent, nullptr, 0);
    EXPECT_EQ(sel.wait().first, &urgent);
    sel.remove(&urgent);
    sel.add(&m[0], nullptr, 2);
    EXPECT_EQ(sel.wait().first, &m[1]);
    m[1].ready = false;
    EXPECT_EQ(sel.wait().first, &m[0]);
    sel.remove(&m[0]);
    sel.remove(&m[1]);
}

// A selector that goes while members of every level are queued leaves none
// of them holding it.
TEST(PrioritySelector, ASelectorGoesWithMembersQueued) {
    WatchedQueue q;
    QueueFront& front = q.front;
    FakeSelectable& stream = q.stream;
    front.ready = true;
    FakeSelectable m[4] = {FakeSelectable("m0", true), FakeSelectable("m1", true),
                           FakeSelectable("m2", true), FakeSelectable("m3", true)};
    EventSelectable signalled("signalled");
    {
        Selector4 sel;
        for (unsigned i = 0; i < 4; ++i) sel.add(&m[i], nullptr, 3 - i);
        sel.add(&front, nullptr, 1);
        sel.add(&signalled, nullptr, 2);
        signalled.signal();
        EXPECT_EQ(sel.wait().first, &m[3]);
        EXPECT_EQ(sel.wait().first, &m[3]);
    }
    const std::vector<io::Selectable*> all = {&front, &stream, &signalled, &m[0],
                                              &m[1],  &m[2],   &m[3]};
    for (io::Selectable* s : all) EXPECT_TRUE(s->selectors().empty()) << s->name();
    // Another selector takes them as new members.
    Selector4 next;
    next.add(&m[0], nullptr, 1);
    next.add(&m[1], nullptr, 0);
    EXPECT_EQ(next.wait().first, &m[1]);
    next.remove(&m[0]);
    next.remove(&m[1]);
}

TEST(PrioritySelector, TwoLevelsForTheAlertProcess) {
    io::PrioritySelector<Handler*, 2> sel;
    FakeSelectable parent("parent"), job("job", true);
    Handler h{"job"};
    sel.add(&job, &h, 1);
    sel.add(&parent, nullptr, 0);
    EXPECT_EQ(sel.wait(), (Got{&job, &h}));
    parent.ready = true;
    EXPECT_EQ(sel.wait(), (Got{&parent, nullptr}));
    sel.remove(&parent);
    sel.remove(&job);
}

TEST(PrioritySelectorDeath, PrioritiesBeyondTheLastLevelAbort) {
    struct Case {
        unsigned levels;
        unsigned priority;
    };
    const Case cases[] = {{4, 4}, {4, 17}, {2, 2}};
    for (const auto& c : cases) {
        const std::string expected = "Assertion failed: PrioritySelector::add\\(\\): priority " +
                                     std::to_string(c.priority) + " out of range";
        FakeSelectable s("S");
        if (c.levels == 4) {
            Selector4 sel;
            EXPECT_DEATH(sel.add(&s, nullptr, c.priority), expected);
        } else {
            io::PrioritySelector<Handler*, 2> sel;
            EXPECT_DEATH(sel.add(&s, nullptr, c.priority), expected);
        }
    }
}

TEST(PrioritySelectorDeath, AddingAMemberTwiceAborts) {
    struct Case {
        unsigned first, second;
    };
    const Case cases[] = {{1, 1}, {0, 3}, {3, 0}, {2, 1}};
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                Selector4 sel;
                FakeSelectable s("listen socket");
                sel.add(&s, nullptr, c.first);
                sel.add(&s, nullptr, c.second);
            },
            "Assertion failed: Added selectable listen socket twice")
            << c.first << " " << c.second;
    }
}

TEST(PrioritySelectorDeath, RemovingWhatIsNotAMemberAborts) {
    EXPECT_DEATH(
        {
            Selector4 sel;
            FakeSelectable s("S");
            sel.add(&s, nullptr, 2);
            sel.remove(&s);
            sel.remove(&s);
        },
        "Assertion failed: Selectable already removed");
    EXPECT_DEATH(
        {
            Selector4 sel;
            FakeSelectable never("never");
            sel.remove(&never);
        },
        "Assertion failed: Selectable already removed");
}

// A stream's input as the selector sees it: prepareWait puts a read of its
// pipe in flight, and the read that finishes makes it ready.
struct PipeReader : io::Selectable, private platform::Transfer {
    PipeReader() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe";
        in = p[0];
        out = p[1];
    }
    ~PipeReader() override {
        unregisterAll();
        // Also when no read is in flight: the registration of the last one
        // stays for the next, and once the descriptor's number is reused it
        // would stand for another pipe's read that was never registered.
        platform::Completions::current().disarm(in, platform::Direction::In);
        ::close(in);
        ::close(out);
    }
    std::string name() const override { return "reader"; }
    bool isReady() override { return ready; }
    void prepareWait() override {
        ++prepares;
        if (pending || ready) return;
        pending = platform::Completions::current().arm(in, platform::Direction::In, this) == 0;
    }
    bool perform() override {
        char c;
        if (::read(in, &c, 1) < 0 && errno == EAGAIN) return false;
        pending = false;
        ready = true;
        return true;
    }
    void send() { ASSERT_EQ(::write(out, "x", 1), 1); }
    int in = -1, out = -1;
    bool pending = false;
    bool ready = false;
    int prepares = 0;
};

// A member that may rest is asked once and then left alone while other
// members are served, until the read on its descriptor finishes.
TEST(PrioritySelector, ARestingMemberIsAskedAgainWhenItsTransferFinishes) {
    Selector4 sel;
    PipeReader r;
    FakeSelectable busy("busy", true);
    Handler h{"state"};
    sel.add(&r, &h, 2, r.in);
    sel.add(&busy, nullptr, 2);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(r.prepares, 1);
    EXPECT_EQ(sel.resting(), 1u);
    // A member without a descriptor is asked on every wait.
    EXPECT_GE(busy.prepares, 5);
    busy.ready = false;
    r.send();
    EXPECT_EQ(sel.wait(), Got(&r, &h));
    EXPECT_EQ(sel.resting(), 0u);
    // Handed out, it is asked again, and rests again once it is idle.
    r.ready = false;
    busy.ready = true;
    EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(r.prepares, 2);
    EXPECT_EQ(sel.resting(), 1u);
    sel.remove(&r);
    sel.remove(&busy);
}

// A member that may rest and is found ready is reported once: later waits
// that serve more urgent members leave it alone, and it is handed out
// without being asked again. Handed out, it is asked at the next wait, so
// that one whose owner left it ready comes out again.
TEST(PrioritySelector, AReadyMemberThatMayRestIsAskedOnceUntilHandedOut) {
    Selector4 sel;
    PipeReader r;
    FakeSelectable urgent("urgent", true);
    Handler h{"state"};
    r.ready = true;
    sel.add(&urgent, nullptr, 1);
    sel.add(&r, &h, 2, r.in);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sel.wait().first, &urgent) << i;
    EXPECT_EQ(r.prepares, 1);
    EXPECT_EQ(sel.resting(), 1u);
    urgent.ready = false;
    EXPECT_EQ(sel.wait(), Got(&r, &h));
    EXPECT_EQ(r.prepares, 1);
    EXPECT_EQ(sel.resting(), 0u);
    // Still ready after the hand-out: out again, asked once more.
    EXPECT_EQ(sel.wait(), Got(&r, &h));
    EXPECT_EQ(r.prepares, 2);
    // Idle now: it rests until its transfer finishes.
    r.ready = false;
    urgent.ready = true;
    EXPECT_EQ(sel.wait().first, &urgent);
    EXPECT_EQ(r.prepares, 3);
    EXPECT_EQ(sel.resting(), 1u);
    urgent.ready = false;
    r.send();
    EXPECT_EQ(sel.wait(), Got(&r, &h));
    sel.remove(&r);
    sel.remove(&urgent);
}

// What the owner changes without a transfer reaches the selector only
// through wake; a member without a descriptor is asked on every wait.
TEST(PrioritySelector, TheOwnerWakesARestingMember) {
    Selector4 sel;
    PipeReader r;
    FakeSelectable busy("busy", true), plain("plain");
    sel.add(&r, nullptr, 2, r.in);
    sel.add(&busy, nullptr, 2);
    sel.add(&plain, nullptr, 2, platform::kNullHandle);
    EXPECT_EQ(sel.wait().first, &busy);
    r.ready = true;
    EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(r.prepares, 1);
    EXPECT_EQ(sel.resting(), 1u);
    EXPECT_EQ(plain.prepares, 2);
    sel.wake(&r);
    busy.ready = false;
    EXPECT_EQ(sel.wait().first, &r);
    sel.remove(&r);
    sel.remove(&busy);
    sel.remove(&plain);
}

// Members that rest on one descriptor leave its list one at a time (woken by
// their owner, removed), and the transfer that finishes on it wakes every
// one still there.
TEST(PrioritySelector, MembersRestingOnOneDescriptorWakeTogether) {
    Selector4 sel;
    PipeReader r;
    FakeSelectable m[3] = {FakeSelectable("m0"), FakeSelectable("m1"), FakeSelectable("m2")};
    FakeSelectable busy("busy", true);
    sel.add(&busy, nullptr, 1);
    sel.add(&r, nullptr, 2, r.in);
    for (FakeSelectable& f : m) sel.add(&f, nullptr, 2, r.in);
    EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(sel.resting(), 4u);
    sel.wake(&m[1]);
    EXPECT_EQ(sel.resting(), 3u);
    EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(m[1].prepares, 2);
    EXPECT_EQ(sel.resting(), 4u);
    sel.remove(&m[0]);
    EXPECT_EQ(sel.resting(), 3u);
    // Ready now, which nothing tells the selector until the transfer.
    m[1].ready = m[2].ready = true;
    EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(m[2].prepares, 1);
    busy.ready = false;
    r.send();
    std::vector<io::Selectable*> got;
    for (int i = 0; i < 3; ++i) got.push_back(sel.wait().first);
    std::vector<io::Selectable*> expected = {&r, &m[1], &m[2]};
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    sel.remove(&m[1]);
    sel.remove(&m[2]);
    sel.remove(&r);
    sel.remove(&busy);
    EXPECT_EQ(sel.resting(), 0u);
}

// A resting member that leaves is not woken by its descriptor afterwards,
// and one added again is asked again at once.
TEST(PrioritySelector, ARestingMemberLeavesAndComesBack) {
    Selector4 sel;
    PipeReader r;
    FakeSelectable busy("busy", true);
    sel.add(&r, nullptr, 2, r.in);
    sel.add(&busy, nullptr, 2);
    EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(sel.resting(), 1u);
    sel.remove(&r);
    EXPECT_EQ(sel.resting(), 0u);
    r.send();
    EXPECT_EQ(sel.wait().first, &busy);
    EXPECT_EQ(r.prepares, 1);
    busy.ready = false;
    sel.add(&r, nullptr, 1, r.in);
    EXPECT_EQ(sel.wait().first, &r);
    sel.remove(&r);
    sel.remove(&busy);
}

// The pauses a gathering took in a test: what each would have slept, and
// what the test's peers do meanwhile. Nothing sleeps.
std::vector<std::chrono::nanoseconds> g_pauses;
std::function<void()> g_inPause;

void recordPause(std::chrono::nanoseconds d) {
    g_pauses.push_back(d);
    if (g_inPause) g_inPause();
}

struct Gathering {
    Gathering(std::chrono::microseconds period, unsigned rate) {
        g_pauses.clear();
        g_inPause = nullptr;
        io::setGatherPause(&recordPause);
        io::gatherWaits(period, rate);
    }
    ~Gathering() {
        io::gatherWaits(std::chrono::microseconds(0), 0);
        io::setGatherPause(nullptr);
        g_inPause = nullptr;
    }
};

// The first wait of a gathering test: peer a, written once, is served and is
// then not ready, so that the next wait would sleep.
void serveFirst(Selector4& sel, PipeReader& a, Handler& ha) {
    sel.add(&a, &ha, 2, a.in);
    a.send();
    EXPECT_EQ(sel.wait(), Got(&a, &ha));
    a.ready = false;
}

// Peers that write while the loop pauses are all served by the one wait
// that follows: one wake for all of them. A timer a second away ends the
// wait should it not pause, instead of the peers' messages.
TEST(PrioritySelector, AGatheringWaitServesEveryPeerThatWroteInItsPause) {
    Gathering gathering(std::chrono::milliseconds(50), 0);
    Selector4 sel;
    PipeReader a, b, c;
    Handler ha{"a"}, hb{"b"}, hc{"c"};
    io::Timer late(utime_add(utime_now(), utime(1, 0)));
    sel.add(&a, &ha, 2, a.in);
    sel.add(&b, &hb, 2, b.in);
    sel.add(&c, &hc, 2, c.in);
    sel.add(&late, nullptr, 3);
    // The first wait comes long after any other: it does not pause.
    a.send();
    EXPECT_EQ(sel.wait(), Got(&a, &ha));
    EXPECT_TRUE(g_pauses.empty());
    a.ready = false;
    g_inPause = [&] {
        b.send();
        c.send();
    };
    const Got first = sel.wait();
    const Got second = sel.wait();
    EXPECT_EQ(std::vector<Got>({first, second}), std::vector<Got>({Got(&b, &hb), Got(&c, &hc)}));
    ASSERT_EQ(g_pauses.size(), 1u);
    EXPECT_GT(g_pauses[0].count(), 0);
    EXPECT_LE(g_pauses[0], std::chrono::milliseconds(50));
    for (io::Selectable* s : std::vector<io::Selectable*>{&a, &b, &c, &late}) sel.remove(s);
}

// Below the rate that engages it, a wait never pauses: a few peers are
// answered at once.
TEST(PrioritySelector, BelowItsRateAGatheringLoopDoesNotPause) {
    Gathering gathering(std::chrono::milliseconds(50), 1'000'000'000);
    Selector4 sel;
    PipeReader a, b;
    Handler ha{"a"}, hb{"b"};
    sel.add(&a, &ha, 2, a.in);
    sel.add(&b, &hb, 2, b.in);
    a.send();
    EXPECT_EQ(sel.wait(), Got(&a, &ha));
    a.ready = false;
    b.send();
    EXPECT_EQ(sel.wait(), Got(&b, &hb));
    EXPECT_TRUE(g_pauses.empty());
    sel.remove(&a);
    sel.remove(&b);
}

// While a peer that waits for each answer is held, an engaged loop's waits
// do not pause; a hold that has passed leaves the pause as it was. The wait
// ends at a timer due in 2 ms either way.
TEST(PrioritySelector, AHeldGatheringDoesNotPauseUntilItsHoldHasPassed) {
    for (const bool held : {true, false}) {
        Gathering gathering(std::chrono::milliseconds(50), 0);
        Selector4 sel;
        PipeReader a;
        Handler ha{"a"};
        serveFirst(sel, a, ha);
        io::holdGathering(held ? std::chrono::microseconds(std::chrono::hours(1))
                               : std::chrono::microseconds(0));
        io::Timer soon(utime_add(utime_now(), utime(0, 2000)));
        sel.add(&soon, nullptr, 3);
        EXPECT_EQ(sel.wait().first, &soon) << (held ? "held" : "not held");
        EXPECT_EQ(g_pauses.empty(), held) << (held ? "held" : "not held");
        sel.remove(&soon);
        sel.remove(&a);
    }
}

// A pause ends by the wait's deadline however long the period: a timer due
// in 30 ms is not kept ten seconds.
TEST(PrioritySelector, AGatheringPauseNeverPassesADeadline) {
    Gathering gathering(std::chrono::seconds(10), 0);
    Selector4 sel;
    PipeReader a;
    Handler ha{"a"};
    serveFirst(sel, a, ha);
    io::Timer soon(utime_add(utime_now(), utime(0, 30000)));
    sel.add(&soon, nullptr, 3);
    EXPECT_EQ(sel.wait().first, &soon);
    ASSERT_EQ(g_pauses.size(), 1u);
    EXPECT_GT(g_pauses[0].count(), 0);
    // The wait's time-out is rounded up to the millisecond.
    EXPECT_LE(g_pauses[0], std::chrono::milliseconds(31));
    sel.remove(&soon);
    sel.remove(&a);
}

}  // namespace
