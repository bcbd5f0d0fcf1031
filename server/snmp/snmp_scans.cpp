/*
 * Walks SNMP agents with GetNext requests and mirrors the objects found as CheckGroup and Check
 * objects in the database. Scans keeps at most one job per node, starts jobs from a selected
 * object tree and passes replies, timeouts and creation answers to the node's job. Within a job,
 * the walk keeps its position in currentOid or in the open table. Placement uses the map existing,
 * which gives a cell's database id, empty while its creation is pending, and the items waiting for
 * that id. Both sides overlap, so a job can stay after its walk has ended, until the creation
 * answers are in.
 */
#include "server/snmp/snmp_scans.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/port_number.h"
#include "common/property.h"
#include "common/text.h"
#include "common/utime.h"
#include "io/socket.h"
#include "queues/tqlutil.h"
#include "server/snmp/check_requests.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "tql/property_helpers.h"

namespace snmp {

namespace {

constexpr int32_t kRepeats = 1;
constexpr int32_t kNodeItself = 2;
constexpr int32_t kDollar = 4;

constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kIsArray = 56;
constexpr uint32_t kStationLocale = 62;
constexpr uint32_t kSnmpCommunity = 213;
constexpr uint32_t kAlertGroup = 203;
constexpr uint32_t kSnmpVersion = 226;
constexpr uint32_t kSnmpPort = 231;
constexpr uint32_t kActive = 502;
constexpr uint32_t kAlertStrategy = 503;
constexpr uint32_t kMibObject = 530;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kSnmpInstanceId = 601;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kDone = 3350;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kSyncStatus = 3806;
constexpr int32_t kTagKeyModifier = 0x400000;
constexpr uint32_t kSnmpVersionEnum = 65556;
constexpr uint32_t kAlertStrategyEnum = 65548;

const ObjId kIfEntry{1, 3, 6, 1, 2, 1, 2, 2, 1};

bool debugOn() { return logEnabled(SnmpChecker::kDebug); }
void debug(const std::string& text) { log_message(text, SnmpChecker::kDebug); }
std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// Treats a property that is null like one that was not selected, so callers need a single test for
// both.
const tql::property_t* present(const tql::select_result_t& node, uint32_t id) {
    const tql::property_t* p = node.findProperty(id);
    return p == nullptr || p->is_null ? nullptr : p;
}

// Gives null for an absent property, a null one and one of another type alike, because
// dynamic_cast of a null pointer is null.
const ObjId* oidOf(const tql::select_result_t& node, uint32_t id) {
    const auto* p = dynamic_cast<const tql::property_oid_t*>(present(node, id));
    return p == nullptr ? nullptr : &p->value;
}

// Enum properties are read from their value directly, others through getUint; 0 stands when
// getUint stores nothing.
uint32_t unsignedOf(const tql::property_t& p) {
    if (const auto* e = dynamic_cast<const tql::property_enum_t*>(&p)) return e->value;
    uint32_t out = 0;
    p.getUint(out);
    return out;
}

// Decides between leaf and group: these MIB types become a Check in create, the others a
// CheckGroup. Of those others, enqueue lets just 8 and 9 through when the parent already has its
// id.
bool isValueType(int32_t type) {
    switch (type) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 11:
        case 12:
        case 14:
        case 15:
            return true;
        default:
            return false;
    }
}

// An empty identifier stays empty; pop_back on it would be undefined.
ObjId withoutLast(ObjId id) {
    if (!id.empty()) id.pop_back();
    return id;
}

// Column plus row gives a cell: 1.3.6.1.2.1.2.2.1.10 and 3 give 1.3.6.1.2.1.2.2.1.10.3. An empty
// row leaves the column itself, which is how the first row of a table is asked for.
ObjId joined(ObjId a, const ObjId& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using Node = std::unique_ptr<tql::select_node_t>;

tql::condition_list equals(tql::property_ptr value) {
    tql::condition_list where;
    where.push_back(tql::condition_t{std::move(value), tql::REL_EQ});
    return where;
}

// The node with its "snmpchecks" group, the groups below it and their
// checks.
Node nodePattern() {
    // The pattern is built from the leaf upwards, since addNext takes each finished level by move.
    auto check = tql::select_node_t::createWithProperties(classid::Check, {kActive, kSnmpId}, 0);
    auto groups = tql::select_node_t::createWithProperties(
        classid::CheckGroup, {kSnmpId, kSnmpInstanceId, kTag, kIsArray}, kRepeats | kDollar);
    groups->addNext(std::move(check));
    auto snmpchecks = tql::select_node_t::createWithWhere(
        classid::CheckGroup, equals(tql::property_string_t::create(kSiblingName, "snmpchecks")),
        kDollar);
    snmpchecks->addNext(std::move(groups));
    auto node = tql::select_node_t::createWithProperties(
        classid::Node, {kName, kSnmpPort, kSnmpCommunity, kSnmpVersion}, kNodeItself | kDollar);
    node->addNext(std::move(snmpchecks));
    return node;
}

std::string gidText(uint32_t gid) {
    // Most significant byte first: 0x00010002 is passed on as the bytes 00, 01, 00, 02.
    const uint8_t bytes[4] = {static_cast<uint8_t>(gid >> 24), static_cast<uint8_t>(gid >> 16),
                              static_cast<uint8_t>(gid >> 8), static_cast<uint8_t>(gid)};
    return hex_bytes_string(bytes, 4);
}

}  // namespace

// The key of a cell in existing. The interfaces entry 1.3.6.1.2.1.2.2.1 stands once for each row
// or tag, so a key for it that carries neither is refused here. The ancestor search in enqueue
// builds its keys directly, without this test.
CellKey makeCellKey(ObjId column, ObjId row, std::string text) {
    if (column == kIfEntry && row.empty() && text.empty())
        throw errors::db_anomaly("Cell key without row or tag for " + oidToString(column));
    return CellKey{std::move(column), std::move(row), std::move(text)};
}

// Orders waiting items by MIB object, then OID, flags and text. As this is also the set's test for
// equality, two items are duplicates when all four agree.
bool operator<(const ScanItem& a, const ScanItem& b) {
    // The conditional yields a temporary ObjId, which the reference keeps alive to the end of the
    // function. An item without an entry compares as if its OID were empty.
    const ObjId& ea = a.entry ? a.entry->oid : ObjId{};
    const ObjId& eb = b.entry ? b.entry->oid : ObjId{};
    if (ea != eb) return ea < eb;
    if (a.oid != b.oid) return a.oid < b.oid;
    if (a.flags != b.flags) return a.flags < b.flags;
    return a.text < b.text;
}

bool backOutOfTable(ObjId& oid) {
    if (oid.empty()) return false;
    const uint32_t c = popBack(oid);
    if (c < 51) {
        oid.push_back(c + 1);
        return true;
    }
    if (oid.empty()) return false;
    const uint32_t d = popBack(oid);
    oid.push_back(d + 1);
    return true;
}

// Gives a walk that got nowhere another place to begin, in the order {1}, the empty OID, the first
// usable MIB entry, sysUpTime. It recognises the stage by currentOid alone, so once a reply has
// moved the walk elsewhere it returns false and the caller ends the walk.
bool restartScanPosition(const MibTree& tree, ObjId& currentOid) {
    MibEntryRef start;
    for (const auto& [oid, slot] : tree.entries()) {
        const int32_t t = slot.entry->type;
        // Entries of these types are passed over; the first entry in OID order of another type
        // becomes the start.
        if (t == 8 || t == 9 || t == 10 || t == 13) continue;
        start = slot.entry;
        break;
    }
    // {1} marks the first stage below, so a start entry with that same OID would send the stages
    // round in a circle.
    if (start && start->oid == ObjId{1})
        throw error::EFatal("ISO has type " + std::to_string(start->type));
    if (currentOid == ObjId{1}) {
        currentOid.clear();
        return true;
    }
    if (currentOid.empty()) {
        // An empty MIB tree has no start entry, and sysUpTime takes its place.
        currentOid = start ? start->oid : kSysUpTime;
        return true;
    }
    if (start && currentOid == start->oid) {
        currentOid = kSysUpTime;
        return true;
    }
    return false;
}

// Builds the log text for a refused creation. When the database's message names an object as
// EXISTS{id}, each cell of this scan that already has that id is added, so the reader sees what it
// collided with.
std::string creationFailureText(const std::string& cell, int32_t status,
                                const tql::message_list& errors,
                                const std::map<CellKey, ScanEntry>& existing,
                                const std::function<std::string(const CellKey&)>& cellText) {
    const std::string first = errors.empty() ? std::to_string(status) : errors.front().msg;
    std::string text = "Error creating SnmpCheck " + cell + ": " + first;
    const auto open = first.find("EXISTS{");
    if (open == std::string::npos) return text;
    const auto close = first.find('}', open + 7);
    if (close == std::string::npos) return text;
    // The marker is seven characters long: in "EXISTS{1.2.3}" open is 0 and close 12, so five
    // characters from position 7 are taken, "1.2.3".
    const std::string named = first.substr(open + 7, close - open - 7);
    for (const auto& [key, entry] : existing)
        if (!entry.objectId.empty() && idText(entry.objectId) == named)
            text += "(already present as " + cellText(key) + ")";
    return text;
}

// ---- table walks ----

TableWalk::TableWalk(MibEntryRef t) : table(std::move(t)) { nextTableRow(); }

// Moves on to the row found by the last replies and empties what was gathered for the one before.
// The constructor calls it too, with nextRow still empty, so the first request names the bare
// columns.
void TableWalk::nextTableRow() {
    ++rows;
    // An index of -1 asks for all columns in one request, 0 and up for one column at a time. After
    // three fallbacks the table stays with single columns, because a successful request for all
    // columns is what resets the count and none is sent any more.
    columnIndex = fallbacks < 3 ? -1 : 0;
    rowCells.clear();
    rowValues.clear();
    rowText.clear();
    currentRow = nextRow;
    nextRow.clear();
}

// ---- the job ----

SnmpScanJob::SnmpScanJob(ScanContext& context, const tql::id_t& node, const tql::id_t& scan,
                         const tql::id_t& mount)
    : nodeId(node),
      mountPoint(mount),
      mibDomain(context.mibs.domainForMountPoint(mount)),
      mibTreeRef(context.mibs.treeForMountPoint(mount)),
      mibTree(*mibTreeRef),
      scanObject(scan),
      context_(context) {
    queues::childqueue& queue = context_.checker.queue();
    nodeResult = tqlutil::selectOne(nodeId, nodePattern(), 0, queue);
    // The pattern asks for the node's "snmpchecks" group; without exactly one there is nothing to
    // hang checks on. Dropping nodeResult also keeps the destructor from reporting a completed
    // scan.
    if (!nodeResult || nodeResult->children.size() != 1) {
        log_message("Walk requested of deleted node.", 0);
        nodeResult.reset();
        done = true;
        return;
    }
    checkRoot = nodeResult->children.front().get();
    std::string host;
    if (const tql::property_t* name = present(*nodeResult, kName)) name->getString(host);
    // 161 is the standard SNMP port, used when the node sets none.
    uint32_t port = 161;
    if (const tql::property_t* p = present(*nodeResult, kSnmpPort)) port = unsignedOf(*p);
    try {
        agentAddress.address = io::resolve(host);
    } catch (const error::Exception& e) {
        log_message(controlEscaped("Walk \"" + host + "\" failed: " + e.text()), 0);
        done = true;
        return;
    }
    // The property can hold numbers that do not fit a port, such as 70000; those end the job here
    // instead of being cut to 16 bits.
    const std::optional<uint16_t> agentPort = ports::portOf(port);
    if (!agentPort) {
        log_message(controlEscaped("Walk \"" + host + "\" failed: " + ports::notAPortText(port)),
                    0);
        done = true;
        return;
    }
    agentAddress.port = *agentPort;
    if (const tql::property_t* c = present(*nodeResult, kSnmpCommunity)) c->getString(community);
    if (const tql::property_t* v = present(*nodeResult, kSnmpVersion))
        snmpVersion = static_cast<int32_t>(unsignedOf(*v));
    log_message(controlEscaped("SNMP scanning of " + host + " started"), 0);
    postIncident("SNMP scanning started", 1);
    // Pruning comes before collecting: a check still inactive since an earlier scan is removed
    // first, so it does not count as existing and the walk can create it again if the agent still
    // has it.
    pruneInactiveChecks(*checkRoot, 0);
    // This registers the root group under the empty key, the place where the ancestor search in
    // enqueue comes to rest at the latest.
    collectExisting({}, {}, "", false, *checkRoot);
    if (debugOn()) debug("Got " + std::to_string(existing.size()) + " existing checks");
    // Version 0 means not known yet: SNMPv2 is tried first, and walkTimeout falls back to version
    // 1 if no reply comes.
    useV2 = snmpVersion == 0 || snmpVersion == 2;
    done = false;
    replySeen = false;
    // {1} is the first stage that restartScanPosition knows.
    currentOid = {1};
}

// Ending a job is what marks its SnmpScan object done, also when the constructor gave up early. A
// dropped job leaves the object as it is.
SnmpScanJob::~SnmpScanJob() {
    if (dropped_) return;
    if (nodeResult) {
        postIncident("SNMP scanning complete", 1);
        log_message("SNMP scanning of " + agentText(agentAddress) + " done", 0);
    }
    table.reset();
    log_message("Marking SnmpScan object " + idText(scanObject) + " as done", 0);
    try {
        queues::childqueue& queue = context_.checker.queue();
        // The object is read again because the update needs its current version, which may have
        // changed during the scan.
        auto scan = tqlutil::getObject(scanObject, classid::SnmpScan, queue);
        // Caught just below, so a scan object deleted meanwhile leads to a log line and no
        // exception leaves the destructor.
        if (!scan) throw errors::tql(2, "Scan object disappeared under us");
        tql::property_vector values;
        values.push_back(tql::property_boolean_t::create(kDone, true));
        tqlutil::update(scanObject, scan->version, values, 0, queue);
    } catch (const errors::tql& e) {
        log_message("Error freeing SnmpScan " + idText(scanObject) + ": " + e.text(), 0);
    }
}

// Sends the entry without waiting for an answer. The levels used here are 1 for start and
// completion, 2 for a part that was skipped or went wrong, and 4 for a failed creation, a silent
// agent or a protocol error.
void SnmpScanJob::postIncident(const std::string& text, int32_t level) {
    queues::event_of<queues::PUT_INCIDENTLOG> e(SnmpChecker::kDatabase, 0);
    e.payload.time = static_cast<int32_t>(utime_now().sec);
    e.payload.host_id = nodeId;
    e.payload.text = text;
    e.payload.level = level;
    context_.checker.queue().send(e);
}

std::string SnmpScanJob::cellKeyText(const CellKey& key) const {
    return mibTree.oidToName(key.column) + ":" + oidToString(key.row) + ":" + key.text;
}

// Takes inactive checks, and groups left with no children, out of the result and the database,
// deepest first. Returns whether the group still has children; if not, the caller removes the
// group itself.
bool SnmpScanJob::pruneInactiveChecks(tql::select_result_t& group, int depth) {
    std::vector<std::pair<tql::id_t, tql::version_t>> gone;
    auto& children = group.children;
    for (auto it = children.begin(); it != children.end();) {
        tql::select_result_t& child = **it;
        bool keep = true;
        if (child.class_ == classid::Check) {
            bool active = false;
            if (const tql::property_t* a = present(child, kActive)) a->getBoolean(active);
            keep = active;
        } else if (child.class_ == classid::CheckGroup) {
            keep = pruneInactiveChecks(child, depth + 1);
        }
        if (keep) {
            ++it;
        } else {
            // Id and version are copied before erase, which destroys the child.
            gone.emplace_back(child.id, child.version);
            it = children.erase(it);
        }
    }
    // A group that ends up empty does not delete its children one by one: with two inactive checks
    // in it, the caller issues a single delete for the group. The root at depth 0 has no such
    // caller and deletes its children itself.
    if (!children.empty() || depth == 0)
        for (const auto& [id, version] : gone)
            tqlutil::deleteObject(id, version, context_.checker.queue());
    return !children.empty();
}

// With sysUpTime known as a scalar, 1.3.6.1.2.1.1.3.0 gives 1.3.6.1.2.1.1.3. Table cells and
// identifiers the tree does not know come back unchanged.
ObjId SnmpScanJob::scalarObjectOf(const ObjId& checked) const {
    // The database names a scalar's check by its instance 0, the scan by
    // the object: the object is the identifier without that 0 when the tree
    // knows it as a scalar and has no object of the whole identifier.
    const MibTree::Map& entries = mibTree.entries();
    if (checked.empty() || checked.back() != 0 || entries.count(checked) != 0) return checked;
    ObjId object(checked.begin(), checked.end() - 1);
    auto found = entries.find(object);
    if (found == entries.end() || !found->second.entry ||
        !found->second.entry->containingTable.empty())
        return checked;
    return object;
}

// Fills existing from the selected groups and checks, under the keys that enqueue will compute for
// the same cells. A group hands its OID, instance and tag down to its children; one without an
// snmpId is left out with everything below it.
void SnmpScanJob::collectExisting(ObjId oid, ObjId instance, std::string tag, bool array,
                                  const tql::select_result_t& node) {
    existing[CellKey{oid, instance, tag}].objectId = node.id;
    for (const auto& child : node.children) {
        if (child->class_ == classid::Check) {
            const ObjId* id = oidOf(*child, kSnmpId);
            if (id == nullptr) {
                log_message("Check " + idText(child->id) + " has no snmpId, left out of the scan",
                            0);
                continue;
            }
            CellKey key{*id, {}, tag};
            if (!array) key.column = scalarObjectOf(*id);
            if (array) {
                // The check of an array cell stores column and row in one OID. With instance 3,
                // 1.3.6.1.2.1.2.2.1.10.3 is split into column 1.3.6.1.2.1.2.2.1.10 and row 3; an
                // OID with another ending cannot be split and is left out.
                if (!isSuffixOf(instance, *id)) {
                    log_message("Check " + idText(child->id) +
                                    " does not end in its group's instance, left out of the scan",
                                0);
                    continue;
                }
                key.column = *id;
                removeSuffix(key.column, instance);
                key.row = instance;
            }
            if (debugOn())
                debug("Existing: " + oidToString(key.column) + ":" + oidToString(instance));
            existing[key].objectId = child->id;
        } else if (child->class_ == classid::CheckGroup) {
            const ObjId* id = oidOf(*child, kSnmpId);
            if (id == nullptr) {
                log_message(
                    "CheckGroup " + idText(child->id) + " has no snmpId, left out of the scan", 0);
                continue;
            }
            oid = *id;
            if (const auto* a =
                    dynamic_cast<const tql::property_boolean_t*>(present(*child, kIsArray));
                a != nullptr && a->value)
                array = true;
            if (const ObjId* i = oidOf(*child, kSnmpInstanceId)) instance = *i;
            // The tag becomes part of the key if it carries the key modifier. Otherwise it is mere
            // text, such as the name of a row, and must not tell cells apart.
            if (const auto* t = dynamic_cast<const tql::property_string_t*>(present(*child, kTag));
                t != nullptr && (t->modifiers & kTagKeyModifier) != 0)
                tag = t->value;
            collectExisting(oid, instance, tag, array, *child);
        }
    }
}

// Parks an item until the object it waits for has its id. A repeat is dropped by the set, and
// logged unless the item is keyed by tag: those are asked for again with each row, so repeats are
// normal.
void SnmpScanJob::queueItem(ScanItems& set, ScanItem item) {
    // The name is taken before the item is moved into the set, as the log line may need it
    // afterwards.
    const std::string name = item.entry ? suffixedName(item.entry->name, item.entry->oid, item.oid)
                                        : oidToString(item.oid);
    const int32_t flags = item.flags;
    if (!set.insert(std::move(item)).second && (flags & 0x2) == 0)
        log_message(
            "Strange: " + name + " already in queue (length: " + std::to_string(set.size()) + ")",
            0);
}

// Returns the id of the MibObject for an OID. One that the tree lacks is created on the spot, and
// the call returns once the database has answered, unlike the creations posted as requests.
tql::id_t SnmpScanJob::mibObjectFor(const ObjId& oid) {
    auto it = mibTree.entries().find(oid);
    if (it != mibTree.entries().end()) return it->second.objectId;
    const std::string name = oid == ObjId{1} ? "iso" : oid == ObjId{0} ? "ccitt" : "<unknown>";
    if (debugOn())
        debug("Insert(" + idText(mountPoint) + ") mibobject \"" + name +
              "\" oid=" + oidToString(oid) + " in domain " + idText(mibDomain));
    tql::property_vector values;
    values.push_back(tql::property_oid_t::create(kSnmpId, oid));
    values.push_back(tql::property_string_t::create(kName, name));
    try {
        return tqlutil::create(mibDomain, classid::MibObject, values, 0, context_.checker.queue())
            .new_id;
    } catch (const errors::tql& e) {
        // Another scan of the domain made it first, and the MIB selection
        // has not brought it yet: the database names the one it holds.
        const std::string text = e.text();
        const auto open = text.find("EXISTS{");
        const auto close = open == std::string::npos ? open : text.find('}', open + 7);
        // A message that names no existing object is some other failure and goes on to the caller.
        if (close == std::string::npos) throw;
        const tql::id_t existing = parseDottedNumbers(text.substr(open + 7, close - open - 7));
        if (existing.empty()) throw;
        return existing;
    }
}

// Posts the creation of one Check or CheckGroup and returns before the answer. PendingCreation
// carries node and key, by which Scans::created finds the job and the cell again.
void SnmpScanJob::create(const tql::id_t& parent, const MibEntryRef& m, const CellKey& key,
                         const ObjId& instance, const std::string& tag) {
    dbms::Tql_Create_Data request;
    request.parent_id = parent;
    const tql::id_t mibObject = m->objectId.empty() ? mibObjectFor(m->oid) : m->objectId;
    tql::addObjectProperty(request.properties, kMibObject, tql::object_ref_t{mibObject, {}});
    if (isValueType(m->type)) {
        request.class_ = classid::Check;
        // New checks start inactive. One that is still inactive at the node's next scan is removed
        // by pruneInactiveChecks.
        request.properties.push_back(tql::property_boolean_t::create(kActive, false));
        tql::addObjectProperty(request.properties, kAlertGroup,
                               tql::object_ref_t{tql::id_t{0, 2}, {}});
        request.properties.push_back(std::make_unique<tql::property_enum_t>(
            kAlertStrategy, m->type == 12 ? 0u : 1u, kAlertStrategyEnum));
    } else {
        request.class_ = classid::CheckGroup;
        request.properties.push_back(tql::property_oid_t::create(kSnmpInstanceId, instance));
        request.properties.push_back(tql::property_string_t::create(kTag, tag));
    }
    if (debugOn()) debug("Creating now");
    queues::childqueue& queue = context_.checker.queue();
    auto event = std::make_unique<queues::event_of<queues::TQL_CREATE>>(
        SnmpChecker::kDatabase, queue.nextSerial(), std::move(request));
    // An entry with an empty id means that the creation is under way: a second request for the
    // cell stops at the key, and children queue on its waiting set.
    existing[key].objectId = tql::id_t{};
    ++pendingCreations;
    context_.requests.postTqlRequest(context_.checker, std::move(event),
                                     PendingCreation{nodeId, key});
}

// Places one object below its parent group. If the parent has its id the object is created; if the
// parent is pending the item waits there; if there is no parent, the topmost absent level is
// created and the item waits on that. Flag 0x1 makes the row part of the key, 0x2 the tag.
void SnmpScanJob::enqueue(const MibEntryRef& m, const ObjId& o, int32_t flags,
                          const std::string& tag) {
    if (debugOn()) debug("enqueue(" + mibTree.oidToName(o) + ") " + oidToString(o));
    // What follows the MIB object's OID is the instance: for 1.3.6.1.2.1.2.2.1.10 and
    // 1.3.6.1.2.1.2.2.1.10.3 it is 3.
    ObjId i = o;
    if (isPrefixOf(m->oid, o)) removePrefix(i, m->oid);
    const ObjId row = (flags & 0x1) ? i : ObjId{};
    const std::string keyTag = (flags & 0x2) ? tag : std::string();
    const CellKey k = makeCellKey(m->oid, row, keyTag);
    if (existing.count(k) != 0) {
        if (debugOn()) debug("Already exists: " + oidToString(m->oid) + ":" + oidToString(i));
        return;
    }
    // The parent lies one component up, with the same row and tag: cell 1.3.6.1.2.1.2.2.1.10 of
    // row 3 belongs in the group 1.3.6.1.2.1.2.2.1 of row 3.
    const CellKey p{withoutLast(m->oid), row, keyTag};
    if (auto it = existing.find(p); it != existing.end()) {
        if (!it->second.objectId.empty()) {
            if (debugOn()) debug("Creating: " + cellKeyText(k));
            if (isValueType(m->type) || m->type == 8 || m->type == 9) {
                create(it->second.objectId, m, k, i, tag);
            } else if (debugOn()) {
                debug("Unimplemented SNMP type " + std::to_string(m->type));
            }
        } else {
            if (debugOn())
                debug("Putting no. " + std::to_string(it->second.waiting.size() + 1) +
                      " element on " + cellKeyText(p));
            queueItem(it->second.waiting, ScanItem{m, o, flags, tag});
        }
        return;
    }
    // The nearest existing ancestor; the level below it is made first.
    ObjId c = m->oid;
    // stripped tells whether the level c is keyed without row and tag, creationStripped the same
    // for last, the level just below it. The second lags one step behind because last is the level
    // that gets created.
    bool stripped = false;
    bool creationStripped = false;
    ObjId last;
    CellKey a;
    for (;;) {
        // The root's empty key ends the search before this can happen, as long as collectExisting
        // has registered it.
        if (c.empty())
            error::assertFail("Even empty ObjID not found, " + oidToString(o) +
                              " instance=" + oidToString(i) + ", tag=" + tag +
                              ", stripped=" + (stripped ? "true" : "false"));
        last = c;
        c.pop_back();
        creationStripped = stripped;
        auto entry = mibTree.entries().find(c);
        // Rows exist at levels of type 9 and below. The first level above that is of another type
        // or unknown to the tree loses row and tag, and so do the levels over it.
        if (entry == mibTree.entries().end() || entry->second.entry->type != 9) stripped = true;
        a = CellKey{c, stripped ? ObjId{} : row,
                    stripped || (flags & 0x2) == 0 ? std::string() : tag};
        if (existing.count(a) != 0) break;
    }
    ScanEntry& ancestor = existing[a];
    if (ancestor.objectId.empty()) {
        if (debugOn())
            debug("Putting no. " + std::to_string(ancestor.waiting.size() + 1) + " element on " +
                  cellKeyText(a));
        queueItem(ancestor.waiting, ScanItem{m, o, flags, tag});
        return;
    }
    // Suppose row 3 of column 1.3.6.1.2.1.2.2.1.10 is placed, 1.3.6.1.2.1.2.2.1 has type 9 and the
    // nearest existing group is 1.3.6.1.2.1.2.2. Then last is 1.3.6.1.2.1.2.2.1, not yet stripped,
    // and the new group gets instance 3.
    const ObjId instance = !creationStripped && (flags & 0x1) ? i : ObjId{};
    // The group's tag property keeps the text even where the key leaves it out, so a row's name
    // reaches the database without telling cells apart.
    const std::string groupTag = creationStripped ? std::string() : tag;
    const CellKey levelKey{last, instance,
                           creationStripped || (flags & 0x2) == 0 ? std::string() : tag};
    if (debugOn()) debug("Putting first element on " + oidToString(last) + ":");
    // A level of the path is a group whatever its MIB type; a level that no
    // MIB module names gets a MibObject of its own.
    dbms::Tql_Create_Data request;
    request.parent_id = ancestor.objectId;
    request.class_ = classid::CheckGroup;
    tql::addObjectProperty(request.properties, kMibObject,
                           tql::object_ref_t{mibObjectFor(last), {}});
    request.properties.push_back(tql::property_oid_t::create(kSnmpInstanceId, instance));
    request.properties.push_back(tql::property_string_t::create(kTag, groupTag));
    queues::childqueue& queue = context_.checker.queue();
    auto event = std::make_unique<queues::event_of<queues::TQL_CREATE>>(
        SnmpChecker::kDatabase, queue.nextSerial(), std::move(request));
    // The item waits on the new level, and onCreated puts it through enqueue again, which makes
    // the next level. With just the root present, sysUpTime without a row takes seven groups, from
    // 1 to 1.3.6.1.2.1.1, each after the answer for the one before, and then the check.
    ScanEntry& levelSlot = existing[levelKey];
    levelSlot.objectId = tql::id_t{};
    levelSlot.waiting.clear();
    levelSlot.waiting.insert(ScanItem{m, o, flags, tag});
    ++pendingCreations;
    context_.requests.postTqlRequest(context_.checker, std::move(event),
                                     PendingCreation{nodeId, levelKey});
}

// Places one table row: the row's group, then its cells. cells and oids run in parallel, and the
// row is read from the first pair, so all pairs must belong to the same row.
void SnmpScanJob::queueTableRow(const std::vector<MibEntryRef>& cells,
                                const std::vector<ObjId>& oids, std::string rowName) {
    if (cells.size() != oids.size()) error::assertFail("Size mismatch in queueTableRow()");
    if (cells.empty()) return;
    bool anyEnum = false;
    for (const MibEntryRef& c : cells) anyEnum = anyEnum || c->type == 12;
    ObjId suffix = oids.front();
    removePrefix(suffix, cells.front()->oid);
    // Row 3 with the text eth0 is named "3: eth0"; without a text it is just "3".
    rowName = rowName.empty() ? oidToString(suffix) : oidToString(suffix) + ": " + rowName;
    ObjId e = cells.front()->oid;
    // The entry lies one component below the table: a containing table 1.3.6.1.2.1.2.2 has 8
    // components, so column 1.3.6.1.2.1.2.2.1.10 is cut to 9, 1.3.6.1.2.1.2.2.1.
    const std::size_t depth = cells.front()->containingTable.size() + 1;
    if (e.size() > depth) e.resize(depth);
    const MibEntryRef entry = mibTree.findMibEntry(e);
    // A table with enum cells (type 12) also gets one group keyed by the tag "Worst" and no row.
    // It comes before the cells that go below it, as does the row's group, so that they find a
    // parent, if only a pending one.
    if (anyEnum) enqueue(entry, e, 0x3, "Worst");
    enqueue(entry, joined(e, suffix), 0x1, rowName);
    for (std::size_t n = 0; n < cells.size(); ++n) {
        enqueue(cells[n], oids[n], 0x1, rowName);
        // Keyed without a row, this is one check per column for the whole table; later rows find
        // it already there.
        if (cells[n]->type == 12) enqueue(cells[n], cells[n]->oid, 0x3, "Worst");
    }
}

// Records the new object's id and places what was waiting for it. The count of pending creations
// goes down first, so that an exception from a placement cannot keep the job waiting for an answer
// that has already come.
void SnmpScanJob::onCreated(const CellKey& key, const tql::id_t& id) {
    --pendingCreations;
    if (debugOn()) debug("Created " + cellKeyText(key));
    auto it = existing.find(key);
    if (it == existing.end()) return;
    it->second.objectId = id;
    // The set is taken out before the loop, because enqueue works on existing and may add to
    // waiting sets while the items are gone through. The id must be in place by then, or the items
    // would queue up here again.
    ScanItems waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    if (debugOn()) debug("Waking up " + std::to_string(waiting.size()));
    for (const ScanItem& item : waiting) enqueue(item.entry, item.oid, item.flags, item.text);
}

// The cell keeps its entry with an empty id. Nothing here asks for it again, so items waiting
// below it are not placed and the scan goes on with the rest.
void SnmpScanJob::onCreateFailed(const CellKey& key, int32_t status,
                                 const tql::message_list& errors) {
    --pendingCreations;
    const std::string text =
        creationFailureText(cellKeyText(key), status, errors, existing,
                            [this](const CellKey& other) { return cellKeyText(other); });
    log_message(controlEscaped(text), 0);
    postIncident(text, 4);
}

// ---- the walk ----

void SnmpScanJob::walkSendNext() {
    // A walk request may still be queued for a job whose walk has ended since.
    if (done) return;
    CheckRequests& r = context_.requests;
    SnmpChecker& checker = context_.checker;
    // The version number as SNMP messages carry it: 1 for SNMPv2c, 0 for SNMPv1.
    const int32_t version = useV2 ? 1 : 0;
    int32_t id = -1;
    if (!table) {
        id = r.sendGetNextOne(checker, agentAddress, version, community, currentOid);
        // A send that failed gets a substitute id, under which the timeout is scheduled all the
        // same. The walk then goes on through walkTimeout, as if the agent had not replied.
        if (id < 0) id = r.nextFailedSendId();
        r.scheduleRequestTimeout(checker, id, timeoutCount);
    } else if (table->columnIndex >= 0) {
        const MibEntryRef& column = table->columns[static_cast<std::size_t>(table->columnIndex)];
        id = r.sendGetNextOne(checker, agentAddress, version, community,
                              joined(column->oid, table->currentRow));
        if (id < 0) id = r.nextFailedSendId();
        r.scheduleRequestTimeout(checker, id, 0);
    } else {
        // One request asks each column for the cell after currentRow; replyInTable relies on the
        // bindings coming back in this order.
        std::vector<ObjId> ids;
        for (const MibEntryRef& column : table->columns)
            ids.push_back(joined(column->oid, table->currentRow));
        id = r.sendGetNextList(checker, agentAddress, version, community, ids);
        if (id < 0) id = r.nextFailedSendId();
        r.scheduleRequestTimeout(checker, id, timeoutCount);
    }
    // Ties the id to node and agent, so that what comes back for it can be matched to this walk.
    r.walkOutstanding()[id] = WalkRequest{nodeId, agentAddress};
}

bool SnmpScanJob::restartScanPosition() { return snmp::restartScanPosition(mibTree, currentOid); }

// Chooses the next step after a silent period, from the mildest on: send again, change to SNMPv1,
// ask for single columns, skip the table, end the walk. Each change of method resets the count and
// so gets its own retries.
void SnmpScanJob::walkTimeout() {
    ++timeoutCount;
    // Position and table are unchanged, so the next send repeats the request. With a limit of 3,
    // the first three timeouts repeat and the fourth goes on below.
    if (timeoutCount <= context_.checker.config().snmp_max_retrans_walk) return;
    const char* version = useV2 ? "2c" : "1";
    if (!replySeen) {
        log_message(
            std::string("No reply on SNMP version ") + version + " from " + agentText(agentAddress),
            0);
        postIncident(std::string("No reply on SNMP version ") + version, 4);
    }
    // Applies to a node of unknown version that has not answered at all; after any reply the
    // version in use is known to work.
    if (!replySeen && snmpVersion == 0 && useV2) {
        useV2 = false;
        timeoutCount = 0;
        return;
    }
    if (table) {
        // A whole row may be too much for the agent to answer in time, so the same row is asked
        // for again column by column. This counts towards the three fallbacks as well.
        if (table->columnIndex == -1) {
            table->columnIndex = 0;
            ++table->fallbacks;
            timeoutCount = 0;
            return;
        }
        log_message("Repeated timeouts, skipping table...", 0);
        // Copied before the reset, which destroys the TableWalk holding it.
        currentOid = table->table->oid;
        table.reset();
        if (backOutOfTable(currentOid)) {
            timeoutCount = 0;
            return;
        }
        log_message("OID empty while trying to back out", 0);
    }
    done = true;
}

// Stores the version that brought the first reply at the node, so later scans need not try. useV2
// still shows which version that was.
void SnmpScanJob::detectVersion() {
    if (debugOn())
        debug(useV2 ? "Detected SNMP Agent supporting SNMPv2"
                    : "Detected SNMP Agent supporting SNMPv1");
    queues::childqueue& queue = context_.checker.queue();
    auto node = tqlutil::selectOne(
        nodeId,
        tql::select_node_t::createWithProperties(classid::Node, {kSnmpVersion}, kNodeItself), 0,
        queue);
    if (!node) return;
    const tql::property_t* v = present(*node, kSnmpVersion);
    // The node is read anew, and a version set in the meantime is left as it is.
    if (v == nullptr || unsignedOf(*v) != 0) return;
    tql::property_vector values;
    values.push_back(
        std::make_unique<tql::property_enum_t>(kSnmpVersion, useV2 ? 2u : 1u, kSnmpVersionEnum));
    tqlutil::update(nodeId, node->version, values, 0, queue);
}

// In SNMPv1 a GetNext past the last object is answered with error status 2, noSuchName, so 2
// counts as the regular end of a walk and other statuses as failures.
void SnmpScanJob::endWalk(uint32_t status) {
    if (status == 2) {
        if (debugOn()) debug("All OK");
    } else {
        const std::string text =
            std::string("SNMP protocol error: ") + errorStatusName(status) + ", aborting";
        log_message(text, 0);
        postIncident(text, 4);
    }
    done = true;
}

// Sets the position from which the walk goes on behind the table. resumeOid is a request whose
// answer lay outside the table, so asking it again brings exactly the first object after it.
void SnmpScanJob::leaveTable() {
    if (!table->resumeOid.empty()) {
        currentOid = table->resumeOid;
    } else {
        currentOid = table->table->oid;
        // Without such a request the table's OID is raised: 1.3.6.1.2.1.2.2 becomes
        // 1.3.6.1.2.1.2.3.
        if (!currentOid.empty()) currentOid.back() += 1;
    }
    table.reset();
}

// Handles the single binding of a walk outside tables: it moves currentOid there, then places a
// scalar, opens a table or jumps over a blacklisted subtree. The exceptions thrown here mean that
// a subtree is to be skipped, which handleReply does.
void SnmpScanJob::replyOutsideTable(const Response& reply) {
    switch (reply.errorStatus) {
        case 0:
            break;
        case 1:
            throw errors::db_anomaly("Reply would be too big, skip subtree");
        case 2:
            // The end of the MIB right at a start position may just mean that the agent dislikes
            // that position, so the next one is tried first.
            if (!restartScanPosition()) endWalk(2);
            return;
        case 5:
            throw errors::db_anomaly("Generic error, skip subtree");
        default:
            endWalk(reply.errorStatus);
            return;
    }
    if (reply.bindings.empty()) {
        if (debugOn()) debug("Empty reply, stopping scan");
        if (!restartScanPosition()) done = true;
        return;
    }
    const auto& [o, value] = reply.bindings.front();
    if (value.kind() == Value::EndOfMibView) {
        if (debugOn()) debug("All OK");
        if (!restartScanPosition()) done = true;
        return;
    }
    // GetNext must move forward; accepting an equal or smaller OID could keep the walk in a
    // circle.
    if (!(o > currentOid))
        throw errors::db_anomaly("SNMP Agent sent non-increasing OID " + oidToString(o) +
                                 " in response to " + oidToString(currentOid));
    // Set before the checks below, so that an exception from them skips ahead from the new
    // position and not from the old one.
    currentOid = o;
    MibEntryRef e = mibTree.findMibPrefix(o);
    if (e->type == 13 && o.size() > 1) {
        auto parent = mibTree.entries().find(withoutLast(o));
        if (parent != mibTree.entries().end() && parent->second.entry->type != 13)
            e = parent->second.entry;
    }
    const std::set<ObjId>& blacklist = context_.checker.oidBlacklist();
    // upper_bound less one step is the largest blacklisted OID not above currentOid, the one
    // tested as its prefix.
    auto b = blacklist.upper_bound(currentOid);
    if (b != blacklist.begin()) {
        --b;
        if (isPrefixOf(*b, currentOid)) {
            log_message("Skipping blacklisted OID: " + mibTree.oidToName(currentOid) + " (" +
                            oidToString(currentOid) + ")",
                        0);
            // Continues behind the subtree: with 1.3.6.1.4 blacklisted, 1.3.6.1.4.9 leads to
            // 1.3.6.1.5.
            currentOid = *b;
            if (!currentOid.empty()) currentOid.back() += 1;
            return;
        }
    }
    if (e->containingTable.empty()) {
        if (e->type == 13) throw errors::db_anomaly("Missing MIB-file, skip subtree");
        if (e->type == 10) {
            const std::string text = mibTree.oidToName(currentOid) + " (" +
                                     oidToString(currentOid) + "): Unimplemented type";
            log_message(text, 0);
            postIncident("SNMP: " + text, 2);
            return;
        }
        enqueueValue(e, currentOid);
        return;
    }
    // The value that led here is not placed. It just opens the table, and the next send asks for
    // the first row with all columns at once.
    table = std::make_unique<TableWalk>(mibTree.findMibEntry(e->containingTable));
    enqueueTableObject(table->table);
    table->columns.push_back(e);
    const ObjId& tableOid = table->table->oid;
    // Columns run from the one the agent named to the last entry under the table's OID. Those
    // before it are left out, as GetNext has already gone past them.
    for (MibEntryRef next = e;;) {
        auto it = mibTree.entries().upper_bound(next->oid);
        if (it == mibTree.entries().end() || !isPrefixOf(tableOid, it->first)) break;
        next = it->second.entry;
        table->columns.push_back(next);
    }
}

// Gathers the cells of one row, from a single reply or from one reply per column, then queues the
// row and goes on to the next. A row without cells means the table is finished.
void SnmpScanJob::replyInTable(const Response& reply) {
    TableWalk& t = *table;
    const bool allColumns = t.columnIndex == -1;
    bool skipCells = false;
    if (reply.errorStatus == 0) {
        // Only fallbacks in succession count, so a whole row that works starts the count again.
        if (allColumns) t.fallbacks = 0;
    } else if ((reply.errorStatus == 1 || reply.errorStatus == 5) && allColumns) {
        // Status 1 (tooBig) or 5 (genErr) for the whole row: the same row is asked for again,
        // beginning with the first column alone.
        t.columnIndex = 0;
        ++t.fallbacks;
        return;
    } else if (reply.errorStatus == 1) {
        const MibEntryRef& column = t.columns[static_cast<std::size_t>(t.columnIndex)];
        postIncident("SNMP: " + mibTree.oidToName(joined(column->oid, t.currentRow)) +
                         ": Datagram too big, skipping",
                     2);
        // Even a single cell does not fit into a reply, so this column is left out and the row
        // continues with the next.
        skipCells = true;
    } else {
        // The reference t is dead after this reset and must not be used below it.
        table.reset();
        endWalk(reply.errorStatus);
        return;
    }
    bool anyCell = false;
    if (!skipCells) {
        const std::size_t first = allColumns ? 0 : static_cast<std::size_t>(t.columnIndex);
        const std::size_t count = allColumns ? t.columns.size() : 1;
        // Binding n answers column first + n. An agent may send fewer bindings than asked for, so
        // the loop stops at the shorter count.
        for (std::size_t n = 0; n < count && n < reply.bindings.size(); ++n) {
            const MibEntryRef& column = t.columns[first + n];
            const ObjId r = joined(column->oid, t.currentRow);
            const auto& [v, value] = reply.bindings[n];
            if (value.kind() == Value::EndOfMibView) {
                // The agent's MIB ends after this column: the column ran
                // past the table, not backwards (the binding names the
                // request's own OID).
                t.resumeOid = r;
                continue;
            }
            if (v > r && isPrefixOf(column->oid, v)) {
                ObjId s = v;
                removePrefix(s, column->oid);
                if (t.nextRow.empty()) t.nextRow = s;
                // Columns can have gaps, and the row to take is the smallest one named. If the
                // first column answers with row 5 and the second with row 3, the cell of row 5 is
                // dropped and row 3 is taken; asked after row 3, the first column names row 5
                // again.
                if (s < t.nextRow) {
                    log_message("Cell from earlier row", 0);
                    t.rowCells.clear();
                    t.rowValues.clear();
                    t.rowText.clear();
                    t.nextRow = s;
                }
                if (s == t.nextRow) {
                    anyCell = true;
                    t.rowCells.push_back(column);
                    t.rowValues.push_back(v);
                    // The row's name comes from a text column with Descr or Name in its name; if
                    // several match, the last one counts.
                    if (value.kind() == Value::OctetString &&
                        (column->name.find("Descr") != std::string::npos ||
                         column->name.find("Name") != std::string::npos))
                        t.rowText = value.toString();
                } else {
                    log_message("Cell from later row", 0);
                }
            } else if (v > r) {
                // The column has no further rows. An answer within the table is just the start of
                // another column; one outside it shows where the walk can resume.
                if (!isPrefixOf(t.table->oid, v)) t.resumeOid = r;
            } else {
                postIncident("SNMP: " + mibTree.oidToName(v) + " (" + oidToString(v) +
                                 "): SNMP Agent sent non-increasing OID " + oidToString(v) +
                                 " in response to " + oidToString(r),
                             2);
                // The cell is left out but the other columns still count. The mark stays for the
                // rest of the table and changes how the table is left at the row limit.
                t.anomaly = true;
            }
        }
    }
    if (!allColumns) {
        // In single-column mode the row is complete once the last column has been asked; until
        // then the gathered cells are kept for the next reply.
        ++t.columnIndex;
        if (static_cast<std::size_t>(t.columnIndex) < t.columns.size()) return;
    }
    if (!t.rowCells.empty()) {
        queueTableRow(t.rowCells, t.rowValues, t.rowText);
        const uint32_t limit = context_.checker.config().max_snmp_table_entries;
        // The row that reaches the limit has been queued already; the ones after it are not asked
        // for.
        if (t.rows < static_cast<int32_t>(limit)) {
            t.nextTableRow();
            return;
        }
        const std::string text = "More than " + std::to_string(limit) +
                                 " entries, skipping rest of table: " + t.table->name + " (" +
                                 oidToString(t.table->oid) + ")";
        log_message(text, 0);
        postIncident(text, 2);
        // OIDs from this agent have run backwards, so resumeOid is not used and the position is
        // worked out from the table's own OID.
        if (t.anomaly) {
            // An OID from the agent never ends the program: a table that
            // cannot be backed out of ends the walk.
            currentOid = t.table->oid;
            table.reset();
            if (!backOutOfTable(currentOid)) {
                log_message("OID empty while trying to back out", 0);
                postIncident("SNMP: OID empty while trying to back out", 2);
                done = true;
            }
            return;
        }
    }
    (void)anyCell;
    leaveTable();
}

// Takes a reply for this job, resets the timeouts and hands it to the table or to the plain walk.
// An exception costs the current subtree and not the scan: it is reported and the walk goes on at
// the next MIB entry.
void SnmpScanJob::handleReply(const Response& reply) {
    try {
        // Must come before replySeen is set, so that the version is stored for the first reply
        // alone.
        if (snmpVersion == 0 && !replySeen) detectVersion();
        replySeen = true;
        timeoutCount = 0;
        if (table)
            replyInTable(reply);
        else
            replyOutsideTable(reply);
    } catch (const error::Exception& e) {
        const std::string text =
            mibTree.oidToName(currentOid) + " (" + oidToString(currentOid) + "): " + e.text();
        log_message(controlEscaped(text), 0);
        postIncident("SNMP: " + text, 2);
        // During a table currentOid still holds the OID that opened it, so the step below
        // continues from there and the table must be closed.
        table.reset();
        try {
            currentOid = mibTree.nextMibEntry(currentOid)->oid;
        } catch (const errors::db_anomaly& end) {
            // Nothing follows in the MIB: the walk is over.
            log_message(controlEscaped(end.text()), 0);
            postIncident("SNMP: " + end.text(), 2);
            done = true;
        }
    }
}

// ---- the jobs ----

Scans::Scans(ScanContext context) : context_(context) {
    // Both hooks look the job up by node at each call, since it may be gone by the time a queued
    // request comes up.
    context_.requests.walkSendNext = [this](SnmpChecker&, const tql::id_t& node) {
        if (SnmpScanJob* job = find(node)) job->walkSendNext();
    };
    context_.requests.walkJobExists = [this](const tql::id_t& node) {
        return find(node) != nullptr;
    };
}

// Only at the program's end, after the loop: the scans still running are
// dropped with the process, as the checks and probes are.
Scans::~Scans() {
    for (auto& [node, job] : jobs_) job->drop();
    // The hooks hold this object's address and must not outlast it.
    context_.requests.walkSendNext = nullptr;
    context_.requests.walkJobExists = nullptr;
}

SnmpScanJob* Scans::find(const tql::id_t& node) {
    auto it = jobs_.find(node);
    return it == jobs_.end() ? nullptr : it->second.get();
}

// Goes down the selected tree and starts a job for each SnmpScan meant for this station. Node id,
// mount point and gid are handed down, so a scan gets those of the nearest object above that sets
// them.
void Scans::initiate(const tql::select_result_t& node, const tql::id_t& nodeId,
                     const tql::id_t& mountPoint, uint32_t gid) {
    // A station set on an object overrides the inherited one for it and what lies below; at a
    // MountPoint its own GID property replaces it again.
    if (const tql::property_t* s = present(node, kStationLocale)) gid = tql::asGid(*s);
    switch (node.class_) {
        case classid::Domain:
            for (const auto& child : node.children) initiate(*child, nodeId, mountPoint, gid);
            return;
        case classid::MountPoint: {
            const tql::property_t* sync = node.findProperty(kSyncStatus);
            if (sync == nullptr) error::assertFail("No SyncStatus property in MountPoint");
            // The whole subtree is skipped while the mount point is out of sync, and no job is
            // started for the scans in it.
            if (sync->is_null || unsignedOf(*sync) != 1) {
                log_message("Skipping possible scan jobs under mountpoint " + idText(node.id) +
                                " because it is not currently in sync.",
                            0);
                return;
            }
            const tql::property_t* g = node.findProperty(kGid);
            if (g == nullptr) error::assertFail("No GID property in MountPoint");
            gid = tql::asGid(*g);
            for (const auto& child : node.children) initiate(*child, nodeId, node.id, gid);
            return;
        }
        case classid::Node:
            for (const auto& child : node.children) initiate(*child, node.id, mountPoint, gid);
            return;
        case classid::SnmpScan: {
            if (gid != context_.checker.stationGid()) {
                log_message("Not performing SnmpScan (id " + idText(node.id) +
                                "), destined for GID: " + gidText(gid),
                            0);
                return;
            }
            // One walk per node: jobs_ is keyed by the node, and replies are assigned by it.
            if (jobs_.count(nodeId) != 0) {
                log_message("Not re-issuing scan on " + idText(nodeId) + " (scan object " +
                                idText(node.id) + ")",
                            0);
                return;
            }
            if (debugOn()) debug("Will initiate SnmpScan " + idText(node.id));
            auto job = std::make_unique<SnmpScanJob>(context_, nodeId, node.id, mountPoint);
            // A job that gave up in its constructor is destroyed here, and its destructor marks
            // the scan object done.
            if (!job->alive()) return;
            if (!jobs_.emplace(nodeId, std::move(job)).second)
                error::assertFail("Duplicate insertion of scan on node " + idText(nodeId) +
                                  " scan object " + idText(node.id));
            context_.requests.enqueueWalkRequest(context_.checker, nodeId);
            return;
        }
        default:
            log_message("initiate_snmp_scan got unexpected class: " + tql::className(node.class_),
                        0);
    }
}

// Decides what follows a reply or a timeout. Erasing destroys the job, so callers must not touch
// their pointer afterwards. A job whose walk is done but which is still alive is left for created
// to remove.
void Scans::afterEvent(const tql::id_t& node) {
    SnmpScanJob* job = find(node);
    if (job == nullptr) return;
    if (!job->alive())
        jobs_.erase(node);
    else if (!job->done)
        context_.requests.enqueueWalkRequest(context_.checker, node);
}

void Scans::reply(const tql::id_t& node, const Response& response) {
    SnmpScanJob* job = find(node);
    if (job == nullptr) return;
    job->handleReply(response);
    afterEvent(node);
}

// Lets the job choose its next step, then counts the timeout as final if that ended the walk and
// as a retry otherwise.
void Scans::timeout(const tql::id_t& node) {
    SnmpScanJob* job = find(node);
    if (job == nullptr) return;
    job->walkTimeout();
    // Read before afterEvent, which may destroy the job.
    if (job->done)
        ++metrics().scanTimeoutFinal;
    else
        ++metrics().scanTimeoutRetry;
    afterEvent(node);
}

// Brings a creation's answer to the job that asked for it; an answer for a job that is gone is
// ignored.
void Scans::created(const PendingCreation& record, const dbms::Return_Tql_Create_Data& answer) {
    SnmpScanJob* job = find(record.node);
    if (job == nullptr) return;
    try {
        if (answer.status == 0)
            job->onCreated(record.key, answer.new_id);
        else
            job->onCreateFailed(record.key, answer.status, answer.details);
    } catch (const error::Exception& e) {
        // A placement woken by the answer failed at the database: the scan
        // reports it and goes on, the program does not end for it.
        const std::string text = job->cellKeyText(record.key) + ": " + e.text();
        log_message(controlEscaped(text), 0);
        job->postIncident("SNMP: " + text, 2);
    }
    // The last answer can be what a finished walk was waiting for, and no further reply or timeout
    // would come to remove the job.
    if (!job->alive()) jobs_.erase(record.node);
}

}  // namespace snmp
