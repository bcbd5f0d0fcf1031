// kelvun-gridsat, the satellite side of grid synchronisation: the process
// state (Satellite), one MountPoint per local mount-point object, and one
// Sync per mount point whose root on the master is known while endpoint
// security to the master lasts.
//
// Ownership: the mount-point subscription owns the MountPoint records, a
// MountPoint owns its Sync. A Sync never destroys itself: a failing Sync
// enters its mount point into Satellite::deadSyncs, and the event loop
// replaces it after the current event. Everything runs on the loop's one
// thread; the only waits are the synchronous database dialogs, during which
// other events stay queued.
//
// What the program needs of its surroundings (sending, the log, the clock,
// the database dialogs) comes through Environment, so that the tables can
// be driven by a test without a message pool.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/meter.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "io/timed_callbacks.h"
#include "protocol/grid_protocol.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "tql/grpc_call.h"
#include "tql/incremental_subscriber.h"
#include "tql/metrics.h"

namespace gridsat {

inline constexpr queues::queue_t kDaemon = 0;
inline constexpr queues::queue_t kDatabase = 2;
inline constexpr queues::queue_t kSocketio = 4;
inline constexpr queues::queue_t kRouter = 16;
inline constexpr queues::queue_t kSatelliteQueue = 19;

// The trace lines of the synchronisation (server setting
// log_gridsync_debug).
inline constexpr uint32_t kSyncDebug = 0x2000000;
// This program's build number, compared with the builds stored in mirrors.
inline constexpr uint32_t kBuildNumber = 5153;
// The delay of a failed root lookup's retry, before the grid timer scale.
inline constexpr int kRootRetrySeconds = 300;

// The grid procedures the satellite calls or serves.
enum Procedure : uint16_t {
    kGetRoot = 1,
    kGetNext = 2,
    kGet = 3,
    kPut = 4,
    kTsdbAppend = 5,
    kFullsyncStart = 6,
    kNotify = 7,
    kInfoSatsyncState = 10,
    kCheckinNotify = 11,
};

// Property and class numbers of the synchronisation.
namespace prop {
inline constexpr uint32_t parentId = 2;
inline constexpr uint32_t name = 51;
inline constexpr uint32_t lastCheckin = 1500;
inline constexpr uint32_t tsdbIndex = 2600;
inline constexpr uint32_t tsdbIncident = 2601;
inline constexpr uint32_t gid = 3400;
inline constexpr uint32_t exportPath = 3401;
inline constexpr uint32_t masterId = 3800;
inline constexpr uint32_t copyVersion = 3801;
inline constexpr uint32_t masterVersion = 3802;
inline constexpr uint32_t mountedDomain = 3803;
inline constexpr uint32_t masterBuild = 3804;
inline constexpr uint32_t slaveBuild = 3805;
inline constexpr uint32_t syncStatus = 3806;
// The enumeration syncStatus is stored as (the status of checks).
inline constexpr uint32_t statusEnumeration = 65541;
}  // namespace prop
namespace cls {
inline constexpr uint32_t domain = 3;
inline constexpr uint32_t any = 13;
inline constexpr uint32_t gridConfig = 51;
inline constexpr uint32_t gridStationConfig = 52;
inline constexpr uint32_t mountPoint = 74;
}  // namespace cls

// The identifier of a stored object: two numbers, 0.0 for none.
struct NodeId {
    uint32_t first = 0;
    uint32_t second = 0;
    bool null() const { return first == 0 && second == 0; }
    friend auto operator<=>(const NodeId&, const NodeId&) = default;
};
// "first.second".
std::string nodeText(const NodeId& id);
// The two numbers of a two-number identifier; the empty identifier gives
// 0.0; any other size raises errors::db_anomaly "toNodeId invoked on an
// id_t of size != 2", unless lenient, when fewer numbers give 0.0 and a
// third one is dropped.
NodeId toNodeId(const tql::id_t& id, bool lenient = false);
// The empty identifier for 0.0.
tql::id_t toId(const NodeId& id);

class Environment : public grpc::Environment {
  public:
    virtual utime now() const = 0;
    // The synchronous select, create, update and delete of the database.
    virtual tqlutil::dbms_link& database() = 0;
    virtual dbms::Return_MasterID_Data getFirstMasterId(const tql::id_t& mount) = 0;
    virtual dbms::Return_MasterID_Data getNextMasterId(const dbms::Get_Next_MasterID_Data&) = 0;
    virtual dbms::Return_Deleted_Data getDeletedMasterId(const dbms::Get_Deleted_MasterId_Data&) = 0;
    virtual dbms::Return_TSDB_Truncate_Old_Data_Data truncateOldTsdbData(
        const dbms::TSDB_Truncate_Old_Data_Data&) = 0;
    virtual dbms::Return_TSDB_Get_Data_Data tsdbGetData(const dbms::TSDB_Get_Data_Data&) = 0;
    // The identifiers from the database root down to the object (empty
    // when it does not exist).
    virtual dbms::Return_ID_Data getTrace(const tql::id_t& id) = 0;
    // Forgets a subscription (the synchronous TQL_FORGET).
    virtual void forget(int32_t serial) = 0;
    // Starts the messenger's orderly shutdown.
    virtual void initiateShutdown() = 0;
};

class Satellite;
class Sync;

// The process metrics of the synchronisation.
extern meter::MilliSecondTiming getNexts;
extern meter::IntegerCounter getNextObjs;
extern meter::MilliSecondTiming gets;
extern meter::MilliSecondTiming puts;

// What a Sync knows of its mount point, for its whole life.
struct MountRecord {
    tql::id_t id;
    std::string name;
    uint32_t gid = 0;
    std::string exportPath;
    NodeId masterRootId;
};

// The tree of domains and mount-point objects of the local database.
class MountPointSubscriber final : public tql::IncrementalSubscriber {
  public:
    explicit MountPointSubscriber(Satellite& satellite) : satellite_(satellite) {}
    ~MountPointSubscriber() override;

    class Domain;

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

  private:
    Satellite& satellite_;
};

class MountPointSubscriber::Domain final : public tql::IncrementalSubscriber::Object {
  public:
    Domain(Satellite& satellite, Object* parent, std::unique_ptr<tql::select_result_t> node)
        : Object(parent, std::move(node)), satellite_(satellite) {}
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

  private:
    Satellite& satellite_;
};

class MountPoint final : public tql::IncrementalSubscriber::Object {
  public:
    MountPoint(Satellite& satellite, Object* parent, std::unique_ptr<tql::select_result_t> node);
    ~MountPoint() override;

    void onUpdate(bool direct) override;
    void initiateGetRootId();
    void getRootSuccess(int32_t handle, const protocol::RPCRET_getRoot& result);
    void getRootFailure(int32_t handle, int32_t code);
    // A getRoot reply that does not decode: logged, retried as a failure.
    void getRootBadReply(const std::string& text);
    void retry();
    void notifyEpsec(bool up);
    void syncDead();

    const MountRecord& record() const { return record_; }
    Sync* sync() const { return sync_.get(); }
    bool retryPending() const { return retry_ != io::kNoTimer; }
    bool lookingUp() const { return getRoot_.has_value(); }
    io::TimerHandle retryHandle() const { return retry_; }

  private:
    void check(const char* where, const char* operation) const;
    void startSync();
    void stopSync();
    void cancelLookups();
    void scheduleRetry();

    Satellite& satellite_;
    MountRecord record_;
    std::unique_ptr<Sync> sync_;
    io::TimerHandle retry_ = io::kNoTimer;
    std::optional<int32_t> getRoot_;
};

// One entry of the reply tables of local database requests: the Sync that
// sent the request (cleared when it is destroyed) and its key.
struct ReplyEntry {
    Sync* sync = nullptr;
    NodeId key;
};

class Satellite {
  public:
    Satellite(Environment& env, const control::Server_Configuration_Fields& config,
              double timerScale = 1.0);
    ~Satellite();
    Satellite(const Satellite&) = delete;
    Satellite& operator=(const Satellite&) = delete;

    // Start-up after the configuration and INIT_OK: the reparentable
    // classes, synchronisation on, the endpoint-security subscription and
    // the notify procedure.
    void start(const std::set<uint32_t>& reparentable);

    // One event of the loop; processDeadSyncs follows every pass.
    void handleEvent(queues::event& e);
    void processDeadSyncs();

    void setSyncEnabled(bool enabled);
    bool syncEnabled() const { return syncEnabled_; }
    bool hasEpsec(uint32_t gid) const { return epsecStations_.count(gid) != 0; }

    Sync* findSyncByMount(const tql::id_t& id) const;
    Sync* findSyncByMasterRoot(uint32_t gid, const NodeId& root) const;

    // A grid call whose reply, should it not decode, is handed to badReply
    // with the call's handle and the decoder's text.
    template <typename A, typename R>
    int32_t call(uint32_t gid, uint16_t procedure, const A& args,
                 typename grpc::continuation_t<R>::Success success,
                 typename grpc::continuation_t<R>::Failure failure,
                 std::function<void(int32_t, const std::string&)> badReply) {
        const int32_t handle = grpc::call<A, R>(
            gid, procedure, args,
            [this, success = std::move(success)](int32_t h, const R& result) {
                badReplies_.erase(h);
                success(h, result);
            },
            [this, failure = std::move(failure)](int32_t h, int32_t code) {
                badReplies_.erase(h);
                failure(h, code);
            },
            env_);
        badReplies_[handle] = std::move(badReply);
        return handle;
    }
    void cancelCall(int32_t handle);

    // One line into the incident log of the station's configuration object.
    void logToStation(uint32_t gid, const std::string& text, int32_t level);
    void log(const std::string& text) { env_.log(text, 0); }
    bool tracing() const { return (env_.debugLogMask() & kSyncDebug) != 0; }
    void trace(const std::string& text) {
        if (tracing()) env_.log(text, kSyncDebug);
    }

    Environment& env() { return env_; }
    const control::Server_Configuration_Fields& config() const { return config_; }
    double timerScale() const { return timerScale_; }
    meter::Group& metricGroup();

    // The tables the Parts share.
    std::map<tql::id_t, MountPoint*> mountPoints;
    std::set<tql::id_t> deadSyncs;
    std::set<uint32_t> reparentableClasses;
    std::map<int32_t, ReplyEntry> getReplies;
    std::map<int32_t, ReplyEntry> putReplies;
    std::map<int32_t, ReplyEntry> deleteReplies;
    std::map<int32_t, Sync*> stageTwoRequests;

    int32_t mountSelectionSerial() const { return selectionSerial_; }
    int32_t objectChangeSerial() const { return objectChangeSerial_; }
    const std::map<int32_t, tql::id_t>& tsdbSubscriptions() const { return tsdbSubscriptions_; }

    // New time-series data under a mount point: from the start of its full
    // synchronisation until its Sync fails or goes.
    void subscribeTsdbUpdates(const tql::id_t& mount);
    void unsubscribeTsdbUpdates(const tql::id_t& mount);

  private:
    void applySyncEnabled();
    void startMountPointSelection();
    void stopMountPointSelection();
    void epsecChange(const router::EpsecChangeNotification_Data& n);
    bool offerToReplyTables(queues::event& e);
    void updateNotification(queues::event& e);
    void subscribeObjectChanges();
    void subscribeAllTsdbUpdates();
    void unsubscribeAllTsdbUpdates();
    int32_t sendTsdbSubscription(const tql::id_t& mount);

    Environment& env_;
    control::Server_Configuration_Fields config_;
    double timerScale_;
    std::set<uint32_t> epsecStations_;
    bool syncEnabled_ = false;
    bool applied_ = false;
    int32_t selectionSerial_ = 0;
    std::unique_ptr<MountPointSubscriber> subscriber_;
    std::unique_ptr<grpc::rpc_handler_factory_base_t> notifyFactory_;
    std::map<int32_t, std::function<void(int32_t, const std::string&)>> badReplies_;
    // The subscriptions to local changes: object changes and check-ins of
    // the whole database, and new time-series data per mount point.
    int32_t objectChangeSerial_ = 0;
    std::set<tql::id_t> tsdbMounts_;
    std::map<int32_t, tql::id_t> tsdbSubscriptions_;
};

// The handler of the master's notify call.
class RPCnotify final : public grpc::RPCHandler<protocol::RPCRET_notify, protocol::RPCARGS_notify> {
  public:
    RPCnotify(Satellite& satellite, int32_t inr, uint32_t callerGid, const std::string& args)
        : RPCHandler(inr, callerGid, args), satellite_(satellite) {}
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;

  private:
    Satellite& satellite_;
};

}  // namespace gridsat
