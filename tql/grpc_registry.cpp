#include "tql/grpc_registry.h"

#include "common/errors.h"
#include "common/logging.h"
#include "protocol/ber_parser.h"
#include "queues/childqueue.h"

namespace grpc {

namespace {

// Writes a debug line; the text is composed only when the line is wanted.
template <typename Compose>
void debugLine(Environment& env, Compose compose) {
    if ((env.debugLogMask() & kDebugLogClass) != 0) env.log(compose(), kDebugLogClass);
}

}  // namespace

RPCHandlerBase::~RPCHandlerBase() = default;
rpc_handler_factory_base_t::~rpc_handler_factory_base_t() = default;
base_continuation_t::~base_continuation_t() = default;
Environment::~Environment() = default;

void Environment::executeCall(const queues::event_of<queues::RPC_PROCEDURECALL>& call,
                              rpc_handler_factory_base_t& factory) {
    spawn(call, factory, *this);
}

void ProgramEnvironment::send(const queues::event& e) {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for a grid call message");
    q->send(e);
}

void ProgramEnvironment::log(const std::string& text, uint32_t logClass) {
    log_message(text, static_cast<int32_t>(logClass));
}

uint32_t ProgramEnvironment::debugLogMask() const { return logMask(); }

int32_t Environment::nextSerial() {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No queue for a grid call");
    return q->nextSerial();
}

HandlerTable& handlerTable() {
    static HandlerTable table;
    return table;
}

ContinuationTable& continuationTable() {
    static ContinuationTable table;
    return table;
}

void onProcedureCall(const queues::event_of<queues::RPC_PROCEDURECALL>& call, Environment& env) {
    uint32_t function = call.payload.function;
    const HandlerTable& table = handlerTable();
    auto it = table.find(function);
    if (it == table.end() || it->second == nullptr) {
        throw error::EFatal("Received call request for function " + std::to_string(function) +
                            " for which we never registered as handler");
    }
    env.executeCall(call, *it->second);
}

void onClientCallReply(const queues::event_of<queues::RPC_CLIENTCALLREPLY>& reply,
                       Environment& env) {
    int32_t serial = reply.inresponse;
    ContinuationTable& table = continuationTable();
    auto it = table.find(serial);
    if (it == table.end()) {
        env.log("Received client call reply (inr=" + std::to_string(serial) +
                    ") to request we never issued",
                0);
        return;
    }
    debugLine(env, [&] {
        return "Received client call reply (inr=" + std::to_string(serial) +
               ") - will delete continuation map entry";
    });
    std::unique_ptr<base_continuation_t> continuation = std::move(it->second);
    table.erase(it);
    if (continuation) {
        continuation->success(reply.payload);
    } else {
        debugLine(env, [&] {
            return "Continuation for inresponse " + std::to_string(serial) +
                   " was cancelled. Ignoring call reply";
        });
    }
}

void onClientCallError(const queues::event_of<queues::RPC_CLIENTCALLERROR>& error,
                       Environment& env) {
    int32_t serial = error.inresponse;
    ContinuationTable& table = continuationTable();
    auto it = table.find(serial);
    if (it == table.end()) {
        env.log("Received client call error (inr=" + std::to_string(serial) +
                    ") to request we never issued",
                0);
        return;
    }
    debugLine(env, [&] {
        return "Received client call error (inr=" + std::to_string(serial) +
               "): " + error.payload.text;
    });
    std::unique_ptr<base_continuation_t> continuation = std::move(it->second);
    table.erase(it);
    if (continuation) continuation->failure(error.payload.error);
}

// ---------------------------------------------------------------------------
// The serving framework.

namespace {

// The station's call transport lives in kelvun-socketio.
constexpr queues::queue_t kTransportQueue = 4;

void answerFailure(int32_t inr, const std::string& text, Environment& env) {
    socketio::RPC_ProcedureCallFailed_Data failed;
    failed.explanation = text;
    env.send(queues::event_of<queues::RPC_PROCEDURECALLFAILED>(kTransportQueue, inr, failed));
}

void answerResult(const RPCHandlerBase& handler, Environment& env) {
    socketio::RPC_ProcedureCallReply_Data reply;
    handler.encodeResult(reply.retval);
    env.send(queues::event_of<queues::RPC_PROCEDURECALLREPLY>(kTransportQueue, handler.inr, reply));
}

void await(const progress_t& key, std::unique_ptr<RPCHandlerBase> handler, const char* duplicate) {
    if (!inProgressTable().emplace(key, std::move(handler)).second) error::assertFail(duplicate);
}

}  // namespace

InProgressTable& inProgressTable() {
    static InProgressTable table;
    return table;
}

std::unique_ptr<protocol::BerValue> parseRpcValue(const std::string& octets) {
    protocol::BerParser parser(protocol::gridrpcProtocol::instance(), false);
    parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                 protocol::BerParser::Stop::whileMessageWaits);
    return parser.takeMessage();
}

std::unique_ptr<protocol::BerValue> decodeArguments(const std::string& octets, uint32_t callerGid) {
    std::unique_ptr<protocol::BerValue> value;
    try {
        value = parseRpcValue(octets);
    } catch (const protocol::EBer& e) {
        throw procedure_error("BER error in RPC call from GID " + tql::gidToString(callerGid) +
                              ": " + e.text());
    }
    if (value == nullptr)
        throw procedure_error("No argument for procedure call from GID " +
                              tql::gidToString(callerGid));
    return value;
}

void registerProcedure(uint16_t function, rpc_handler_factory_base_t* factory, Environment& env) {
    handlerTable()[function] = factory;
    socketio::RPC_HandlerRegister_Data registration;
    registration.function = function;
    env.send(queues::event_of<queues::RPC_HANDLERREGISTER>(kTransportQueue, 0, registration));
}

void spawn(const queues::event_of<queues::RPC_PROCEDURECALL>& call,
           rpc_handler_factory_base_t& factory, Environment& env) {
    const uint16_t function = call.payload.function;
    const int32_t inr = call.inresponse;
    debugLine(env, [&] { return "Spawning RPC handler for function " + std::to_string(function); });
    std::unique_ptr<RPCHandlerBase> handler;
    try {
        handler = factory.create(inr, call.payload.caller_gid, call.payload.args);
    } catch (const procedure_error& e) {
        env.log("Creation of RPCHandler failed: " + e.text(), 0);
        answerFailure(inr, e.text(), env);
        return;
    }
    progress_t progress;
    try {
        progress = handler->start();
    } catch (const procedure_error& e) {
        env.log("start() with inr = " + std::to_string(inr) + " failed: " + e.text(), 0);
        answerFailure(inr, e.text(), env);
        return;
    }
    if (progress.finished()) {
        debugLine(env, [&] {
            return "Returning result from RPC function " + std::to_string(function) +
                   " inr = " + std::to_string(inr);
        });
        answerResult(*handler, env);
        return;
    }
    await(progress, std::move(handler), "Duplicate insertion in async inprogress after start");
}

bool dispatch(const queues::event& e, Environment& env) {
    switch (e.type) {
        case queues::RPC_PROCEDURECALL:
            onProcedureCall(static_cast<const queues::event_of<queues::RPC_PROCEDURECALL>&>(e),
                            env);
            return true;
        case queues::RPC_CLIENTCALLREPLY:
            onClientCallReply(static_cast<const queues::event_of<queues::RPC_CLIENTCALLREPLY>&>(e),
                              env);
            return true;
        case queues::RPC_CLIENTCALLERROR:
            onClientCallError(static_cast<const queues::event_of<queues::RPC_CLIENTCALLERROR>&>(e),
                              env);
            return true;
        default:
            break;
    }
    InProgressTable& table = inProgressTable();
    const progress_t key{e.inresponse, e.dest};
    auto it = table.find(key);
    if (it == table.end()) return false;
    std::unique_ptr<RPCHandlerBase> handler = std::move(it->second);
    table.erase(it);
    const int32_t inr = handler->inr;
    debugLine(env, [&] { return "Working on RPC call inr = " + std::to_string(inr); });
    progress_t progress;
    try {
        progress = handler->next(key, e);
    } catch (const procedure_error& failure) {
        env.log("next() call failed: " + failure.text(), 0);
        answerFailure(inr, failure.text(), env);
        return true;
    }
    if (progress.finished()) {
        debugLine(env,
                  [&] { return "Returning result from RPC call inr = " + std::to_string(inr); });
        answerResult(*handler, env);
        return true;
    }
    await(progress, std::move(handler), "Duplicate entry in async inprogress after next");
    return true;
}

}  // namespace grpc
