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
// The selects of a page that fails while they are on their way go back
// from the session, so that each is freed with its handle instead of
// staying held by the session. Declared after the selects it names.
class InFlightSelects {
  public:
    explicit InFlightSelects(std::vector<OwnedSelect*> selects) : selects_(std::move(selects)) {}
    ~InFlightSelects();
    InFlightSelects(const InFlightSelects&) = delete;
    InFlightSelects& operator=(const InFlightSelects&) = delete;

  private:
    std::vector<OwnedSelect*> selects_;
};

std::vector<const tqlquery::Object*> node_plans(const std::vector<std::string>& way,
                                                OwnedSelect& plans);

}  // namespace cgi::status
