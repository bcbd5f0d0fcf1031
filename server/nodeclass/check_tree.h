// Bringing one node's check tree in step with the check configurations of
// the classes that apply to it: a walk over the fetched Node, its check
// groups and the check-like objects below them. Each existing object is
// taken over, re-based, renewed, left alone, deactivated, made a manual
// object again or deleted; each configured object the node lacks is
// created; the per-kind follow-ups run after every decision.
#pragma once

#include "server/nodeclass/choice.h"
#include "server/nodeclass/conflicts.h"
#include "server/nodeclass/model.h"
#include "server/nodeclass/trace.h"

namespace nodeclass {

// object is the fetched Node, CheckGroup, Check, CheckAccumulation,
// MultiCheck or Tag; its version follows the updates sent. Another class
// raises error::EFatal "update_checks encountered class " + its name.
void update_checks(Engine& engine, tql::select_result_t& object, const candidate_vector& candidates,
                   ConflictRecorder& recorder, deferred_vector& deferred,
                   config_object_map& configs, change_counters_t& counters);

}  // namespace nodeclass
