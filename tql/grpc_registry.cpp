#include "tql/grpc_registry.h"

#include "common/errors.h"
#include "common/logging.h"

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

void ProgramEnvironment::log(const std::string& text, uint32_t logClass) {
    log_message(text, static_cast<int32_t>(logClass));
}

uint32_t ProgramEnvironment::debugLogMask() const { return logMask(); }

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

}  // namespace grpc
