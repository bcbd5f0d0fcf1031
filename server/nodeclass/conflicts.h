// The NodeClassConflict objects of one node: what could not be applied
// cleanly, kept below the node's Domain where the web interface shows them.
// A recorder loads the node's conflicts when it is built, updates the ones
// found again in the pass or creates new ones, and deletes at the end of the
// pass (its destructor) every old one not found again. Others may change or
// delete the same objects meanwhile; codes 1, 3 and 4 are traces of that and
// are passed over.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/nodeclass/model.h"

namespace nodeclass {

// Conflict object id -> version, of every conflict of an all-classes pass;
// what no node accounts for is deleted by the driver.
using conflict_id_map = std::map<tql::id_t, tql::version_t>;

class ConflictRecorder {
  public:
    // tracker is null for a single node's pass.
    ConflictRecorder(Engine& engine, const tql::id_t& node, const tql::id_t& domain,
                     conflict_id_map* tracker);
    ConflictRecorder(const ConflictRecorder&) = delete;
    ConflictRecorder& operator=(const ConflictRecorder&) = delete;
    // Deletes the old conflicts not recorded again. Never throws: it also
    // runs while another failure leaves the pass.
    ~ConflictRecorder();

    // One conflict about object; recording without any conflict (no two
    // claimants, no claimant against others, no text, not about a
    // configuration itself) is an assertion failure.
    void record(const tql::id_t& object, const std::set<tql::id_t>& claimants,
                const std::set<tql::id_t>& others, const std::string& explanation);
    // A conflict for every mandatory configuration in config's tree (config
    // itself included) that counts, stopping at forAll ones.
    void checkMandatory(const tql::select_result_t& config, const std::string& text);
    // Deletes the node's conflicts left below another Domain.
    void purgeOldDomain(const tql::id_t& old_domain);
    // Deletes the conflicts below the domain whose node is null.
    void purgeDeletedNodes();

    // The node's pass is skipped: its conflicts stay as they are, and the
    // all-classes pass does not take them for conflicts nobody accounts for.
    void keepAll();

    std::size_t loadedCount() const { return loaded_.size(); }

  private:
    using conflict_map = std::map<tql::id_t, std::unique_ptr<tql::select_result_t>>;

    void purge(const tql::id_t& domain, const tql::property_object_t& node,
               const std::string& failure);

    Engine& engine_;
    tql::id_t node_;
    tql::id_t domain_;
    conflict_map loaded_;
    conflict_map recorded_;
    conflict_id_map* tracker_;
};

// Enters every NodeClassConflict of the tree with its version; an entry
// already there stays.
void collect_conflict_ids(conflict_id_map& ids, const tql::select_result_t& tree);

}  // namespace nodeclass
