// The clients refused at the maximum, held unread a moment before they are
// closed: when each is released, read from the deadlines its timer is set
// to, on a clock the case sets. Real connections accepted from the
// loopback.
#include "websrv/held_refusals.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/listen_socket.h"
#include "tests/support/connect_from.h"
#include "tests/support/loopback_port.h"

namespace {

using websrv::connection_t;
using websrv::HeldRefusals;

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
    std::unique_ptr<connection_t> refused() {
        const int fd = testsupport::connectFrom("127.0.0.2", port_.port());
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        return std::make_unique<connection_t>(*listener_, "test");
    }

    // The clock of the held refusals.
    utime now_ = utime(1000000, 0);
    HeldRefusals held_{[this] { return now_; }};

  private:
    testsupport::LoopbackPort port_;
    std::unique_ptr<io::ListenSocket> listener_;
    std::vector<int> clients_;
};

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
