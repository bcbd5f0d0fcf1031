// The master's record of one satellite station synchronising one mounted
// domain: the station's access checks, the notify calls it has not yet
// answered, the time-series uploads it is half-way through, and the state
// reported for the DomainExport object that exports the domain to it.
//
// A record exists from the station's fullsyncStart until the station stops
// answering notifications, loses its endpoint security, starts over, or the
// process ends. Every change of the master's database is told to each
// record whose station may see the changed object.
//
// Single-threaded, like the whole master.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/identifiers.h"
#include "common/utime.h"
#include "queues/messages.h"
#include "server/grid/gridmaster/export_access.h"

namespace gridmaster {

class Master;

// The bytes of one time-series upload collected so far.
struct FragmentBuffer {
    uint32_t next = 0;
    std::string bytes;
};

class StationSync {
  public:
    StationSync(Master& master, uint32_t stationGid, tql::id_t mountRoot, tql::id_t exportObject);
    // Cancels the unanswered notifications and reports the export idle.
    ~StationSync();
    StationSync(const StationSync&) = delete;
    StationSync& operator=(const StationSync&) = delete;

    void setState(int32_t state);
    void refreshState();
    // The incident on the DomainExport object, also logged.
    void logIncident(const std::string& text, int32_t level);

    const uint32_t stationGid;
    const tql::id_t mountRoot;
    ReferenceMonitor monitor;
    const tql::id_t exportObject;
    std::map<tql::id_t, FragmentBuffer> fragments;
    std::set<int32_t> pendingNotifications;
    uint32_t pendingCount = 0;
    int32_t exportState = 0;
    // Set at the process's end: the database hears nothing more.
    bool silent = false;

  private:
    Master& master_;
};

// The records, ordered by station and then by mount root.
class SyncRecords {
  public:
    using Key = std::pair<uint32_t, tql::id_t>;

    explicit SyncRecords(Master& master) : master_(master) {}

    StationSync* find(uint32_t gid, const tql::id_t& mountRoot);
    // A new record under a key the caller has freed.
    StationSync& begin(uint32_t gid, const tql::id_t& mountRoot, const tql::id_t& exportObject);
    void drop(uint32_t gid, const tql::id_t& mountRoot, const std::string& reason);
    void dropStation(uint32_t gid, const std::string& reason);
    // Re-sends every record's state, at most once a period.
    void refreshExportStates(const utime& now, const utime& period);
    // A change reported by the all-objects subscription.
    void onObjectChange(const dbms::Return_Tql_Simple_Subscribe_Data& change);
    // Tells the record's station that the object changed. A call the
    // station refused for a cookie this server did not know yet goes again,
    // a few times at most: the transport has asked for the cookie meanwhile.
    void notify(StationSync& record, const tql::id_t& object, int attempt = 0);
    // The bytes of the unfinished uploads of one station, all mounts.
    size_t fragmentBytes(uint32_t gid) const;

    size_t size() const { return records_.size(); }
    // Ends every record without incidents (the process's end).
    void clear() {
        for (auto& entry : records_) entry.second->silent = true;
        records_.clear();
    }

  private:
    Master& master_;
    std::map<Key, std::unique_ptr<StationSync>> records_;
    utime lastRefresh_{0, 0};
    bool refreshed_ = false;
};

}  // namespace gridmaster
