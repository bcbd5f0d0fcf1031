/*
 * Gathers the entries of views into one multimap, reads the statuses of the objects they name, and
 * works out the status and state counts of a view from both. The order is fixed:
 * collectViewEntries or fetchViewEntries fills the map first, following nested views through the
 * tree or by new selects, then fetchEntryStatuses fills the statuses from it, and viewStatus and
 * countViewBoxStates read the two without sending anything. The maps belong to the caller; the
 * state shared here is the node-class hierarchy, which class-filtered domains need.
 */
#include "cgi/views/view_entries.h"

#include <list>
#include <memory>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"

namespace cgi::views {

namespace {

constexpr const char* kHierarchyQuery =
    "Domain* > NodeClass[longLabel, inheritsFrom, autoPromote, name, hasIcon]";
constexpr const char* kStatusChildren = "(StatusInfo[worst] | ScoreInfo[status])";

std::unique_ptr<NodeClassHierarchy>& requestHierarchy() {
    static std::unique_ptr<NodeClassHierarchy> hierarchy;
    return hierarchy;
}

// The record of an entry object, or false for an entry without kind or
// object (a deleted one).
bool readEntry(const tqlquery::Object& entry, ViewEntryRecord& record) {
    if (entry.is_null("viewType") || entry.is_null("entry")) return false;
    record.entryId = entry.get_object("entry");
    record.viewType = entry.get_enum("viewType", kViewTypeType);
    record.nodeClasses.clear();
    if (entry.has("nodeClasses") && !entry.is_null("nodeClasses")) {
        std::list<std::string> ids;
        entry.get_objectset("nodeClasses", ids);
        record.nodeClasses.insert(ids.begin(), ids.end());
    }
    // Only the address is stored, so the record must not outlive the result tree that holds the
    // entry.
    record.object = &entry;
    return true;
}

bool isViewEntry(uint32_t viewType) {
    return viewType == kBoxViewEntry || viewType == kGraphicalViewEntry;
}

// Everything but a box view gives GraphicalViewNode, so the callers test isViewEntry first.
const char* childClassOf(uint32_t viewType) {
    return viewType == kBoxViewEntry ? "ViewEntry" : "GraphicalViewNode";
}

int32_t statusAt(const EntryStatusMap& statuses, const ViewEntryRecord& record) {
    const auto found = statuses.find(entryStatusKey(record));
    return found == statuses.end() ? 0 : found->second;
}

// Takes the maximum over the entries, depth first. The visited set is shared by the whole walk,
// which ends cycles without losing a status: if A holds B and C, and C holds B too, B gives 0 on
// its second visit, but its status has reached A by the first. An inner result may thus be
// partial; the outermost one is complete.
int32_t visitView(const std::string& viewId, const ViewEntryMap& entries,
                  const EntryStatusMap& statuses, std::set<std::string>& visited) {
    visited.insert(viewId);
    int32_t result = 0;
    const auto range = entries.equal_range(viewId);
    for (auto it = range.first; it != range.second; ++it) {
        const ViewEntryRecord& record = it->second;
        int32_t status = 0;
        if (isViewEntry(record.viewType)) {
            if (visited.count(record.entryId) == 0) {
                status = visitView(record.entryId, entries, statuses, visited);
            }
        } else {
            status = statusAt(statuses, record);
        }
        if (status > result) result = status;
    }
    return result;
}

}  // namespace

// The set sorts ids as text, so an entry "5" with the classes "7" and "12" gives "5:12:7" in
// whatever order they were read. Without classes the key is the bare id, under which
// fetchEntryStatuses files plain objects.
std::string entryStatusKey(const ViewEntryRecord& record) {
    std::string key = record.entryId;
    for (const std::string& classId : record.nodeClasses) key += ":" + classId;
    return key;
}

const NodeClassHierarchy& loadNodeClassHierarchy() {
    std::unique_ptr<NodeClassHierarchy>& hierarchy = requestHierarchy();
    if (hierarchy) return *hierarchy;
    const std::string rootId = requestSession()->rootId();
    tqlquery::Select& select = keep_for_page(send_select(rootId, kHierarchyQuery));
    await_select(select);
    // Assigned after the wait, so an exception there leaves nothing stored, but before the root is
    // looked up: a missing root leaves an empty hierarchy that later calls reuse without a new
    // select.
    hierarchy = std::make_unique<NodeClassHierarchy>();
    if (tqlquery::Object* root = select.find_result_opt(rootId)) {
        extract_nodeclass_hierarchy_root(*hierarchy, *root);
    }
    return *hierarchy;
}

// References handed out earlier by loadNodeClassHierarchy dangle after this.
void forgetNodeClassHierarchy() { requestHierarchy().reset(); }

std::string nodeClassLabel(const NodeClassHierarchy& hierarchy, const std::string& classId) {
    const auto found = hierarchy.classes.find(classId);
    if (found == hierarchy.classes.end()) return "";
    return found->second->get_text("longLabel");
}

// Objects that are neither entries nor views are only passed through, so the walk can start above
// the views. Records are filed under the id of the entry's direct parent.
void collectViewEntries(ViewEntryMap& entries, const tqlquery::Object& object) {
    for (const auto& child : object.children()) {
        const std::string& cls = child->className();
        if (cls == "ViewEntry" || cls == "GraphicalViewNode") {
            ViewEntryRecord record;
            if (!readEntry(*child, record)) continue;
            // Added before the nested view is followed, since being a key marks a view as read:
            // with A holding B and B holding A, A is already a key when B's entry names it.
            entries.emplace(object.id(), record);
            // A view read already (this one, when it holds itself) is not
            // read again: its records would stand twice.
            if (isViewEntry(record.viewType) && entries.count(record.entryId) == 0) {
                if (const tqlquery::Object* nested = findViewNode(object, record.entryId)) {
                    collectViewEntries(entries, *nested);
                } else {
                    fetchViewEntries(entries, record.entryId, childClassOf(record.viewType));
                }
            }
        } else if (cls == "View" || cls == "GraphicalView") {
            if (entries.count(child->id()) == 0) collectViewEntries(entries, *child);
        } else {
            collectViewEntries(entries, *child);
        }
    }
}

void fetchViewEntries(ViewEntryMap& entries, const std::string& viewId,
                      const std::string& childClass) {
    (void)tqlquery::idLiteral(viewId);
    tqlquery::Select& select =
        keep_for_page(send_select(viewId, ".$ > " + childClass + "[entry, viewType, nodeClasses]"));
    await_select(select);
    const tqlquery::Object& view = select.find_result(viewId);
    for (const auto& child : view.children()) {
        ViewEntryRecord record;
        if (!readEntry(*child, record)) continue;
        entries.emplace(viewId, record);
        if (isViewEntry(record.viewType) && entries.count(record.entryId) == 0) {
            fetchViewEntries(entries, record.entryId, childClassOf(record.viewType));
        }
    }
}

void fetchEntryStatuses(EntryStatusMap& statuses, const ViewEntryMap& entries) {
    std::vector<const ViewEntryRecord*> filtered;
    std::set<std::string> plain;
    // Domain entries with classes need a query of their own; the rest go by id, once each however
    // many views hold them. The pointers in filtered point into entries, which stays unchanged
    // here.
    for (const auto& [viewId, record] : entries) {
        if (record.viewType == kDomainEntry && !record.nodeClasses.empty()) {
            filtered.push_back(&record);
        } else if (!isViewEntry(record.viewType)) {
            plain.insert(record.entryId);
        }
    }
    for (const ViewEntryRecord* record : filtered) {
        int32_t worst = 0;
        int32_t ok = 0;
        int32_t warning = 0;
        int32_t alert = 0;
        if (const tqlquery::Object* domain =
                filteredDomainStatusSelect(record->entryId, record->nodeClasses)) {
            countFilteredDomainStatuses(*domain, worst, ok, warning, alert);
        }
        // A null result leaves worst at 0, which is stored all the same. The three counters serve
        // only the call and are dropped.
        statuses.emplace(entryStatusKey(*record), worst);
    }
    const std::vector<std::string> roots(plain.begin(), plain.end());
    for (const std::string& id : roots) (void)tqlquery::idLiteral(id);
    // Released at the end of the function, unlike the selects behind the records: only ids and
    // numbers are copied out of it.
    const OwnedSelect select = send_select(roots, std::string(". > ") + kStatusChildren);
    await_select(*select);
    for (const auto& [id, object] : select->results()) {
        statuses.emplace(object->id(), statusOfChildren(*object));
    }
}

// A StatusInfo overrides a ScoreInfo in either order: ScoreInfo 12 and then StatusInfo 10 gives
// 10. A ScoreInfo counts while the status is still 0, thus also after a StatusInfo of 0. Without
// such children the result is 0.
int32_t statusOfChildren(const tqlquery::Object& object) {
    int32_t status = 0;
    for (const auto& child : object.children()) {
        if (child->className() == "StatusInfo") {
            status = static_cast<int32_t>(child->get_enum("worst", kStatusType));
        } else if (child->className() == "ScoreInfo" && status == 0) {
            status = static_cast<int32_t>(child->get_enum("status", kStatusType));
        }
    }
    return status;
}

int32_t viewStatus(const std::string& viewId, const ViewEntryMap& entries,
                   const EntryStatusMap& statuses) {
    std::set<std::string> visited;
    return visitView(viewId, entries, statuses, visited);
}

void countViewBoxStates(const std::string& viewId, const ViewEntryMap& entries,
                        const EntryStatusMap& statuses, int32_t& ok, int32_t& warning,
                        int32_t& alert) {
    const auto range = entries.equal_range(viewId);
    for (auto it = range.first; it != range.second; ++it) {
        const ViewEntryRecord& record = it->second;
        // A nested view counts as one box with its overall status. viewStatus starts a fresh
        // visited set for each entry, so a view held twice counts twice with the same status.
        const int32_t status = isViewEntry(record.viewType)
                                   ? viewStatus(record.entryId, entries, statuses)
                                   : statusAt(statuses, record);
        if (status < kWarning) {
            ++ok;
        } else if (status == kWarning) {
            ++warning;
        } else {
            ++alert;
        }
    }
}

const tqlquery::Object* filteredDomainStatusSelect(const std::string& domainId,
                                                   const std::set<std::string>& classIds) {
    const NodeClassHierarchy& hierarchy = loadNodeClassHierarchy();
    // A class deleted since the entry was made matches no node: asking the
    // hierarchy for it would end the page instead.
    for (const std::string& classId : classIds) {
        if (hierarchy.classes.count(classId) == 0) return nullptr;
    }
    const auto [innermost, nodes] = nodes_in_classes_query(classIds, hierarchy, "", "");
    // Classes on sibling branches: no domain sees them all, so no node has
    // them all.
    if (innermost.empty()) return nullptr;
    (void)tqlquery::idLiteral(domainId);
    // The way down must pass through the domain innermost; the Domain* on either side lets that
    // domain, and the nodes below it, lie at varying depths.
    const std::string query = "Domain* > Domain{id=" + tqlquery::idLiteral(innermost) +
                              "} > Domain* > " + nodes + " > " + kStatusChildren;
    tqlquery::Select& select = keep_for_page(send_select(domainId, query));
    await_select(select);
    return select.find_result_opt(domainId);
}

void countFilteredDomainStatuses(const tqlquery::Object& object, int32_t& worst, int32_t& ok,
                                 int32_t& warning, int32_t& alert) {
    for (const auto& child : object.children()) {
        if (child->className() == "Domain") {
            countFilteredDomainStatuses(*child, worst, ok, warning, alert);
            continue;
        }
        const int32_t status = statusOfChildren(*child);
        if (status > worst) worst = status;
        // Nodes with 10, 11 and 12 leave worst at 12, ok at 1 and warning at 1, starting from
        // zero; the 10 is in no counter.
        if (status < kYetUnknown || status == kUnknown) {
            ++ok;
        } else if (status == kWarning) {
            ++warning;
        } else if (status == kAlert) {
            ++alert;
        }
    }
}

const tqlquery::Object* findViewNode(const tqlquery::Object& object, const std::string& id) {
    for (const auto& child : object.children()) {
        const std::string& cls = child->className();
        if (cls == "View" || cls == "GraphicalView") {
            if (child->id() == id) return child.get();
            continue;
        }
        if (const tqlquery::Object* found = findViewNode(*child, id)) return found;
    }
    return nullptr;
}

}  // namespace cgi::views
