// What the frame hands to the grid links and the grid call transport that
// live in the same program: the link, routing and endpoint messages of the
// router, the call transport's messages, and the registration of the
// procedures this program serves.
#pragma once

#include <cstdint>
#include <string>

#include "common/identifiers.h"
#include "queues/event.h"
#include "tql/grpc_registry.h"

namespace socketio {

// GRIDLINKINITIATE: starts the outgoing link of the link configuration.
void initiateLinkByConfig(queues::queue_t requester, const tql::id_t& linkConfig);
// GRIDLINKSHUTDOWN and GRIDLINKKEEPALIVE for one link.
void shutdownGridLink(const queues::event& e);
void keepAliveGridLink(const queues::event& e);
// Aborts the protocol states of every grid link.
void abortAllGridLinks();

// ROUTINGTABLEADD_NHL ... ROUTINGTABLEREMOVE_CM.
void routingTableAddNextHop(const queues::event& e);
void routingTableRemoveNextHop(const queues::event& e);
void routingTableAddClusterMember(const queues::event& e);
void routingTableRemoveClusterMember(const queues::event& e);
// Whether a direct link reaches the station.
bool routingTableReachesDirectly(uint32_t gid);
// Logs the routing table between its two frame lines.
void dumpRoutingTable();

// The call transport's messages, each with its serial and sender queue.
void rpcClientCallRequest(const queues::event& e);
void rpcHandlerRegister(const queues::event& e);
void rpcHandlerUnregister(const queues::event& e);
void rpcProcedureCallReply(const queues::event& e);
void rpcProcedureCallFailed(const queues::event& e);
void rpcMessageForward(const queues::event& e);

// The station messages: a payload to a station over its direct link, in
// clear or secured, and the endpoint key of a station.
void gridCleartextSend(uint32_t gid, const std::string& payload);
void gridSendMessage(uint32_t gid, const std::string& payload);
void gridSetEndpointSecret(const queues::event& e);
void gridClearEndpointSecret(const queues::event& e);

}  // namespace socketio

namespace grpc {

// The grid call framework's share of the program's events (dispatch());
// false for the events it leaves to the frame.
bool dispatchRpcReply(const queues::event& e);

// Enters the factory under the procedure number (the factory is borrowed
// for the program's life) and registers this program as the procedure's
// handler with the call transport (RPC_HANDLERREGISTER to queue 4).
void registerHandlerFactory(uint16_t function, rpc_handler_factory_base_t* factory);

}  // namespace grpc

// The handler of procedure 0: the version of the grid call interface,
// answered at once.
class RPCgetVersion final
    : public grpc::RPCHandler<protocol::RPCRET_getVersion, protocol::RPCARGS_getVersion> {
  public:
    using RPCHandler::RPCHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;
};
