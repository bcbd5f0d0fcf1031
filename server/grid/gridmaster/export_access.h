// What a satellite may see and change of the master's object database:
// the table of exported domains and the stations each is exported to, and
// the access checks of one synchronisation of a station and mount root.
//
// A station reaches only the domain an administrator exported to it (a
// Domain with a DomainExport child naming the station's gid) and what lies
// below it, plus the shared objects every station needs to read (plans,
// and the summary objects above the mount). The verdict on the export is
// taken once, when the synchronisation starts; a changed export reaches
// the station through its next synchronisation.
//
// Single-threaded, like the whole master.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "tql/hierarchy_manager.h"
#include "tql/object_convert.h"

namespace gridmaster {

// Exported domain id to the gids of the stations allowed to mount it.
using ExportTable = std::map<tql::id_t, std::set<uint32_t>>;

// The process's table.
ExportTable& exportTable();

// Replaces the table by the exports found in a domain tree: each Domain
// with DomainExport children gets the set of their gids; a domain without
// one has no entry.
void rebuildExportTable(ExportTable& table, const tql::select_result_t& root);

// The stations the domain itself is exported to; an ancestor's export does
// not count. Empty when the domain has no entry.
const std::set<uint32_t>& exportStationsOf(const ExportTable& table, const tql::id_t& domain);

// The class numbers the checks decide by.
namespace cls {
constexpr uint32_t NodeInfoGroup = 0;
constexpr uint32_t Check = 1;
constexpr uint32_t NodeSummary = 2;
constexpr uint32_t Domain = 3;
constexpr uint32_t Node = 4;
constexpr uint32_t Report = 5;
constexpr uint32_t ReportResult = 6;
constexpr uint32_t ReportIssue = 7;
constexpr uint32_t User = 8;
constexpr uint32_t EnumerationValue = 18;
constexpr uint32_t PropertySpecialValue = 26;
constexpr uint32_t MibObject = 27;
constexpr uint32_t Plan = 33;
constexpr uint32_t Event = 37;
constexpr uint32_t DomainExport = 75;
}  // namespace cls

// The DomainExport property naming the station.
constexpr uint32_t EXPORT_GID_PROPERTY = 3400;

// The log mask bit of the synchronisation traces.
constexpr uint32_t kSyncTraceBit = 0x2000000;

using LogSink = std::function<void(const std::string&)>;

class ReferenceMonitor final : public objectio::ReferenceMonitor {
  public:
    // Takes the verdict on the export from the table and logs it. The
    // hierarchy answers the ancestor questions; the log receives the lines
    // that are always written and, when trace is set, the trace lines.
    ReferenceMonitor(const tql::id_t& mountPointId, uint32_t stationGid, const ExportTable& table,
                     tql::HierarchyManager& hierarchy, LogSink log, bool trace);

    // The checks by object id and class number.
    bool mayAccess(const tql::id_t& id, uint32_t classId);
    bool mayUpdate(const tql::id_t& id, uint32_t classId);
    bool mayCreateIn(const tql::id_t& parent, uint32_t classId);
    // The same over an object of a select result, by its class.
    bool mayAccess(const tql::select_result_t& object) { return mayAccess(object.id, object.class_); }
    bool mayUpdate(const tql::select_result_t& object) { return mayUpdate(object.id, object.class_); }

    // Where a reference's class comes from: a reference carries none of its
    // own, and the database's origin type is an access kind, not a class.
    // The lookup answers the class or -1 when the object cannot be found;
    // without one the origin's type stands for it.
    using ClassLookup = std::function<int64_t(const tql::id_t&)>;
    void setClassLookup(ClassLookup lookup) { classLookup_ = std::move(lookup); }

    // The object-conversion interface.
    bool mayRead(const tql::object_ref_t& ref) override { return mayAccess(ref.id, classOf(ref)); }
    bool mayChange(const tql::object_ref_t& ref) override {
        return mayUpdate(ref.id, classOf(ref));
    }
    bool mayCreate(const tql::object_ref_t& parent, uint32_t classId) override {
        return mayCreateIn(parent.id, classId);
    }
    // The master's own bookkeeping properties are never carried.
    bool mayReadProperty(uint32_t propertyId, const tql::select_result_t* node) override;
    // Station keys are never written; a Domain other than the mount root
    // is written only where the query engine flags it so.
    bool mayWriteProperty(uint32_t propertyId, const tql::select_result_t* node,
                          const tql::select_result_t* parent) override;
    // Password digests travel as stored: a satellite keeps its users'
    // logins working with the digests the master holds.
    bool mayHandlePasswords(const tql::select_result_t*, const tql::select_result_t*) override {
        return true;
    }

    // An object above the export root on the way down from the database
    // root (not the root itself).
    bool isAboveRoot(const tql::id_t& id) { return id != exportRoot_ && atOrAboveRoot(id); }

    const tql::id_t& exportRoot() const { return exportRoot_; }
    bool exportAllowed() const { return exportAllowed_; }
    bool exportUnknown() const { return exportUnknown_; }

  private:
    uint32_t classOf(const tql::object_ref_t& ref) const {
        if (!classLookup_) return static_cast<uint32_t>(ref.origin.type);
        const int64_t c = classLookup_(ref.id);
        return c < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(c);
    }
    bool atOrBelowRoot(const tql::id_t& id);
    bool atOrAboveRoot(const tql::id_t& id);
    // The trace texts are built only when they are written: the checks run
    // for every object a synchronisation touches.
    bool tracing() const { return trace_ && log_; }
    void trace(const std::string& line) { log_(line); }

    tql::id_t exportRoot_;
    bool exportAllowed_ = false;
    bool exportUnknown_ = true;
    tql::HierarchyManager& hierarchy_;
    LogSink log_;
    bool trace_;
    ClassLookup classLookup_;
};

}  // namespace gridmaster
