// The entries of box views and graphical views, nested views included,
// gathered into one map, the statuses of their objects read with as few
// selects as possible, and the statuses and counts by state of whole views
// worked out from them. Only reads; nothing lives beyond the request.
//
// A record borrows its entry's result object: every select that this file
// sends is kept to the end of the run (keep_for_page), so a record stays
// valid as long as the page is being built.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/result_object.h"

namespace cgi::views {

// Status numbers of the status enumeration: a greater number is worse.
inline constexpr uint32_t kStatusType = 0x10005;
inline constexpr uint32_t kViewTypeType = 0x1001D;
inline constexpr int32_t kYetUnknown = 10;
inline constexpr int32_t kUnknown = 11;
inline constexpr int32_t kWarning = 12;
inline constexpr int32_t kAlert = 13;
// Kinds of an entry (viewType): 0 a domain, 3 a box view, 4 a graphical
// view; the other values are plain objects.
inline constexpr uint32_t kDomainEntry = 0;
inline constexpr uint32_t kBoxViewEntry = 3;
inline constexpr uint32_t kGraphicalViewEntry = 4;

struct ViewEntryRecord {
    std::string entryId;
    uint32_t viewType = 0;
    std::set<std::string> nodeClasses;  // ascending; empty when null
    const tqlquery::Object* object = nullptr;
};

// Records by the id of the view that holds them, in the order added.
using ViewEntryMap = std::multimap<std::string, ViewEntryRecord>;
// Status by entry status key; a key added again keeps its first status.
using EntryStatusMap = std::map<std::string, int32_t>;

// The entry id, then ":" and each node-class id in ascending order.
std::string entryStatusKey(const ViewEntryRecord& record);

// The node classes of the system with their labels, selected from the
// session's root once per request. A new request in the same process (a
// test) forgets the old one with forgetNodeClassHierarchy.
const NodeClassHierarchy& loadNodeClassHierarchy();
void forgetNodeClassHierarchy();
// The class's longLabel, or "" when the hierarchy does not know the id.
std::string nodeClassLabel(const NodeClassHierarchy& hierarchy, const std::string& classId);

// Adds the entries of every view found below the object; nested views that
// the tree lacks are fetched.
void collectViewEntries(ViewEntryMap& entries, const tqlquery::Object& object);
// Selects the entries (of the class childClass, "ViewEntry" or
// "GraphicalViewNode") of the view and adds them, nested views included. A
// view already a key is not fetched again, so cycles end.
void fetchViewEntries(ViewEntryMap& entries, const std::string& viewId,
                      const std::string& childClass);
// Adds the status of every entry that is not a view: one select for all
// plain objects (sent also when there is none), one per domain entry with
// node classes.
void fetchEntryStatuses(EntryStatusMap& statuses, const ViewEntryMap& entries);

int32_t viewStatus(const std::string& viewId, const ViewEntryMap& entries,
                   const EntryStatusMap& statuses);
// Adds to the counters: below Warning (Yet unknown, downtime and dependent
// states too) counts OK, Warning warning, Alert or more alert.
void countViewBoxStates(const std::string& viewId, const ViewEntryMap& entries,
                        const EntryStatusMap& statuses, int32_t& ok, int32_t& warning,
                        int32_t& alert);

// The domain's result object with its nodes that belong to every class of
// the set and their status children; null when nothing matched or when a
// class is no longer in the hierarchy (no select is sent then).
const tqlquery::Object* filteredDomainStatusSelect(const std::string& domainId,
                                                   const std::set<std::string>& classIds);
// Raises worst and adds to the counters over the nodes below the object:
// below Yet unknown or Unknown counts OK, Warning warning, Alert alert; Yet
// unknown raises worst but counts nowhere.
void countFilteredDomainStatuses(const tqlquery::Object& object, int32_t& worst, int32_t& ok,
                                 int32_t& warning, int32_t& alert);

// The View or GraphicalView below the object with that id (depth first, not
// searching inside other views); null when none.
const tqlquery::Object* findViewNode(const tqlquery::Object& object, const std::string& id);

// The status of an object from its status children: a StatusInfo's worst
// decides, a ScoreInfo's status only while nothing else has.
int32_t statusOfChildren(const tqlquery::Object& object);

}  // namespace cgi::views
