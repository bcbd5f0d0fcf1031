// The connections a server refuses, held unread a moment before they are
// closed: when each is released, read from the deadlines its timer is set
// to, on a clock the case sets. Real connections accepted from the
// loopback.
#include "io/held_refusals.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/listen_socket.h"
#include "io/socket.h"
#include "tests/support/connect_from.h"
#include "tests/support/loopback_port.h"

namespace {

using HeldSockets = io::HeldRefusals<io::Socket>;

class HeldRefusalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(port_.port(), 0);
        listener_ = std::make_unique<io::ListenSocket>(port_.port(), htonl(INADDR_LOOPBACK), 128);
    }
    void TearDown() override {
        for (int fd : clients_) ::close(fd);
    }

    // A client refused now: its connection as the loop accepted it.
    std::unique_ptr<io::Socket> refused() {
        const int fd = testsupport::connectFrom("127.0.0.2", port_.port());
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        return std::make_unique<io::Socket>(*listener_);
    }

    // The clock of the held refusals.
    utime now_ = utime(1000000, 0);
    HeldSockets held_{[this] { return now_; }};

  private:
    testsupport::LoopbackPort port_;
    std::unique_ptr<io::ListenSocket> listener_;
    std::vector<int> clients_;
};

// A burst of clients refused in one moment is released over the second
// after it, a few at each deadline the timer is set to, not all of them by
// one: released together, they would connect again together and fill the
// listener's queue each second, a client connecting among them waiting for
// the system's next try.
TEST_F(HeldRefusalsTest, ABurstIsReleasedOverTheSecondAfterIt) {
    constexpr std::size_t kBurst = 40;
    const utime refusedAt = now_;
    for (std::size_t i = 0; i < kBurst; ++i) held_.hold(refused(), 1000);
    ASSERT_EQ(held_.size(), kBurst);
    std::vector<utime> deadlines;
    std::size_t most = 0;
    while (!held_.empty() && deadlines.size() <= kBurst) {
        const utime due = held_.timer.deadline;
        ASSERT_TRUE(io::utimeBefore(now_, due)) << "a deadline that has passed";
        // A moment before it, none is released.
        now_ = utime_diff(due, utime(0, 1));
        const std::size_t before = held_.size();
        held_.releaseDue();
        ASSERT_EQ(held_.size(), before);
        now_ = due;
        held_.releaseDue();
        ASSERT_LT(held_.size(), before) << "none released at its deadline";
        most = std::max(most, before - held_.size());
        deadlines.push_back(due);
    }
    ASSERT_TRUE(held_.empty());
    EXPECT_LE(most, kBurst / 10) << "of " << kBurst << " released at one deadline";
    // Each held a moment, and all let go within a second and a half.
    const double first = utime2double(utime_diff(deadlines.front(), refusedAt));
    const double last = utime2double(utime_diff(deadlines.back(), refusedAt));
    EXPECT_GE(first, 0.25);
    EXPECT_LE(last, 1.5);
    EXPECT_GE(last - first, 0.75);
}

// At most room are held: one held earlier is closed to make room for a new
// one, and with no room a refused client is closed at once, and every one
// held with it.
TEST_F(HeldRefusalsTest, AtMostRoomAreHeld) {
    const utime refusedAt = now_;
    held_.hold(refused(), 2);
    held_.hold(refused(), 2);
    now_ = utime_add(refusedAt, utime(2, 0));
    held_.hold(refused(), 2);
    EXPECT_EQ(held_.size(), 2u);
    // Of the two held before, one is left, due before the new one.
    now_ = utime_add(refusedAt, utime(1, 900000));
    held_.releaseDue();
    EXPECT_EQ(held_.size(), 1u);
    held_.hold(refused(), 0);
    EXPECT_TRUE(held_.empty());
}

}  // namespace
