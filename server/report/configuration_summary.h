// The tables of a "Current configuration" report: instead of statistics,
// each check section lists the check's settings and each node section the
// node's, as rows and grouping folders of the result tree. Both show the
// object's effective alert group with its alert paths and its scheduled
// downtime.
#pragma once

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/time_zone.h"
#include "queues/tqlutil.h"

namespace reporter {

// What the "Password" row shows in place of any stored password.
inline constexpr const char* kPasswordMask = "********";

// The check's table, into its section folder. `reportDomain` is the domain
// at the root of the report's selection, where alert paths are searched.
void analyseConfiguration(tqlutil::dbms_link& link, const tql::id_t& section,
                          const tql::select_result_t& check, const tql::id_t& reportDomain,
                          const TimeZone& zone);

// The node's table, into its section folder.
void analyseNodeConfiguration(tqlutil::dbms_link& link, const tql::id_t& section,
                              const tql::select_result_t& node, const tql::id_t& reportDomain,
                              const TimeZone& zone);

// The "Alert group" row of the object's effective alert group (following
// "as for the node" and "as for the domain"), then one row per alert path
// of the group. Lookups that fail are logged and end the rows.
void addAlertGroupRows(tqlutil::dbms_link& link, const tql::id_t& folder,
                       const tql::select_result_t& object, const tql::id_t& reportDomain);

}  // namespace reporter
