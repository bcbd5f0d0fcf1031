// Grid procedure 1, getRoot: a satellite names a domain by its path and
// gets the domain's identifier as the root of its mount, but only when
// that very domain is exported to the calling station.
#pragma once

#include <memory>
#include <string>

#include "protocol/grid_protocol.h"
#include "tql/grpc_registry.h"

namespace gridmaster {

class Master;

class RPCgetRoot final : public grpc::RPCHandler<protocol::RPCRET_getRoot, protocol::RPCARGS_getRoot> {
  public:
    RPCgetRoot(Master& master, int32_t inr, uint32_t callerGid, const std::string& octets);
    // Resolves the path synchronously and always finishes.
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;

  private:
    void fail();
    Master& master_;
};

std::unique_ptr<grpc::rpc_handler_factory_base_t> getRootFactory(Master& master);

}  // namespace gridmaster
