// Applying the node classes to one node: its effective class set (the
// classes, their ancestors and what auto promotion adds), one select of its
// check tree with everything the handlers need, the walk that brings the
// tree in step, the counts in the log and the node's incident log, and the
// reference properties left for the end of the pass.
#pragma once

#include <functional>

#include "queues/event.h"
#include "server/nodeclass/conflicts.h"
#include "server/nodeclass/model.h"

namespace nodeclass {

// Sends an event without waiting (the node's incident-log entry).
using event_sender = std::function<void(const queues::event&)>;

void update_node_checks(Engine& engine, const tql::id_t& node, ConflictRecorder& recorder,
                        const event_sender& send);

// The node's domain and its ancestor domains.
std::set<tql::id_t> domain_chain(const Engine& engine, const tql::id_t& domain);

}  // namespace nodeclass
