// The alert list of a domain or of a view: every domain, node, domain
// export, check and check accumulation that is in alert, in warning or in
// scheduled downtime, as three lists of rows (one per list mode), and the
// alert table drawn from them.
//
// AlertListResolver starts its lists from one domain, or from the result
// object of a view's query, and expands them a level per pass: a domain row
// gives way to its sub-domains, nodes and exports that can contribute, a
// node row to its bad checks and accumulations. One select per object and
// pass serves all three lists; every request of a pass is sent before the
// first is awaited. Sub-domains and nodes with more than 20 alerts (or
// warnings) stay one row with their counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/content.h"

namespace cgi {
class SelectionCheckBox;
class tabline;
}

namespace admin {

// The list modes; the same bits make the resolver's filter flags.
inline constexpr uint32_t kModeAlert = 4;
inline constexpr uint32_t kModeWarning = 2;
inline constexpr uint32_t kModeDowntime = 8;

// Whether a check, accumulation or export status belongs to a mode's list.
bool status_matches_mode(uint32_t status, uint32_t mode);
// Whether a node whose StatusInfo counts that many checks in alert and in
// warning, and whose NodeSummary names that many bad checks, may have checks
// that belong to the mode's list.
bool node_may_hold_checks_of(uint32_t mode, uint32_t alerts, uint32_t warnings,
                             std::size_t badChecks);
// A node's worst status that makes it worth looking at, whatever the mode.
bool node_worst_is_bad(uint32_t worst);
// A domain's StatusInfo by its check-in, system and network statuses; in
// the warning and downtime modes none when it counts no node or export
// below it holding something in warning or in scheduled downtime
// (warnHolders, downtimeHolders).
bool domain_status_matches(const tqlquery::Object& statusInfo, uint32_t mode);

// One row of a list. The widgets are shared by the copies of a row and
// owned by the page.
struct AlertListEntry {
    cgi::content* domainWidget = nullptr;
    std::string domainId;
    // Dotted names of the domains below the session's domain, for the
    // node's tool link.
    std::string namePath;
    cgi::content* nodeWidget = nullptr;
    std::string nodeId;
    cgi::content* exportWidget = nullptr;
    std::string exportId;
    std::list<std::string> checkIds;
    uint32_t checkinStatus = 0;
    cgi::content* checkWidget = nullptr;
    std::string checkId;
    std::string statusText;
    uint32_t status = 0;
    bool done = false;
};

using AlertList = std::list<AlertListEntry>;

class AlertListResolver {
  public:
    // Starts from one domain at or below the session's domain; a domain
    // outside it ends the request with the consistency error page.
    AlertListResolver(const cgi::pagepath& path, uint32_t flags, const std::string& domainId,
                      const NodeClassHierarchy& hierarchy);
    // Starts from the result object of a view's query (objects tagged 1 are
    // the view's entries); a null object leaves the lists empty.
    AlertListResolver(const cgi::pagepath& path, uint32_t flags, const tqlquery::Object* view,
                      const NodeClassHierarchy& hierarchy);

    // Expands the lists completely; called once.
    void resolve();
    // The alert table with its sub-pages: 2 (acknowledge / reset /
    // downtime) and 20 (actions) at the index after the page's own path.
    cgi::content* render(const cgi::pagepath& path, int index);

    const AlertList& alerts() const { return alerts_; }
    const AlertList& warnings() const { return warnings_; }
    const AlertList& downtime() const { return downtime_; }

  private:
    using Position = AlertList::iterator;

    AlertList& listOf(uint32_t mode);
    void extractAllRelevantObjects(const tqlquery::Object& object, const AlertListEntry& parent);
    void prepareQuery(AlertListEntry& entry);
    Position expandEntry(AlertList& list, Position at, uint32_t mode);
    Position doExpandDomain(AlertList& list, Position at, uint32_t mode);
    Position expandNode(AlertList& list, Position at, uint32_t mode);
    void expandAccumulation(AlertList& list, Position before, const tqlquery::Object& object,
                            const AlertListEntry& node, uint32_t mode);
    tqlquery::Select* awaited(const std::string& id);

    const tqlquery::Object* fillDomainEntry(AlertListEntry& entry, const tqlquery::Object& object,
                                            const AlertListEntry& parent);
    const tqlquery::Object* fillNodeEntry(AlertListEntry& entry, const tqlquery::Object& object,
                                          const AlertListEntry& parent);
    const tqlquery::Object* fillCheckEntry(AlertListEntry& entry, const tqlquery::Object& object,
                                           const AlertListEntry& parent, bool accumulation);
    const tqlquery::Object* fillExportEntry(AlertListEntry& entry, const tqlquery::Object& object,
                                            const AlertListEntry& parent);
    bool shouldIncludeObject(const std::string& className, const tqlquery::Object* info,
                             uint32_t mode) const;

    AlertList alerts_;
    AlertList warnings_;
    AlertList downtime_;
    cgi::pagepath path_;
    // The requests of the current pass by the id they are rooted at; the
    // page keeps them afterwards, as the widgets read their objects.
    std::map<std::string, OwnedSelect> queries_;
    uint32_t flags_;
    const NodeClassHierarchy& hierarchy_;
};

// The node classes of the whole system, selected from the session's root
// with the properties the name cells and node queries read; kept to the end
// of the run, as pages read them while they are written.
const NodeClassHierarchy& root_nodeclass_hierarchy();

// The filter flags of the alert page: 4 unless red is "off", 2 unless
// yellow is, 8 unless downtime is.
uint32_t alertFilterFlags(const cgi::pagepath& path);

void addAlertTableHeader(cgi::AlertTable::Row& section, cgi::content* box);
void addAlertTableRows(cgi::AlertTable::Row& section, const AlertList& list,
                       const cgi::pagepath& path, cgi::SelectionCheckBox* sectionBox);

}  // namespace admin
