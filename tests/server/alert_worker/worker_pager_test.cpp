// kelvun-alert-worker's modem mode, the real program under the test as its
// parent, paging through a scripted modem on a pseudo-terminal with the
// port's real waits.
#include <gtest/gtest.h>

#include "tests/server/alert_worker/worker_child.h"
#include "tests/support/fake_modem.h"

namespace {

using testsupport::FakeModem;
using workertest::Line;
using workertest::WorkerChild;

alert::Pager_Page_Data voiceCall(const std::string& port) {
    alert::Pager_Page_Data p;
    p.seq = -42;
    p.type = 2;
    p.dest = "12345;";
    p.modem_port = port;
    p.modem_init = "ATZ";
    p.modem_sim_pin = "1234";
    p.modem_baud_rate = 115200;
    p.modem_pager_timeout = 5;
    return p;
}

const queues::event_of<queues::PAGER_STATUS>* statusOf(const WorkerChild& w) {
    if (w.others.size() != 1 || w.others[0]->type != queues::PAGER_STATUS) return nullptr;
    EXPECT_EQ(w.others[0]->dest, 6);
    return static_cast<const queues::event_of<queues::PAGER_STATUS>*>(w.others[0].get());
}

TEST(AlertWorkerPager, DeliversAVoiceCallAndEchoesTheSequence) {
    FakeModem modem({{"ATZ\r", "\r\nOK\r\n"}, {"atd 12345;\r", "\r\nBUSY\r\n"}});
    ASSERT_FALSE(modem.path().empty());
    // The first mode argument wins.
    WorkerChild w({"--pager", "--mailer"});
    w.send(queues::event_of<queues::PAGER_PAGE>(6, 3, voiceCall(modem.path())));
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(modem.received(), "ATZ\ratd 12345;\r");
    const auto* status = statusOf(w);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->payload.status, 0);
    EXPECT_EQ(status->payload.seq, -42);
    EXPECT_EQ(w.lines,
              (std::vector<Line>{{"pager running...", 64}, {"pager exiting successfully...", 64}}));
    EXPECT_EQ(w.serials, (std::vector<int32_t>{2, 3, 4}));
}

TEST(AlertWorkerPager, ASilentModemFailsTheJobAfterTheReadTimeOut) {
    FakeModem modem({});
    WorkerChild w({"--pager"});
    alert::Pager_Page_Data p = voiceCall(modem.path());
    p.dest = "12345";
    w.send(queues::event_of<queues::PAGER_PAGE>(6, 3, p));
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(modem.received(), "ATZ\r");
    const auto* status = statusOf(w);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->payload.status, 1);
    EXPECT_EQ(status->payload.seq, -42);
    EXPECT_EQ(w.lines,
              (std::vector<Line>{{"pager running...", 64},
                                 {"Sent \"ATZ\\r\", response \"\" not what we expected", 0}}));
}

TEST(AlertWorkerPager, ABadFirstEventEndsTheModeSilently) {
    for (bool foreign : {true, false}) {
        WorkerChild w({"--pager"});
        if (foreign) w.send(queues::event_of<queues::MAILER_STATUS>(6, 1));
        w.closeInput();
        EXPECT_EQ(w.finish(), 0) << foreign;
        EXPECT_TRUE(w.lines.empty()) << foreign;
        EXPECT_TRUE(w.others.empty()) << foreign;
    }
}

}  // namespace
