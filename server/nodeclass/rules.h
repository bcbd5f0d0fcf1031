// The log-check rules (LogCheckRule, LogCheckRuleComment) of a check made
// from a class configuration: the check carries children that inherit from
// its configuration's rules. What is done follows the action code decided
// for the check; rules managed by hand freeze all of a check's rules while
// it stays based on its configuration.
#pragma once

#include "server/nodeclass/model.h"

namespace nodeclass {

// True when a rule was created, updated or deleted. candidate may be null
// where the action needs no configuration (4, 6, 0, 2, 5).
bool update_logcheck_rules(Engine& engine, int action, const tql::select_result_t& check,
                           const class_candidate_t* candidate, deferred_vector& deferred);

}  // namespace nodeclass
