// Two helpers the class schemas and the node-class translation share: the
// translation of references inside a node class for an object (existing,
// or one not made yet below a parent), and the note that a node's agent
// has to fetch its configuration again because one of its parts changed.
#pragma once

#include <vector>

#include "common/identifiers.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

// For every reference, the ids it translates to for target, in the order
// of the references. With wouldBe, target is the parent of an object not
// made yet, which a FakeObjectHandler stands in for. A target that does
// not resolve gives nothing; a target (or node class) outside nodes and
// node classes ends the translation, the lists made so far kept.
void translateNodeClassRefs(mdb::NodeId target, bool wouldBe, const tql::id_t& nodeClass,
                            const std::vector<mdb::NodeId>& references,
                            std::vector<std::vector<mdb::NodeId>>& result);

// Sets agentReconfig (216) of the last NodeAgentStatus child of the node
// that contains object, and logs it under the debug bit. Nothing for a
// request of kelvun-gridsat (queue 19), outside nodes, or for a node
// without such a child.
void touchNodeConfig(tqlengine::TqlObjectHandler& object);

}  // namespace dbcache
