/*
 * Links, creates and deletes the plan objects below a derived object, as an action code decides.
 * update_plan_objects is both entry and recursion point. For the three linking actions it goes
 * through takeOver, which pairs existing plan objects with those of the configuration, creates the
 * ones left unpaired and calls back for the level beneath each. For the other two it deletes plan
 * objects and searches below the children it keeps. The fetched tree is not changed by these
 * writes, so it shows the state before the call throughout.
 */
#include "server/nodeclass/plans.h"

#include <set>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/series_compare.h"
#include "server/nodeclass/subobjects.h"
#include "server/nodeclass/trace.h"

namespace nodeclass {

namespace {

// The error code with which creating a plan object may end without failing the whole call.
constexpr int32_t kDuplicate = 4;

bool isPlan(const Engine& engine, const tql::select_result_t& o) {
    return engine.plan_classes.count(o.class_) != 0;
}

int32_t withInherited(int32_t modifiers, bool inherited) {
    // Just the kInherited bit changes, the other modifier bits pass through. The masking is done
    // on an unsigned value to keep it off signed arithmetic.
    const uint32_t m = static_cast<uint32_t>(modifiers);
    return static_cast<int32_t>(inherited ? (m | kInherited) : (m & ~kInherited));
}

// The values a plan object passes on: neither computed nor kept from
// inheritance, and never the reference to what it is based on.
bool copied(const tql::property_t& p) {
    return p.name != prop::inherits && !flagged(p, kComputed | kNoInheritance);
}

const tql::select_result_t* byName(const tql::select_result_t& config, uint32_t class_id,
                                   const std::string& name) {
    // The first child with both the class and the name wins.
    for (const auto& child : config.children) {
        if (child->class_ == class_id && stringOf(*child, prop::siblingName) == name) {
            return child.get();
        }
    }
    return nullptr;
}

void deletePlan(Engine& engine, const tql::select_result_t& v, bool& result, bool skipNotFound) {
    // result is set on success and left alone otherwise, so one flag can be handed through a whole
    // loop without losing an earlier change.
    try {
        tqlutil::deleteObject(v.id, v.version, engine.link.tql);
        result = true;
    } catch (const errors::tql& e) {
        // Code 3 is logged and passed over in either mode, code 1 only when skipNotFound is set.
        // Other codes go up to the caller.
        if (e.code() != 3 && (!skipNotFound || e.code() != 1)) throw;
        log_skip(engine, v.id, e);
    }
}

bool takeOver(Engine& engine, int action, const tql::select_result_t& real,
              const class_candidate_t& candidate) {
    const tql::select_result_t& config = *candidate.config;
    bool result = false;
    // Ids of the configuration objects that have a counterpart below real. The second loop creates
    // what is not in here, so an id is entered as soon as the pair is found, even if the update
    // that follows is skipped.
    std::set<tql::id_t> accounted;
    for (const auto& child : real.children) {
        const tql::select_result_t& v = *child;
        if (!isPlan(engine, v)) continue;
        if (tracing()) trace("Particular plan object " + tql::id_t::toString(v.id));
        const tql::id_t inherits = referenceOf(v.getProperty(prop::inherits));
        const bool based = booleanOf(v, prop::hasInherits);
        const std::string name = stringOf(v, prop::siblingName);
        tql::property_vector list;
        const tql::select_result_t* c = nullptr;
        // The reference and hasInherits together tell three cases apart. With neither, the object
        // is not linked yet and is adopted if a configuration object has its class and name. With
        // hasInherits but no reference, what it was based on is gone. With a reference, its
        // counterpart is looked up by id.
        if (inherits.empty() && !based) {
            c = byName(config, v.class_, name);
            // No namesake in the configuration: the object stays as it is, and nothing below it is
            // looked at.
            if (c == nullptr) continue;
            accounted.insert(c->id);
            trace("Found conf for " + name);
            tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{c->id, {}});
            for (const auto& [id, value] : v.properties) {
                if (!copied(*value)) continue;
                auto copy = value->clone();
                copy->modifiers = withInherited(copy->modifiers, action != kInheritNothing);
                list.emplace_back(std::move(copy));
            }
        } else if (inherits.empty()) {
            trace("Found deleted conf for " + name);
            // The deletion replaces both the update and the descent, as there is no configuration
            // object left to compare its children with.
            deletePlan(engine, v, result, true);
            continue;
        } else {
            c = find_child_by_id(config, inherits);
            // Based on something that is not in this configuration, so the object is left alone
            // together with everything below it.
            if (c == nullptr) continue;
            accounted.insert(c->id);
            if (tracing()) trace("Found conf for " + tql::id_t::toString(inherits));
            for (const auto& [id, value] : v.properties) {
                const tql::property_t* configured = c->findProperty(id);
                if (!copied(*value) || configured == nullptr) continue;
                if (action == kStayBased) {
                    if (flagged(*value, kInherited) && !sameValue(*value, *configured)) {
                        list.emplace_back(value->clone());
                    }
                } else {
                    auto copy = value->clone();
                    copy->modifiers = withInherited(copy->modifiers, action == kInheritAll);
                    list.emplace_back(std::move(copy));
                }
            }
        }
        // An object adopted by name has at least the inherits reference in its list and is
        // therefore written. One that was already linked may have nothing to send and is spared
        // the update.
        if (!list.empty()) {
            if (tracing()) trace("Updating one " + tql::className(v.class_));
            try {
                tqlutil::update(v.id, v.version, list, 0, engine.link.tql);
                result = true;
            } catch (const errors::tql& e) {
                // A skipped update leaves result as it was and does not end the work on this
                // object: the descent below still runs.
                if (!vanishedOrChanged(e)) throw;
                log_skip(engine, v.id, e);
            }
        }
        // The pair becomes the next level: v takes the place of real and c that of the
        // configuration, while class and path are carried along unchanged.
        const class_candidate_t below{candidate.nodeClass, candidate.path, c};
        if (update_plan_objects(engine, action, v, &below)) result = true;
    }
    for (const auto& child : config.children) {
        const tql::select_result_t& p = *child;
        // With plan objects P and Q in the configuration and just P paired above, P is passed over
        // here and Q is created.
        if (!isPlan(engine, p) || accounted.count(p.id) != 0) continue;
        if (tracing()) {
            trace("Nodeclass object " + tql::id_t::toString(p.id) +
                  " not accounted for (action=" + std::to_string(action) + ")");
        }
        tql::property_vector list;
        tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{p.id, {}});
        for (const auto& [id, value] : p.properties) {
            if (!copied(*value)) continue;
            auto copy = value->clone();
            // Under kInheritNothing the new object owns its values and starts switched off,
            // provided the configuration object has an active value to copy. Clearing is_null
            // along with value turns even a null active into an explicit false. Under the other
            // two actions the values are marked as inherited and keep their content.
            if (action == kInheritNothing) {
                if (tracing()) trace("Overriding " + tql::propertyName(id));
                copy->modifiers = withInherited(copy->modifiers, false);
                if (auto* active = dynamic_cast<tql::property_boolean_t*>(copy.get());
                    active != nullptr && id == prop::active) {
                    if (tracing()) trace("Deactivating " + tql::propertyName(id));
                    active->value = false;
                    active->is_null = false;
                }
            } else {
                if (tracing()) trace("Inheriting " + tql::propertyName(id));
                copy->modifiers = withInherited(copy->modifiers, true);
            }
            list.emplace_back(std::move(copy));
        }
        if (tracing()) {
            trace("Creating one " + tql::className(p.class_) + " id: " + tql::id_t::toString(p.id) +
                  ", props: " + std::to_string(list.size()));
        }
        try {
            const auto made = tqlutil::create(real.id, p.class_, list, 0, engine.link.tql);
            result = true;
            // Holds class, id and version but no children. The recursion therefore finds nothing
            // to pair and goes straight to creating the plan children of p below the new object.
            // Its return value can be dropped, as result is already true.
            tql::select_result_t created;
            created.class_ = p.class_;
            created.id = made.new_id;
            created.version = made.new_version;
            const class_candidate_t below{candidate.nodeClass, candidate.path, &p};
            update_plan_objects(engine, action, created, &below);
        } catch (const errors::tql& e) {
            // A duplicate leaves result unchanged and skips the descent too, since the id of the
            // object already there is not known at this point.
            if (e.code() != kDuplicate) throw;
        }
    }
    return result;
}

}  // namespace

bool update_plan_objects(Engine& engine, int action, const tql::select_result_t& real,
                         const class_candidate_t* candidate) {
    if (tracing()) {
        trace("Updating " + tql::id_t::toString(real.id) + " with " +
              std::to_string(real.children.size()) + " vs. " +
              (candidate == nullptr || candidate->config == nullptr
                   ? std::string("none")
                   : tql::id_t::toString(candidate->config->id) + " with " +
                         std::to_string(candidate->config->children.size())));
    }
    logging::Nesting nested;
    bool result = false;
    switch (action) {
        case kInheritAll:
        case kInheritNothing:
        case kStayBased:
            // takeOver dereferences the configuration without a check, so this guard is its
            // precondition.
            if (candidate == nullptr || candidate->config == nullptr) return false;
            return takeOver(engine, action, real, *candidate);
        case kDeactivated:
            trace("Deleting Plans");
            // A child that is not a plan is searched for plans further down. A deleted plan is not
            // descended into.
            for (const auto& child : real.children) {
                if (isPlan(engine, *child)) {
                    deletePlan(engine, *child, result, true);
                } else {
                    update_plan_objects(engine, kDeactivated, *child, nullptr);
                }
            }
            return result;
        case kAbandoned:
            trace("Abandoning Plan rules");
            for (const auto& child : real.children) {
                const tql::property_t* active = child->findProperty(prop::active);
                // An explicit false is needed to count as inactive; a missing or null active keeps
                // the plan. So a plan with active set to false goes, while one with active set to
                // true stays and has its own children examined in turn.
                const bool inactive = active != nullptr && !active->is_null &&
                                      !fetched_cast<tql::property_boolean_t>(*active).value;
                if (isPlan(engine, *child) && inactive) {
                    deletePlan(engine, *child, result, false);
                } else {
                    update_plan_objects(engine, kAbandoned, *child, nullptr);
                }
            }
            return result;
        default:
            return false;
    }
}

}  // namespace nodeclass
