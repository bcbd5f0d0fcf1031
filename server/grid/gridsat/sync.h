// The synchroniser of one mount point: its queues of fetches from the
// master (GET) and propagations to it (PUT), local deletes, time-series and
// check-in calls, the local cursor over the mirrors in master-identifier
// order, the translation between master and local identifiers, and the
// state reports to the master.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/grid/gridsat/satellite.h"

namespace gridsat {

// One master object being fetched (key: its MID).
struct GetRecord {
    NodeId mid;
    NodeId localId;
    tql::version_t knownVersion;
    uint32_t blocking_count = 0;
    bool refetch = false;
    int32_t classId = -1;
    std::string className;
    tql::version_t masterVersion;
    tql::id_t parent;
    tql::property_vector properties;
    // A RETIRE_DELETED for the mirror is outstanding.
    bool retiring = false;
};

// One local object being propagated (key: its LID).
struct PutRecord {
    NodeId lid;
    uint32_t blocking_count = 0;
    bool modifiedAgain = false;
    std::unique_ptr<tql::select_result_t> object;
    std::unique_ptr<dbms::Return_Deleted_Data> deleted;
    bool deletion = false;
    tql::id_t parentMid;
    tql::property_map properties;
    tql::id_t mid;
    tql::version_t version;
};

// A local delete in progress and the fetches that wait for it.
struct DeleteRecord {
    NodeId lid;
    std::set<NodeId> waiting;
};

// What each tsdbAppend call of a series carries to its reply: the chunks
// still to send and what the next one needs.
struct append_data_t {
    std::string mid;
    uint32_t index = 0;
    int32_t dataType = 0;
    uint32_t sequence = 0;
    int32_t state = 0;
    std::string tag;
    std::string rest;
    tql::id_t id;
    int64_t purgeTime = 0;
};

// One entry of a stage I batch.
struct BatchEntry {
    NodeId mid;
    tql::version_t version;
};

class Sync {
  public:
    // The record is the mount point's and outlives the Sync.
    Sync(Satellite& satellite, const MountRecord& mountpoint);
    ~Sync();
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    // How a Sync reports a failure it cannot continue after: the mount
    // point is replaced after the current event.
    void fail(const std::string& text);

    // State reports to the master (callers set stage first).
    void reportState();
    void sendSyncState();

    // Identifier translation; false when it failed.
    bool masterToLocalId(const NodeId& mid, bool root, NodeId& lid, tql::version_t& version);
    bool localToMasterId(const NodeId& lid, bool root, NodeId& mid, tql::version_t& version);
    bool masterToLocalId(const tql::id_t& mid, bool root, tql::id_t& lid, tql::version_t& version);
    bool localToMasterId(const tql::id_t& lid, bool root, tql::id_t& mid, tql::version_t& version);

    void updateMountStatus(int32_t status);
    void completeFullSync();

    // GET and PUT queue bookkeeping.
    void queueRefetch(const NodeId& mid, const NodeId& lid, const tql::version_t& known);
    void getDone(GetRecord& record);
    void cannotGet(GetRecord& record, const std::string& reason);
    void readyPut(const NodeId& lid);
    void putDone(PutRecord& record);
    void startPutRead(PutRecord& record);
    void startDeleteRead(DeleteRecord& record);

    // The local cursor, stage II and local objects.
    void advanceLocalCursor();
    void enterStageTwo();
    void inspectLocalObject(const tql::id_t& id);
    void setMountedDomain(const tql::id_t& id);

    // Entry points of the synchronisation roads.
    void startFullSync();
    void fullsyncStartReply(int32_t handle, const protocol::RPCRET_fullsyncStart& result);
    void stageTwoReply(const dbms::Return_ID_Data& reply);
    void masterNotify(const tql::id_t& mid);
    void issueGetNext(const tql::id_t& after);
    void pumpRequests();
    void preparePut(PutRecord& record);
    void localGetReply(const NodeId& key, queues::event& e);
    void localPutReply(const NodeId& key, queues::event& e);
    void localDeleteReply(const NodeId& key, queues::event& e);
    void markForPropagation(const NodeId& lid);
    void propagateOneTimeSeries(const tql::id_t& id);

    // Stage I.
    void getNextReply(int32_t handle, const protocol::RPCRET_getNext& result);
    void getNextFailed(int32_t handle, const std::string& error);
    // Fetching master objects.
    void enqueueGet(const NodeId& mid, bool force);
    void getReply(int32_t handle, const protocol::RPCRET_get& result);
    void checkGetBlocking(GetRecord& record);
    void removeLocalObstacle(const std::vector<std::string>& details, const NodeId& waiting);
    // Local deletes.
    DeleteRecord& deleteLocal(const NodeId& lid);
    void deleteDone(DeleteRecord& record);
    // Propagating local objects.
    void propagate(const NodeId& lid, bool force);
    void putReply(int32_t handle, const protocol::RPCRET_put& result);
    // Time series and check-ins.
    void timeSeriesUpdated(const tql::id_t& id);
    void tsdbAppendReply(const append_data_t& append, int32_t handle,
                         const protocol::RPCRET_tsdbAppend& result);
    void truncateTimeSeries(const tql::id_t& id, uint32_t index, int64_t time);
    void propagateCheckin(const tql::id_t& id);
    void checkinNotifyReply(const tql::id_t& id, int32_t handle,
                            const protocol::RPCRET_checkinNotify& result);

    const MountRecord& mountpoint() const { return mountpoint_; }

    // The fields, in the order the synchronisation Parts name them; public
    // so that the tests can look at the queues.
    bool fullsync_rpc_active = false;
    int32_t fullsync_rpc_handle = 0;
    bool state_rpc_active = false;
    int32_t state_rpc_handle = 0;
    int32_t stage = 0;
    bool state_resend = false;
    tql::id_t getnext_after;
    bool getnext_rpc_active = false;
    int32_t getnext_rpc_handle = 0;
    utime getnext_started;
    std::deque<BatchEntry> getnext_batch;
    NodeId local_lid;
    tql::version_t local_copy_version;
    NodeId local_mid;
    bool local_locally_modified = false;
    tql::version_t local_master_version;
    uint32_t local_master_build = 0;
    uint32_t local_slave_build = 0;
    int32_t sync_mode = 0;
    uint32_t master_build = 0;
    std::map<NodeId, GetRecord> get_queue_handles;
    std::list<NodeId> get_ready;
    std::map<int32_t, std::pair<NodeId, utime>> get_rpcs;
    std::multimap<tql::id_t, NodeId> get_blocked;
    std::set<NodeId> cannot_get_ids;
    std::map<NodeId, PutRecord> put_queue_handles;
    std::multimap<tql::id_t, NodeId> put_blockers;
    std::list<NodeId> put_ready;
    std::map<int32_t, std::pair<NodeId, utime>> put_rpcs;
    std::set<NodeId> noput_ids;
    std::map<NodeId, DeleteRecord> delete_queue_handles;
    int64_t inspected = 0;
    int32_t stage_two_request = 0;
    std::map<tql::id_t, std::pair<tql::id_t, uint32_t>> timeseries_objects;
    std::map<tql::id_t, int32_t> ts_appends_active;
    std::set<tql::id_t> ts_appends_again;
    std::list<tql::id_t> ts_appends_waiting;
    std::map<tql::id_t, int32_t> checkins_active;
    std::set<tql::id_t> checkins_again;
    std::list<tql::id_t> checkins_waiting;

  private:
    void mergeStep();
    void sendGetRequest(GetRecord& record, queues::event&& request);
    bool getWaitsFor(const NodeId& waiter, const NodeId& target, std::set<NodeId>& seen) const;
    // Ends every wait of the record of waiter; free, it is fetched again.
    void releaseWaits(const NodeId& waiter);
    bool translateForMirror(GetRecord& record, const tql::id_t& mid, tql::id_t& lid, bool& blocked);
    bool belowMountPoint(const tql::id_t& id);
    bool putWaitsFor(const NodeId& waiter, const NodeId& target, std::set<NodeId>& seen) const;
    bool translateForPut(PutRecord& record, const tql::id_t& lid, tql::id_t& mid,
                         const char* where);
    void startPut(PutRecord& record);
    void sendPutRequest(PutRecord& record, queues::event&& request);
    void giveUp(PutRecord& record);
    void resolveConflict(PutRecord& record, const std::string& conflict);
    void sendTsdbChunk(append_data_t append);
    void tsdbAppendFailed(const tql::id_t& id, const std::string& error);
    void checkinFailed(const tql::id_t& id, const std::string& error);

    Satellite& satellite_;
    const MountRecord& mountpoint_;
    meter::Group group_;
    meter::IntegerGaugeCallback putblocks_;
    meter::IntegerGaugeCallback putqueue_;
    meter::IntegerGaugeCallback putready_;
    meter::IntegerGaugeCallback putrpc_;
    meter::IntegerGaugeCallback noput_;
};

}  // namespace gridsat
