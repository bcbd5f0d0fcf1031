// The grid call transport against a scripted peer station on a stored
// clock: retransmission and time-outs of requests, in-progress polls,
// cookies, the checks of a notice's station, and the serving side with its
// stored replies and acknowledgements.
#include "server/socketio/grid_rpc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "protocol/grid_protocol.h"
#include "server/socketio/frame.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/timed_callbacks.h"
#include "tests/param_names.h"
#include "tests/server/socketio/grid_harness.h"
#include "tql/grpc_registry.h"

namespace {

using socketio::rpcTransport;

constexpr uint32_t kServer = 0x0a000002;
constexpr uint32_t kOther = 0x0a000003;
constexpr uint32_t kCaller = 0x0a000005;
constexpr queues::queue_t kRequester = 12;
constexpr queues::queue_t kHandlerQueue = 20;
constexpr uint32_t kOwnCookie = 777;

class GridRpcTest : public gridtest::GridFixture {
  protected:
    GridRpcTest() {
        setLogMask(grpc::kDebugLogClass);
        socketio::resetRpcTransport(hooks());
    }
    void TearDown() override {
        socketio::resetRpcTransport(socketio::programRpcHooks());
        socketio::runDueCallbacks(utime_never);
        setLogMask(0);
        GridFixture::TearDown();
    }

    socketio::RpcTransportHooks hooks() {
        socketio::RpcTransportHooks h;
        h.now = [this] { return now; };
        h.schedule = [](const utime& due, std::function<void()> callback) {
            socketio::scheduleCallback(due, std::move(callback));
        };
        h.send = [this](uint32_t gid, const std::string& octets) {
            wire.emplace_back(gid, octets);
        };
        h.nonce = [this] {
            uint32_t n = nonces.empty() ? 99 : nonces.front();
            if (!nonces.empty()) nonces.erase(nonces.begin());
            return n;
        };
        h.ownCookie = kOwnCookie;
        return h;
    }

    // Moves the clock on and runs what fell due.
    void advance(int32_t seconds) {
        now = utime_add(now, utime(seconds, 0));
        socketio::runDueCallbacks(now);
    }

    void call(int32_t serial, uint32_t server, const std::string& args = "ARGS",
              bool infinite = false, uint32_t function = 3) {
        socketio::RPC_ClientCallRequest_Data data{server, function, args, infinite};
        rpcTransport().clientCallRequest(
            queues::event_of<queues::RPC_CLIENTCALLREQUEST>(kRequester, serial, data));
    }

    void forward(uint32_t gid, const protocol::BerValue& envelope) {
        rpcTransport().forwardedMessage(gid, protocol::encodeGridMessage(envelope));
    }

    // The envelopes of one class sent so far, with their stations.
    template <typename T>
    std::vector<std::pair<uint32_t, T>> sentOf() {
        std::vector<std::pair<uint32_t, T>> found;
        for (const auto& [gid, octets] : wire) {
            std::unique_ptr<protocol::BerValue> m =
                protocol::decodeGridMessage(octets, protocol::gridProtocol::instance());
            if (auto* t = dynamic_cast<T*>(m.get())) found.emplace_back(gid, *t);
        }
        return found;
    }

    std::vector<std::pair<int32_t, socketio::RPC_ClientCallError_Data>> errors() {
        parent.collect();
        std::vector<std::pair<int32_t, socketio::RPC_ClientCallError_Data>> found;
        for (const auto& e : parent.events)
            if (e->type == queues::RPC_CLIENTCALLERROR)
                found.emplace_back(
                    e->inresponse,
                    static_cast<const queues::event_of<queues::RPC_CLIENTCALLERROR>&>(*e).payload);
        return found;
    }

    template <queues::event_t Type>
    std::vector<const queues::event_of<Type>*> siblingEvents() {
        parent.collect();
        std::vector<const queues::event_of<Type>*> found;
        for (const auto& e : parent.events)
            if (e->type == Type)
                found.push_back(static_cast<const queues::event_of<Type>*>(e.get()));
        return found;
    }

    uint32_t lastChannel() { return sentOf<protocol::RPC_CallRequest>().back().second.channel; }

    void registerHandler(uint16_t function, queues::queue_t queue = kHandlerQueue) {
        rpcTransport().registerHandler(queues::event_of<queues::RPC_HANDLERREGISTER>(
            queue, 0, socketio::RPC_HandlerRegister_Data{function}));
    }

    void requestFrom(uint32_t caller, uint32_t channel, const std::string& args = "ARGS",
                     uint32_t cookie = kOwnCookie, int32_t function = 3) {
        protocol::RPC_CallRequest request;
        request.function = function;
        request.args = args;
        request.channel = channel;
        request.cookie = cookie;
        forward(caller, request);
    }

    utime now{100000, 0};
    std::vector<std::pair<uint32_t, std::string>> wire;
    std::vector<uint32_t> nonces;
};

// ---------------------------------------------------------------------------
// Client side.

TEST_F(GridRpcTest, AnUnansweredRequestIsSentTwentyTimesThenTimesOutAfter200Seconds) {
    call(41, kServer);
    EXPECT_EQ(parent.count("Using 0 cookie - expect next RPC call to fail"), 1);
    ASSERT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 1u);
    const auto first = sentOf<protocol::RPC_CallRequest>().front();
    EXPECT_EQ(first.first, kServer);
    EXPECT_EQ(first.second.function, 3);
    EXPECT_EQ(first.second.args, "ARGS");
    EXPECT_EQ(first.second.cookie, 0u);
    for (int i = 0; i < 19; ++i) advance(10);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 20u);
    advance(9);
    EXPECT_TRUE(errors().empty());
    advance(1);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 20u);
    const auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, 41);
    EXPECT_EQ(failed[0].second.error, 0);
    EXPECT_EQ(failed[0].second.text, "Request timed out");
    EXPECT_EQ(rpcTransport().clientRequestCount(), 0u);
    EXPECT_EQ(parent.count("Request timed out in rpc_request_callback."), 1);
}

TEST_F(GridRpcTest, AnInfiniteRetryRequestKeepsBeingSent) {
    call(1, kServer, "A", true);
    for (int i = 0; i < 30; ++i) advance(10);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 31u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(GridRpcTest, InProgressTurnsRetransmissionsIntoPollsThatEachNeedAFreshNotice) {
    call(7, kServer);
    const uint32_t channel = lastChannel();
    protocol::RPC_InProgress notice;
    notice.channel = channel;
    forward(kServer, notice);
    EXPECT_EQ(parent.count("Marking RPC server 0a:00:00:02 channel " + std::to_string(channel) +
                           " as remote-in-progress"),
              1);
    advance(10);  // the poll, with empty arguments
    auto sent = sentOf<protocol::RPC_CallRequest>();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].second.args.empty());
    forward(kServer, notice);
    advance(59);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 2u);
    advance(1);  // 60 s after the poll, with a fresh notice
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 3u);
    advance(59);
    EXPECT_TRUE(errors().empty());
    advance(1);  // silence since the last poll
    const auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second.error, 0);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 3u);
}

TEST_F(GridRpcTest, AMatchedReplyIsAcknowledgedAndAnsweredOnce) {
    call(9, kServer);
    const uint32_t channel = lastChannel();
    protocol::RPC_CallReply reply;
    reply.channel = channel;
    reply.retval = "RESULT";
    forward(kServer, reply);
    auto answers = siblingEvents<queues::RPC_CLIENTCALLREPLY>();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->dest, kRequester);
    EXPECT_EQ(answers[0]->inresponse, 9);
    EXPECT_EQ(answers[0]->payload.retval, "RESULT");
    auto acks = sentOf<protocol::RPC_Ack>();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].first, kServer);
    EXPECT_EQ(acks[0].second.channel, channel);
    EXPECT_EQ(acks[0].second.flags, 0u);
    // The retransmitted reply no longer has a request.
    forward(kServer, reply);
    acks = sentOf<protocol::RPC_Ack>();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].second.flags, 1u);
    EXPECT_EQ(siblingEvents<queues::RPC_CLIENTCALLREPLY>().size(), 1u);
    advance(10);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 1u);
}

// A notice naming a channel that is not running, or one that runs at
// another station.
struct StrayCase {
    const char* label;
    bool spoofed;
    int kind;  // 0 reply, 1 in progress, 2 bad cookie, 3 error
    const char* line;
    bool acked;
};

class StrayNoticeTest : public GridRpcTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayNoticeTest, IsLoggedAndLeavesTheRequestRunning) {
    const StrayCase& c = GetParam();
    call(5, kServer);
    const uint32_t running = lastChannel();
    const uint32_t channel = c.spoofed ? running : running + 100;
    std::unique_ptr<protocol::BerValue> notice;
    if (c.kind == 0) {
        auto m = std::make_unique<protocol::RPC_CallReply>();
        m->channel = channel;
        m->retval = "X";
        notice = std::move(m);
    } else if (c.kind == 1) {
        auto m = std::make_unique<protocol::RPC_InProgress>();
        m->channel = channel;
        notice = std::move(m);
    } else if (c.kind == 2) {
        auto m = std::make_unique<protocol::RPC_BadCookie>();
        m->channel = channel;
        notice = std::move(m);
    } else {
        auto m = std::make_unique<protocol::RPC_Error>();
        m->channel = channel;
        m->code = 2;
        m->text = "T";
        notice = std::move(m);
    }
    forward(kOther, *notice);
    std::string line = c.line;
    const std::string mark = "<channel>";
    if (auto at = line.find(mark); at != std::string::npos)
        line.replace(at, mark.size(), std::to_string(channel));
    EXPECT_EQ(parent.count(line), 1) << line;
    const auto acks = sentOf<protocol::RPC_Ack>();
    if (c.acked) {
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].first, kOther);
        EXPECT_EQ(acks[0].second.flags, 1u);
    } else {
        EXPECT_TRUE(acks.empty());
    }
    EXPECT_EQ(rpcTransport().clientRequestCount(), 1u);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(siblingEvents<queues::RPC_CLIENTCALLREPLY>().empty());
    // Still sent as before: not marked in progress.
    advance(10);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().back().second.args, "ARGS");
}

const StrayCase kStrayCases[] = {
    {"UnknownReply", false, 0,
     "Received RPC call reply from 0a:00:00:03 for unknown channel - ignoring", true},
    {"SpoofedReply", true, 0,
     "Recveived spoofed RPC call reply from 0a:00:00:03 for request running at 0a:00:00:02 - "
     "ignoring",
     true},
    {"UnknownInProgress", false, 1,
     "Received inprogress message from 0a:00:00:03 channel <channel> which we do not currently "
     "use - ignoring...",
     false},
    {"SpoofedInProgress", true, 1,
     "Received inprogress message for spoofed channel (<channel>) from 0a:00:00:03 - ignoring",
     false},
    {"UnknownBadCookie", false, 2,
     "Received bad-cookie message from 0a:00:00:03 channel <channel> which we do not currently "
     "use - ignoring...",
     false},
    {"SpoofedBadCookie", true, 2,
     "Received bad-cookie message for spoofed channel (<channel>) from 0a:00:00:03 - ignoring",
     false},
    {"UnknownError", false, 3,
     "Received rpc-error message from 0a:00:00:03 channel <channel> which we do not currently "
     "use - ignoring...",
     false},
    {"SpoofedError", true, 3,
     "Received rpc-error message for spoofed channel (<channel>) from 0a:00:00:03 - ignoring",
     false},
};

INSTANTIATE_TEST_SUITE_P(Notices, StrayNoticeTest, ::testing::ValuesIn(kStrayCases),
                         testnames::ByLabel());

struct ErrorCodeCase {
    const char* label;
    uint32_t code;
    int32_t error;
};

class ErrorCodeTest : public GridRpcTest, public ::testing::WithParamInterface<ErrorCodeCase> {};

TEST_P(ErrorCodeTest, EndsTheCallWithoutAnAcknowledgement) {
    call(3, kServer);
    protocol::RPC_Error error;
    error.channel = lastChannel();
    error.code = GetParam().code;
    error.text = "because";
    forward(kServer, error);
    const auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, 3);
    EXPECT_EQ(failed[0].second.error, GetParam().error);
    EXPECT_EQ(failed[0].second.text, "because");
    EXPECT_TRUE(sentOf<protocol::RPC_Ack>().empty());
    EXPECT_EQ(rpcTransport().clientRequestCount(), 0u);
}

const ErrorCodeCase kErrorCodes[] = {
    {"NoHandler", 1, 2}, {"ProcedureFailed", 2, 3}, {"Other", 7, 4}, {"Zero", 0, 4}};

INSTANTIATE_TEST_SUITE_P(Codes, ErrorCodeTest, ::testing::ValuesIn(kErrorCodes),
                         testnames::ByLabel());

TEST_F(GridRpcTest, ABadCookieEndsTheCallAndTheLearntCookieServesTheNextOne) {
    nonces = {5, 5, 6};
    call(1, kServer);
    call(2, kServer);
    const auto requests = sentOf<protocol::RPC_CallRequest>();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        protocol::RPC_BadCookie bad;
        bad.channel = r.second.channel;
        forward(kServer, bad);
    }
    const auto failed = errors();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].second.error, 1);
    EXPECT_EQ(failed[0].second.text,
              "Server reported invalid cookie - probably server restarted during request");
    // Two cookie requests, with distinct nonces.
    const auto asked = sentOf<protocol::RPC_CookieRequest>();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].first, kServer);
    EXPECT_EQ(asked[0].second.nonce, 5u);
    EXPECT_EQ(asked[1].second.nonce, 6u);
    advance(10);  // not repeated by the transport
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().size(), 2u);

    protocol::RPC_CookieReply reply;
    reply.nonce = 8;  // no such request
    reply.cookie = 1111;
    forward(kServer, reply);
    reply.nonce = 5;  // from another station
    forward(kOther, reply);
    EXPECT_FALSE(rpcTransport().knowsCookieOf(kServer));
    EXPECT_FALSE(rpcTransport().knowsCookieOf(kOther));
    reply.nonce = 6;
    reply.cookie = 4242;
    forward(kServer, reply);
    EXPECT_TRUE(rpcTransport().knowsCookieOf(kServer));
    // Every pending request of the station went with it.
    reply.nonce = 5;
    reply.cookie = 1;
    forward(kServer, reply);

    call(3, kServer);
    EXPECT_EQ(sentOf<protocol::RPC_CallRequest>().back().second.cookie, 4242u);
}

TEST_F(GridRpcTest, ARequestTooLongForItsEnvelopeIsRefusedAtOnce) {
    call(4, kServer, std::string(65536, 'a'));
    EXPECT_TRUE(wire.empty());
    const auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, 4);
    EXPECT_EQ(failed[0].second.error, 4);
    EXPECT_EQ(rpcTransport().clientRequestCount(), 0u);
}

TEST_F(GridRpcTest, ChannelsStayDistinctWhileRunning) {
    call(1, kServer);
    call(2, kServer);
    call(3, kOther);
    const auto sent = sentOf<protocol::RPC_CallRequest>();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].second.channel, sent[1].second.channel);
    EXPECT_NE(sent[1].second.channel, sent[2].second.channel);
    EXPECT_NE(sent[0].second.channel, sent[2].second.channel);
}

// ---------------------------------------------------------------------------
// Serving side.

TEST_F(GridRpcTest, ARequestWithAnotherCookieIsRefused) {
    registerHandler(3);
    requestFrom(kCaller, 11, "ARGS", kOwnCookie + 1);
    const auto bad = sentOf<protocol::RPC_BadCookie>();
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].first, kCaller);
    EXPECT_EQ(bad[0].second.channel, 11u);
    EXPECT_EQ(rpcTransport().servedCallCount(), 0u);
    EXPECT_TRUE(siblingEvents<queues::RPC_PROCEDURECALL>().empty());
}

TEST_F(GridRpcTest, ACookieRequestIsAnsweredWithTheOwnCookie) {
    protocol::RPC_CookieRequest asked;
    asked.nonce = 31;
    forward(kCaller, asked);
    const auto replies = sentOf<protocol::RPC_CookieReply>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, kCaller);
    EXPECT_EQ(replies[0].second.nonce, 31u);
    EXPECT_EQ(replies[0].second.cookie, kOwnCookie);
}

TEST_F(GridRpcTest, AProcedureWithoutHandlerIsAnErrorAndNothingIsKept) {
    requestFrom(kCaller, 12, "ARGS", kOwnCookie, 5);
    const auto sent = sentOf<protocol::RPC_Error>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.channel, 12u);
    EXPECT_EQ(sent[0].second.code, 1u);
    EXPECT_EQ(sent[0].second.text, "No handler registered for function 5");
    EXPECT_EQ(rpcTransport().servedCallCount(), 0u);
    advance(10);
    EXPECT_EQ(sentOf<protocol::RPC_Error>().size(), 1u);
}

TEST_F(GridRpcTest, AServedReplyIsRetransmittedUntilAcknowledgedAndDuplicatesRunOnce) {
    registerHandler(3);
    requestFrom(kCaller, 13);
    auto calls = siblingEvents<queues::RPC_PROCEDURECALL>();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->dest, kHandlerQueue);
    EXPECT_EQ(calls[0]->payload.function, 3);
    EXPECT_EQ(calls[0]->payload.caller_gid, kCaller);
    EXPECT_EQ(calls[0]->payload.args, "ARGS");
    const int32_t serial = calls[0]->inresponse;

    // A repeat while the handler runs: in progress, no second run.
    requestFrom(kCaller, 13);
    requestFrom(kCaller, 13, "");
    EXPECT_EQ(sentOf<protocol::RPC_InProgress>().size(), 2u);
    EXPECT_EQ(siblingEvents<queues::RPC_PROCEDURECALL>().size(), 1u);

    rpcTransport().localCallReply(queues::event_of<queues::RPC_PROCEDURECALLREPLY>(
        kHandlerQueue, serial, socketio::RPC_ProcedureCallReply_Data{"RET"}));
    auto replies = sentOf<protocol::RPC_CallReply>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, kCaller);
    EXPECT_EQ(replies[0].second.channel, 13u);
    EXPECT_EQ(replies[0].second.retval, "RET");
    EXPECT_EQ(parent.count("(re-)transmissing reply to 0a:00:00:05 channel 13"), 1);

    // A poll while the reply is stored gets nothing; a full repeat is told.
    requestFrom(kCaller, 13, "");
    EXPECT_EQ(sentOf<protocol::RPC_InProgress>().size(), 2u);
    requestFrom(kCaller, 13);
    EXPECT_EQ(sentOf<protocol::RPC_InProgress>().size(), 3u);

    for (int i = 0; i < 30; ++i) advance(10);
    EXPECT_EQ(sentOf<protocol::RPC_CallReply>().size(), 31u);
    protocol::RPC_Ack ack;
    ack.channel = 13;
    ack.flags = 0;
    forward(kOther, ack);  // not the caller's
    EXPECT_TRUE(rpcTransport().serves(kCaller, 13));
    forward(kCaller, ack);
    EXPECT_FALSE(rpcTransport().serves(kCaller, 13));
    EXPECT_EQ(parent.count("Retiring request retval for channel 13 GID 0a:00:00:05"), 1);
    advance(10);
    EXPECT_EQ(sentOf<protocol::RPC_CallReply>().size(), 31u);
    EXPECT_EQ(parent.count("Retransmission of reply to 0a:00:00:05 channel 13 stopped - no "
                           "entry found"),
              1);
}

TEST_F(GridRpcTest, AFailedProcedureIsSentTenTimesAsAnError) {
    registerHandler(3);
    requestFrom(kCaller, 14);
    const int32_t serial = siblingEvents<queues::RPC_PROCEDURECALL>().at(0)->inresponse;
    rpcTransport().localCallFailed(queues::event_of<queues::RPC_PROCEDURECALLFAILED>(
        kHandlerQueue, serial, socketio::RPC_ProcedureCallFailed_Data{"it broke"}));
    for (int i = 0; i < 20; ++i) advance(10);
    const auto sent = sentOf<protocol::RPC_Error>();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0].second.channel, 14u);
    EXPECT_EQ(sent[0].second.code, 2u);
    EXPECT_EQ(sent[0].second.text, "it broke");
    EXPECT_EQ(parent.count("Maximum retries on retval for channel 14 GID 0a:00:00:05"), 1);
    EXPECT_FALSE(rpcTransport().serves(kCaller, 14));
}

TEST_F(GridRpcTest, AnAnswerTooLongForItsEnvelopeReachesTheCallerAsAFailure) {
    registerHandler(3);
    requestFrom(kCaller, 15);
    const int32_t serial = siblingEvents<queues::RPC_PROCEDURECALL>().at(0)->inresponse;
    rpcTransport().localCallReply(queues::event_of<queues::RPC_PROCEDURECALLREPLY>(
        kHandlerQueue, serial, socketio::RPC_ProcedureCallReply_Data{std::string(70000, 'r')}));
    const auto sent = sentOf<protocol::RPC_Error>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.code, 2u);
    EXPECT_TRUE(sentOf<protocol::RPC_CallReply>().empty());
}

TEST_F(GridRpcTest, ALongFailureTextIsCutToWhatTheEnvelopeHolds) {
    registerHandler(3);
    requestFrom(kCaller, 16);
    const int32_t serial = siblingEvents<queues::RPC_PROCEDURECALL>().at(0)->inresponse;
    rpcTransport().localCallFailed(queues::event_of<queues::RPC_PROCEDURECALLFAILED>(
        kHandlerQueue, serial, socketio::RPC_ProcedureCallFailed_Data{std::string(600, 'e')}));
    const auto sent = sentOf<protocol::RPC_Error>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.text, std::string(512, 'e'));
}

TEST_F(GridRpcTest, AnAnswerForADroppedCallIsLoggedAndNotSent) {
    registerHandler(3);
    for (uint32_t channel = 1; channel <= socketio::GridRpcTransport::kMaxServedPerCaller + 1;
         ++channel)
        requestFrom(kCaller, channel);
    EXPECT_EQ(parent.count("Too many outstanding RPC calls from 0a:00:00:05 - dropping channel 1"),
              1);
    EXPECT_FALSE(rpcTransport().serves(kCaller, 1));
    EXPECT_TRUE(rpcTransport().serves(kCaller, 2));
    EXPECT_EQ(rpcTransport().servedCallCount(), socketio::GridRpcTransport::kMaxServedPerCaller);
    // Another caller has a budget of its own.
    requestFrom(kOther, 1);
    EXPECT_EQ(rpcTransport().servedCallCount(),
              socketio::GridRpcTransport::kMaxServedPerCaller + 1);

    const int32_t firstSerial = siblingEvents<queues::RPC_PROCEDURECALL>().at(0)->inresponse;
    rpcTransport().localCallReply(queues::event_of<queues::RPC_PROCEDURECALLREPLY>(
        kHandlerQueue, firstSerial, socketio::RPC_ProcedureCallReply_Data{"late"}));
    EXPECT_EQ(parent.count("Odd; it seems that a locally running request that just completed, "
                           "was ACKed already..."),
              1);
    EXPECT_TRUE(sentOf<protocol::RPC_CallReply>().empty());
}

// ---------------------------------------------------------------------------
// Registry and dispatch.

TEST_F(GridRpcTest, RegistrationsThatDoNotFitRaise) {
    registerHandler(3, 20);
    struct Case {
        bool unregister;
        uint16_t function;
        queues::queue_t queue;
        std::string text;
    };
    const std::string twenty = queues::queueName(20);
    const std::string twentyOne = queues::queueName(21);
    const Case cases[] = {
        {false, 3, 21,
         "Process " + twentyOne +
             " registered as handler for function 3 already registered to "
             "process " +
             twenty},
        {true, 4, 21,
         "Process " + twentyOne +
             " unregistered as handler for function 4 which has "
             "no handler"},
        {true, 3, 21,
         "Process " + twentyOne +
             " unregistered as handler for function 3 which was registered to process " + twenty},
    };
    EXPECT_EQ(parent.count("RPC: registered queue " + twenty + " as handler for function 3"), 1);
    for (const Case& c : cases) {
        try {
            if (c.unregister)
                rpcTransport().unregisterHandler(queues::event_of<queues::RPC_HANDLERUNREGISTER>(
                    c.queue, 0, socketio::RPC_HandlerUnregister_Data{c.function}));
            else
                registerHandler(c.function, c.queue);
            ADD_FAILURE() << c.text;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), c.text);
        }
    }
    rpcTransport().unregisterHandler(queues::event_of<queues::RPC_HANDLERUNREGISTER>(
        20, 0, socketio::RPC_HandlerUnregister_Data{3}));
    EXPECT_EQ(parent.count("RPC: unregistered queue " + twenty + " as handler for function 3"), 1);
    requestFrom(kCaller, 1);
    EXPECT_EQ(sentOf<protocol::RPC_Error>().size(), 1u);
}

TEST_F(GridRpcTest, EnvelopesThatDoNotDecodeOrAreNoCallAreDropped) {
    EXPECT_THROW(rpcTransport().forwardedMessage(kCaller, "\x67\x80\x02"), errors::rpc_call_fail);
    socketio::rpcMessageForward(queues::event_of<queues::RPC_MESSAGEFORWARD>(
        16, 0, socketio::RPC_MessageForward_Data{kCaller, "garbage"}));
    EXPECT_EQ(parent.count("Dropped RPC message from 0a:00:00:05: Could not decode PDL message"),
              1);
    protocol::GMRequestSecretNegotiate other;
    forward(kCaller, other);
    EXPECT_EQ(parent.count("Got unhandled RPC message from 0a:00:00:05"), 1);
    EXPECT_TRUE(wire.empty());
}

TEST_F(GridRpcTest, AFailingSecureSendCountsAsALostTransmission) {
    socketio::StationEntry entry;
    entry.secret.sizeCode = 2;
    entry.secret.key = security::BigNum(5);
    socketio::stationTable().store(kServer, entry);
    socketio::routingTable().addClusterMember(kServer, kOther);
    EXPECT_NO_THROW(socketio::programRpcHooks().send(kServer, "payload"));
    EXPECT_EQ(parent.count("Secure send of RPC message to 0a:00:00:02 failed: Can't do "
                           "cross-cluster send yet"),
              1);
}

// ---------------------------------------------------------------------------
// getVersion, served by the program itself through the call framework.

struct VersionCase {
    const char* label;
    std::string args;
    std::string failure;  // empty: answered with version 1
};

class GetVersionTest : public GridRpcTest, public ::testing::WithParamInterface<VersionCase> {
  protected:
    void TearDown() override {
        grpc::handlerTable().clear();
        GridRpcTest::TearDown();
    }
    // What the program sent its own queue reaches it, as the frame hands
    // it on.
    void deliverOwn() {
        parent.collect();
        std::vector<std::unique_ptr<queues::event>> own;
        for (auto& e : parent.events)
            if (e && e->dest == socketio::kFrontEndQueue) own.push_back(std::move(e));
        std::erase(parent.events, nullptr);
        for (const auto& e : own) {
            if (grpc::dispatchRpcReply(*e)) continue;
            if (e->type == queues::RPC_HANDLERREGISTER) socketio::rpcHandlerRegister(*e);
            if (e->type == queues::RPC_PROCEDURECALLREPLY) socketio::rpcProcedureCallReply(*e);
            if (e->type == queues::RPC_PROCEDURECALLFAILED) socketio::rpcProcedureCallFailed(*e);
        }
    }
    grpc::rpc_handler_factory_t<RPCgetVersion> factory;
};

TEST_P(GetVersionTest, IsAnsweredByTheProgramsOwnHandler) {
    grpc::registerHandlerFactory(0, &factory);
    deliverOwn();
    requestFrom(kCaller, 21, GetParam().args, kOwnCookie, 0);
    deliverOwn();  // the call reaches the framework
    deliverOwn();  // its answer reaches the transport
    if (GetParam().failure.empty()) {
        const auto replies = sentOf<protocol::RPC_CallReply>();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].first, kCaller);
        EXPECT_EQ(replies[0].second.channel, 21u);
        std::unique_ptr<protocol::BerValue> value = protocol::decodeGridMessage(
            replies[0].second.retval, protocol::gridrpcProtocol::instance());
        auto* version = dynamic_cast<protocol::RPCRET_getVersion*>(value.get());
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->version, 1u);
        EXPECT_TRUE(sentOf<protocol::RPC_Error>().empty());
    } else {
        const auto errors = sentOf<protocol::RPC_Error>();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].second.code, 2u);  // error 3 at the caller
        EXPECT_EQ(errors[0].second.text, GetParam().failure);
        EXPECT_TRUE(sentOf<protocol::RPC_CallReply>().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, GetVersionTest,
    ::testing::Values(
        VersionCase{"its own", protocol::encodeGridMessage(protocol::RPCARGS_getVersion{}), ""},
        VersionCase{"another procedure's", protocol::encodeGridMessage(protocol::RPCARGS_getRoot{}),
                    "Argument type mismatch for procedure call from GID 0a:00:00:05"},
        VersionCase{"none", "", "No argument for procedure call from GID 0a:00:00:05"}),
    testnames::ByLabel());

TEST(GetVersion, HasNoSecondStep) {
    RPCgetVersion handler(5, kCaller, protocol::encodeGridMessage(protocol::RPCARGS_getVersion{}));
    EXPECT_TRUE(handler.start().finished());
    try {
        handler.next(grpc::progress_t{1, 2}, queues::event_of<queues::SYS_EXIT>(2, 1));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "RPCgetVersion::next() called");
    }
}

}  // namespace
