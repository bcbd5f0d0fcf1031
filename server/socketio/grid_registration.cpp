#include "common/errors.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/socketio/grid_hooks.h"

namespace grpc {

void registerHandlerFactory(uint16_t function, rpc_handler_factory_base_t* factory) {
    handlerTable()[function] = factory;
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for RPC_HANDLERREGISTER");
    socketio::RPC_HandlerRegister_Data registration;
    registration.function = function;
    // The call transport of this station lives in kelvun-socketio (queue 4).
    q->send(queues::event_of<queues::RPC_HANDLERREGISTER>(4, 0, registration));
}

}  // namespace grpc
