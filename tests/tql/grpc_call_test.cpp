// The calling side of grid procedure calls: handles, continuations, the
// decoding of replies, cancellation and the error texts.
#include "tql/grpc_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/grid_protocol.h"

namespace {

struct CallEnvironment : grpc::Environment {
    uint32_t mask = grpc::kDebugLogClass;
    int32_t serial = 0;
    std::vector<std::string> lines;
    std::vector<std::unique_ptr<queues::event>> sent;
    void send(const queues::event& e) override { sent.push_back(e.clone()); }
    void log(const std::string& text, uint32_t) override { lines.push_back(text); }
    uint32_t debugLogMask() const override { return mask; }
    int32_t nextSerial() override { return serial = serial == -1 ? 1 : serial + 1; }
};

class Calls : public ::testing::Test {
  protected:
    void SetUp() override { grpc::continuationTable().clear(); }
    void TearDown() override { grpc::continuationTable().clear(); }

    int32_t call() {
        return grpc::call<protocol::RPCARGS_getStationInfo, protocol::RPCRET_getStationInfo>(
            7, 9, protocol::RPCARGS_getStationInfo(),
            [this](int32_t handle, const protocol::RPCRET_getStationInfo& r) {
                successes.push_back({handle, r.name});
            },
            [this](int32_t handle, int32_t code) {
                failures.push_back({handle, code});
            },
            env);
    }
    void reply(int32_t handle, const protocol::BerValue& value) {
        grpc::onClientCallReply(
            queues::event_of<queues::RPC_CLIENTCALLREPLY>(
                4, handle, socketio::RPC_ClientCallReply_Data{grpc::encode(value)}),
            env);
    }
    bool logged(const std::string& text) const {
        for (const auto& l : env.lines)
            if (l == text) return true;
        return false;
    }

    CallEnvironment env;
    std::vector<std::pair<int32_t, std::string>> successes;
    std::vector<std::pair<int32_t, int32_t>> failures;
};

TEST_F(Calls, HandlesAreConsecutiveSerialsAcrossTheWrapAndTheRequestGoesFirst) {
    env.serial = -2;
    const int32_t first = call();
    const int32_t second = call();
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, 1);
    ASSERT_EQ(env.sent.size(), 2u);
    const auto& request =
        static_cast<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>&>(*env.sent[1]);
    EXPECT_EQ(request.dest, 4);
    EXPECT_EQ(request.inresponse, 1);
    EXPECT_EQ(request.payload.server_gid, 7u);
    EXPECT_EQ(request.payload.function_number, 9u);
    EXPECT_EQ(request.payload.args, grpc::encode(protocol::RPCARGS_getStationInfo()));
    EXPECT_FALSE(request.payload.infinite_retry);
    EXPECT_TRUE(logged("Initiating call(9) with inr=1"));
    EXPECT_TRUE(successes.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(Calls, AReplyRunsTheSuccessAndAnErrorTheFailureOnce) {
    const int32_t a = call();
    const int32_t b = call();
    protocol::RPCRET_getStationInfo info;
    info.name = "far";
    reply(a, info);
    grpc::onClientCallError(queues::event_of<queues::RPC_CLIENTCALLERROR>(
                                4, b, socketio::RPC_ClientCallError_Data{7, "x"}),
                            env);
    EXPECT_EQ(successes, (std::vector<std::pair<int32_t, std::string>>{{a, "far"}}));
    EXPECT_EQ(failures, (std::vector<std::pair<int32_t, int32_t>>{{b, 7}}));
    EXPECT_TRUE(grpc::continuationTable().empty());
}

TEST_F(Calls, ACancelledCallRunsNothingAndALateCancelIsTolerated) {
    const int32_t handle = call();
    grpc::cancel(handle, true, env);
    EXPECT_TRUE(logged("Cancelled call handle: " + std::to_string(handle)));
    reply(handle, protocol::RPCRET_getStationInfo());
    EXPECT_TRUE(successes.empty());
    EXPECT_TRUE(grpc::continuationTable().empty());
    grpc::cancel(handle, true, env);
    EXPECT_TRUE(logged("Cancelled nonexisting call handle - ignoring"));
}

TEST_F(Calls, AReplyOfAnotherClassOrBadOctetsRaisesAndRunsNothing) {
    const int32_t handle = call();
    try {
        reply(handle, protocol::RPCRET_getVersion());
        ADD_FAILURE();
    } catch (const errors::rpc_error& e) {
        EXPECT_EQ(e.message(), "Function returned bad type, got " +
                                   std::to_string(protocol::RPCRET_getVersion().tag(false)) +
                                   " wanted " +
                                   std::to_string(protocol::RPCRET_getStationInfo().tag(false)));
    }
    const int32_t other = call();
    EXPECT_THROW(grpc::onClientCallReply(queues::event_of<queues::RPC_CLIENTCALLREPLY>(
                                             4, other, socketio::RPC_ClientCallReply_Data{"\x7f"}),
                                         env),
                 errors::rpc_error);
    EXPECT_TRUE(successes.empty());
    EXPECT_TRUE(failures.empty());
}

TEST(CallErrors, EveryCodeHasItsText) {
    const std::pair<int32_t, const char*> texts[] = {
        {0, "Timeout"},           {1, "RPC server restarted"},
        {2, "Unknown procedure"}, {3, "RPC server internal failure"},
        {4, "Unknown error"},     {7, "Unknown RPC error"},
        {-1, "Unknown RPC error"}};
    for (const auto& [code, text] : texts) EXPECT_EQ(grpc::errorText(code), text) << code;
}

}  // namespace
