// The bodies of the class hooks that the tables name, and the computed
// values of the rows. The shared bodies stand in hooks_common.cpp; the
// special ones beside the classes that use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/state_action.h"
#include "server/database/dbcache/string_kinds.h"
#include "server/database/mdb/errors.h"
#include "server/database/schemas/table_schema.h"

namespace schemas {

// Whether a select wants a property: it asks for every property, or names
// it.
bool wants(const tql::select_node_t& selection, uint32_t id);

using dbcache::clipToProtocolText;

// The value of the property in the object's own record; none when the
// record holds none.
template <class Stored>
std::optional<Stored> ownEntry(uint32_t id, dbcache::InheritanceChain& chain) {
    Stored value(id);
    try {
        value.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    }
    return value;
}

// The requested computed values of a stored object (each with flag word
// 0x80000), the texts loaded from the object's own record once each.
void encodeComputedValues(const ClassTable& table, dbcache::NodetypeSchema& schema,
                          dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                          const tql::select_node_t& selection, tql::property_map& result);
// The requested fixed names of the class's template pseudo-object.
void encodeTemplateValues(const ClassTable& table, const tql::select_node_t& selection,
                          tql::property_map& result);

// --- hooks_common.cpp ---
// The parent's other children of the object's class: a first one refuses,
// code 4 "EXISTS{<id>} One object of same class already exists". An object
// without parent is not checked.
void refuseSecondOfClass(dbcache::ObjectHandler& handler);
// The same, only below a mount point (class 74).
void refuseSecondBelowMountPoint(dbcache::ObjectHandler& handler);
// The object's tsdbIncident (2601) slot holds a series: an empty one gets
// -1, -1 gets a new series of the incident layout, a series is kept.
void allocateIncidentBlock(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                           dbcache::ValueVector& values);

// --- hooks_domain.cpp ---
tql::origin_t domainOrigin(dbcache::ObjectHandler& handler);
tql::origin_t quickLinkOrigin(dbcache::ObjectHandler& handler);
// The domain's StatusInfo child before its stored children; true when
// the select wants nothing else.
bool domainStatusChild(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                       const tql::select_node_t& step);

// --- hooks_user.cpp ---
tql::origin_t userOrigin(dbcache::ObjectHandler& handler);

// --- hooks_export.cpp ---
// "Export to " and the station's tree label (the GID text when no station
// of the grid configuration has the gid), behind a label that is set.
std::string exportLabel(uint32_t gid, const std::string& label);
// Both series of an export: the incident log and the state series.
void allocateExportSeries(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                          dbcache::ValueVector& values);
// 3 for the state series, 4 for the incident log, -1 for anything else.
int32_t exportDataType(uint32_t propertyId);

// --- hooks_grid.cpp ---
int32_t storedStationSubtype(dbcache::InheritanceChain& chain);
int32_t stationSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// A link's values without mayInitiate are refused.
int32_t storedLinkSubtype(dbcache::InheritanceChain& chain);
int32_t linkSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// A keyed station whose releaseKey is pressed forgets its four public key
// values and stops leeching, in the same write.
void releaseStationKey(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                       dbcache::ValueVector& values);

// --- hooks_scan.cpp ---
// The first (end false) or last address of the class-C network of the
// server's address, looked up once per settings; none for a loopback
// address or a failed lookup, which logs why.
std::optional<uint32_t> initialScanAddress(bool end);
// A scan names both ends of a range or existing nodes, not both.
void checkScanRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values);

// --- hooks_node.cpp ---
// The names of a node's group: "netchecks", "agentchecks", "snmpchecks";
// another group number is error::EFatal.
void encodeNodeGroup(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& owner, int32_t group,
                     dbcache::InheritanceChain& ownerChain, const tql::select_node_t& selection,
                     tql::property_map& result);
// 1 with a keySecret other than 0, else 0.
int32_t storedNodeSubtype(dbcache::InheritanceChain& chain);
int32_t nodeSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// A keyed node whose releaseKey is pressed loses its keySecret in the same
// write.
void releaseNodeKey(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values);
// Whether the text holds nothing but white space, the Unicode spaces and
// invisible marks among it.
bool onlyWhiteSpace(const std::string& text);
// A node needs a name: a create or update that leaves it empty is code 10
// (a node stored with an empty name may still be changed otherwise); then
// releaseNodeKey.
void checkNodeRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values);
// Whether clearUpgrade is offered: a stored node whose agent status holds
// a failedBuildno.
bool nodeUpgradeFailed(dbcache::InheritanceChain& chain);
// A pressed clearUpgrade sets the agent status's failedBuildno to 0; then
// the incident series.
void nodeBeforeStore(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                     dbcache::ValueVector& values);
// The worst statuses of a node's counted checks by category (network 0,
// system 1, check-in 2) and the numbers of its OK, warning and alert checks.
// The holders are 1 for a node with a state in warning (12), and one in
// scheduled downtime (2, 4, 6, 8), among all its checks and its check-in,
// counted or not; a domain sums them over its nodes and exports.
struct StatusSummary {
    int32_t network = 0;
    int32_t checkin = 0;
    int32_t system = 0;
    uint32_t countOK = 0;
    uint32_t countWarn = 0;
    uint32_t countAlert = 0;
    uint32_t warnHolders = 0;
    uint32_t downtimeHolders = 0;
    tql::id_t node;
    int32_t worst() const;
};
// The properties of a status information object (node and domain).
inline constexpr uint32_t kCheckin = 1400;
inline constexpr uint32_t kSystem = 1401;
inline constexpr uint32_t kNetwork = 1402;
inline constexpr uint32_t kWorst = 1403;
inline constexpr uint32_t kWorstNode = 1404;
inline constexpr uint32_t kWorstDomain = 1405;
inline constexpr uint32_t kWarnHolders = 1406;
inline constexpr uint32_t kDowntimeHolders = 1407;
inline constexpr uint32_t kCountOK = 105;
inline constexpr uint32_t kCountWarn = 106;
inline constexpr uint32_t kCountAlert = 107;
// Whether a status is one of the scheduled-downtime statuses.
bool inDowntime(int32_t status);
// A status value (enumeration 65541) under id, flag word 0.
void addStatus(tql::property_map& map, uint32_t id, int32_t value);
// Counts the checks of the node's state records whose active flag is
// absent or true; the holders look at every record that resolves.
StatusSummary computeNodeStatus(const tql::id_t& node);
// The node's computed children: NodeSummary, ScoreInfo, StatusInfo.
bool nodeChildren(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                  const tql::select_node_t& step);

// --- hooks_netcheck.cpp ---
// "web1 [HTTPS/443]" and "HTTP.web1.443", the unit and the two flags.
void encodeNetCheckNames(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                         dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                         tql::property_map& result);
// The patterns and the "Add ..." texts of a service type's template.
void encodeNetCheckTemplateNames(dbcache::NodetypeSchema& schema,
                                 const tql::property_vector& templateValues,
                                 const tql::select_node_t& selection, tql::property_map& result);
// The eleven fixed templates, then one per custom check type by name.
void netCheckTemplates(dbcache::TemplateEntries& out);
bool netCheckChildren(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                      const tql::select_node_t& step);
// A service type without a name and a check that is not active are
// refused.
void checkNetCheckRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                        dbcache::ValueVector& values);
// The measurement series always, the forecast series while forecasting.
void allocateNetCheckSeries(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                            dbcache::ValueVector& values);
int32_t netCheckDataType();
int32_t storedNetCheckSubtype(dbcache::InheritanceChain& chain);
int32_t netCheckSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);

// --- hooks_alert.cpp ---
// The subtype of a notification method; -1 for a number outside the
// methods.
int32_t alertPathSubtype(uint32_t method);
int32_t storedAlertPathSubtype(dbcache::InheritanceChain& chain);
int32_t alertPathSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// One template per method, in the order the clients list them.
void alertPathTemplates(dbcache::TemplateEntries& out);
void encodeAlertPathNames(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                          dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                          tql::property_map& result);
void encodeAlertPathTemplateNames(dbcache::NodetypeSchema& schema,
                                  const tql::property_vector& templateValues,
                                  tql::property_map& result);
// An alert path needs a destination: a create or update that leaves it
// empty or blank is code 10 (a path stored without one may still be
// changed otherwise).
void checkAlertPathDestination(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                               dbcache::ValueVector& values);
// A write that presses testPath sends NOTIFY_TEST_PATH with the path's id.
void notifyTestPath(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values);
// A usage object without parent is an assertion.
void requireUsageParent(dbcache::ObjectHandler& handler);
// The parent's origin with its kind mapped for a usage object.
tql::origin_t usageOrigin(tql::origin_t origin);

// --- hooks_report.cpp ---
// One template per report type, in the order 1, 2, 3, 5.
void reportTemplates(dbcache::TemplateEntries& out);
// The template's name and titles from its type; empty for another type.
void encodeReportTemplateNames(const tql::property_vector& templateValues,
                               tql::property_map& result);
// The stored type (0 when null; an unknown one is code 14), and the type
// among new values (0 when none).
int32_t storedReportSubtype(dbcache::InheritanceChain& chain);
int32_t reportSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// An object editable by the public (publicEdit, 1003) must be viewable by
// it (public, 1000), else code 10 with the refusal.
void checkPublicEdit(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                     dbcache::ValueVector& values, const char* refusal);
tql::origin_t reportOrigin(dbcache::ObjectHandler& handler);
tql::origin_t instanceOrigin(dbcache::ObjectHandler& handler);
// The graph's own data type for its series, else the one the time-series
// server describes.
int32_t graphDataType(dbcache::ObjectHandler& handler, uint32_t propertyId);

// --- hooks_tag.cpp ---
// One empty template below a node-class check-group configuration and below
// a parent whose isArray (56) is true; none elsewhere.
void tagTemplates(dbcache::TemplateEntries& out, dbcache::ObjectHandler& parent);

// --- hooks_agent_group.cpp ---
// siblingName the agentId, treeLabel the name, longLabel the names of the
// groups from the node down to this one joined by " - " (the name alone,
// logged, when they cannot be joined).
void encodeAgentGroupNames(dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                           const tql::select_node_t& selection, tql::property_map& result);
// Below a proc group directly in the node a process-presence check, below
// the /forward group of its log group a forwarded-log check, when the step
// lists checks; the listing goes on (false).
bool agentGroupTemplates(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                         const tql::select_node_t& step);

// --- hooks_agent_check.cpp ---
// The agent check schema with the property rows of its table.
std::unique_ptr<dbcache::NodetypeSchema> buildAgentCheck(std::span<const Row> rows);

// --- hooks_logrule.cpp ---
// The stored logCheckLogDecision (3103); 0 for a record without one.
int32_t storedLogDecision(dbcache::InheritanceChain& chain);
// The new logCheckLogDecision; a null one is code 10 "Null given for
// property logCheckLogDecision".
int32_t logDecisionOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// --- hooks_mib.cpp ---
// siblingName of a MIB object: its identifier as dotted text, the text of
// an older record as it is, empty when null.
void encodeMibObjectNames(dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                          tql::property_map& result);
// Drops the MIB object cache's entry of the object itself, or of its
// parent (an enumeration value's MIB object).
void forgetMibEntry(dbcache::ObjectHandler& handler, bool parent);

// --- hooks_forecast.cpp ---
// 1 for any model but 0; a model missing from new values is code 10.
int32_t storedForecastModelSubtype(dbcache::InheritanceChain& chain);
int32_t forecastModelSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);

// --- hooks_snmp_check.cpp ---
// The SNMP check schema with the property rows of its table.
std::unique_ptr<dbcache::NodetypeSchema> buildSnmpCheck(std::span<const Row> rows);
// Which states an SNMP check has: the values its MIB object names (none
// for an object not stored).
const dbcache::PropertyStateActionSchema::StateEnumeration& snmpCheckStates();
// Whether the unit of the object's MIB object measures an amount of data.
bool mibUnitMeasuresData(dbcache::InheritanceChain& chain);

// --- hooks_snmp.cpp ---
// A group's subtype: 0 unless its MIB object is a table entry (type 9),
// then 1 for the whole entry (no instance) and 2 for one row; a new group
// without MIB object or instance is code 10.
int32_t storedSnmpGroupSubtype(dbcache::InheritanceChain& chain);
int32_t snmpGroupSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// What an SNMP check or multi-check takes from the SNMP check group it is
// in: the tag of a table or table-row group and, for a table-entry MIB
// object, the row's instance; nothing below another parent.
struct SnmpGroupPart {
    std::string tag;
    std::vector<uint32_t> instance;
};
SnmpGroupPart snmpGroupPartOf(dbcache::ObjectHandler& handler);
// The group's names, identifier and table flags from its MIB object.
void encodeSnmpGroupNames(dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                          tql::property_map& result);

// --- hooks_accumulation.cpp ---
// The fixed scores, strategy and flags, the labels from period and rolling
// and the check's label, and the unit of a sum of the check's rate.
void encodeAccumulationValues(dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                              const tql::select_node_t& selection, tql::property_map& result);
void encodeAccumulationTemplateValues(tqlengine::TqlObjectHandler& templateHandler,
                                      const tql::select_node_t& selection,
                                      tql::property_map& result);
// One template below a check whose unit is a rate per time.
void accumulationTemplates(dbcache::TemplateEntries& out, dbcache::ObjectHandler& parent);
// Rolling accumulations cannot alert one shot.
void checkAccumulationRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                            dbcache::ValueVector& values);
// The series of sums: the continuous layout when rolling, else the
// uptime layout.
void allocateAccumulationSeries(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                                dbcache::ValueVector& values);
// 5 when rolling, else 6.
int32_t accumulationDataType(dbcache::ObjectHandler& handler);
// The summary of the last sum, then the score information.
bool accumulationChildren(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                          const tql::select_node_t& step);
// Drops the object's latest results and summaries.
void forgetCheckResults(dbcache::ObjectHandler& handler);
// --- hooks_view.cpp ---
// The domain, the owner and the kind of a view (graphical: of a graphical
// view) from its own record: public viewable, private, no owner or public
// editable.
tql::origin_t viewOrigin(dbcache::ObjectHandler& handler, bool graphical);
// 1 when the entry (1100) names an existing check or check accumulation,
// else 0: of the stored record, and of new values.
int32_t storedViewEntrySubtype(dbcache::InheritanceChain& chain);
int32_t viewEntrySubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values);
// What the object of an entry is to a view: 0 domain, 1 node, 2 check or
// accumulation, 3 view, 4 graphical view (only when graphical); none for
// no such object, or for another class below a graphical view.
std::optional<int32_t> viewTypeOf(mdb::NodeId target, bool graphical);

// --- hooks_nodeclass.cpp ---
// An auto-promoting node class inherits from another one.
void checkAutoPromote(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                      dbcache::ValueVector& values);
// A job's subtype by its type (alertNotifyJobType, 3902): of the stored
// record (an unknown type is code 14), and of new values (a missing one
// or an unknown one is code 10).
int32_t storedNotificationJobSubtype(dbcache::InheritanceChain& chain);
int32_t notificationJobSubtypeOf(dbcache::NodetypeSchema& schema,
                                 const dbcache::ValueVector& values);

// --- hooks_multicheck.cpp ---
// "tag:", the name of the Tag object and ":"; empty when the id names no
// stored object.
std::string tagPrefix(mdb::NodeId tag);
// The names of the agent check groups above the multi-check and its own
// name in the groups' format; the name alone when the groups give none or
// the format fails (logged).
std::string agentMultiCheckLabel(dbcache::ObjectHandler& handler, const std::string& name);
// The name, and "[<tag>]" behind it below an SNMP group of a table or a
// table row whose tag is set.
std::string snmpMultiCheckLabel(dbcache::ObjectHandler& handler, const std::string& name);
// An absolute threshold and its percent twin not both set, and the
// absolute thresholds in order (the percent ones have no range here).
void checkConfigThresholds(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                           dbcache::ValueVector& values);

}  // namespace schemas
