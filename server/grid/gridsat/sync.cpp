#include "server/grid/gridsat/sync.h"

#include <utility>

#include "common/errors.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"

namespace gridsat {

namespace {

// Each Sync's metric sub-group is named after its mount point; a second
// mount point of the same name gets its identifier added, so that two
// equally named mount points cannot collide in the metric tree.
std::string groupName(meter::Group& parent, const MountRecord& m) {
    if (parent.member(m.name) == nullptr) return m.name;
    return m.name + " (" + tql::id_t::toString(m.id) + ")";
}

tql::property_ptr objectRef(uint32_t property, const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::property_ptr(std::make_unique<tql::property_object_t>(property, ref));
}

// The innermost object of a chain of first children.
const tql::select_result_t* innermost(const tql::select_result_t* node) {
    while (node != nullptr && !node->children.empty() && node->children.front())
        node = node->children.front().get();
    return node;
}

}  // namespace

Sync::Sync(Satellite& satellite, const MountRecord& mountpoint)
    : satellite_(satellite),
      mountpoint_(mountpoint),
      group_(&satellite.metricGroup(), groupName(satellite.metricGroup(), mountpoint)),
      putblocks_(&group_, "putblocks", "",
                 "Number of objects that currently block the PUT of other objects",
                 [this] { return static_cast<uint64_t>(put_blockers.size()); }),
      putqueue_(&group_, "putqueue", "",
                "Number of objects currently queued to be PUT to the master",
                [this] { return static_cast<uint64_t>(put_queue_handles.size()); }),
      putready_(&group_, "putready", "",
                "Number of RPC PUT requests currently ready to be serviced, awaiting initiation",
                [this] { return static_cast<uint64_t>(put_ready.size()); }),
      putrpc_(&group_, "putrpc", "", "Number of currently active RPC requests",
              [this] { return static_cast<uint64_t>(put_rpcs.size()); }),
      noput_(&group_, "noput", "",
             "Number of objects we were unable to PUT to the master. These objects will be "
             "re-tried when we are notified of a modification to them",
             [this] { return static_cast<uint64_t>(noput_ids.size()); }) {
    satellite_.logToStation(mountpoint_.gid, "Synchronization monitor enabled", 1);
}

Sync::~Sync() {
    if (fullsync_rpc_active) satellite_.cancelCall(fullsync_rpc_handle);
    if (getnext_rpc_active) satellite_.cancelCall(getnext_rpc_handle);
    if (state_rpc_active) satellite_.cancelCall(state_rpc_handle);
    fullsync_rpc_active = getnext_rpc_active = state_rpc_active = false;
    for (const auto& [handle, what] : get_rpcs) satellite_.cancelCall(handle);
    for (const auto& [handle, what] : put_rpcs) satellite_.cancelCall(handle);
    get_rpcs.clear();
    put_rpcs.clear();
    if (stage_two_request != 0) satellite_.stageTwoRequests.erase(stage_two_request);
    for (const auto& [id, handle] : ts_appends_active) satellite_.cancelCall(handle);
    for (const auto& [id, handle] : checkins_active) satellite_.cancelCall(handle);
    ts_appends_active.clear();
    checkins_active.clear();
    for (auto* table : {&satellite_.getReplies, &satellite_.putReplies, &satellite_.deleteReplies})
        for (auto& [serial, entry] : *table)
            if (entry.sync == this) entry.sync = nullptr;
    satellite_.unsubscribeTsdbUpdates(mountpoint_.id);
    get_queue_handles.clear();
    put_queue_handles.clear();
    if (mountpoint_.gid != 0) {
        try {
            satellite_.logToStation(mountpoint_.gid, "Synchronization monitor disabled", 4);
        } catch (const error::Exception& e) {
            satellite_.log("Cannot write the station log: " + e.text());
        }
        state_resend = false;
        stage = 4;
        sendSyncState();
        satellite_.cancelCall(state_rpc_handle);
        state_rpc_active = false;
    }
}

void Sync::fail(const std::string& text) {
    sync_mode = 0;
    satellite_.unsubscribeTsdbUpdates(mountpoint_.id);
    satellite_.log("During sync: \"" + text + "\"");
    satellite_.logToStation(mountpoint_.gid, "Synchronization failed (" + text + ")", 4);
    satellite_.deadSyncs.insert(mountpoint_.id);
}

void Sync::reportState() {
    if (state_rpc_active)
        state_resend = true;
    else
        sendSyncState();
}

void Sync::sendSyncState() {
    protocol::RPCARGS_infoSatsyncState args;
    args.mountId = nodeText(mountpoint_.masterRootId);
    args.state = stage;
    state_rpc_active = true;
    state_rpc_handle =
        satellite_.call<protocol::RPCARGS_infoSatsyncState, protocol::RPCRET_infoSatsyncState>(
            mountpoint_.gid, kInfoSatsyncState, args,
            [this](int32_t, const protocol::RPCRET_infoSatsyncState&) {
                state_rpc_active = false;
                if (state_resend) {
                    state_resend = false;
                    sendSyncState();
                }
            },
            [this](int32_t, int32_t code) {
                state_rpc_active = false;
                satellite_.log("sendSyncState got RPC error: " + grpc::errorText(code));
            },
            [this](int32_t, const std::string& text) {
                state_rpc_active = false;
                satellite_.log("sendSyncState got RPC error: " + text);
            });
}

bool Sync::masterToLocalId(const NodeId& mid, bool root, NodeId& lid, tql::version_t& version) {
    if (root && mid.null()) {
        lid = toNodeId(mountpoint_.id, true);
        return true;
    }
    if (!root && mid.first == 0 && (mid.second == 2 || mid.second == 3)) {
        lid = mid;
        return true;
    }
    if (cannot_get_ids.count(mid) != 0) {
        satellite_.trace("masterToLocalId will fail conversion of MID:" + nodeText(mid) +
                         " because we cannot get that ID");
        lid = NodeId{};
        return true;
    }
    auto top = tql::select_node_t::create(cls::mountPoint, 0);
    auto below = tql::select_node_t::create(cls::any, 1);
    tql::condition_list where;
    where.push_back(tql::condition_t{objectRef(prop::masterId, toId(mid)), tql::REL_EQ});
    auto mirror = tql::select_node_t::createWithWhere(cls::any, where, 0);
    mirror->wanted_properties.insert(prop::masterId);
    below->addNext(std::move(mirror));
    top->addNext(std::move(below));
    std::unique_ptr<tql::select_result_t> found =
        tqlutil::selectOne(mountpoint_.id, std::move(top), 0, satellite_.env().database());
    if (!found) return false;
    const tql::select_result_t* object = innermost(found.get());
    const tql::property_t* master = object->findProperty(prop::masterId);
    if (master == nullptr) return false;
    tql::object_ref_t ref;
    master->getObject(ref);
    if (toNodeId(ref.id, true) != mid) error::assertFail("Master ID translation broken");
    lid = toNodeId(object->id, true);
    version = object->version;
    return true;
}

bool Sync::localToMasterId(const NodeId& lid, bool root, NodeId& mid, tql::version_t& version) {
    if (!root && lid.first == 0 && (lid.second == 2 || lid.second == 3)) {
        mid = lid;
        return true;
    }
    if (root && lid == NodeId{0, 1}) {
        mid = mountpoint_.masterRootId;
        return true;
    }
    if (noput_ids.count(lid) != 0) {
        mid = NodeId{};
        return true;
    }
    std::unique_ptr<tql::select_result_t> object = tqlutil::selectOne(
        toId(lid),
        tql::select_node_t::createWithProperties(cls::any, {prop::masterId, prop::masterVersion},
                                                 0),
        0, satellite_.env().database());
    if (!object) {
        mid = NodeId{};
        return true;
    }
    const tql::property_t* master = object->findProperty(prop::masterId);
    const tql::property_t* masterVersion = object->findProperty(prop::masterVersion);
    if (master == nullptr || master->is_null || masterVersion == nullptr || masterVersion->is_null)
        return false;
    tql::object_ref_t ref;
    master->getObject(ref);
    auto* v = dynamic_cast<const tql::property_version_t*>(masterVersion);
    if (v == nullptr) return false;
    mid = toNodeId(ref.id, true);
    version = v->value;
    return true;
}

bool Sync::masterToLocalId(const tql::id_t& mid, bool root, tql::id_t& lid,
                           tql::version_t& version) {
    NodeId local;
    const bool ok = masterToLocalId(toNodeId(mid, true), root, local, version);
    lid = toId(local);
    if (!lid.empty() && mid.size() == 3) lid.push_back(mid[2]);
    return ok;
}

bool Sync::localToMasterId(const tql::id_t& lid, bool root, tql::id_t& mid,
                           tql::version_t& version) {
    NodeId master;
    const bool ok = localToMasterId(toNodeId(lid, true), root, master, version);
    mid = toId(master);
    if (!mid.empty() && lid.size() == 3) mid.push_back(lid[2]);
    return ok;
}

void Sync::updateMountStatus(int32_t status) {
    for (;;) {
        std::unique_ptr<tql::select_result_t> object =
            tqlutil::selectOne(mountpoint_.id, tql::select_node_t::create(cls::mountPoint, 0), 0,
                               satellite_.env().database());
        if (!object) {
            satellite_.log("Mountpoint lost, must have been deleted");
            return;
        }
        tql::property_vector values;
        // The schema's type, or the database refuses the whole update.
        values.emplace_back(std::make_unique<tql::property_enum_t>(
            prop::syncStatus, static_cast<uint32_t>(status), prop::statusEnumeration));
        try {
            tqlutil::update(mountpoint_.id, object->version, values, 0,
                            satellite_.env().database());
            return;
        } catch (const errors::tql& e) {
            if (e.code() == 3) {
                satellite_.log("Error updating mountpoint status - will retry");
                continue;
            }
            satellite_.log("Error updating mountpoint status - will NOT retry");
            return;
        }
    }
}

void Sync::completeFullSync() {
    sync_mode = 2;
    stage = 3;
    reportState();
    satellite_.log("Synchronization of mount \"" + mountpoint_.name + "\" complete");
    satellite_.log("Number of objects with time series: " +
                   std::to_string(timeseries_objects.size()));
    satellite_.logToStation(mountpoint_.gid, "Full synchronization complete", 1);
    updateMountStatus(1);
    std::vector<tql::id_t> ids;
    for (const auto& [id, what] : timeseries_objects) ids.push_back(id);
    for (const tql::id_t& id : ids) propagateOneTimeSeries(id);
}

void Sync::queueRefetch(const NodeId& mid, const NodeId& lid, const tql::version_t& known) {
    cannot_get_ids.erase(mid);
    auto it = get_queue_handles.find(mid);
    if (it == get_queue_handles.end()) {
        GetRecord& r = get_queue_handles[mid];
        r.mid = mid;
        r.localId = lid;
        r.knownVersion = known;
        satellite_.trace("Begining getting MID:" + nodeText(mid));
        get_ready.push_back(mid);
        pumpRequests();
        return;
    }
    satellite_.trace("Queued re-fetching MID:" + nodeText(mid) + " with LID:" + nodeText(lid));
    it->second.refetch = true;
}

void Sync::getDone(GetRecord& record) {
    const NodeId mid = record.mid;
    auto [first, last] = get_blocked.equal_range(toId(mid));
    for (auto it = first; it != last; ++it) {
        auto waiting = get_queue_handles.find(it->second);
        if (waiting == get_queue_handles.end())
            error::assertFail("Did not find blocked GET queue handle");
        if (--waiting->second.blocking_count == 0) get_ready.push_back(it->second);
    }
    get_blocked.erase(first, last);
    if (record.refetch) {
        record.refetch = false;
        satellite_.trace("Re-getting MID:" + nodeText(mid));
        get_ready.push_back(mid);
    } else {
        satellite_.trace("Done getting MID:" + nodeText(mid));
        get_queue_handles.erase(mid);
    }
    pumpRequests();
}

void Sync::cannotGet(GetRecord& record, const std::string& reason) {
    satellite_.trace("Cannot get MID:" + nodeText(record.mid) + ": " + reason);
    cannot_get_ids.insert(record.mid);
    getDone(record);
}

void Sync::readyPut(const NodeId& lid) {
    if (put_blockers.count(toId(lid)) != 0) {
        satellite_.trace("Object LID " + nodeText(lid) +
                         " is a blocker - adding to front of ready queue");
        put_ready.push_front(lid);
    } else {
        satellite_.trace("Object LID " + nodeText(lid) +
                         " is not a blocker - adding to back of ready queue");
        put_ready.push_back(lid);
    }
}

void Sync::putDone(PutRecord& record) {
    const NodeId lid = record.lid;
    auto [first, last] = put_blockers.equal_range(toId(lid));
    std::vector<NodeId> unblocked;
    for (auto it = first; it != last; ++it) {
        auto waiting = put_queue_handles.find(it->second);
        if (waiting == put_queue_handles.end())
            error::assertFail("Did not find blocked PUT queue handle");
        if (--waiting->second.blocking_count == 0) unblocked.push_back(it->second);
    }
    put_blockers.erase(first, last);
    for (const NodeId& id : unblocked) preparePut(put_queue_handles.at(id));
    auto self = put_queue_handles.find(lid);
    if (self == put_queue_handles.end()) return;
    if (self->second.modifiedAgain) {
        satellite_.trace("Retrying put of LID:" + nodeText(lid));
        self->second.modifiedAgain = false;
        startPutRead(self->second);
        return;
    }
    put_queue_handles.erase(self);
    pumpRequests();
}

void Sync::startPutRead(PutRecord& record) {
    record.object.reset();
    record.deleted.reset();
    record.deletion = false;
    const int32_t serial = satellite_.env().nextSerial();
    dbms::Tql_Select_Data select;
    select.root_ids = {toId(record.lid)};
    select.pattern = deep_ptr<tql::select_node_t>(
        tql::select_node_t::createWithProperties(cls::any, {prop::parentId}, 2));
    select.flags = 0;
    select.min_eval_interval = 15;
    satellite_.env().send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, select));
    satellite_.putReplies[serial] = ReplyEntry{this, record.lid};
}

void Sync::startDeleteRead(DeleteRecord& record) {
    const int32_t serial = satellite_.env().nextSerial();
    dbms::Tql_Select_Data select;
    select.root_ids = {toId(record.lid)};
    select.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(cls::any, 0));
    select.flags = 0;
    select.min_eval_interval = 15;
    satellite_.env().send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, select));
    satellite_.deleteReplies[serial] = ReplyEntry{this, record.lid};
}

void Sync::advanceLocalCursor() {
    Environment& env = satellite_.env();
    dbms::Return_MasterID_Data answer;
    if (!local_lid.null()) {
        satellite_.trace("Getting local object after MID " + nodeText(local_mid));
        answer = env.getNextMasterId(dbms::Get_Next_MasterID_Data{mountpoint_.id, toId(local_mid)});
    } else {
        satellite_.trace("Getting first local object");
        answer = env.getFirstMasterId(mountpoint_.id);
    }
    while (answer.skip_this && !answer.master_id.empty())
        answer = env.getNextMasterId(dbms::Get_Next_MasterID_Data{mountpoint_.id, answer.master_id});
    if (!answer.skip_this && !answer.master_id.empty()) {
        if (answer.id.size() > 2) error::assertFail("Next ID returned from database is synthetic");
        if (answer.master_id.size() > 2)
            error::assertFail("Next master-ID returned from database is synthetic");
        local_lid = toNodeId(answer.id);
        local_mid = toNodeId(answer.master_id);
        local_copy_version = answer.obj_ver;
        local_locally_modified = answer.locally_modified;
        local_master_version = answer.master_ver;
        local_master_build = answer.master_build;
        local_slave_build = answer.slave_build;
        satellite_.trace("Local object " + nodeText(local_lid) + " with masterId " +
                         nodeText(local_mid));
        return;
    }
    local_lid = NodeId{};
    local_mid = NodeId{};
    satellite_.trace("No more local objects");
}

void Sync::enterStageTwo() {
    satellite_.trace("Entered full synchronization stage II");
    stage = 2;
    reportState();
    satellite_.logToStation(mountpoint_.gid, "Full synchronization stage II reached", 1);
    inspected = 0;
    const int32_t serial = satellite_.env().nextSerial();
    satellite_.env().send(
        queues::event_of<queues::GET_FIRST_ID>(kDatabase, serial, dbms::Get_First_ID_Data{}));
    satellite_.stageTwoRequests[serial] = this;
    stage_two_request = serial;
}

void Sync::inspectLocalObject(const tql::id_t& id) {
    std::unique_ptr<tql::select_result_t> object = tqlutil::selectOne(
        id,
        tql::select_node_t::createWithProperties(
            cls::any, {prop::masterId, prop::tsdbIndex, prop::tsdbIncident}, 0),
        0, satellite_.env().database());
    if (!object) {
        satellite_.log("Could not fetch object " + tql::id_t::toString(id) +
                       " in Sync::inspectLocalObject()");
        timeseries_objects.erase(id);
        return;
    }
    auto hasSeries = [&](uint32_t property) {
        const tql::property_t* p = object->findProperty(property);
        if (p == nullptr || p->is_null) return false;
        auto* index = dynamic_cast<const tql::property_index_t*>(p);
        return index != nullptr && index->value != static_cast<uint32_t>(-1);
    };
    uint32_t index = 0;
    if (hasSeries(prop::tsdbIncident))
        index = prop::tsdbIncident;
    else if (hasSeries(prop::tsdbIndex))
        index = prop::tsdbIndex;
    else {
        timeseries_objects.erase(id);
        return;
    }
    satellite_.trace("Object " + tql::id_t::toString(id) + " of class " +
                     tql::className(object->class_) + " has time series");
    tql::id_t mid;
    const tql::property_t* master = object->findProperty(prop::masterId);
    if (master != nullptr && !master->is_null) {
        tql::object_ref_t ref;
        master->getObject(ref);
        mid = ref.id;
    }
    timeseries_objects.emplace(id, std::make_pair(mid, index));
}

void Sync::setMountedDomain(const tql::id_t& id) {
    for (;;) {
        std::unique_ptr<tql::select_result_t> object = tqlutil::selectOne(
            mountpoint_.id,
            tql::select_node_t::createWithProperties(cls::mountPoint, {prop::mountedDomain}, 0), 0,
            satellite_.env().database());
        if (!object) {
            satellite_.log("Mountpoint lost, must have been deleted");
            return;
        }
        const tql::property_t* current = object->findProperty(prop::mountedDomain);
        if (current != nullptr && !current->is_null) {
            tql::object_ref_t ref;
            current->getObject(ref);
            if (ref.id == id) return;
        }
        tql::property_vector values;
        values.emplace_back(objectRef(prop::mountedDomain, id));
        try {
            tqlutil::update(mountpoint_.id, object->version, values, 0,
                            satellite_.env().database());
            return;
        } catch (const errors::tql& e) {
            if (e.code() == 1) {
                satellite_.log("Mountpoint lost, must have been deleted");
                return;
            }
            if (e.code() != 3) throw;
        }
    }
}

void Sync::startFullSync() {
    sync_mode = 1;
    satellite_.logToStation(mountpoint_.gid, "Full synchronization initiated", 2);
    updateMountStatus(12);
    protocol::RPCARGS_fullsyncStart args;
    args.mountId = nodeText(mountpoint_.masterRootId);
    fullsync_rpc_active = true;
    fullsync_rpc_handle =
        satellite_.call<protocol::RPCARGS_fullsyncStart, protocol::RPCRET_fullsyncStart>(
            mountpoint_.gid, kFullsyncStart, args,
            [this](int32_t h, const protocol::RPCRET_fullsyncStart& r) { fullsyncStartReply(h, r); },
            [this](int32_t, int32_t code) {
                fullsync_rpc_active = false;
                fail("Sync notification to master failed: " + grpc::errorText(code));
            },
            [this](int32_t, const std::string& text) {
                fullsync_rpc_active = false;
                fail("Sync notification to master failed: " + text);
            });
    satellite_.subscribeTsdbUpdates(mountpoint_.id);
}

void Sync::fullsyncStartReply(int32_t, const protocol::RPCRET_fullsyncStart& result) {
    fullsync_rpc_active = false;
    master_build = result.build;
    satellite_.log("Initiating synchronization of mount \"" + mountpoint_.name + "\"");
    try {
        advanceLocalCursor();
        issueGetNext(tql::id_t{});
    } catch (const errors::rpc_error& e) {
        fail("SS: " + e.message());
    }
}

void Sync::stageTwoReply(const dbms::Return_ID_Data& reply) {
    if (reply.id_trace.empty()) {
        satellite_.trace("Stage II of full sync complete (inspected " + std::to_string(inspected) +
                         " objects)");
        completeFullSync();
        return;
    }
    ++inspected;
    const tql::id_t last = reply.id_trace.back().id;
    const int32_t serial = satellite_.env().nextSerial();
    satellite_.env().send(
        queues::event_of<queues::GET_NEXT_ID>(kDatabase, serial, dbms::Get_Next_ID_Data{last}));
    satellite_.stageTwoRequests[serial] = this;
    stage_two_request = serial;
    bool below = false;
    for (std::size_t i = 0; i + 1 < reply.id_trace.size(); ++i)
        if (reply.id_trace[i].id == mountpoint_.id) below = true;
    if (!below) return;
    std::unique_ptr<tql::property_t> master;
    try {
        master = tqlutil::getProperty(last, cls::any, prop::masterId, satellite_.env().database());
    } catch (const errors::tql& e) {
        if (e.code() != 2 && e.code() != 7) throw;
    }
    if (!master || master->is_null) {
        satellite_.trace("Discovered locally created object that needs to be propagated: " +
                         tql::id_t::toString(last));
        markForPropagation(toNodeId(last, true));
    } else {
        satellite_.trace("Local object " + tql::id_t::toString(last) +
                         " does have a MasterID and need not be propagated");
    }
}

void Sync::masterNotify(const tql::id_t& mid) {
    satellite_.trace("Master notified us about update to MID:" + tql::id_t::toString(mid));
    if (sync_mode == 0) {
        satellite_.log("Got update notificationwhen not syncing at all..");
        return;
    }
    if (mid.size() == 3) {
        satellite_.log("Got synthetic object notify from master; MID:" + tql::id_t::toString(mid));
        return;
    }
    NodeId lid;
    tql::version_t version;
    const NodeId m = toNodeId(mid, true);
    if (masterToLocalId(m, false, lid, version))
        queueRefetch(m, lid, version);
    else
        enqueueGet(m, true);
}

}  // namespace gridsat
