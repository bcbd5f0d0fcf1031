// The agents that named a domain in which no node of their name is
// configured: each is recorded once as a CandidateNode of that domain, up to
// the number of candidate slots the server configuration allows in the
// whole database. Nothing is answered; every failure is logged.
#pragma once

#include <cstdint>

#include "queues/event.h"

namespace dbms {

// allowed_candidate_nodes of the server configuration.
void setAllowedCandidateNodes(uint32_t slots);

void add_candidate_node(queues::event& e);

}  // namespace dbms
