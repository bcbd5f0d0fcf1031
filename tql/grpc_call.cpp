#include "tql/grpc_call.h"

#include "queues/messages.h"

namespace grpc {

namespace {

constexpr queues::queue_t kTransportQueue = 4;

void debugLine(Environment& env, const std::string& text) {
    if ((env.debugLogMask() & kDebugLogClass) != 0) env.log(text, kDebugLogClass);
}

}  // namespace

std::string errorText(int32_t code) {
    switch (code) {
        case 0:
            return "Timeout";
        case 1:
            return "RPC server restarted";
        case 2:
            return "Unknown procedure";
        case 3:
            return "RPC server internal failure";
        case 4:
            return "Unknown error";
        default:
            return "Unknown RPC error";
    }
}

std::string encode(const protocol::BerValue& value) { return protocol::encodeGridMessage(value); }

std::unique_ptr<protocol::BerValue> decodeReply(const std::string& octets) {
    std::unique_ptr<protocol::BerValue> value;
    try {
        value = parseRpcValue(octets);
    } catch (const protocol::EBer& e) {
        throw errors::rpc_error("BER error in RPC reply: " + e.text());
    }
    if (value == nullptr) throw errors::rpc_error("BER error in RPC reply: incomplete value");
    return value;
}

int32_t issueCall(uint32_t gid, uint16_t procedure, const std::string& args,
                  std::unique_ptr<base_continuation_t> (*make)(int32_t, void*), void* callbacks,
                  Environment& env) {
    const int32_t handle = env.nextSerial();
    debugLine(env, "Initiating call(" + std::to_string(procedure) +
                       ") with inr=" + std::to_string(handle));
    env.send(queues::event_of<queues::RPC_CLIENTCALLREQUEST>(
        kTransportQueue, handle,
        socketio::RPC_ClientCallRequest_Data{gid, procedure, args, false}));
    auto [it, inserted] = continuationTable().emplace(handle, nullptr);
    if (!inserted) error::assertFail("Double insertion in continuation map");
    it->second = make(handle, callbacks);
    return handle;
}

void cancel(int32_t handle, bool tolerateUnknown, Environment& env) {
    ContinuationTable& table = continuationTable();
    auto it = table.find(handle);
    if (it == table.end()) {
        if (!tolerateUnknown) error::assertFail("Cancellation of nonexisting call handle");
        debugLine(env, "Cancelled nonexisting call handle - ignoring");
        return;
    }
    debugLine(env, "Cancelled call handle: " + std::to_string(handle));
    if (!it->second) error::assertFail("Double cancellation of call handle");
    it->second.reset();
}

}  // namespace grpc
