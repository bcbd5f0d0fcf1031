// The roads of a running synchronisation: stage I's walk over the master's
// objects, the fetches of master objects, the propagation of local objects,
// local deletes and time series.
#include "server/grid/gridsat/sync.h"

#include "common/errors.h"
#include "queues/queue_names.h"

namespace gridsat {

void Sync::issueGetNext(const tql::id_t& after) { getnext_after = after; }

void Sync::pumpRequests() {}

void Sync::preparePut(PutRecord&) {}

void Sync::markForPropagation(const NodeId&) {}

void Sync::propagateOneTimeSeries(const tql::id_t&) {}

void Sync::localGetReply(const NodeId&, queues::event& e) {
    throw error::EFatal("localGetReply got unexpected event " + queues::eventTypeName(e.type));
}

void Sync::localPutReply(const NodeId&, queues::event& e) {
    throw error::EFatal("localPutReply got unexpected event " + queues::eventTypeName(e.type));
}

void Sync::localDeleteReply(const NodeId&, queues::event& e) {
    throw error::EFatal("localDeleteReply got unexpected event " + queues::eventTypeName(e.type));
}

}  // namespace gridsat
