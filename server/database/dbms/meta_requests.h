// The vocabulary of the object database: the start-up build of the meta
// and cluster information, the class-name, property-name and reparentable
// class requests, and the lookups of deleted-object records for grid
// synchronisation.
#pragma once

#include <string>

#include "queues/event.h"

namespace dbms {

// Starts the query engine's tables, registers the ClusterInfo and MetaInfo
// singletons, installs the simple subscriptions' notices of creations,
// updates and deletions as the update watch's hooks, publishes the
// enumerations, fills the agent check state
// texts and reads the layout description file at layoutPath (whose errors
// end the start). Under log_dbms_debug the number of class layouts is
// logged.
void buildMetaInformation(const std::string& layoutPath, const std::string& reportGenerator);

void ev_get_tql_class_names(queues::event& e);
void ev_get_tql_property_names(queues::event& e);
void ev_get_tql_reparentable_classes(queues::event& e);

// RETURN_DELETED for a deleted-object record; every failure is an
// errors::db_anomaly, and nothing is written.
void ev_get_deleted(queues::event& e);
void ev_get_deleted_masterid(queues::event& e);

}  // namespace dbms
