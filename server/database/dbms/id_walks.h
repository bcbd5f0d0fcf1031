// The walks of grid synchronisation over the object database: every
// object in the order of the id index (GET_FIRST_ID, GET_NEXT_ID), the
// place of one object in the tree (GET_TRACE), and the copies below a
// mount point in the order of their master ids (GET_FIRST_MASTERID,
// GET_NEXT_MASTERID), deleted copies included. The server keeps no walk
// state: each request names the position its requester reached.
//
// An object is described by its trace: its top ancestor first, then each
// object below it, the object itself last, each with its class number.
#pragma once

#include <cstdint>
#include <vector>

#include "common/identifiers.h"
#include "queues/event.h"
#include "queues/messages.h"

namespace dbms {

using IdTrace = std::vector<dbms::trace_entry_t>;

// Completes a trace whose last element is the object (with class -1): the
// object's class, its ancestors put in front. Emptied for 0.4 and for an
// object that does not resolve; an empty trace is an assertion. A query
// error on the way is errors::db_anomaly "Cannot Get_First_ID; TQL: <text>".
void fillin_id_path_to_root(IdTrace& trace);

// What get_id_version may fill in besides the version.
struct IdVersionOutputs {
    tql::origin_t* origin = nullptr;
    bool* locallyModified = nullptr;
    tql::version_t* masterVersion = nullptr;
    uint32_t* masterBuild = nullptr;
    uint32_t* slaveBuild = nullptr;
};

// The version of the object; an id that does not resolve is an assertion.
// locallyModified is whether copyVersion is null, masterVersion is set when
// it has one, the builds are 0 without a value; an output whose property
// the class lacks is left as the caller set it.
tql::version_t get_id_version(const tql::id_t& id, const IdVersionOutputs& out = {});

void ev_get_first_id(queues::event& e);
void ev_get_next_id(queues::event& e);
void ev_get_trace(queues::event& e);
void ev_get_first_masterid(queues::event& e);
void ev_get_next_masterid(queues::event& e);

}  // namespace dbms
