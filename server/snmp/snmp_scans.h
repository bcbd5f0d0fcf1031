// SNMP scans: a user orders one by creating an SnmpScan object (done false)
// below a node; a scan job then walks the node's agent with GetNext
// requests from the root of the OID tree, recognises what the agent returns
// in the MIB tree of the node's domain, and creates below the node's
// "snmpchecks" group a CheckGroup for every level on the way down, a group
// per table and per table row, a "Worst" group for a table's enumerated
// columns, and an inactive Check for every value. Inactive checks found at
// the start are removed and made again; active ones stay. At the end the
// job marks the SnmpScan object done.
//
// The database answers creations later: groups come into being one level
// at a time from the top, and the placements that need a group still being
// made wait on it until its creation is answered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "server/snmp/check_table.h"
#include "server/snmp/mib_tree.h"
#include "server/snmp/scan_types.h"
#include "server/snmp/wire/snmp_codec.h"

namespace snmp {

class SnmpChecker;
class CheckRequests;

// A cell key; one naming the ifEntry level alone (1.3.6.1.2.1.2.2.1 with no
// row and no text) is refused with errors::db_anomaly, since it can only
// come from what an agent sent.
CellKey makeCellKey(ObjId column, ObjId row, std::string text);

// The walk's way out of a table it gives up: the last component c of oid
// goes and c + 1 follows when c is below 51; otherwise the component before
// it is increased as well. False when oid runs empty.
bool backOutOfTable(ObjId& oid);
// Where a walk starts again once the agent has ended its MIB view: from 1
// the empty OID, from there the first value in the tree (or sysUpTime),
// from that sysUpTime; false when the walk is over.
bool restartScanPosition(const MibTree& tree, ObjId& currentOid);

// One placement waiting for its group: flags 0x1 the row is part of the
// key, 0x2 the text is.
struct ScanItem {
    MibEntryRef entry;
    ObjId oid;
    int32_t flags = 0;
    std::string text;
    friend bool operator<(const ScanItem& a, const ScanItem& b);
};
using ScanItems = std::set<ScanItem>;

struct ScanEntry {
    // Empty while its creation is pending.
    tql::id_t objectId;
    ScanItems waiting;
};

// The table a walk is in.
struct TableWalk {
    explicit TableWalk(MibEntryRef table);
    void nextTableRow();

    int32_t rows = 0;
    MibEntryRef table;
    std::vector<MibEntryRef> columns;
    // The row the requests ask after, and the row whose cells are collected.
    ObjId currentRow;
    ObjId nextRow;
    // -1: all columns in one request; else the one column asked.
    int32_t columnIndex = -1;
    std::vector<MibEntryRef> rowCells;
    std::vector<ObjId> rowValues;
    std::string rowText;
    int32_t fallbacks = 0;
    // A non-increasing OID was met in the table.
    bool anomaly = false;
    // Where the walk goes on when a column ran past the table.
    ObjId resumeOid;
};

// The line of a refused creation of cell; an "EXISTS{id}" in the first
// error names the cell of the existing object that already holds it.
std::string creationFailureText(const std::string& cell, int32_t status,
                                const tql::message_list& errors,
                                const std::map<CellKey, ScanEntry>& existing,
                                const std::function<std::string(const CellKey&)>& cellText);

// What the jobs reach: the checker (queue, settings, socket, blacklist),
// its requests, and the MIB trees.
struct ScanContext {
    SnmpChecker& checker;
    CheckRequests& requests;
    const MibSubscriber& mibs;
};

class SnmpScanJob {
  public:
    // Selects the node, resolves its agent, removes its inactive checks and
    // collects what is there; a node that is gone or does not resolve
    // leaves the job done at once.
    SnmpScanJob(ScanContext& context, const tql::id_t& node, const tql::id_t& scanObject,
                const tql::id_t& mountPoint);
    // Ends the scan: its incident line and the SnmpScan object marked done.
    ~SnmpScanJob();
    SnmpScanJob(const SnmpScanJob&) = delete;
    SnmpScanJob& operator=(const SnmpScanJob&) = delete;

    bool alive() const { return !done || pendingCreations > 0; }
    // The program ends with the scan unfinished: its end is not written.
    void drop() { dropped_ = true; }

    // One reply to the job's last walk request.
    void handleReply(const Response& reply);
    // A walk request timed out.
    void walkTimeout();
    // The agent ended its MIB view: where the walk starts again; false
    // when the walk is over.
    bool restartScanPosition();
    // The job's next walk packet.
    void walkSendNext();

    // The placements.
    // The MIB object a check outside tables reads, from the identifier it
    // is checked by.
    ObjId scalarObjectOf(const ObjId& checked) const;
    void collectExisting(ObjId oid, ObjId instance, std::string tag, bool array,
                         const tql::select_result_t& node);
    void enqueue(const MibEntryRef& m, const ObjId& o, int32_t flags, const std::string& tag);
    void enqueueValue(const MibEntryRef& m, const ObjId& o) { enqueue(m, o, 0, ""); }
    void enqueueTableObject(const MibEntryRef& m) { enqueue(m, m->oid, 0x1, ""); }
    void queueTableRow(const std::vector<MibEntryRef>& cells, const std::vector<ObjId>& oids,
                       std::string rowName);
    void onCreated(const CellKey& key, const tql::id_t& id);
    void onCreateFailed(const CellKey& key, int32_t status, const tql::message_list& errors);

    std::string cellKeyText(const CellKey& key) const;
    void postIncident(const std::string& text, int32_t level);
    // Removes the inactive checks below group (and the groups left
    // without children); whether the group keeps children.
    bool pruneInactiveChecks(tql::select_result_t& group, int depth);

    std::map<CellKey, ScanEntry> existing;
    int32_t pendingCreations = 0;
    tql::id_t nodeId;
    tql::id_t mountPoint;
    tql::id_t mibDomain;
    std::shared_ptr<const MibTree> mibTreeRef;
    const MibTree& mibTree;
    std::unique_ptr<tql::select_result_t> nodeResult;
    tql::select_result_t* checkRoot = nullptr;
    AgentAddress agentAddress;
    std::string community;
    int32_t snmpVersion = 0;
    bool useV2 = true;
    bool done = true;
    bool replySeen = false;
    ObjId currentOid;
    int32_t timeoutCount = 0;
    std::unique_ptr<TableWalk> table;
    tql::id_t scanObject;

  private:
    void replyOutsideTable(const Response& reply);
    // False when the reply ended the table step early.
    void replyInTable(const Response& reply);
    void endWalk(uint32_t status);
    void leaveTable();
    void detectVersion();
    void create(const tql::id_t& parent, const MibEntryRef& m, const CellKey& key,
                const ObjId& instance, const std::string& tag);
    tql::id_t mibObjectFor(const ObjId& oid);
    void queueItem(ScanItems& set, ScanItem item);

    ScanContext& context_;
    bool dropped_ = false;
};

// The jobs of this station's scans, one per node.
class Scans {
  public:
    explicit Scans(ScanContext context);
    ~Scans();

    // Walks a result of the scan selection and starts the jobs it asks for.
    void initiate(const tql::select_result_t& node, const tql::id_t& nodeId,
                  const tql::id_t& mountPoint, uint32_t gid);
    // A reply to a walk request of the job of node.
    void reply(const tql::id_t& node, const Response& response);
    void timeout(const tql::id_t& node);
    // The answer to a creation of a job.
    void created(const PendingCreation& record, const dbms::Return_Tql_Create_Data& answer);

    SnmpScanJob* find(const tql::id_t& node);
    const std::map<tql::id_t, std::unique_ptr<SnmpScanJob>>& jobs() const { return jobs_; }

  private:
    // A finished job goes; a running one waits for its next packet.
    void afterEvent(const tql::id_t& node);

    ScanContext context_;
    std::map<tql::id_t, std::unique_ptr<SnmpScanJob>> jobs_;
};

}  // namespace snmp
