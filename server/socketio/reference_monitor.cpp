#include "server/socketio/reference_monitor.h"

#include <array>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/utime.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "tql/property_helpers.h"

namespace socketio {

namespace {

constexpr uint32_t bit(uint32_t capability) { return 1u << (capability - cap::First); }

constexpr uint32_t kName = 51;
constexpr uint32_t kParentId = 2;
constexpr uint32_t kStationLocale = 62;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kAnyClass = 13;
// A Domain result without this flag is one the session may administer
// only below its own domain. The flag is the template's: a template of a
// domain below the session's own stands under the own domain's id, and its
// name is the new domain's, which the creator gives.
constexpr int32_t kDomainFlagBit = 2;
const tql::id_t kRootId{0, 1};

// How an access kind is judged for reading.
enum class Read : uint8_t {
    never,
    always,
    related,             // the session's domain and the object's domain
    covered,             // the session's domain covers the object's
    ownerOrUsers,        // own object, or covered owner and capUsers
    ownerOrUserReports,  // the same with capReports as well
    coveredReports,      // covered and capReports
    grid,                // any grid role
    gridStation,         // any grid role, then capGridConf or the station check
    gridCoveredConf,     // any grid role, covered and capGridConf
    masterRelated,       // master, and the two domains related
    satellite,
};

// How an access kind is judged for a change.
enum class Change : uint8_t {
    never,
    covered,             // covered and a capability of the mask
    coveredOrOwnSelf,    // that, or own object and capSelf
    ownerCoveredOrSelf,  // covered owner and capUsers, or own object and capSelf
    reportOwner,         // capReports and own, unowned and covered, or covered owner
};

struct KindRule {
    Read read;
    Change change;
    uint32_t mask;  // the capabilities Change::covered accepts
};

constexpr uint32_t kKinds = 38;

// The rules of the access kinds 0 to 37; any other kind is never read
// nor changed.
constexpr std::array<KindRule, kKinds> kKindRules = {{
    /* 0 */ {Read::related, Change::covered, bit(cap::Domains)},
    /* 1 */ {Read::covered, Change::covered, bit(cap::Nodes)},
    /* 2 */ {Read::related, Change::covered, bit(cap::Nodes)},
    /* 3 */ {Read::covered, Change::covered, bit(cap::Checks)},
    /* 4 */ {Read::covered, Change::covered, bit(cap::Nodes) | bit(cap::Checks) | bit(cap::Ack)},
    /* 5 */ {Read::covered, Change::coveredOrOwnSelf, bit(cap::Users)},
    /* 6 */ {Read::covered, Change::coveredOrOwnSelf, bit(cap::Users)},
    /* 7 */ {Read::covered, Change::covered, bit(cap::Nodes)},
    /* 8 */ {Read::covered, Change::covered, bit(cap::Checks)},
    /* 9 */ {Read::covered, Change::ownerCoveredOrSelf, 0},
    /* 10 */ {Read::ownerOrUsers, Change::ownerCoveredOrSelf, 0},
    /* 11 */ {Read::covered, Change::covered, bit(cap::Users)},
    /* 12 */ {Read::covered, Change::covered, bit(cap::Self)},
    /* 13 */ {Read::covered, Change::ownerCoveredOrSelf, 0},
    /* 14 */ {Read::ownerOrUsers, Change::ownerCoveredOrSelf, 0},
    /* 15 */ {Read::covered, Change::covered, bit(cap::Users)},
    /* 16 */ {Read::covered, Change::covered, bit(cap::Self)},
    /* 17 */ {Read::covered, Change::covered, bit(cap::Checks)},
    /* 18 */ {Read::covered, Change::covered, bit(cap::Groups)},
    /* 19 */ {Read::ownerOrUserReports, Change::reportOwner, 0},
    /* 20 */ {Read::covered, Change::reportOwner, 0},
    /* 21 */ {Read::coveredReports, Change::reportOwner, 0},
    /* 22 */ {Read::covered, Change::covered, bit(cap::Reports)},
    /* 23 */ {Read::coveredReports, Change::covered, bit(cap::Reports)},
    /* 24 */ {Read::related, Change::covered, bit(cap::Domains)},
    /* 25 */ {Read::covered, Change::covered, bit(cap::Domains)},
    /* 26 */ {Read::related, Change::covered, bit(cap::Domains)},
    /* 27 */ {Read::grid, Change::covered, bit(cap::GridConf)},
    /* 28 */ {Read::gridStation, Change::covered, bit(cap::GridConf)},
    /* 29 */ {Read::gridCoveredConf, Change::covered, bit(cap::GridConf)},
    /* 30 */ {Read::masterRelated, Change::covered, bit(cap::GridConf)},
    /* 31 */ {Read::satellite, Change::covered, bit(cap::GridConf)},
    /* 32 */ {Read::always, Change::never, 0},
    /* 33 */ {Read::always, Change::never, 0},
    /* 34 */ {Read::always, Change::covered, bit(cap::ClusterConf)},
    /* 35 */ {Read::always, Change::never, 0},
    /* 36 */ {Read::never, Change::never, 0},
    /* 37 */ {Read::never, Change::never, 0},
}};

constexpr KindRule kUnknownKind{Read::never, Change::never, 0};

const KindRule& ruleOf(int32_t kind) {
    return kind >= 0 && static_cast<uint32_t>(kind) < kKinds ? kKindRules[kind] : kUnknownKind;
}

// The capabilities (any of them) that a new object of a class needs; the
// plans are judged by their owner, every other class is refused.
struct CreateRow {
    uint32_t mask;
    std::initializer_list<uint32_t> classes;
};

constexpr uint32_t kCreateClasses = 128;
// The mask of a plan class, whose owner decides.
constexpr uint32_t kPlanMask = 0x80000000u;

std::array<uint32_t, kCreateClasses> buildCreateTable() {
    const CreateRow rows[] = {
        {bit(cap::Nodes), {0, 4, 21, 46, 49, 50, 67, 68, 69, 70, 71, 77, 84, 90}},
        {bit(cap::Checks), {1, 22, 32, 42, 45, 57, 79, 80, 81, 82, 83, 86, 89, 91}},
        {bit(cap::Domains), {3, 27, 28, 29, 30, 31, 61, 85}},
        {bit(cap::Reports), {5, 6, 7, 38, 39, 40, 41, 43, 47, 48, 62, 63}},
        {bit(cap::Users), {8}},
        {bit(cap::Self), {9, 10, 14, 44, 93, 94}},
        {bit(cap::Groups), {11}},
        {bit(cap::GridConf), {51, 52, 53, 74, 75}},
        {bit(cap::ClusterConf), {56}},
        {bit(cap::Nodes) | bit(cap::Checks) | bit(cap::Ack), {87, 88}},
        {kPlanMask, {33, 34, 35, 36, 37}},
    };
    std::array<uint32_t, kCreateClasses> table{};
    for (const CreateRow& row : rows)
        for (uint32_t c : row.classes) table[c] = row.mask;
    return table;
}

const std::array<uint32_t, kCreateClasses>& createTable() {
    static const std::array<uint32_t, kCreateClasses> table = buildCreateTable();
    return table;
}

// The classes that own a plan, with the capabilities their plans need.
struct PlanOwner {
    uint32_t class_id;
    uint32_t mask;
};
constexpr PlanOwner kPlanOwners[] = {
    {classid::Check, bit(cap::Checks) | bit(cap::Ack)}, {classid::Domain, bit(cap::Domains)},
    {classid::Node, bit(cap::Nodes) | bit(cap::Ack)},   {classid::Report, bit(cap::Reports)},
    {classid::NodeClassCheckConfig, bit(cap::Checks)},
};

const PlanOwner* planOwner(uint32_t class_id) {
    for (const PlanOwner& owner : kPlanOwners)
        if (owner.class_id == class_id) return &owner;
    return nullptr;
}

// Plans of these classes are owned by the nearest owner above them; a
// Plan itself by its parent.
constexpr uint32_t kPlanParts[] = {34, 35, 36, 37};
// The walk up to a plan's owner ends here; no object tree is this deep.
constexpr int kMaxAncestry = 1000;

bool inRange(uint32_t p, uint32_t first, uint32_t last) { return p >= first && p <= last; }

// Properties no client reads: the grid's replication marks and the node
// keys (the front end reads and writes those on its own path).
bool neverRead(uint32_t p) {
    return inRange(p, 3800, 3802) || p == 3804 || p == 3805 || inRange(p, 220, 224);
}
// The station's private keys: only the transfer tools, which restore a
// station, read them.
bool stationPrivateKey(uint32_t p) { return p == 3412 || p == 3417; }
// The service password and SNMP community of an object: readable with the
// right to change the object.
bool serviceSecret(uint32_t p) { return p == 535 || p == 213; }
// Never written by a client: the station keys and the node keys.
bool neverWritten(uint32_t p) {
    return inRange(p, 3410, 3412) || inRange(p, 3415, 3418) || inRange(p, 220, 224);
}
bool acknowledgement(uint32_t p) { return p == 228 || p == 229 || p == 537; }
constexpr uint32_t kExecuteAction = 528;

bool isCapability(uint32_t p) { return userCapabilityProperties().count(p) != 0; }

tql::object_ref_t refOf(const tql::select_result_t& o) { return {o.id, o.origin}; }

const tql::select_result_t* firstOfClass(const tql::select_result_t& node, uint32_t class_id) {
    if (node.class_ == class_id) return &node;
    for (const auto& child : node.children)
        if (child)
            if (const tql::select_result_t* found = firstOfClass(*child, class_id)) return found;
    return nullptr;
}

// The session's user as the log's gates count its lines; a session of no
// login is not told apart.
logging::LineSource sessionSource(const ClientSession& session) {
    if (session.userId.empty()) return logging::LineSource::unknown();
    return logging::LineSource::peer("user " + tql::id_t::toString(session.userId));
}

}  // namespace

GridRole gridRoleOf(const std::string& setting) {
    if (setting == "master") return GridRole::master;
    if (setting == "satellite") return GridRole::satellite;
    return GridRole::none;
}

GridRole gridRole() { return gridRoleOf(configuration().gridmode); }

DomainExportTable& domainExports() {
    static DomainExportTable table;
    return table;
}

void buildDomainExports(DomainExportTable& table, const tql::select_result_t& node) {
    if (node.class_ == classid::Domain) {
        std::set<uint32_t> gids;
        bool exported = false;
        for (const auto& child : node.children) {
            if (!child || child->class_ != classid::DomainExport) continue;
            exported = true;
            if (const auto* gid =
                    dynamic_cast<const tql::property_gid_t*>(child->findProperty(kGid));
                gid != nullptr && !gid->is_null)
                gids.insert(gid->value);
        }
        if (exported) table[node.id] = std::move(gids);
    }
    for (const auto& child : node.children)
        if (child) buildDomainExports(table, *child);
}

void rebuildDomainExports(const tql::select_result_t& result) {
    hierarchyManager().rebuild(result);
    DomainExportTable& table = domainExports();
    table.clear();
    buildDomainExports(table, result);
}

dbms::Audit_Event_Data auditEvent(const ClientSession& session, const queues::id_list& objects,
                                  int32_t operation, bool denied, const std::string& text) {
    dbms::Audit_Event_Data event;
    event.user = session.userId;
    event.comment = text;
    event.objects = objects;
    event.time.value = utime_now();
    event.operation = operation;
    event.result = denied ? 1 : 0;
    return event;
}

void sendAuditEvent(const ClientSession& session, const queues::id_list& objects, int32_t operation,
                    bool denied, const std::string& text) {
    sendNotice<queues::AUDIT_EVENT>(kDatabaseQueue,
                                    auditEvent(session, objects, operation, denied, text));
}

void sendAuditEvent(const ClientSession& session, const tql::id_t& object, int32_t operation,
                    bool denied, const std::string& text) {
    sendAuditEvent(session, queues::id_list{object}, operation, denied, text);
}

ReferenceMonitor::ReferenceMonitor(const ClientSession& session, tql::HierarchyManager* hierarchy,
                                   tqlutil::dbms_link* link, const DomainExportTable* exports)
    : session_(session),
      hierarchy_(hierarchy != nullptr ? *hierarchy : hierarchyManager()),
      link_(link),
      exports_(exports != nullptr ? *exports : domainExports()),
      role_(gridRole()) {
    for (uint32_t c : session.capabilities)
        if (c >= cap::First && c <= cap::Last) caps_ |= bit(c);
}

tqlutil::dbms_link& ReferenceMonitor::link() {
    if (link_ != nullptr) return *link_;
    if (!ownLink_) ownLink_ = tqlutil::queueLink(siblingQueue());
    return *ownLink_;
}

bool ReferenceMonitor::covers(const tql::id_t& domain, const tql::id_t& id) {
    // An empty id is nobody's descendant, and an empty session covers
    // nothing.
    if (domain.empty() || id.empty()) return false;
    return hierarchy_.isAncestor(domain, id);
}

bool ReferenceMonitor::related(const tql::id_t& a, const tql::id_t& b) {
    return covers(a, b) || covers(b, a);
}

bool ReferenceMonitor::isSessionUser(const tql::id_t& owner) const {
    return !owner.empty() && owner == session_.userId;
}

bool ReferenceMonitor::mayRead(const tql::object_ref_t& ref) {
    if (!has(cap::Read)) return false;
    const tql::id_t& mine = session_.domainId;
    const tql::id_t& domain = ref.origin.domain_id;
    const tql::id_t& owner = ref.origin.user_id;
    const bool inGrid = role_ != GridRole::none;
    switch (ruleOf(ref.origin.type).read) {
        case Read::never:
            return false;
        case Read::always:
            return true;
        case Read::related:
            return related(mine, domain);
        case Read::covered:
            return covers(mine, domain);
        case Read::ownerOrUsers:
            return isSessionUser(owner) || (has(cap::Users) && covers(mine, owner));
        case Read::ownerOrUserReports:
            return isSessionUser(owner) ||
                   (has(cap::Users) && has(cap::Reports) && covers(mine, owner));
        case Read::coveredReports:
            return has(cap::Reports) && covers(mine, domain);
        case Read::grid:
            return inGrid;
        case Read::gridStation:
            return inGrid && (has(cap::GridConf) || stationConfigurationVisible());
        case Read::gridCoveredConf:
            return inGrid && has(cap::GridConf) && covers(mine, domain);
        case Read::masterRelated:
            return role_ == GridRole::master && related(mine, domain);
        case Read::satellite:
            return role_ == GridRole::satellite;
    }
    return false;
}

bool ReferenceMonitor::stationConfigurationVisible() {
    std::unique_ptr<tql::select_result_t> found;
    try {
        auto domain = tql::select_node_t::create(classid::Domain, 1);
        auto grid = tql::select_node_t::create(classid::GridConfig, 0);
        grid->addNext(
            tql::select_node_t::createWithProperties(classid::GridStationConfig, {kGid}, 0));
        domain->addNext(std::move(grid));
        tqlutil::result_list results = tqlutil::select({kRootId}, std::move(domain), 0, link());
        for (const auto& r : results) {
            if (!r) continue;
            if (const tql::select_result_t* s = firstOfClass(*r, classid::GridStationConfig)) {
                found = std::make_unique<tql::select_result_t>(*s);
                break;
            }
        }
    } catch (const error::Exception&) {
        found.reset();
    }
    // One line a station configuration a client reads, as many as its
    // selects return, as often as it selects.
    static logging::LineGate lines(
        "Station configurations checked for a session not logged one by one since the last such "
        "line");
    const auto line = [this](const std::string& text) {
        if (lines.pass(sessionSource(session_))) log_message(text, 0);
    };
    if (!found) {
        line("Could not fetch GridStationConfig from database");
        return false;
    }
    const tql::property_t* value = found->findProperty(kGid);
    if (value == nullptr) {
        line("Could not find property tql::PROP_GID");
        return false;
    }
    const auto* gid = dynamic_cast<const tql::property_gid_t*>(value);
    if (gid == nullptr || gid->is_null) {
        line("Could not cast property to tql::property_gid_t");
        return false;
    }
    line("Session Domain " + tql::id_t::toString(session_.domainId));
    for (const auto& [domain, gids] : exports_)
        if (gids.count(gid->value) != 0 && related(domain, session_.domainId)) return true;
    return false;
}

bool ReferenceMonitor::mayChange(const tql::object_ref_t& ref) {
    const tql::id_t& mine = session_.domainId;
    const tql::id_t& owner = ref.origin.user_id;
    const KindRule& rule = ruleOf(ref.origin.type);
    switch (rule.change) {
        case Change::never:
            return false;
        case Change::covered:
            return hasAny(rule.mask) && covers(mine, ref.origin.domain_id);
        case Change::coveredOrOwnSelf:
            return (has(cap::Users) && covers(mine, ref.origin.domain_id)) ||
                   (has(cap::Self) && isSessionUser(owner));
        case Change::ownerCoveredOrSelf:
            return (has(cap::Users) && covers(mine, owner)) ||
                   (has(cap::Self) && isSessionUser(owner));
        case Change::reportOwner:
            if (!has(cap::Reports)) return false;
            return isSessionUser(owner) ||
                   (owner.empty() ? covers(mine, ref.origin.domain_id) : covers(mine, owner));
    }
    return false;
}

bool ReferenceMonitor::mayAcknowledge(const tql::object_ref_t& ref) {
    switch (ref.origin.type) {
        case 1:
            return (has(cap::Nodes) || has(cap::Ack)) &&
                   covers(session_.domainId, ref.origin.domain_id);
        case 3:
            return (has(cap::Checks) || has(cap::Ack)) &&
                   covers(session_.domainId, ref.origin.domain_id);
        default:
            return false;
    }
}

bool ReferenceMonitor::mayExecuteAction(const tql::object_ref_t& ref) {
    return ref.origin.type == 3 && has(cap::Action) &&
           covers(session_.domainId, ref.origin.domain_id);
}

bool ReferenceMonitor::mayCreate(const tql::object_ref_t& parent, uint32_t class_id) {
    const uint32_t mask = class_id < kCreateClasses ? createTable()[class_id] : 0;
    if (mask == 0) {
        // The class is the client's choice, one a create request.
        static logging::LineGate unhandled(
            "Creates of classes not handled not logged one by one since the last such line");
        if (unhandled.pass(sessionSource(session_)))
            log_message("Create got unhandled class " + tql::className(class_id), 0);
        return false;
    }
    if (mask == kPlanMask) return mayCreatePlan(parent, class_id);
    return hasAny(mask) && covers(session_.domainId, parent.origin.domain_id);
}

bool ReferenceMonitor::fetchClassAndParent(const tql::id_t& id, uint32_t& class_id,
                                           tql::id_t& parent) {
    std::unique_ptr<tql::select_result_t> object =
        tqlutil::getObjectProperties(id, kAnyClass, {kParentId}, link());
    if (!object) return false;
    class_id = object->class_;
    parent = tql::id_t();
    if (const auto* p =
            dynamic_cast<const tql::property_object_t*>(object->findProperty(kParentId));
        p != nullptr && !p->is_null)
        parent = p->value.id;
    return true;
}

bool ReferenceMonitor::mayCreatePlan(const tql::object_ref_t& parent, uint32_t class_id) {
    if (!covers(session_.domainId, parent.origin.domain_id)) return false;
    bool part = false;
    for (uint32_t c : kPlanParts) part = part || c == class_id;
    const PlanOwner* owner = nullptr;
    try {
        tql::id_t at = parent.id;
        for (int step = 0; step < kMaxAncestry && !at.empty(); ++step) {
            uint32_t found = 0;
            tql::id_t above;
            if (!fetchClassAndParent(at, found, above)) break;
            owner = planOwner(found);
            // A Plan belongs to its parent alone.
            if (!part || owner != nullptr) break;
            at = above;
        }
    } catch (const errors::tql&) {
        owner = nullptr;
    }
    return owner != nullptr && hasAny(owner->mask);
}

bool ReferenceMonitor::mayReadProperty(uint32_t p, const tql::select_result_t* node) {
    if (neverRead(p)) return false;
    if (p == kStationLocale) return role_ != GridRole::none;
    if (stationPrivateKey(p)) return mayHandlePasswords(node, nullptr);
    if (serviceSecret(p)) return node == nullptr || mayChange(refOf(*node));
    if (!isCapability(p)) return true;
    return has(cap::SetCap) || (node != nullptr && isSessionUser(node->id));
}

bool ReferenceMonitor::mayWriteProperty(uint32_t p, const tql::select_result_t* node,
                                        const tql::select_result_t*) {
    if (neverWritten(p)) return false;
    if (acknowledgement(p)) return node != nullptr && mayAcknowledge(refOf(*node));
    if (p == kExecuteAction) return node != nullptr && mayExecuteAction(refOf(*node));
    if (isCapability(p)) return has(cap::SetCap);
    if (node == nullptr) return true;
    if (node->class_ == classid::Domain && (node->flags & kDomainFlagBit) == 0) {
        if (domainSelfServiceProperties().count(p) != 0) return true;
        return node->id != session_.domainId;
    }
    if (node->class_ == classid::GridStationConfig) return p != kName;
    return true;
}

bool ReferenceMonitor::mayHandlePasswords(const tql::select_result_t*,
                                          const tql::select_result_t*) {
    return (session_.userName == "Importer" || session_.userName == "Exporter") && has(cap::Users);
}

}  // namespace socketio
