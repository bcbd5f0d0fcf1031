// The process state of kelvun-gridmaster (queue 18): its subscriptions at
// the object database and the export table they feed, the served grid
// procedures, the station versions from endpoint-security changes, and the
// orderly end. What it needs of the process (sending, the log, serials,
// the synchronous database dialogs) comes through Environment, so that the
// tests drive it without a messenger.
//
// Single-threaded: a served call sends one request at a time and is
// continued by its reply between other events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/grid/gridmaster/export_access.h"
#include "tql/grpc_registry.h"
#include "tql/hierarchy_manager.h"

namespace gridmaster {

inline constexpr queues::queue_t kDaemon = 0;
inline constexpr queues::queue_t kDatabase = 2;
inline constexpr queues::queue_t kSocketio = 4;
inline constexpr queues::queue_t kRouter = 16;
inline constexpr queues::queue_t kMasterQueue = 18;

// The period of the pass over the synchronisation records, before the
// grid's timer scale.
inline constexpr double kRefreshSeconds = 60.0;

class Environment : public grpc::Environment {
  public:
    // The reply to a request this program sent, waited for while every
    // other event stays queued; null when the database's stream ended.
    virtual std::unique_ptr<queues::event> waitForReply(int32_t serial, queues::queue_t peer) = 0;
    // The synchronous requests of the served calls.
    virtual tqlutil::dbms_link& database() = 0;
    // Starts the messenger's orderly shutdown.
    virtual void initiateShutdown() = 0;
};

class Master {
  public:
    explicit Master(Environment& env);
    ~Master();

    // Subscribes at the database (waiting for the domain tree), registers
    // the procedures and subscribes to endpoint-security changes.
    void start();
    // One event of the loop.
    void handleEvent(const queues::event& e);
    // The periodic pass over the synchronisation records.
    void refreshExportStates();

    // The reply to the domain-export select; a second root or a refused
    // select is handled as its own case.
    void onDomainExportSelect(const queues::event_of<queues::RETURN_TQL_SELECT>& reply);

    const ExportTable& exports() const { return exportTable(); }
    tql::HierarchyManager& hierarchy() { return hierarchy_; }
    Environment& env() { return env_; }
    void log(const std::string& line) { env_.log(line, 0); }
    bool syncTrace() const { return (env_.debugLogMask() & kSyncTraceBit) != 0; }

    int32_t objectChangeSerial() const { return objectChangeSerial_; }
    int32_t domainSelectSerial() const { return domainSelectSerial_; }

  private:
    void subscribeDatabase();
    void registerProcedures();
    void markIdleExports(const tql::select_result_t& node);
    void onEpsecChange(const router::EpsecChangeNotification_Data& notification);
    void forgetSubscriptions();
    // A call of a procedure this program never registered fails alone.
    bool refuseUnregisteredCall(const queues::event& e);

    Environment& env_;
    bool subscribeDone_ = false;
    int32_t objectChangeSerial_ = 0;
    int32_t domainSelectSerial_ = 0;
    std::unique_ptr<tql::select_result_t> domainTree_;
    tql::HierarchyManager hierarchy_;
    std::vector<std::unique_ptr<grpc::rpc_handler_factory_base_t>> factories_;
};

}  // namespace gridmaster
