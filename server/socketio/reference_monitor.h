// What a logged-in client may see and change: the access rules over the
// connection's session (its domain, its user and the user's capabilities)
// and the domain tree, the table of the stations each domain is exported
// to, and the audit events that report every decision on a change.
//
// A monitor is made for each request over the connection's session and
// holds nothing but its bindings. Objects carry an access kind (the type of
// their origin) that says which rule judges them; the rules are tables
// below, indexed by that kind and by the class of a new object.
//
// Main thread only: the station check of the grid objects and the owner
// lookup of new plans wait for the database inside the request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/tql_payloads.h"
#include "queues/tqlutil.h"
#include "server/socketio/sessions.h"
#include "tql/hierarchy_manager.h"
#include "tql/object_convert.h"

namespace socketio {

// The user capability properties.
namespace cap {
constexpr uint32_t SetCap = 902;
constexpr uint32_t Users = 903;
constexpr uint32_t Domains = 904;
constexpr uint32_t Nodes = 905;
constexpr uint32_t Checks = 906;
constexpr uint32_t Groups = 907;
constexpr uint32_t Read = 908;
constexpr uint32_t Self = 909;
constexpr uint32_t Reports = 910;
constexpr uint32_t Action = 911;
constexpr uint32_t Ack = 912;
constexpr uint32_t GridConf = 913;
constexpr uint32_t ClusterConf = 914;
constexpr uint32_t First = SetCap;
constexpr uint32_t Last = ClusterConf;
}  // namespace cap

// The station's part in a grid: the setting gridmode, "master" or
// "satellite"; any other text is none.
enum class GridRole { none, master, satellite };
GridRole gridRoleOf(const std::string& setting);
GridRole gridRole();

// Domain id to the GIDs of the stations the domain is exported to.
using DomainExportTable = std::map<tql::id_t, std::set<uint32_t>>;
DomainExportTable& domainExports();
// Fills the table from a hierarchy result: each Domain with at least one
// DomainExport child gets the gids of those children.
void buildDomainExports(DomainExportTable& table, const tql::select_result_t& result);

// The operations of an audit event.
namespace audit {
constexpr int32_t Create = 0;
constexpr int32_t Update = 1;
constexpr int32_t Delete = 2;
constexpr int32_t Acknowledge = 3;
constexpr int32_t ResetScore = 4;
constexpr int32_t ExecuteAction = 5;
}  // namespace audit

// The AUDIT_EVENT record of a decision (denied: the monitor refused).
dbms::Audit_Event_Data auditEvent(const ClientSession& session, const queues::id_list& objects,
                                  int32_t operation, bool denied, const std::string& text = {});
// Sends it to the database, with no serial and no answer.
void sendAuditEvent(const ClientSession& session, const queues::id_list& objects, int32_t operation,
                    bool denied, const std::string& text = {});
void sendAuditEvent(const ClientSession& session, const tql::id_t& object, int32_t operation,
                    bool denied, const std::string& text = {});

class ReferenceMonitor final : public objectio::ReferenceMonitor {
  public:
    // Null hierarchy, link and exports: the process's own (the link
    // through the sibling queue, made when first needed).
    explicit ReferenceMonitor(const ClientSession& session,
                              tql::HierarchyManager* hierarchy = nullptr,
                              tqlutil::dbms_link* link = nullptr,
                              const DomainExportTable* exports = nullptr);

    bool mayRead(const tql::object_ref_t& ref) override;
    // Update and delete.
    bool mayChange(const tql::object_ref_t& ref) override;
    bool mayAcknowledge(const tql::object_ref_t& ref) override;
    bool mayExecuteAction(const tql::object_ref_t& ref) override;
    bool mayCreate(const tql::object_ref_t& parent, uint32_t class_id) override;
    bool mayReadProperty(uint32_t property_id, const tql::select_result_t* node) override;
    bool mayWriteProperty(uint32_t property_id, const tql::select_result_t* node,
                          const tql::select_result_t* parent) override;
    // The transfer tools: the stored user "Importer" or "Exporter" with
    // the right to manage users.
    bool mayHandlePasswords(const tql::select_result_t* node,
                            const tql::select_result_t* parent) override;

    bool has(uint32_t capability) const {
        return capability >= cap::First && capability <= cap::Last &&
               (caps_ & (1u << (capability - cap::First))) != 0;
    }
    // Any of the capabilities of the mask (bit n: capability 902 + n).
    bool hasAny(uint32_t mask) const { return (caps_ & mask) != 0; }

  private:
    bool covers(const tql::id_t& domain, const tql::id_t& id);
    bool related(const tql::id_t& a, const tql::id_t& b);
    bool isSessionUser(const tql::id_t& owner) const;
    bool stationConfigurationVisible();
    // The class of the object and its parent's id; false when not found.
    bool fetchClassAndParent(const tql::id_t& id, uint32_t& class_id, tql::id_t& parent);
    bool mayCreatePlan(const tql::object_ref_t& parent, uint32_t class_id);
    tqlutil::dbms_link& link();

    const ClientSession& session_;
    tql::HierarchyManager& hierarchy_;
    tqlutil::dbms_link* link_;
    std::optional<tqlutil::dbms_link> ownLink_;
    const DomainExportTable& exports_;
    uint32_t caps_ = 0;
    GridRole role_;
};

}  // namespace socketio
