// Creating, below a parent, the object that class configurations define but
// that does not exist yet: one configuration is chosen, the object database's
// template for such objects below the parent is found, the new object takes
// the template's values and the configuration's (inherited), and its
// log-check rules, plan objects, action connections and series follow.
// Group configurations create nothing; they only report their unmet
// mandatory configurations.
#pragma once

#include "server/nodeclass/choice.h"
#include "server/nodeclass/conflicts.h"
#include "server/nodeclass/model.h"
#include "server/nodeclass/trace.h"

namespace nodeclass {

// recorder is null when the parent is a node class's configuration.
void create_check(Engine& engine, const tql::select_result_t& parent,
                  const candidate_vector& candidates, ConflictRecorder* recorder,
                  deferred_vector& deferred, config_object_map& configs,
                  change_counters_t& counters);

// The four follow-ups of a derived object, in their order; true when one
// of them changed anything.
bool run_follow_ups(Engine& engine, int action, const tql::select_result_t& object,
                    const class_candidate_t* chosen, deferred_vector& deferred,
                    ConflictRecorder* recorder);

// The label of the class a candidate comes from.
std::string classLabel(const Engine& engine, const class_candidate_t& c);

}  // namespace nodeclass
