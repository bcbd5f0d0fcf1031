// The order of an update run: which classes and nodes are re-read from the
// database and applied, the classes always before the nodes and every class
// after the classes it inherits from, and the process's copies of classes
// and nodes kept in step. The full run rebuilds both tables and removes the
// conflicts no node accounts for any more; a marked run re-reads only what
// was marked and what that concerns.
//
// A failure that the database's contents cause ends only that class's or
// node's pass: it is logged ("Processing " + subject + ": " + text) and the
// run goes on; the class or node is not marked again (its next change marks
// it). A class that could not be read stays skipped until a later read of
// it succeeds, and every node whose classes meet a skipped class is left as
// it is, so that it never loses that class's objects. A failed dialog or
// the end of the database's stream still ends the process.
#pragma once

#include <set>

#include "server/nodeclass/frame.h"
#include "server/nodeclass/model.h"
#include "server/nodeclass/node_pass.h"
#include "server/nodeclass/trace.h"

namespace nodeclass {

class Driver {
  public:
    Driver(Engine& engine, event_sender send) : engine_(engine), send_(std::move(send)) {}

    void update_all_nodeclasses(Frame& frame);
    void update_marked(Frame& frame);
    // Applies the class after the classes of todo it inherits from; the
    // class and those leave todo. The id is a copy: it may name an element
    // of todo.
    void update_nodeclass(tql::id_t id, std::set<tql::id_t>& todo);

    // The frame's runs over this driver.
    Frame::Runs runs();

  private:
    // One node's pass with its recorder; false when the node was skipped.
    void applyNode(const tql::id_t& node, const tql::id_t& domain, conflict_id_map* tracker,
                   const tql::id_t* oldDomain);
    // Whether the node's classes meet a class that could not be read.
    bool meetsSkippedClass(const node_t& node) const;
    // Re-reads one class; false when it could not be read.
    void rereadClass(const tql::id_t& id);

    Engine& engine_;
    event_sender send_;
};

}  // namespace nodeclass
