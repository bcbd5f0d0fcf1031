// Who is notified about a domain, node, check, check accumulation or
// domain export: each names an alert group of its own or asks for the one
// of the node or domain above it. This copy of those objects keeps every
// record's effective group and the paths that group had when the record's
// jobs were last brought in line; a record that inherits is recomputed
// whenever the record it inherits from changes.
#pragma once

#include <memory>
#include <set>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/childqueue.h"
#include "server/alert/alert_config.h"
#include "tql/incremental_subscriber.h"

namespace alert {

// The alertGroup values that ask to inherit: from the node above, and from
// the domain above.
const tql::id_t& inheritFromNode();
const tql::id_t& inheritFromDomain();

class NodeCheckSubscriber : public tql::IncrementalSubscriber {
  public:
    class NCObject : public Object {
      public:
        NCObject(NodeCheckSubscriber& subscriber, Object* parent,
                 std::unique_ptr<tql::select_result_t> node);
        // Leaves its source's dependants; its own dependants lose their
        // source.
        ~NCObject() override;
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
        // Recomputes when the object itself changed.
        void onUpdate(bool direct) override;

        const tql::id_t& group() const { return group_; }
        const NCObject* source() const { return source_; }
        const std::set<tql::id_t>& paths() const { return *paths_; }
        const std::set<NCObject*>& dependants() const { return dependants_; }

      private:
        friend class NodeCheckSubscriber;
        void recompute();
        // The nearest record of the class above this one, or null.
        NCObject* above(uint32_t class_id) const;
        void inheritFrom(NCObject* source);
        void addDependingChild(NCObject* child);
        void removeDependingChild(NCObject* child);

        NodeCheckSubscriber& subscriber_;
        tql::id_t group_;
        NCObject* source_ = nullptr;
        AlertConfSubscriber::Members paths_;
        std::set<NCObject*> dependants_;
    };

    // sync brings an object's status jobs in line with a new path set.
    NodeCheckSubscriber(const AlertConfSubscriber& conf, SyncJobs sync);

    void start(queues::childqueue& q);
    // Cancels without waiting: the reply ends the program through the loop.
    void stop(queues::childqueue& q);

    // The object's effective group; empty for an object not in the copy.
    tql::id_t effectiveGroup(const tql::id_t& id) const;
    // Adds every record whose effective group is the group.
    void usersOfGroup(std::set<tql::id_t>& users, const tql::id_t& group) const;

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

  private:
    const AlertConfSubscriber& conf_;
    SyncJobs sync_;
};

// Domain* with its nodes (and their active checks and accumulations), the
// nodes that check in, the domain exports and the sub-domains, each
// wanting alertGroup.
std::unique_ptr<tql::select_node_t> nodeCheckPattern();

}  // namespace alert
