// Whether a node's Series still has the shape of its configuration's. A
// Series is fetched with its expressions as children; the tree is given by
// references (expression, terms), and each node expression must inherit from
// the configuration expression at the same place. Only the shape counts:
// the leaves' own values are not compared.
#pragma once

#include "server/nodeclass/model.h"

namespace nodeclass {

// The first child whose id equals id, or null.
const tql::select_result_t* find_child_by_id(const tql::select_result_t& object,
                                             const tql::id_t& id);

bool compare_series_structure(const tql::select_result_t& node_series,
                              const tql::select_result_t& config_series);

bool compare_series_children(const tql::select_result_t* node_expression,
                             const tql::select_result_t& node_series,
                             const tql::select_result_t* config_expression,
                             const tql::select_result_t& config_series);

}  // namespace nodeclass
