// The plan objects (plans, their planners and events, expected and
// unexpected events, enumeration tag rules) below an object derived from a
// class configuration: linked to their counterparts in the configuration,
// renewed, created where missing, deleted where their counterpart went, and
// deleted or kept when the object leaves class control, as the action code
// says.
#pragma once

#include "server/nodeclass/model.h"

namespace nodeclass {

// True when an object was created, updated or deleted at this level or, for
// actions 1 to 3, in a descent. candidate is null for actions 4 and 6.
bool update_plan_objects(Engine& engine, int action, const tql::select_result_t& real,
                         const class_candidate_t* candidate);

}  // namespace nodeclass
