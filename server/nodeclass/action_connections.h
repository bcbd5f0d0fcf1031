// The ActionConnection children of an object derived from a class
// configuration: the derived ones are updated, deleted or detached, the
// missing ones created, as the action code decided for the object says.
// Action connections made by hand are never touched.
#pragma once

#include "server/nodeclass/model.h"

namespace nodeclass {

// True when a create, update or delete was carried out. candidate is null
// when the object is no longer based on any configuration.
bool update_action_connections(Engine& engine, int action, const tql::select_result_t& object,
                               const class_candidate_t* candidate, deferred_vector& deferred);

}  // namespace nodeclass
