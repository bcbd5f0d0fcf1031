// The Series of a multicheck derived from a class configuration: each
// configured Series whose checks exist on the node is brought onto the
// multicheck, updated in place while its expression tree keeps the
// configuration's shape, rebuilt bottom-up when the shape changed, and
// deleted when its configuration went or cannot be placed yet.
#pragma once

#include <map>
#include <string>

#include "queues/tqlutil.h"
#include "server/nodeclass/conflicts.h"
#include "server/nodeclass/model.h"

namespace nodeclass {

// True when a Series or expression was created, updated or deleted.
bool Update_multicheck(Engine& engine, int action, const tql::select_result_t& object,
                       const class_candidate_t* candidate, deferred_vector& deferred,
                       ConflictRecorder* recorder);

bool update_series(Engine& engine, const tql::select_result_t& multicheck,
                   const tql::select_result_t* existing, const tql::select_result_t& configured,
                   deferred_vector& deferred, ConflictRecorder* recorder);

// Builds the configured expression (its terms first) below the Series
// parent; an empty id when the database refused it as a duplicate.
tqlutil::CreateResult create_series_children(Engine& engine, const tql::id_t& parent,
                                             const tql::select_result_t& configured_series,
                                             const tql::select_result_t& expression,
                                             deferred_vector& deferred);

// One object below parent from the configuration object, with the values
// of extra in place of the configuration's. On a duplicate the error text
// goes into error (when given) and the id is empty.
tqlutil::CreateResult create_child(Engine& engine, tql::property_map extra, const tql::id_t& parent,
                                   const tql::select_result_t& config, deferred_vector& deferred,
                                   std::string* error);

}  // namespace nodeclass
