// The grid call framework in kelvun-socketio: the program serves
// procedure 0 itself, through its own call transport.
#include "common/errors.h"
#include "queues/messages.h"
#include "server/socketio/grid_hooks.h"

namespace grpc {

namespace {

ProgramEnvironment& programEnvironment() {
    static ProgramEnvironment env;
    return env;
}

}  // namespace

bool dispatchRpcReply(const queues::event& e) { return dispatch(e, programEnvironment()); }

void registerHandlerFactory(uint16_t function, rpc_handler_factory_base_t* factory) {
    registerProcedure(function, factory, programEnvironment());
}

}  // namespace grpc

grpc::progress_t RPCgetVersion::start() {
    result->version = 1;
    return grpc::kFinished;
}

grpc::progress_t RPCgetVersion::next(const grpc::progress_t&, const queues::event&) {
    throw error::EFatal("RPCgetVersion::next() called");
}
