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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/grid/gridmaster/export_access.h"
#include "server/grid/gridmaster/station_sync.h"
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
    // The wall clock of incidents and of the periodic pass.
    virtual utime now() { return utime_now(); }
};

class Master {
  public:
    explicit Master(Environment& env);
    ~Master();

    // Subscribes at the database (waiting for the domain tree), registers
    // the procedures and subscribes to endpoint-security changes.
    void start();
    // One event of the loop; once the shutdown has begun, every event is
    // dropped with a log line.
    void handleEvent(const queues::event& e);
    // The periodic pass over the synchronisation records (none once the
    // shutdown has begun).
    void refreshExportStates();
    // The period of that pass (the timers of tests run faster).
    void setRefreshPeriod(const utime& period) { refreshPeriod_ = period; }
    // The most notifications one record may leave unanswered.
    void setNotifyQueueLimit(uint32_t limit) { notifyQueueLimit_ = limit; }
    uint32_t notifyQueueLimit() const { return notifyQueueLimit_; }

    // The reply to the domain-export select; a second root or a refused
    // select is handled as its own case.
    void onDomainExportSelect(const queues::event_of<queues::RETURN_TQL_SELECT>& reply);

    const ExportTable& exports() const { return exportTable(); }
    tql::HierarchyManager& hierarchy() { return hierarchy_; }
    Environment& env() { return env_; }
    void log(const std::string& line) { env_.log(line, 0); }
    bool syncTrace() const { return (env_.debugLogMask() & kSyncTraceBit) != 0; }
    void trace(const std::string& line) { env_.log(line, kSyncTraceBit); }
    SyncRecords& syncs() { return syncs_; }

    // The classes of objects the master has seen in database replies, so
    // that references in properties are checked by the class of the object
    // they name; an object not seen yet is asked of the database. -1 when
    // the object cannot be found.
    int64_t classOf(const tql::id_t& id);
    void rememberClass(const tql::id_t& id, uint32_t classId);
    // The parent links and classes of an identifier trace (root first) and
    // of a select chain.
    void learnTrace(const std::vector<dbms::trace_entry_t>& trace);
    void learnChain(const tql::select_result_t& top);

    // Properties received from a station of an older release, brought into
    // the current form; a value that cannot be is a query error.
    void convertFromPeer(uint32_t classId, tql::property_vector& properties, uint32_t gid);
    // Reports a check-in to the database and waits for its answer; false
    // when the database answered with an exception or went away.
    bool completeCheckin(const tql::id_t& node, uint32_t time);
    // Leaves out the first records of an append that the series already
    // ends with: a satellite keeps the records of the last time it sent
    // and sends them again with its next upload.
    void skipStoredBoundary(const tql::id_t& object, dbms::TSDB_Append_Data_Data& append);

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
    // Set when the messenger's shutdown begins: from then on the program may
    // write to its parent only, so it starts nothing and answers nothing.
    bool shuttingDown_ = false;
    int32_t objectChangeSerial_ = 0;
    int32_t domainSelectSerial_ = 0;
    std::unique_ptr<tql::select_result_t> domainTree_;
    tql::HierarchyManager hierarchy_;
    std::vector<std::unique_ptr<grpc::rpc_handler_factory_base_t>> factories_;
    SyncRecords syncs_;
    std::map<tql::id_t, uint32_t> classes_;
    utime refreshPeriod_{static_cast<int32_t>(kRefreshSeconds), 0};
    uint32_t notifyQueueLimit_ = 8192;
};

}  // namespace gridmaster
