// The alert configuration as kelvun-alert decides with it: every domain's
// alert groups and every user's alert paths, kept current by one
// subscription so that the job creators look up a group's members and a
// path's settings without asking the database. A group that changes or
// goes away brings the status jobs of the objects that use it in line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/childqueue.h"
#include "tql/incremental_subscriber.h"

namespace alert {

class NodeCheckSubscriber;

// The object's status jobs are to follow this set of alert paths (the
// callee copies what it keeps or changes).
using SyncJobs = std::function<void(const tql::id_t& object, const std::set<tql::id_t>& paths)>;

class AlertConfSubscriber : public tql::IncrementalSubscriber {
  public:
    class ACObject : public Object {
      public:
        ACObject(AlertConfSubscriber& conf, Object* parent,
                 std::unique_ptr<tql::select_result_t> node);
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
        // A group replaced by the database re-synchronises its users.
        void onUpdate(bool direct) override;
        // A group that leaves the copy takes its users' status jobs along.
        void childRemoved(Object* child, bool byPatch) override;

      private:
        AlertConfSubscriber& conf_;
    };

    AlertConfSubscriber() = default;

    // The hooks that the group changes drive: the users of a group (from
    // the node and check copy), the re-synchronisation of one object's jobs
    // and the deletion of jobs for paths outside a set.
    void connect(const NodeCheckSubscriber* users, SyncJobs resync, SyncJobs prune);

    void start(queues::childqueue& q);
    void stop();

    // Adds the members of the group to paths; a group missing from the copy
    // adds nothing and is logged, the empty identifier adds nothing.
    void groupMembers(std::set<tql::id_t>& paths, const tql::id_t& group) const;
    // The same as one set shared by every caller until the copy changes;
    // a missing group is logged and gives the empty set.
    using Members = std::shared_ptr<const std::set<tql::id_t>>;
    Members membersOf(const tql::id_t& group) const;
    // The alert path as the copy holds it, or null.
    const tql::select_result_t* path(const tql::id_t& id) const;

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
    // Every reply may change any group.
    void onSelect(dbms::Return_Tql_Select_Data&) override { members_.clear(); }
    void onPatch(dbms::Return_Tql_Select_Patch_Data&) override { members_.clear(); }
    void onDeletePatch(dbms::Return_Tql_Select_Delete_Patch_Data&) override { members_.clear(); }

  private:
    std::set<tql::id_t> usersOf(const tql::id_t& group) const;

    const NodeCheckSubscriber* users_ = nullptr;
    mutable std::map<tql::id_t, Members> members_;
    SyncJobs resync_;
    SyncJobs prune_;
};

// The subscription's pattern: Domain* with its AlertGroup! and User, the
// users with their AlertPath!.
std::unique_ptr<tql::select_node_t> alertConfPattern();

}  // namespace alert
