// Keeping the configuration objects of one node class in step with the
// configurations its ancestor classes define for the same object: a
// configuration an ancestor also defines is based on the ancestor's through
// inherits; one no ancestor defines any more becomes independent again; a
// Tag an ancestor defines and the class lacks is created in the class. The
// class-side counterpart of the check tree update; nothing is deleted and
// no conflict is recorded here.
#pragma once

#include "server/nodeclass/choice.h"
#include "server/nodeclass/model.h"
#include "server/nodeclass/trace.h"

namespace nodeclass {

// object is a configuration object of the class (its version and sent
// values follow the updates); another class raises error::EFatal
// "update_class_checks encountered class " + its name.
void update_class_checks(Engine& engine, tql::select_result_t& object,
                         const candidate_vector& candidates, config_object_map& configs,
                         change_counters_t& counters);

}  // namespace nodeclass
