#include "tql/grpc_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "protocol/grid_protocol.h"
#include "tests/param_names.h"

namespace {

using CallEvent = queues::event_of<queues::RPC_PROCEDURECALL>;
using ReplyEvent = queues::event_of<queues::RPC_CLIENTCALLREPLY>;
using ErrorEvent = queues::event_of<queues::RPC_CLIENTCALLERROR>;

struct FakeEnvironment : grpc::Environment {
    uint32_t mask = 0;
    std::vector<std::pair<std::string, uint32_t>> lines;
    std::vector<std::pair<uint16_t, grpc::rpc_handler_factory_base_t*>> executed;
    std::vector<std::unique_ptr<queues::event>> sent;

    void executeCall(const CallEvent& call, grpc::rpc_handler_factory_base_t& factory) override {
        executed.emplace_back(call.payload.function, &factory);
    }
    void send(const queues::event& e) override { sent.push_back(e.clone()); }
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
    std::string args;
    NullHandler(int32_t i, uint32_t c, const std::string& a) : RPCHandlerBase(i, c), args(a) {}
    grpc::progress_t start() override { return grpc::kFinished; }
    grpc::progress_t next(const grpc::progress_t&, const queues::event&) override {
        return grpc::kFinished;
    }
    void encodeResult(std::string& out) const override { out = args; }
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
    EXPECT_EQ(h->inr, 900);
    EXPECT_EQ(h->callerGid, 77u);
    std::string result;
    h->encodeResult(result);
    EXPECT_EQ(result, "arguments");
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

// ---------------------------------------------------------------------------
// The serving framework: handlers made per call, their steps, and the
// answers to the transport.

// One step of a scripted handler: wait for {serial, queue}, finish, or fail.
struct Step {
    enum Kind { wait, finish, fail } kind;
    grpc::progress_t key{};
    std::string text{};
};

// The script every ScriptedHandler follows, and the keys it was given.
std::vector<Step> script;
std::vector<grpc::progress_t> keysSeen;

class ScriptedHandler final
    : public grpc::RPCHandler<protocol::RPCRET_getVersion, protocol::RPCARGS_getVersion> {
  public:
    using RPCHandler::RPCHandler;
    grpc::progress_t start() override { return step(); }
    grpc::progress_t next(const grpc::progress_t& key, const queues::event&) override {
        keysSeen.push_back(key);
        return step();
    }

  private:
    grpc::progress_t step() {
        const Step s = script.at(taken_++);
        if (s.kind == Step::fail) throw grpc::procedure_error(s.text);
        if (s.kind == Step::finish) {
            result->version = 7;
            return grpc::kFinished;
        }
        return s.key;
    }
    std::size_t taken_ = 0;
};

std::string versionArgs() { return protocol::encodeGridMessage(protocol::RPCARGS_getVersion{}); }

CallEvent callWith(const std::string& args, int32_t serial = 900) {
    socketio::RPC_ProcedureCall_Data data;
    data.function = 0;
    data.caller_gid = 77;
    data.args = args;
    return CallEvent(4, serial, data);
}

// A sibling reply from the queue with the serial.
queues::event_of<queues::SYS_EXIT> siblingReply(int32_t serial, queues::queue_t queue) {
    return queues::event_of<queues::SYS_EXIT>(queue, serial);
}

class Framework : public GridCalls {
  protected:
    void TearDown() override {
        grpc::inProgressTable().clear();
        script.clear();
        keysSeen.clear();
        GridCalls::TearDown();
    }
    // The answers to the transport: {type, serial, text or result}.
    struct Answer {
        queues::event_t type;
        int32_t serial;
        std::string text;
    };
    std::vector<Answer> answers() {
        std::vector<Answer> found;
        for (const auto& e : env.sent) {
            EXPECT_EQ(e->dest, 4);
            if (e->type == queues::RPC_PROCEDURECALLREPLY)
                found.push_back(
                    {e->type, e->inresponse,
                     static_cast<const queues::event_of<queues::RPC_PROCEDURECALLREPLY>&>(*e)
                         .payload.retval});
            else if (e->type == queues::RPC_PROCEDURECALLFAILED)
                found.push_back(
                    {e->type, e->inresponse,
                     static_cast<const queues::event_of<queues::RPC_PROCEDURECALLFAILED>&>(*e)
                         .payload.explanation});
        }
        return found;
    }
    bool logged(const std::string& text) {
        for (const auto& l : env.lines)
            if (l.first == text) return true;
        return false;
    }
    grpc::rpc_handler_factory_t<ScriptedHandler> factory;
};

std::string versionResult(uint32_t version) {
    protocol::RPCRET_getVersion r;
    r.version = version;
    return protocol::encodeGridMessage(r);
}

struct ArgumentCase {
    const char* label;
    std::string args;
    std::string text;  // the failure's text, or its start for BER errors
};

class Arguments : public Framework, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, ThatDoNotFitFailTheCallWithTheFrameworksText) {
    script = {{Step::finish}};
    grpc::spawn(callWith(GetParam().args), factory, env);
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, queues::RPC_PROCEDURECALLFAILED);
    EXPECT_EQ(sent[0].serial, 900);
    EXPECT_EQ(sent[0].text.compare(0, GetParam().text.size(), GetParam().text), 0) << sent[0].text;
    EXPECT_TRUE(logged("Creation of RPCHandler failed: " + sent[0].text));
    EXPECT_TRUE(grpc::inProgressTable().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Arguments,
    ::testing::Values(
        ArgumentCase{"none", "", "No argument for procedure call from GID 00:00:00:4d"},
        ArgumentCase{"cut short", versionArgs().substr(0, 1),
                     "No argument for procedure call from GID 00:00:00:4d"},
        ArgumentCase{"another procedure's",
                     protocol::encodeGridMessage(protocol::RPCARGS_getRoot{}),
                     "Argument type mismatch for procedure call from GID 00:00:00:4d"},
        ArgumentCase{"unknown tag", std::string("\x7f\x70\x00", 3),
                     "BER error in RPC call from GID 00:00:00:4d: "}),
    testnames::ByLabel());

TEST_F(Framework, AHandlerFinishedAtStartAnswersAtOnce) {
    env.mask = grpc::kDebugLogClass;
    script = {{Step::finish}};
    grpc::spawn(callWith(versionArgs()), factory, env);
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, queues::RPC_PROCEDURECALLREPLY);
    EXPECT_EQ(sent[0].serial, 900);
    EXPECT_EQ(sent[0].text, versionResult(7));
    EXPECT_TRUE(logged("Spawning RPC handler for function 0"));
    EXPECT_TRUE(logged("Returning result from RPC function 0 inr = 900"));
    EXPECT_TRUE(grpc::inProgressTable().empty());
}

TEST_F(Framework, AStartThatFailsIsAnsweredAsAFailure) {
    script = {{Step::fail, {}, "no such domain"}};
    grpc::spawn(callWith(versionArgs()), factory, env);
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, queues::RPC_PROCEDURECALLFAILED);
    EXPECT_EQ(sent[0].text, "no such domain");
    EXPECT_TRUE(logged("start() with inr = 900 failed: no such domain"));
}

TEST_F(Framework, AWaitingHandlerTakesOnlyItsRepliesStepByStep) {
    env.mask = grpc::kDebugLogClass;
    script = {{Step::wait, {31, 9}}, {Step::wait, {32, 9}}, {Step::finish}};
    grpc::spawn(callWith(versionArgs(), 901), factory, env);
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(grpc::inProgressTable().size(), 1u);

    // Events that match no waiting handler are left to the program.
    EXPECT_FALSE(grpc::dispatch(siblingReply(31, 8), env));
    EXPECT_FALSE(grpc::dispatch(siblingReply(30, 9), env));
    EXPECT_TRUE(keysSeen.empty());

    EXPECT_TRUE(grpc::dispatch(siblingReply(31, 9), env));
    EXPECT_TRUE(logged("Working on RPC call inr = 901"));
    EXPECT_TRUE(answers().empty());
    EXPECT_FALSE(grpc::dispatch(siblingReply(31, 9), env));
    EXPECT_TRUE(grpc::dispatch(siblingReply(32, 9), env));
    ASSERT_EQ(keysSeen.size(), 2u);
    EXPECT_EQ(keysSeen[0].serial, 31);
    EXPECT_EQ(keysSeen[1].serial, 32);
    EXPECT_EQ(keysSeen[1].queue, 9);
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, queues::RPC_PROCEDURECALLREPLY);
    EXPECT_EQ(sent[0].serial, 901);
    EXPECT_EQ(sent[0].text, versionResult(7));
    EXPECT_TRUE(logged("Returning result from RPC call inr = 901"));
    EXPECT_TRUE(grpc::inProgressTable().empty());
}

TEST_F(Framework, ANextThatFailsIsAnsweredAsAFailure) {
    script = {{Step::wait, {40, 9}}, {Step::fail, {}, "database gone"}};
    grpc::spawn(callWith(versionArgs(), 902), factory, env);
    EXPECT_TRUE(grpc::dispatch(siblingReply(40, 9), env));
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, queues::RPC_PROCEDURECALLFAILED);
    EXPECT_EQ(sent[0].serial, 902);
    EXPECT_EQ(sent[0].text, "database gone");
    EXPECT_TRUE(logged("next() call failed: database gone"));
    EXPECT_TRUE(grpc::inProgressTable().empty());
}

TEST_F(Framework, DispatchTakesCallsRepliesAndErrors) {
    grpc::handlerTable()[0] = &factory;
    Record record;
    issue(12, record);
    issue(13, record);
    EXPECT_TRUE(grpc::dispatch(call(0), env));
    EXPECT_EQ(env.executed.size(), 1u);
    EXPECT_TRUE(grpc::dispatch(reply(12, "r"), env));
    EXPECT_TRUE(grpc::dispatch(callError(13, 2, "e"), env));
    EXPECT_EQ(record.successes, std::vector<std::string>{"r"});
    EXPECT_EQ(record.failures, std::vector<int32_t>{2});
}

TEST_F(Framework, ARegisteredProcedureIsAnnouncedToTheTransport) {
    grpc::registerProcedure(6, &factory, env);
    EXPECT_EQ(grpc::handlerTable().at(6), &factory);
    ASSERT_EQ(env.sent.size(), 1u);
    EXPECT_EQ(env.sent[0]->type, queues::RPC_HANDLERREGISTER);
    EXPECT_EQ(env.sent[0]->dest, 4);
    EXPECT_EQ(env.sent[0]->inresponse, 0);
    EXPECT_EQ(static_cast<const queues::event_of<queues::RPC_HANDLERREGISTER>&>(*env.sent[0])
                  .payload.function,
              6);
}

}  // namespace
