/*
 * Keeps the stored conflict objects of one node in step with what its pass finds. The constructor
 * selects the old conflicts into loaded_, keyed by the object each is about; record() updates an
 * entry it meets again and moves it to recorded_, or creates a new object when none was loaded;
 * the destructor deletes what is still in loaded_. The recorder must therefore live for the whole
 * pass, and keepAll() turns the final deletion off by emptying loaded_. Conflicts a recorder has
 * dealt with are also struck from the shared tracker, so that what stays there belongs to no
 * processed node.
 */
#include "server/nodeclass/conflicts.h"

#include "common/class_names.h"
#include "common/logging.h"

namespace nodeclass {

namespace {

// Deleting and updating pass over the first two codes through tolerated(); only the create in
// record() passes over the third.
constexpr int32_t kNotFound = 1;
constexpr int32_t kConcurrentUpdate = 3;
constexpr int32_t kDuplicate = 4;

tql::property_object_t referenceTo(uint32_t property, const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::property_object_t(property, ref, 0);
}

// The node's conflicts below domain: a Domain with its NodeClassConflict
// children whose node is the given reference.
std::unique_ptr<tql::select_result_t> selectConflicts(Engine& engine, const tql::id_t& domain,
                                                      const tql::property_object_t& node) {
    // The condition gets a clone, so the caller keeps its own node value.
    tql::condition_list where;
    where.push_back(tql::condition_t{tql::property_ptr(node.clone()), tql::REL_EQ});
    auto pattern = tql::select_node_t::create(classid::Domain, 0);
    pattern->addNext(tql::select_node_t::createWithWhere(classid::NodeClassConflict, where, 2));
    return tqlutil::selectOne(domain, std::move(pattern), 0, engine.link.tql);
}

bool tolerated(const errors::tql& e) {
    return e.code() == kNotFound || e.code() == kConcurrentUpdate;
}

void traceConcurrent(const errors::tql& e) {
    log_message("Someone else has updated NodeClassConflict object " + e.text(), 0);
}

}  // namespace

ConflictRecorder::ConflictRecorder(Engine& engine, const tql::id_t& node, const tql::id_t& domain,
                                   conflict_id_map* tracker)
    : engine_(engine), node_(node), domain_(domain), tracker_(tracker) {
    // With nothing stored below the domain loaded_ stays empty, and record() then goes on to
    // create.
    auto result = selectConflicts(engine_, domain_, referenceTo(prop::node, node_));
    if (result == nullptr) return;
    for (auto& child : result->children) {
        if (child->class_ != classid::NodeClassConflict) continue;
        const auto* object =
            dynamic_cast<const tql::property_object_t*>(&child->getProperty(prop::object));
        // The destructor does not run for an object whose constructor throws, so on this way out
        // the conflicts loaded so far stay in the database.
        if (object == nullptr) {
            // The schema gives the property this kind; another one is a
            // damaged record, and this node's pass ends, not the server.
            throw errors::tql(kBadContent, "Couldn't get PROP_Object in CLASS_NodeClassConflict");
        }
        // Conflicts with a null object share the default id as their key, so just the first of
        // them is loaded.
        const tql::id_t key = object->is_null ? tql::id_t{} : object->value.id;
        // A second conflict about the same object is not taken over. It also stays in the tracker,
        // where an all-classes pass finds it unaccounted for and deletes it.
        if (loaded_.count(key) != 0) continue;
        // Ownership moves from the result tree to loaded_, because the tree is gone when the
        // constructor returns.
        loaded_.emplace(key, std::unique_ptr<tql::select_result_t>(child.release()));
    }
}

ConflictRecorder::~ConflictRecorder() {
    for (auto& [key, conflict] : loaded_) {
        // Each deletion has its own handlers, so a failure on one conflict does not keep the
        // others from being deleted.
        try {
            tqlutil::deleteObject(conflict->id, conflict->version, engine_.link.tql);
        } catch (const errors::tql& e) {
            if (!tolerated(e)) {
                log_message("Error deleting NodeClassConflict object " +
                                tql::id_t::toString(conflict->id) + ": " + e.text(),
                            0);
            }
        } catch (const error::Exception& e) {
            log_message("Error deleting NodeClassConflict object " +
                            tql::id_t::toString(conflict->id) + ": " + e.text(),
                        0);
        }
        // Struck off even when the deletion failed, so the final sweep of an all-classes pass does
        // not try the same object again.
        if (tracker_ != nullptr) tracker_->erase(conflict->id);
    }
}

void ConflictRecorder::keepAll() {
    for (auto& [key, conflict] : loaded_) {
        if (tracker_ != nullptr) tracker_->erase(conflict->id);
    }
    // Comes after the loop, which still needs the ids. With the map empty the destructor has
    // nothing to delete.
    loaded_.clear();
}

void ConflictRecorder::record(const tql::id_t& object, const std::set<tql::id_t>& claimants,
                              const std::set<tql::id_t>& others, const std::string& explanation) {
    // Claimants {A, B} are a conflict by the second test, claimant A against others {B} by the
    // first, and a mandatory configuration A recorded about itself by the last. Claimants {A}
    // about another object X, with no others and no text, match none and fail the assertion.
    const bool conflict = (!claimants.empty() && !others.empty()) || claimants.size() >= 2 ||
                          !explanation.empty() || claimants.count(object) != 0;
    if (!conflict) error::assertFail("No conflict at all");
    log_message("Conflict: Node: " + tql::id_t::toString(node_) +
                    ", Object: " + tql::id_t::toString(object),
                0);
    if (!explanation.empty()) log_message("  " + explanation, 0);

    tql::property_vector properties;
    tql::object_ref_t ref;
    ref.id = object;
    tql::addObjectProperty(properties, prop::object, ref);
    ref.id = node_;
    tql::addObjectProperty(properties, prop::node, ref);
    // An empty text is written as an explicit null instead of being left out, so that updating an
    // old conflict also replaces the explanation it had.
    if (explanation.empty()) {
        auto none = std::make_unique<tql::property_string_t>();
        none->name = prop::explanation;
        none->is_null = true;
        properties.emplace_back(std::move(none));
    } else {
        tql::appendStringProperty(properties, prop::explanation, explanation);
    }
    // Both groups go into one property, so the stored conflict does not tell claimants from
    // others.
    tql::object_set_t configs;
    for (const tql::id_t& id : claimants) configs.insert(tql::object_ref_t{id, {}});
    for (const tql::id_t& id : others) configs.insert(tql::object_ref_t{id, {}});
    properties.emplace_back(
        tql::property_object_set_t::create(prop::classConfigObjects, std::move(configs), 0));

    if (auto found = loaded_.find(object); found != loaded_.end()) {
        try {
            tqlutil::update(found->second->id, found->second->version, properties, 0,
                            engine_.link.tql);
        } catch (const errors::tql& e) {
            // A tolerated failure still counts as recorded: the entry leaves loaded_ below, and
            // the destructor does not touch it.
            if (!tolerated(e)) throw;
            traceConcurrent(e);
        }
        // Must come before the move, which leaves found->second null.
        if (tracker_ != nullptr) tracker_->erase(found->second->id);
        recorded_.emplace(object, std::move(found->second));
        loaded_.erase(found);
        return;
    }
    // recorded_ holds the old conflicts already updated in this pass. A further conflict on such
    // an object is just logged, so the first one's text and configurations stay.
    if (recorded_.count(object) != 0) {
        log_message("Several conflicts on check " + tql::id_t::toString(object) +
                        ": only the first will be reported in web interface",
                    0);
        return;
    }
    try {
        tqlutil::create(domain_, classid::NodeClassConflict, properties, 0, engine_.link.tql);
    } catch (const errors::tql& e) {
        if (e.code() != kDuplicate) throw;
        traceConcurrent(e);
    }
}

void ConflictRecorder::checkMandatory(const tql::select_result_t& config, const std::string& text) {
    // A group never counts itself, though its children may. Any other configuration counts unless
    // hasConfiguration is present and not true.
    const bool counts = config.class_ != classid::NodeClassCheckGroupConfig &&
                        (config.findProperty(prop::hasConfiguration) == nullptr ||
                         flagOf(config, prop::hasConfiguration));
    // Returns before the loop, so everything below a forAll configuration is left out as well.
    if (flagOf(config, prop::forAll)) return;
    // The configuration is both object and claimant, which is what lets a single claimant without
    // text pass the check in record().
    if (counts && flagOf(config, prop::mustHave)) record(config.id, {config.id}, {}, "");
    for (const auto& child : config.children) {
        switch (child->class_) {
            case classid::NodeClassCheckGroupConfig:
            case classid::NodeClassCheckConfig:
            case classid::NodeClassCheckAccumulationConfig:
            case classid::NodeClassMultiCheckConfig:
                checkMandatory(*child, text);
                break;
            default:
                break;
        }
    }
}

// Works straight on the database and leaves loaded_ and the tracker alone. A failed selection ends
// it with a log line, a failed deletion just moves on to the next conflict.
void ConflictRecorder::purge(const tql::id_t& domain, const tql::property_object_t& node,
                             const std::string& failure) {
    std::unique_ptr<tql::select_result_t> result;
    try {
        result = selectConflicts(engine_, domain, node);
    } catch (const errors::tql&) {
        log_message(failure, 0);
        return;
    }
    if (result == nullptr) return;
    for (const auto& child : result->children) {
        if (child->class_ != classid::NodeClassConflict) continue;
        try {
            tqlutil::deleteObject(child->id, child->version, engine_.link.tql);
        } catch (const errors::tql&) {
            log_message(failure, 0);
        }
    }
}

void ConflictRecorder::purgeOldDomain(const tql::id_t& old_domain) {
    purge(old_domain, referenceTo(prop::node, node_),
          "Error deleting NodeClassConflict object from old domain");
}

// Not limited to this recorder's node: the selection takes the conflicts below domain_ whose node
// reference is null, whichever node they once belonged to.
void ConflictRecorder::purgeDeletedNodes() {
    tql::property_object_t none = referenceTo(prop::node, tql::id_t{});
    none.is_null = true;
    purge(domain_, none, "Error deleting NodeClassConflict object for deleted node");
}

// The versions entered here are the ones later passed along with the deletions of the final sweep.
void collect_conflict_ids(conflict_id_map& ids, const tql::select_result_t& tree) {
    if (tree.class_ == classid::NodeClassConflict) ids.emplace(tree.id, tree.version);
    for (const auto& child : tree.children) collect_conflict_ids(ids, *child);
}

}  // namespace nodeclass
