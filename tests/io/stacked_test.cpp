/*
 * Tests how a back shares one underlying selectable among its fronts and the selectors they join.
 * When a poll finds the watched underlying ready, the back's underlyingIsReady runs inside that
 * poll and readies a front, and the poll hands out the front with its key. Watching, adding and
 * removing may come in different orders, so the tests vary them. No test shares state with
 * another, and the death tests run their statements in a child process.
 */
#include "io/stacked.h"

#include <gtest/gtest.h>

#include <memory>

#include "fakes.h"
#include "io/selector.h"

namespace {

using iotest::FakeSelectable;

struct Front : io::StackedSelectableFront {
    Front(io::StackedSelectableBack* b, std::string n)
        : StackedSelectableFront(b), label(std::move(n)) {}
    std::string name() const override { return label; }
    std::string label;
};

// A back that marks its first front ready when the underlying is ready and
// stops watching it until the front's data is consumed.
struct Back : io::StackedSelectableBack {
    // Clearing the flag stands for taking the input: left set, the underlying would count as ready
    // again at the next poll. The throw comes first, so a failing call changes only the count. The
    // cast holds because each underlying here is a FakeSelectable.
    void underlyingIsReady(io::Selectable* s) override {
        ++calls;
        if (throw_text != nullptr) throw error::EParseError(throw_text);
        static_cast<FakeSelectable*>(s)->ready = false;
        if (target != nullptr) target->ready = true;
    }
    int calls = 0;
    // While null, a ready underlying is counted and cleared but no front becomes ready.
    Front* target = nullptr;
    const char* throw_text = nullptr;
};

TEST(Stacked, UnderlyingRegisteredOncePerSelector) {
    Back back;
    FakeSelectable under("Under");
    Front f1(&back, "F1"), f2(&back, "F2");
    back.watchUnderlying(&under, true);
    io::Selector<int> sel;
    sel.add(&f1, 1);
    sel.add(&f2, 2);
    EXPECT_TRUE(sel.holds(&under));
    EXPECT_EQ(under.selectors().size(), 1u);
    // The size counts the underlying too: two fronts and one shared entry make 3.
    EXPECT_EQ(sel.size(), 3u);
    sel.remove(&f1);
    EXPECT_TRUE(sel.holds(&under));
    sel.remove(&f2);
    EXPECT_FALSE(sel.holds(&under));
    EXPECT_TRUE(under.selectors().empty());
}

TEST(Stacked, FrontsInTwoSelectorsBringTheUnderlyingIntoBoth) {
    Back back;
    FakeSelectable under("Under");
    Front f1(&back, "F1");
    io::Selector<int> one, two;
    one.add(&f1, 1);
    two.add(&f1, 1);
    // Watching starts after the fronts joined, so the back must reach selectors that already hold
    // them.
    back.watchUnderlying(&under, true);
    EXPECT_TRUE(one.holds(&under));
    EXPECT_TRUE(two.holds(&under));
    back.watchUnderlying(&under, false);
    EXPECT_FALSE(one.holds(&under));
    EXPECT_FALSE(two.holds(&under));
}

TEST(Stacked, ReadyUnderlyingIsDigestedAndTheFrontHandedOut) {
    Back back;
    FakeSelectable under("Under");
    Front f1(&back, "F1"), f2(&back, "F2");
    back.target = &f2;
    back.watchUnderlying(&under, true);
    io::Selector<int> sel;
    sel.add(&f1, 1);
    sel.add(&f2, 2);
    EXPECT_THROW(sel.poll(), io::ENotReady);
    under.ready = true;
    // The back readies f2, so key 2 comes out although f1 was added first.
    auto [s, key] = sel.poll();
    EXPECT_EQ(key, 2);
    EXPECT_EQ(back.calls, 1);
}

TEST(Stacked, UnwatchedUnderlyingIsNotReported) {
    Back back;
    // Ready from the start, so only the watch setting decides whether the back hears of it.
    FakeSelectable under("Under", true);
    Front f1(&back, "F1");
    back.target = &f1;
    io::Selector<int> sel;
    sel.add(&f1, 1);
    back.watchUnderlying(&under, true);
    back.watchUnderlying(&under, false);
    EXPECT_THROW(sel.poll(), io::ENotReady);
    EXPECT_EQ(back.calls, 0);
    back.watchUnderlying(&under, true);
    EXPECT_EQ(sel.poll().second, 1);
    EXPECT_EQ(back.calls, 1);
}

TEST(Stacked, FrontReadyByItselfIsHandedOutWithoutWaiting) {
    Back back;
    FakeSelectable under("Under");
    Front f1(&back, "F1");
    back.watchUnderlying(&under, true);
    io::Selector<int> sel;
    sel.add(&f1, 1);
    f1.ready = true;
    EXPECT_EQ(sel.poll().second, 1);
    // A ready front ends the poll before the underlying is prepared for a wait.
    EXPECT_EQ(under.prepares, 0);
}

TEST(Stacked, FrontsOutliveTheirBack) {
    auto back = std::make_unique<Back>();
    FakeSelectable under("Under");
    Front f1(back.get(), "F1");
    back->watchUnderlying(&under, true);
    io::Selector<int> sel;
    sel.add(&f1, 1);
    // The back goes while its front is still in the selector: the front's pointer to it must
    // become null, and both the front and the underlying must leave.
    back.reset();
    EXPECT_EQ(f1.back(), nullptr);
    EXPECT_FALSE(sel.holds(&under));
    EXPECT_FALSE(sel.holds(&f1));
    // A front without a back can still be added and removed.
    sel.add(&f1, 1);
    sel.remove(&f1);
}

TEST(Stacked, DestroyedFrontLeavesItsSelectorsAndTheBack) {
    Back back;
    FakeSelectable under("Under");
    back.watchUnderlying(&under, true);
    io::Selector<int> sel;
    {
        // The only front ends with this scope while the selector and back live on, so the
        // underlying must leave as well.
        Front f1(&back, "F1");
        sel.add(&f1, 1);
        EXPECT_TRUE(sel.holds(&under));
    }
    EXPECT_FALSE(sel.holds(&under));
    EXPECT_TRUE(back.fronts().empty());
}

// The exception doesn't reach poll's caller. The fronts are made and added in opposite orders, and
// the pattern accepts either one's name.
TEST(StackedDeath, ExceptionInUnderlyingIsReadyEndsTheProcess) {
    EXPECT_DEATH(
        {
            Back back;
            back.throw_text = "bad bytes";
            FakeSelectable under("Under", true);
            Front f2(&back, "F2");
            Front f1(&back, "F1");
            back.watchUnderlying(&under, true);
            io::Selector<int> sel;
            sel.add(&f1, 1);
            sel.add(&f2, 2);
            sel.poll();
        },
        "Assertion failed: \\[F[12]\\]::underlyingIsReady\\(Under\\): bad bytes");
}

TEST(StackedDeath, Misuse) {
    EXPECT_DEATH(
        {
            Back back;
            back.watchUnderlying(nullptr, true);
        },
        "Assertion failed: StackedSelectableBack underlying pointer is null");
    EXPECT_DEATH(
        {
            Back back;
            back.removeSelector(nullptr);
        },
        "Assertion failed: StackedSelectableBack::removeSelector got unknown Selector");
    // Sharing an entry works only among fronts of one back: the second back's watch adds the same
    // underlying to the selector again.
    EXPECT_DEATH(
        {
            Back one;
            Back two;
            FakeSelectable under("Under");
            Front f1(&one, "F1");
            Front f2(&two, "F2");
            io::Selector<int> sel;
            sel.add(&f1, 1);
            sel.add(&f2, 2);
            one.watchUnderlying(&under, true);
            two.watchUnderlying(&under, true);
        },
        "Assertion failed: Under added twice to Selector");
    EXPECT_DEATH(
        {
            Back back;
            Front f1(&back, "F1");
            io::OsSelector os;
            os.add(&f1);
        },
        "Assertion failed: Tried to add StackedSelectableFront to OsSelector");
}

}  // namespace
