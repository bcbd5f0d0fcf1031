// What the check pages and the summary of a node share: the plans that
// decide whether the node lies in planned downtime.
#pragma once

#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_requests.h"

namespace cgi::status {

// The plans of the domains down to the node and of the node: for every
// object on the way that has a Plan, that Plan. The select stays with the
// caller as long as the plans are used.
std::vector<const tqlquery::Object*> node_plans(const std::vector<std::string>& way,
                                                OwnedSelect& plans);

}  // namespace cgi::status
