// The grid procedures a satellite calls on the master besides getRoot:
// enumerating and fetching the objects it may copy, writing back its own
// changes, appending time series, starting a synchronisation, reporting
// its progress and its agents' check-ins. Each call is a handler that asks
// the object database one request at a time and is continued by the reply.
//
// Refusals are results the satellite reads (a GridError, with the query
// error code beside it), never a failed call; only a database that answers
// with an exception, or a record gone in the middle of a walk, fails the
// call itself.
#pragma once

#include <memory>
#include <string>

#include "common/identifiers.h"
#include "protocol/grid_protocol.h"
#include "tql/grpc_registry.h"

namespace gridmaster {

class Master;

// The build number a master answers in every fullsyncStart.
inline constexpr uint32_t kMasterBuild = 5153;

// The GridError values of the master's answers.
inline constexpr uint32_t kNoRunningSync = 1;
inline constexpr uint32_t kRefused = 2;

// The cap on the bytes one station's unfinished time-series uploads may
// hold on the master, all its mounts together.
inline constexpr size_t kFragmentBytesLimit = 16u << 20;

template <typename R, typename A>
class MasterHandler : public grpc::RPCHandler<R, A> {
  public:
    MasterHandler(Master& master, int32_t inr, uint32_t callerGid, const std::string& octets)
        : grpc::RPCHandler<R, A>(inr, callerGid, octets), master_(master) {}

  protected:
    Master& master_;
};

class RPCgetNext final : public MasterHandler<protocol::RPCRET_getNext, protocol::RPCARGS_getNext> {
  public:
    using MasterHandler::MasterHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;

  private:
    grpc::progress_t finish();
    int next_does = 0;
    tql::id_t mrid;
    uint32_t max_objs = 0;
    std::unique_ptr<protocol::GetNextSuccessList> return_list =
        std::make_unique<protocol::GetNextSuccessList>();
};

class RPCget final : public MasterHandler<protocol::RPCRET_get, protocol::RPCARGS_get> {
  public:
    using MasterHandler::MasterHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;

  private:
    void handle(const dbms::Return_Tql_Select_Data& reply);
    void failWith(uint32_t kind, uint32_t code, uint32_t error);
    tql::id_t mountRoot;
    tql::id_t objectId;
};

class RPCput final : public MasterHandler<protocol::RPCRET_put, protocol::RPCARGS_put> {
  public:
    using MasterHandler::MasterHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;

  private:
    grpc::progress_t objectSelected(const dbms::Return_Tql_Select_Data& reply);
    grpc::progress_t parentSelected(const dbms::Return_Tql_Select_Data& reply);
    grpc::progress_t written(const queues::event& e);
    void fail(uint32_t code, uint32_t error, const std::string& conflict = {});
    void logError(const char* step, const std::string& text);
    std::string renderProperties() const;
    const char* stepName() const;
    tql::id_t mountRoot;
    tql::id_t target;
    uint32_t classId = 13;
    int next_does = 0;
};

class RPCtsdbAppend final
    : public MasterHandler<protocol::RPCRET_tsdbAppend, protocol::RPCARGS_tsdbAppend> {
  public:
    using MasterHandler::MasterHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;

  private:
    grpc::progress_t objectSelected(const dbms::Return_Tql_Select_Data& reply);
    void fail(uint32_t code, uint32_t error);
    tql::id_t mountRoot;
    tql::id_t objectId;
    int step = 0;
};

class RPCfullsyncStart final
    : public MasterHandler<protocol::RPCRET_fullsyncStart, protocol::RPCARGS_fullsyncStart> {
  public:
    using MasterHandler::MasterHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;
};

class RPCinfoSatsyncState final
    : public MasterHandler<protocol::RPCRET_infoSatsyncState, protocol::RPCARGS_infoSatsyncState> {
  public:
    using MasterHandler::MasterHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;
};

class RPCcheckinNotify final
    : public MasterHandler<protocol::RPCRET_checkinNotify, protocol::RPCARGS_checkinNotify> {
  public:
    using MasterHandler::MasterHandler;
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;
};

// The factory of handlers of class H that serve this master.
template <typename H>
class MasterFactory final : public grpc::rpc_handler_factory_base_t {
  public:
    explicit MasterFactory(Master& master) : master_(master) {}
    std::unique_ptr<grpc::RPCHandlerBase> create(int32_t inr, uint32_t callerGid,
                                                 const std::string& args) override {
        return std::make_unique<H>(master_, inr, callerGid, args);
    }

  private:
    Master& master_;
};

// The log lines of a hex dump of the bytes, eight a line, at most limit
// full lines (0: no limit) and then the rest of the bytes.
std::vector<std::string> hexDump(const std::string& bytes, size_t limit);

}  // namespace gridmaster
