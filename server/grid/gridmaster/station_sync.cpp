/*
 * Keeps the master's records of running synchronisations, keyed by station gid and mount root, and
 * turns database change reports into notify calls to stations. A record is entered by begin;
 * onObjectChange then updates the master's class and hierarchy knowledge, asks each record's
 * monitor whether its station may see the object, and hands the matches to notify. Failed calls,
 * or too many unanswered ones, end the record through drop. Export states and incidents go to the
 * database as events, with no reply awaited here.
 */
#include "server/grid/gridmaster/station_sync.h"

#include <vector>

#include "common/errors.h"
#include "common/property.h"
#include "protocol/grid_protocol.h"
#include "server/grid/gridmaster/master.h"
#include "tql/grpc_call.h"

namespace gridmaster {

namespace {

constexpr uint16_t kNotifyProcedure = 7;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

}  // namespace

// The monitor is built from the member mountRoot because root has already been moved from. Members
// are initialised in declaration order, so mountRoot must stay declared ahead of monitor.
StationSync::StationSync(Master& master, uint32_t gid, tql::id_t root, tql::id_t exportObj)
    : stationGid(gid),
      mountRoot(std::move(root)),
      monitor(mountRoot, gid, master.exports(), master.hierarchy(),
              [&master](const std::string& line) { master.log(line); }, master.syncTrace()),
      exportObject(std::move(exportObj)),
      master_(master) {
    // The lookup holds master by reference, so the master has to outlive this record.
    monitor.setClassLookup([&master](const tql::id_t& id) { return master.classOf(id); });
}

// Ending a record cancels its outstanding notify calls, then reports state 0 to the database
// unless silent is set.
StationSync::~StationSync() {
    for (int32_t handle : pendingNotifications) grpc::cancel(handle, true, master_.env());
    if (!silent) setState(0);
}

// The state is stored before it is sent, since refreshState reads it from the member and later
// sends the same value again.
void StationSync::setState(int32_t state) {
    exportState = state;
    refreshState();
}

void StationSync::refreshState() {
    dbms::Data_DomainExport_State_Data data;
    data.id = exportObject;
    data.state = exportState;
    master_.env().send(queues::event_of<queues::DATA_DOMAINEXPORT_STATE>(kDatabase, 0, data));
}

void StationSync::logIncident(const std::string& text, int32_t level) {
    dbms::Put_IncidentLog_Data data;
    data.time = master_.env().now().sec;
    data.host_id = exportObject;
    data.text = text;
    data.level = level;
    master_.env().send(queues::event_of<queues::PUT_INCIDENTLOG>(kDatabase, 0, data));
    master_.log("Sync notification for " + tql::gidToString(stationGid) +
                " MRID:" + idText(mountRoot) + ": " + text);
}

StationSync* SyncRecords::find(uint32_t gid, const tql::id_t& mountRoot) {
    auto it = records_.find(Key{gid, mountRoot});
    return it == records_.end() ? nullptr : it->second.get();
}

// The reference is taken before the pointer moves into the map. It stays valid because the move
// leaves the heap object where it is, but it dangles once the record is dropped.
StationSync& SyncRecords::begin(uint32_t gid, const tql::id_t& mountRoot,
                                const tql::id_t& exportObject) {
    auto record = std::make_unique<StationSync>(master_, gid, mountRoot, exportObject);
    record->setState(1);
    StationSync& entered = *record;
    records_[Key{gid, mountRoot}] = std::move(record);
    entered.logIncident("Beginning synchronization", 1);
    return entered;
}

void SyncRecords::drop(uint32_t gid, const tql::id_t& mountRoot, const std::string& reason) {
    auto it = records_.find(Key{gid, mountRoot});
    if (it == records_.end()) return;
    // The incident is logged while the record is still in place, as it needs the record's export
    // object and mount root.
    it->second->logIncident("Synchronization lost: " + reason, 4);
    // The record leaves the map before it is destroyed, so that nothing
    // its destruction sets off finds it half gone.
    std::unique_ptr<StationSync> record = std::move(it->second);
    records_.erase(it);
    record.reset();
}

void SyncRecords::dropStation(uint32_t gid, const std::string& reason) {
    if (gid == 0xFFFFFFFFu) error::assertFail("Unhandled case");
    // The roots are copied out first because drop erases from the map that this loop walks. Keys
    // sort by gid first, so one station's records lie next to each other.
    std::vector<tql::id_t> roots;
    for (auto it = records_.lower_bound(Key{gid, tql::id_t{}});
         it != records_.end() && it->first.first == gid; ++it)
        roots.push_back(it->first.second);
    for (const tql::id_t& root : roots) drop(gid, root, reason);
}

void SyncRecords::refreshExportStates(const utime& now, const utime& period) {
    // The first call always refreshes. After that, with a last refresh at 100 and a period of 60,
    // a call at 159 returns here and one at 160 resends the states.
    if (refreshed_ && !utime_less_equal(utime_add(lastRefresh_, period), now)) return;
    refreshed_ = true;
    lastRefresh_ = now;
    for (auto& entry : records_) entry.second->refreshState();
}

void SyncRecords::onObjectChange(const dbms::Return_Tql_Simple_Subscribe_Data& change) {
    if (change.obj_path.empty()) {
        master_.log("Got empty path from database simple subscription.. Can't happen");
        return;
    }
    // The database reports the changed object first, then each parent up to
    // the root.
    const tql::path_entry_t& changed = change.obj_path.front();
    if (changed.id.empty()) return;
    // The path names the classes of the changed object and its ancestors.
    for (size_t i = 0; i < change.obj_path.size(); ++i) {
        const tql::path_entry_t& entry = change.obj_path[i];
        master_.rememberClass(entry.id, static_cast<uint32_t>(entry.class_));
        // For a path A, B, C this learns that B is the parent of A and C the parent of B; the last
        // entry has no parent to learn. It must run before the walk over the records, whose
        // monitors consult the same hierarchy.
        if (i + 1 < change.obj_path.size())
            master_.hierarchy().learn(entry.id, change.obj_path[i + 1].id);
    }
    const bool trace = master_.syncTrace();
    if (trace)
        master_.trace("Seeing which stations should know about change to " + idText(changed.id) +
                      " class " + tql::className(static_cast<uint32_t>(changed.class_)) +
                      " origin " + idText(change.origin.domain_id));
    for (auto it = records_.begin(); it != records_.end();) {
        StationSync& record = *it->second;
        const bool tell =
            record.monitor.mayAccess(changed.id, static_cast<uint32_t>(changed.class_));
        if (trace)
            master_.trace("Send notify to " + tql::gidToString(record.stationGid) + "? " +
                          (tell ? "yes" : "no"));
        // notify may drop the record: the walk moves on first.
        ++it;
        if (tell) notify(record, changed.id);
    }
}

namespace {

// The transport's answer to a call that the station refused for its cookie.
constexpr int32_t kBadCookie = 1;
// Calls of one notification refused so before the station counts as lost.
constexpr int kBadCookieAttempts = 4;

}  // namespace

void SyncRecords::notify(StationSync& record, const tql::id_t& object, int attempt) {
    // With a limit of 10, the eleventh notification finds ten unanswered and drops the record
    // instead of calling. The record is destroyed by then, so nothing may touch it afterwards.
    if (record.pendingCount >= master_.notifyQueueLimit()) {
        drop(record.stationGid, record.mountRoot,
             "Satellite not responding to notifications in a timely manner");
        return;
    }
    if (master_.syncTrace())
        master_.trace("Notifying " + tql::gidToString(record.stationGid) +
                      " of update to MID:" + idText(object));
    protocol::RPCARGS_notify args;
    args.mountId = idText(record.mountRoot);
    args.id = idText(object);
    // The callbacks capture this copy of the key rather than the record, which may be gone when
    // the answer arrives.
    const Key key{record.stationGid, record.mountRoot};
    const int32_t handle = grpc::call<protocol::RPCARGS_notify, protocol::RPCRET_notify>(
        record.stationGid, kNotifyProcedure, args,
        [this, key](int32_t h, const protocol::RPCRET_notify&) {
            if (StationSync* r = find(key.first, key.second)) {
                if (r->pendingNotifications.erase(h) != 0) --r->pendingCount;
            }
        },
        [this, key, object, attempt](int32_t h, int32_t code) {
            StationSync* r = find(key.first, key.second);
            if (r == nullptr) return;
            // The refused call is taken off the count before any retry, so that a retry doesn't
            // count twice towards the queue limit.
            if (r->pendingNotifications.erase(h) != 0) --r->pendingCount;
            // The first call to a station that this server's front end has
            // no cookie for yet is refused so, and the sync must not be lost
            // for it.
            if (code == kBadCookie && attempt + 1 < kBadCookieAttempts) {
                // The nested notify may itself drop the record, so r must not be used after it.
                notify(*r, object, attempt + 1);
                return;
            }
            master_.log("Station " + tql::gidToString(key.first) +
                        " did not receive notification event (e=" + std::to_string(code) + ")");
            drop(key.first, key.second, "Satellite not responding to notification");
        },
        master_.env());
    // The handle set and pendingCount change together: the set serves cancellation and recognises
    // answers, the count is what the limit is checked against.
    record.pendingNotifications.insert(handle);
    ++record.pendingCount;
}

// Sums the buffered bytes over the station's mounts, so uploads spread across several mounts add
// up to one total. A station without records gives 0.
size_t SyncRecords::fragmentBytes(uint32_t gid) const {
    size_t total = 0;
    for (auto it = records_.lower_bound(Key{gid, tql::id_t{}});
         it != records_.end() && it->first.first == gid; ++it)
        for (const auto& buffer : it->second->fragments) total += buffer.second.bytes.size();
    return total;
}

}  // namespace gridmaster
