/*
 * Runs two passes over one object's action connections. The first walks the existing children and
 * updates, deletes or detaches the derived ones; the second creates a child for each configuration
 * that the first pass did not mark as handled. Requests carry the version that was read, so a
 * child that vanished or changed in the meantime is logged and skipped. Values an update could not
 * settle are queued in deferred with the version it returned.
 */
#include "server/nodeclass/action_connections.h"

#include <set>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/series_compare.h"
#include "server/nodeclass/subobjects.h"
#include "server/nodeclass/trace.h"
#include "server/nodeclass/translate.h"

namespace nodeclass {

namespace {

constexpr int32_t kDuplicate = 4;
// A value set locally on a property that could be inherited carries none
// of these.
constexpr uint32_t kNotLocal = kInherited | kNoInheritance | kComputed | kConst;

bool isOverridden(const tql::select_result_t& o) {
    for (const auto& [id, value] : o.properties) {
        // One local value is enough to count as overridden; an object without properties is not.
        if (!flagged(*value, kNotLocal)) return true;
    }
    return false;
}

std::string label(const tql::select_result_t& o) {
    return "      ActionConnection " + tql::id_t::toString(o.id);
}

// Brings one derived action connection in step with its configured one;
// true when an update was sent.
bool updateFromConfig(Engine& engine, const tql::select_result_t& existing,
                      const tql::select_result_t& configured, deferred_vector& deferred) {
    if (tracing()) trace(label(existing) + ": update");
    tql::property_vector list;
    bool changed = false;
    deferred_update_t record;
    for (const auto& [id, value] : existing.properties) {
        // Only values still marked inherited follow the configuration. A value set locally lacks
        // kInherited and is kept, as is one the configuration does not have.
        if (configured.findProperty(id) == nullptr || flagged(*value, kConst) ||
            !flagged(*value, kInherited)) {
            continue;
        }
        if (tracing()) trace("      Updating: " + tql::propertyName(id));
        translate_property_by_id(engine, list, changed, record, *value, configured, existing.id,
                                 {});
    }
    // Without a change no request goes out, so the child keeps its version.
    if (!changed) {
        trace("      No need to update");
        return false;
    }
    const auto updated = tqlutil::update(existing.id, existing.version, list, 0, engine.link.tql);
    if (!record.properties.empty()) {
        record.object = existing.id;
        record.config = configured.id;
        // The update has made the version read earlier stale, so the queued record needs the new
        // one.
        record.version = updated.new_version;
        deferred.push_back(std::move(record));
    }
    return true;
}

// Keeps the local values of an action connection whose configuration is
// gone: every inherited value is sent as its own.
void detach(Engine& engine, const tql::select_result_t& existing) {
    if (tracing()) trace(label(existing) + ": leave as non-NodeClass");
    tql::property_vector list;
    for (const auto& [id, value] : existing.properties) {
        if (!flagged(*value, kInherited) || flagged(*value, kConst)) continue;
        auto copy = value->clone();
        // Only the kInherited bit is cleared, the other modifiers stay; the casts keep the bit
        // operation unsigned.
        copy->modifiers =
            static_cast<int32_t>(static_cast<uint32_t>(copy->modifiers) & ~kInherited);
        list.emplace_back(std::move(copy));
    }
    tqlutil::update(existing.id, existing.version, list, 0, engine.link.tql);
}

}  // namespace

bool update_action_connections(Engine& engine, int action, const tql::select_result_t& object,
                               const class_candidate_t* candidate, deferred_vector& deferred) {
    // The range test relies on the numeric order of the action codes. A code outside it, or
    // kNotProduced, skips both passes.
    if (action < kInheritAll || action > kAbandoned || action == kNotProduced) return false;
    bool result = false;
    std::set<tql::id_t> handled;
    for (const auto& child : object.children) {
        if (child->class_ != classid::ActionConnection) continue;
        const bool overridden = isOverridden(*child);
        if (!hasInheritsOf(*child)) {
            if (tracing()) trace(label(*child) + ": do not touch");
            continue;
        }
        // Stays null when the action ends the link, when there is no candidate, or when the
        // reference is empty or not found in the chosen configuration. Each case leads to deletion
        // or detaching.
        const tql::select_result_t* configured = nullptr;
        if (action != kDeactivated && action != kAbandoned && candidate != nullptr) {
            const tql::id_t inherits = referenceOf(child->getProperty(prop::inherits));
            if (!inherits.empty()) configured = find_child_by_id(*candidate->config, inherits);
        }
        try {
            if (configured != nullptr) {
                // Marked before the update is tried, so a child skipped as changed does not get a
                // second one created beside it below.
                handled.insert(configured->id);
                if (updateFromConfig(engine, *child, *configured, deferred)) result = true;
            } else if (!overridden) {
                if (tracing()) trace(label(*child) + ": delete");
                tqlutil::deleteObject(child->id, child->version, engine.link.tql);
                result = true;
            } else {
                detach(engine, *child);
                result = true;
            }
        } catch (const errors::tql& e) {
            if (!vanishedOrChanged(e)) throw;
            log_skip(engine, child->id, e);
        }
    }
    if (candidate == nullptr) return result;
    for (const auto& configured : candidate->config->children) {
        if (configured->class_ != classid::ActionConnection || handled.count(configured->id) != 0) {
            continue;
        }
        trace("      ActionConnection: create");
        tql::property_vector list;
        tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{configured->id, {}});
        for (const auto& [id, value] : configured->properties) {
            // Its own inherits names what the configuration itself is based
            // on; the one sent is the reference to the configuration.
            if (id == prop::inherits || flagged(*value, kComputed | kNoInheritance)) continue;
            auto copy = value->clone();
            // Marked inherited so that a later run renews the value: updateFromConfig passes over
            // those without the flag.
            copy->modifiers =
                static_cast<int32_t>(static_cast<uint32_t>(copy->modifiers) | kInherited);
            list.emplace_back(std::move(copy));
        }
        try {
            tqlutil::create(object.id, classid::ActionConnection, list, 0, engine.link.tql);
            result = true;
        } catch (const errors::tql& e) {
            // An action connection reported as duplicate is tolerated and does not count as a
            // change; any other error ends the pass.
            if (e.code() != kDuplicate) throw;
        }
    }
    return result;
}

}  // namespace nodeclass
