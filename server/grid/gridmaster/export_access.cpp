/*
 * Decides object by object and property by property what a station may read, change or create
 * under one mount root. A walk over a result tree fills the export table; the monitor's
 * constructor looks up its root there and keeps the verdict in two flags. The object checks test
 * that verdict first, then the class, and where position matters they ask the hierarchy manager.
 * The property checks look at neither the flags nor the hierarchy, so they do not replace the
 * object checks. The monitor keeps a reference to the hierarchy manager, which must outlive it,
 * but not to the table.
 */
#include "server/grid/gridmaster/export_access.h"

#include <utility>

#include "common/property.h"

namespace gridmaster {

namespace {

// The query engine's mark of a Domain whose properties a station may set.
constexpr int32_t kWritableDomainFlag = 4;

constexpr uint32_t kMasterId = 3800;
constexpr uint32_t kCopyVersion = 3801;
constexpr uint32_t kMasterVersion = 3802;
constexpr uint32_t kMasterBuild = 3804;
constexpr uint32_t kSlaveBuild = 3805;

// 3413 and 3414 are not in this set, so it cannot be folded into one range.
bool isStationKey(uint32_t id) {
    return id == 3410 || id == 3411 || id == 3412 || id == 3415 || id == 3416 || id == 3417;
}

void collectExports(ExportTable& table, const tql::select_result_t& node) {
    if (node.class_ == cls::Domain) {
        std::set<uint32_t> stations;
        for (const auto& child : node.children) {
            if (!child || child->class_ != cls::DomainExport) continue;
            // The cast gives null for a property of another type too, so such a child adds no
            // station.
            const auto* gid =
                dynamic_cast<const tql::property_gid_t*>(child->findProperty(EXPORT_GID_PROPERTY));
            if (gid != nullptr && !gid->is_null) stations.insert(gid->value);
        }
        // A Domain whose export children yield no gid gets no entry, and the monitor then treats
        // it as not exported at all.
        if (!stations.empty()) table[node.id] = std::move(stations);
    }
    // Descends through children of every class, so a Domain below some other kind of object is
    // found too.
    for (const auto& child : node.children)
        if (child) collectExports(table, *child);
}

// Creatable below the mount root besides the ranges of mayCreateIn.
bool creatableClass(uint32_t c) {
    switch (c) {
        case 0: case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
        case 11: case 14: case 21: case 22: case 56: case 57: case 59: case 60: case 61:
        case 62: case 63: case 67: case 68: case 69: case 70: case 71: case 77: case 87:
        case 88: case 90: case 92:
            return true;
        default:
            // This range takes in 27 to 37, which mayUpdate refuses: objects of those classes can
            // be created but not changed afterwards.
            return c >= 27 && c <= 50;
    }
}

// None of these is in creatableClass either, so they would be refused anyway; testing them first
// keeps them out of the "unhandled class" log line.
bool neverCreatable(uint32_t c) { return c == 51 || c == 52 || c == 53 || c == 58 || c == 74; }

}  // namespace

ExportTable& exportTable() {
    static ExportTable table;
    return table;
}

void rebuildExportTable(ExportTable& table, const tql::select_result_t& root) {
    table.clear();
    collectExports(table, root);
}

const std::set<uint32_t>& exportStationsOf(const ExportTable& table, const tql::id_t& domain) {
    // A shared empty set lets the function return a reference on a miss. A reference to a real
    // entry lasts only until rebuildExportTable clears the table.
    static const std::set<uint32_t> none;
    auto it = table.find(domain);
    return it == table.end() ? none : it->second;
}

ReferenceMonitor::ReferenceMonitor(const tql::id_t& mountPointId, uint32_t stationGid,
                                   const ExportTable& table, tql::HierarchyManager& hierarchy,
                                   LogSink log, bool trace)
    : exportRoot_(mountPointId), hierarchy_(hierarchy), log_(std::move(log)), trace_(trace) {
    const std::string root = tql::id_t::toString(exportRoot_);
    auto it = table.find(exportRoot_);
    if (it == table.end()) {
        // log_ is used rather than log, which the initialiser list has already moved from.
        if (log_) log_("Mountpoint " + root + " not exported");
        return;
    }
    // An entry that lacks this station leaves exportAllowed_ false but clears exportUnknown_,
    // which sets it apart from a root with no entry.
    exportAllowed_ = it->second.count(stationGid) != 0;
    exportUnknown_ = false;
    if (log_)
        log_("Mountpoint " + root + " export: " + (exportAllowed_ ? "allowed" : "not allowed"));
}

bool ReferenceMonitor::atOrBelowRoot(const tql::id_t& id) {
    return hierarchy_.isAncestor(exportRoot_, id);
}

// The same query as atOrBelowRoot with the arguments swapped; the candidate ancestor goes first.
bool ReferenceMonitor::atOrAboveRoot(const tql::id_t& id) {
    return hierarchy_.isAncestor(id, exportRoot_);
}

bool ReferenceMonitor::mayAccess(const tql::id_t& id, uint32_t classId) {
    if (!exportAllowed_) {
        if (tracing())
            trace("Access to " + tql::id_t::toString(id) + " for export " +
                  tql::id_t::toString(exportRoot_) + " denied per default");
        return false;
    }
    bool granted = false;
    switch (classId) {
        // The one class granted wherever the object lies. Classes not listed here are refused,
        // among them the 0xFFFFFFFF that classOf returns after a failed lookup.
        case cls::Plan:
            granted = true;
            break;
        case cls::Check: case cls::Domain: case cls::Node: case cls::Report:
        case cls::ReportResult: case cls::EnumerationValue:
            granted = atOrBelowRoot(id);
            break;
        case cls::NodeInfoGroup: case cls::NodeSummary: case cls::PropertySpecialValue:
            granted = atOrAboveRoot(id) || atOrBelowRoot(id);
            break;
        default:
            break;
    }
    if (tracing())
        trace("Access to " + tql::id_t::toString(id) + ":" + std::to_string(classId) +
              " for export " + tql::id_t::toString(exportRoot_) +
              (granted ? " granted" : " denied"));
    return granted;
}

bool ReferenceMonitor::mayUpdate(const tql::id_t& id, uint32_t classId) {
    if (!exportAllowed_ || exportUnknown_) {
        if (tracing())
            trace("Update of " + tql::id_t::toString(id) + " for export " +
                  tql::id_t::toString(exportRoot_) + " denied per default");
        return false;
    }
    if (classId == cls::ReportIssue || classId == cls::User ||
        (classId >= cls::MibObject && classId <= cls::Event)) {
        if (tracing()) trace("Trying to update origin type " + std::to_string(classId));
        return false;
    }
    // Classes above Event, such as 60, get past the previous test and are refused here, so only
    // classes below MibObject other than 7 and 8 can be updated.
    const bool granted = classId < cls::MibObject && atOrBelowRoot(id);
    if (tracing())
        trace("Update of " + tql::id_t::toString(id) + " for export " +
              tql::id_t::toString(exportRoot_) + (granted ? " granted" : " denied"));
    return granted;
}

bool ReferenceMonitor::mayCreateIn(const tql::id_t& parent, uint32_t classId) {
    if (!exportAllowed_ || exportUnknown_) return false;
    if (neverCreatable(classId)) return false;
    if (!creatableClass(classId)) {
        if (log_) log_("Create got unhandled class " + tql::className(classId));
        return false;
    }
    // The class to be created was settled above; position is judged by the parent, as the new
    // object has no place in the hierarchy yet.
    return atOrBelowRoot(parent);
}

bool ReferenceMonitor::mayReadProperty(uint32_t propertyId, const tql::select_result_t*) {
    // 3803 lies between these numbers but is not among them, so it stays readable.
    return propertyId != kMasterId && propertyId != kCopyVersion && propertyId != kMasterVersion &&
           propertyId != kMasterBuild && propertyId != kSlaveBuild;
}

bool ReferenceMonitor::mayWriteProperty(uint32_t propertyId, const tql::select_result_t* node,
                                        const tql::select_result_t*) {
    if (isStationKey(propertyId)) return false;
    // Without a node there is no class or flag to judge by, so only the station keys are refused.
    if (!node) return true;
    if (node->class_ != cls::Domain || (node->flags & kWritableDomainFlag) != 0) return true;
    return node->id == exportRoot_;
}

}  // namespace gridmaster
