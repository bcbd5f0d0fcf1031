#include "tql/grpc_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"

namespace {

using CallEvent = queues::event_of<queues::RPC_PROCEDURECALL>;
using ReplyEvent = queues::event_of<queues::RPC_CLIENTCALLREPLY>;
using ErrorEvent = queues::event_of<queues::RPC_CLIENTCALLERROR>;

struct FakeEnvironment : grpc::Environment {
    uint32_t mask = 0;
    std::vector<std::pair<std::string, uint32_t>> lines;
    std::vector<std::pair<uint16_t, grpc::rpc_handler_factory_base_t*>> executed;

    void executeCall(const CallEvent& call, grpc::rpc_handler_factory_base_t& factory) override {
        executed.emplace_back(call.payload.function, &factory);
    }
    void log(const std::string& text, uint32_t logClass) override {
        lines.emplace_back(text, logClass);
    }
    uint32_t debugLogMask() const override { return mask; }
};

// What a continuation saw, kept beyond its life.
struct Record {
    std::vector<std::string> successes;
    std::vector<int32_t> failures;
    bool destroyed = false;
};

struct FakeContinuation : grpc::base_continuation_t {
    Record& record;
    bool raise;
    FakeContinuation(Record& r, bool raise_ = false) : record(r), raise(raise_) {}
    ~FakeContinuation() override { record.destroyed = true; }
    void success(const socketio::RPC_ClientCallReply_Data& reply) override {
        record.successes.push_back(reply.retval);
        if (raise) throw std::runtime_error("callback failed");
    }
    void failure(int32_t error) override {
        record.failures.push_back(error);
        if (raise) throw std::runtime_error("callback failed");
    }
};

struct NullHandler : grpc::RPCHandlerBase {
    int32_t inresponse;
    uint32_t caller;
    std::string args;
    NullHandler(int32_t i, uint32_t c, const std::string& a) : inresponse(i), caller(c), args(a) {}
    bool start() override { return true; }
    bool handleEvent(const queues::event&) override { return false; }
    std::string result() const override { return args; }
};

ReplyEvent reply(int32_t serial, const std::string& retval) {
    socketio::RPC_ClientCallReply_Data data;
    data.retval = retval;
    return ReplyEvent(4, serial, data);
}

ErrorEvent callError(int32_t serial, int32_t code, const std::string& text) {
    socketio::RPC_ClientCallError_Data data;
    data.error = code;
    data.text = text;
    return ErrorEvent(4, serial, data);
}

CallEvent call(uint16_t function) {
    socketio::RPC_ProcedureCall_Data data;
    data.function = function;
    data.caller_gid = 77;
    data.args = "arguments";
    return CallEvent(4, 900, data);
}

class GridCalls : public ::testing::Test {
  protected:
    void TearDown() override {
        grpc::continuationTable().clear();
        grpc::handlerTable().clear();
    }
    void issue(int32_t serial, Record& record, bool raise = false) {
        grpc::continuationTable()[serial] = std::make_unique<FakeContinuation>(record, raise);
    }
    void cancel(int32_t serial) { grpc::continuationTable()[serial].reset(); }
    FakeEnvironment env;
};

TEST_F(GridCalls, ReplyReachesItsContinuationOnce) {
    Record record;
    issue(12, record);
    env.mask = grpc::kDebugLogClass;
    grpc::onClientCallReply(reply(12, "result"), env);
    EXPECT_EQ(record.successes, std::vector<std::string>{"result"});
    EXPECT_TRUE(record.destroyed);
    EXPECT_TRUE(grpc::continuationTable().empty());
    ASSERT_EQ(env.lines.size(), 1u);
    EXPECT_EQ(env.lines[0].first,
              "Received client call reply (inr=12) - will delete continuation map entry");
    EXPECT_EQ(env.lines[0].second, grpc::kDebugLogClass);

    // A second reply finds no entry.
    grpc::onClientCallReply(reply(12, "again"), env);
    EXPECT_EQ(record.successes.size(), 1u);
    ASSERT_EQ(env.lines.size(), 2u);
    EXPECT_EQ(env.lines[1],
              std::make_pair(std::string("Received client call reply (inr=12) to request we "
                                         "never issued"),
                             0u));
    // So does an error after the reply.
    grpc::onClientCallError(callError(12, 3, "late"), env);
    EXPECT_TRUE(record.failures.empty());
    EXPECT_EQ(env.lines.back(),
              std::make_pair(std::string("Received client call error (inr=12) to request we "
                                         "never issued"),
                             0u));
}

TEST_F(GridCalls, WithTheDebugBitClearAKnownReplyWritesNothing) {
    Record record;
    issue(-5, record);
    env.mask = ~grpc::kDebugLogClass;
    grpc::onClientCallReply(reply(-5, ""), env);
    EXPECT_EQ(record.successes.size(), 1u);
    EXPECT_TRUE(env.lines.empty());

    Record other;
    issue(6, other);
    grpc::onClientCallError(callError(6, 1, "text"), env);
    EXPECT_EQ(other.failures, std::vector<int32_t>{1});
    EXPECT_TRUE(env.lines.empty());
}

TEST_F(GridCalls, CancelledCallsAreRemovedWithoutCallback) {
    Record record;
    issue(7, record);
    cancel(7);
    EXPECT_TRUE(record.destroyed);
    env.mask = grpc::kDebugLogClass;
    grpc::onClientCallReply(reply(7, "result"), env);
    EXPECT_TRUE(record.successes.empty());
    EXPECT_TRUE(grpc::continuationTable().empty());
    ASSERT_EQ(env.lines.size(), 2u);
    EXPECT_EQ(env.lines[1].first,
              "Continuation for inresponse 7 was cancelled. Ignoring call reply");

    Record second;
    issue(8, second);
    cancel(8);
    env.lines.clear();
    grpc::onClientCallError(callError(8, 2, "gone"), env);
    EXPECT_TRUE(second.failures.empty());
    EXPECT_TRUE(grpc::continuationTable().empty());
    ASSERT_EQ(env.lines.size(), 1u);
    EXPECT_EQ(env.lines[0].first, "Received client call error (inr=8): gone");
}

TEST_F(GridCalls, ErrorPassesOnlyItsCode) {
    Record record;
    issue(3, record);
    env.mask = grpc::kDebugLogClass;
    grpc::onClientCallError(callError(3, -17, "station unreachable"), env);
    EXPECT_EQ(record.failures, std::vector<int32_t>{-17});
    EXPECT_TRUE(record.successes.empty());
    EXPECT_TRUE(record.destroyed);
    ASSERT_EQ(env.lines.size(), 1u);
    EXPECT_EQ(env.lines[0].first, "Received client call error (inr=3): station unreachable");
}

TEST_F(GridCalls, ContinuationIsDestroyedWhenItsCallbackRaises) {
    Record onReply, onError;
    issue(1, onReply, true);
    issue(2, onError, true);
    EXPECT_THROW(grpc::onClientCallReply(reply(1, "x"), env), std::runtime_error);
    EXPECT_THROW(grpc::onClientCallError(callError(2, 9, "y"), env), std::runtime_error);
    EXPECT_TRUE(onReply.destroyed);
    EXPECT_TRUE(onError.destroyed);
    EXPECT_TRUE(grpc::continuationTable().empty());
}

TEST_F(GridCalls, ProcedureCallsFindTheirHandler) {
    grpc::rpc_handler_factory_t<NullHandler> factory;
    grpc::handlerTable()[0] = &factory;
    grpc::onProcedureCall(call(0), env);
    ASSERT_EQ(env.executed.size(), 1u);
    EXPECT_EQ(env.executed[0].first, 0);
    EXPECT_EQ(env.executed[0].second, &factory);

    for (uint16_t function : {uint16_t{1}, uint16_t{65535}}) {
        try {
            grpc::onProcedureCall(call(function), env);
            ADD_FAILURE() << function;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "Received call request for function " +
                                       std::to_string(function) +
                                       " for which we never registered as handler");
        }
    }
    EXPECT_EQ(env.executed.size(), 1u);
    EXPECT_TRUE(env.lines.empty());

    // The factory makes handlers from the call's serial, caller and
    // arguments.
    auto handler = factory.create(900, 77, "arguments");
    auto* h = dynamic_cast<NullHandler*>(handler.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->inresponse, 900);
    EXPECT_EQ(h->caller, 77u);
    EXPECT_EQ(h->result(), "arguments");
}

// The program's environment writes through the program's log under its
// mask; only the call execution is left to the transport.
struct LoggedLines : logging::ParentLog {
    std::vector<std::pair<std::string, int32_t>> lines;
    void logToParent(const std::string& text, int32_t category) override {
        lines.emplace_back(text, category);
    }
};

struct ProgramWithoutTransport : grpc::ProgramEnvironment {
    void executeCall(const CallEvent&, grpc::rpc_handler_factory_base_t&) override {}
};

TEST_F(GridCalls, ProgramEnvironmentUsesTheProgramLog) {
    LoggedLines parent;
    logging::setParentLog(&parent);
    ProgramWithoutTransport program;
    Record record;
    issue(21, record);
    setLogMask(0);
    grpc::onClientCallReply(reply(21, "r"), program);
    EXPECT_TRUE(parent.lines.empty());
    grpc::onClientCallReply(reply(21, "r"), program);
    setLogMask(grpc::kDebugLogClass);
    issue(22, record);
    grpc::onClientCallError(callError(22, 5, "why"), program);
    logging::setParentLog(nullptr);
    setLogMask(0xffffffffu);
    using Line = std::pair<std::string, int32_t>;
    EXPECT_EQ(parent.lines,
              (std::vector<Line>{
                  {"Received client call reply (inr=21) to request we never issued", 0},
                  {"Received client call error (inr=22): why", 0x1000000},
              }));
}

}  // namespace
