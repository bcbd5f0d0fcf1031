// The broadcaster as a child of the real kelvund, with stand-ins for the
// other programs of a passive server: the port it binds, its answers, its
// place in the shutdown and a port that is taken.
#include <memory>
#include <string>

#include "tests/server/broadcast/broadcast_client.h"
#include "tests/server/main/daemon_fixture.h"

namespace broadcast::test {
namespace {

using kelvund::daemontest::Daemon;

// A passive server whose broadcaster is the real one.
struct Server {
    Server() : d(Daemon::allPrograms()) {
        d.addSetting("passive = true");
        d.linkReal("kelvun-broadcast");
    }
    Daemon d;
    uint16_t frontEnd = 0;
    uint16_t own = 0;
};

struct PortCase {
    const char* label;
    bool ownSetting;  // broadcast_bind_port set beside socketio_bind_port
};

class BroadcasterInServer : public ::testing::TestWithParam<PortCase> {};

// A server on free ports, up to its children's start or its end (see
// startOnFreeUdpPorts); the broadcaster binds own.
std::unique_ptr<Server> startedServer(bool ownSetting) {
    return startOnFreeUdpPorts<Server>(
        [&] {
            auto s = std::make_unique<Server>();
            s->frontEnd = freeUdpPort();
            s->own = ownSetting ? freeUdpPort() : s->frontEnd;
            s->d.addSetting("socketio_bind_port = " + std::to_string(s->frontEnd));
            if (ownSetting) s->d.addSetting("broadcast_bind_port = " + std::to_string(s->own));
            s->d.start();
            s->d.waitLog("All children up and running");
            return s;
        },
        [](Server& s) {
            return s.d.checkExit() && s.d.logHas("Process [brdc]: Caught: Failed to bind socket");
        });
}

TEST_P(BroadcasterInServer, AnswersOnItsPortAndStopsAmongTheLast) {
    const std::unique_ptr<Server> server = startedServer(GetParam().ownSetting);
    Server& s = *server;
    const uint16_t own = s.own;
    ASSERT_TRUE(s.d.logHas("All children up and running")) << s.d.log() << s.d.errors();
    EXPECT_GE(s.d.lineOf("[brdc]: Attempt bind on UDP port " + std::to_string(own)), 0)
        << s.d.log();

    Client c;
    c.send(own, scanRequest());
    ASSERT_TRUE(c.await()) << s.d.log();
    EXPECT_EQ(c.answers[0], scanAnswer());
    EXPECT_EQ(c.sources[0].port, own);
    EXPECT_TRUE(s.d.waitLog("[brdc]: Got scan message from 127.0.0.1:" + std::to_string(c.port())))
        << s.d.log();

    s.d.signal(SIGINT);
    EXPECT_EQ(s.d.waitExit(), 0) << s.d.log() << s.d.errors();
    EXPECT_GE(s.d.lineOf("[brdc]: Initiating shutdown"), 0) << s.d.log();
    EXPECT_GE(s.d.lineOf("Process [brdc] successfully shut down"), 0) << s.d.log();
    // The programs that depend on it went first: the database and the
    // time-series store are the last before it.
    EXPECT_LT(s.d.lineOf("Process [tsdb] successfully shut down"),
              s.d.lineOf("Telling kelvun-broadcast to exit"))
        << s.d.log();
    EXPECT_LT(s.d.lineOf("Process [skio] successfully shut down"),
              s.d.lineOf("Telling kelvun-broadcast to exit"))
        << s.d.log();
}

INSTANTIATE_TEST_SUITE_P(BroadcasterInServer, BroadcasterInServer,
                         ::testing::Values(PortCase{"PortOfTheFrontEnd", false},
                                           PortCase{"PortOfItsOwn", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BroadcasterInServerStart, ATakenPortStopsTheServer) {
    io::UDPServerSocket holder(0);
    const uint16_t port = localPort(holder);
    Server s;
    s.d.addSetting("socketio_bind_port = " + std::to_string(port));
    s.d.start();
    EXPECT_EQ(s.d.waitExit(), 1) << s.d.log() << s.d.errors();
    EXPECT_GE(s.d.lineOf("[brdc]: Attempt bind on UDP port " + std::to_string(port)), 0)
        << s.d.log();
    // How the daemon tells of it depends on whether it sees the stream end
    // or the exit first; either names the broadcaster.
    EXPECT_TRUE(s.d.logHas("Process [brdc]")) << s.d.log();
    EXPECT_FALSE(s.d.logHas("All children up and running")) << s.d.log();
}

}  // namespace
}  // namespace broadcast::test
