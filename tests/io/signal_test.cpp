/*
 * Checks how event-backed signals become ready, are handed out by a selector and are cleared. An
 * unnamed signal stays ready through repeated polls until it is reset, while a named one is used
 * up by the poll that returns it. Named signals meet through files in the directory given by
 * KELVUN_EVENT_DIR, so their tests share a fixture that points this variable at a scratch
 * directory before a signal is built. The refusal tests compare the error text thrown by the
 * constructor.
 */
#include "io/signal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "io/exceptions.h"
#include "io/selector.h"
#include "tests/param_names.h"
#include "tests/support/scratch.h"

namespace {

const utime kLimit(20, 0);

TEST(Signal, UnnamedStaysSetUntilReset) {
    io::Signal signal;
    EXPECT_EQ(signal.name(), "Anonymous signal");
    EXPECT_FALSE(signal.isReady());
    io::Selector<int> selector;
    selector.add(&signal, 7);
    EXPECT_THROW(selector.poll(), io::ENotReady);

    signal.set();
    // poll() returns at once or throws ENotReady, so it can prove both states; wait() is used only
    // while the signal is known to be set.
    EXPECT_EQ(selector.poll().second, 7);
    // Manual reset: handed out again until reset.
    EXPECT_EQ(selector.wait().first, &signal);
    signal.reset();
    EXPECT_THROW(selector.poll(), io::ENotReady);
    selector.remove(&signal);
}

TEST(Signal, TakesOverAnExistingEvent) {
    platform::UnnamedEvent event;
    ASSERT_EQ(event.create(), 0);
    // The duplicate gives the signal its own descriptor for the same event, so a set or reset
    // through one object shows in the other.
    int fd = ::dup(event.fd());
    io::Signal signal(fd);
    EXPECT_EQ(signal.handle(), fd);
    event.set();
    io::waitReady(&signal, kLimit);
    signal.reset();
    EXPECT_FALSE(event.isSet());
}

class NamedSignal : public testing::Test {
  protected:
    void SetUp() override {
        // The event directory is made by the first event.
        dir_ = testsupport::scratchDirectory("signals") + "/events";
        ::setenv("KELVUN_EVENT_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVUN_EVENT_DIR");
        // Also fine when a test never created the directory: remove_all treats a missing path as
        // nothing to remove.
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(NamedSignal, AutoResetsWhenHandedOut) {
    io::Signal signal(std::string("SchedulerQueue"));
    EXPECT_EQ(signal.name(), "Signal SchedulerQueue");
    io::Selector<int> selector;
    selector.add(&signal, 1);
    EXPECT_THROW(selector.poll(), io::ENotReady);
    ASSERT_EQ(platform::NamedEvent::setByName("SchedulerQueue"), 0);
    EXPECT_EQ(selector.poll().first, &signal);
    // The poll above consumed the only set, so nothing is left to hand out.
    EXPECT_THROW(selector.poll(), io::ENotReady);

    // A reset also discards a set that no poll has yet collected.
    signal.set();
    signal.reset();
    EXPECT_THROW(selector.poll(), io::ENotReady);
    selector.remove(&signal);
}

TEST_F(NamedSignal, TwoHoldersOneSetWakesOne) {
    io::Signal a(std::string("SchedulerQueue"));
    io::Signal b(std::string("SchedulerQueue"));
    io::Selector<int> selector;
    selector.add(&a, 1);
    selector.add(&b, 2);
    a.set();
    // Either holder may be returned; the test relies only on the second poll finding nothing.
    selector.poll();
    EXPECT_THROW(selector.poll(), io::ENotReady);
    selector.remove(&a);
    selector.remove(&b);
}

TEST_F(NamedSignal, RefusedNameGivesItsText) {
    try {
        io::Signal bad(std::string("../escape"));
        FAIL();
    } catch (const error::ESystemError& e) {
        // With start position 0, rfind matches only at the beginning, so this is a prefix check
        // and the reason that follows is left open.
        EXPECT_EQ(e.message().rfind("Unable to create event '../escape'", 0), 0u) << e.message();
    }
}

// A node of the event directory that cannot be used is named in the error,
// with why. (A lock that cannot be used costs no event: the event
// directory's own tests show it.)
struct RefusalCase {
    const char* label;
    const char* file;    // planted in the event directory
    mode_t mode;         // of the FIFO planted there; 0 for a directory
    // Begins with a space because it is appended directly to the path.
    const char* reason;  // after the file's path
};

class RefusedEvent : public NamedSignal, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedEvent, NamesTheFileAndWhy) {
    const RefusalCase& c = GetParam();
    std::filesystem::create_directories(dir_);
    const std::string path = dir_ + "/" + c.file;
    if (c.mode == 0) {
        ASSERT_TRUE(std::filesystem::create_directory(path));
    } else {
        ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0);
        // mkfifo's mode is cut by the umask: under 022, 0666 would become 0644 and others could
        // not write. chmod sets the exact bits.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    try {
        io::Signal refused(std::string("SchedulerQueue"));
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(), "Unable to create event 'SchedulerQueue': " + path + c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Signal, RefusedEvent,
                         testing::Values(RefusalCase{"fifo_writable_by_others", "SchedulerQueue",
                                                     0666, " is writable by others"}),
                         testnames::ByLabel());

TEST(Sleep, ReturnsOnceTheDurationHasPassed) {
    io::sleep(utime(0, 0));
    utime before = utime_now();
    io::sleep(utime(0, 20000));
    utime after = utime_now();
    // Only the lower bound of 20 ms is checked, and an exact hit passes; a loaded machine may wake
    // the sleeper much later.
    EXPECT_FALSE(io::utimeBefore(after, utime_add(before, utime(0, 20000))));
}

}  // namespace
