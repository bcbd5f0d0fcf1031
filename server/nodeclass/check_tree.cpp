/*
 * Matches a fetched check tree against class configurations, recursively. update_checks first lets
 * decide settle the object itself, if it is check-like, then narrows the candidates to each
 * child's class and name and recurses, and finally creates what is configured but has no child.
 * Tags go before the other children, because configurations restricted to a tag are matched
 * through configs, the shared map from configuration to object that decide fills on the way down.
 * decide picks one configuration, sends at most one update or delete, and runs the follow-ups with
 * an action code describing the outcome.
 */
#include "server/nodeclass/check_tree.h"

#include <set>
#include <utility>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/create.h"
#include "server/nodeclass/subobjects.h"
#include "server/nodeclass/translate.h"

namespace nodeclass {

namespace {

constexpr uint32_t kManualTags = 561;
// The flags a local value must lack: decide takes a property as overridden when none of them is
// set.
constexpr uint32_t kLocal = kInherited | kNoInheritance | kComputed | kConst;

using key_set = std::set<std::pair<uint32_t, std::string>>;

std::string labelOf(const tql::select_result_t& o, uint32_t property) {
    // A property that is missing or not a string gives a null pointer here, so both fall back to
    // the class name, as a null string does.
    const auto* s = dynamic_cast<const tql::property_string_t*>(o.findProperty(property));
    return s != nullptr && !s->is_null ? s->value : tql::className(o.class_);
}

int32_t cleared(int32_t modifiers) {
    return static_cast<int32_t>(static_cast<uint32_t>(modifiers) & ~kInherited);
}

// Works on a clone, so the fetched object keeps its kInherited flags while the list owns a copy
// without them.
std::unique_ptr<tql::property_t> ownCopy(const tql::property_t& p) {
    auto copy = p.clone();
    copy->modifiers = cleared(copy->modifiers);
    return copy;
}

// An active property the object may change.
bool writableActive(const tql::select_result_t& o) {
    const tql::property_t* a = o.findProperty(prop::active);
    // A missing active property also gives false, and decide then deletes the object where it
    // would otherwise switch it off.
    return a != nullptr && !flagged(*a, kConst);
}

// Gives the class of object that a configuration child produces. A Tag below a configuration
// stands for itself; 0 means the child produces nothing in the check tree, and configuredKeys
// leaves it out.
uint32_t targetOf(uint32_t config_class) {
    switch (config_class) {
        case classid::NodeClassCheckGroupConfig:
            return classid::CheckGroup;
        case classid::NodeClassCheckConfig:
            return classid::Check;
        case classid::NodeClassCheckAccumulationConfig:
            return classid::CheckAccumulation;
        case classid::NodeClassMultiCheckConfig:
            return classid::MultiCheck;
        case classid::Tag:
            return classid::Tag;
        default:
            return 0;
    }
}

// Child classes the second walk in update_checks ignores. A class neither listed here nor
// descended into raises EFatal there, so a new kind of child needs an entry in one of the two
// places. Tag is listed because the first walk has dealt with it.
bool passedOver(uint32_t c) {
    switch (c) {
        case classid::Plan:
        case classid::DayPlanner:
        case classid::WeekPlanner:
        case classid::Event:
        case classid::LogCheckRuleComment:
        case classid::LogCheckRule:
        case classid::Series:
        case classid::SumExpression:
        case classid::CheckExpression:
        case classid::MultiCheckExpression:
        case classid::ActionConnection:
        case classid::ExpectedEvent:
        case classid::UnexpectedEvent:
        case classid::Tag:
        case classid::EnumCheckTagRule:
        case classid::TagRuleMatch:
            return true;
        default:
            return false;
    }
}

// Deletes the object; a vanished or changed one is skipped.
void deleteOrSkip(Engine& engine, const tql::select_result_t& o) {
    try {
        tqlutil::deleteObject(o.id, o.version, engine.link.tql);
    } catch (const errors::tql& e) {
        if (!vanishedOrChanged(e)) throw;
        log_skip(engine, o.id, e);
    }
}

// Settles one check-like object in three steps: choose a configuration, build the property list
// and action code for the case found, then send the update and run the follow-ups. The branches
// that delete the object return early, without follow-ups.
void decide(Engine& engine, tql::select_result_t& object, const candidate_vector& candidates,
            ConflictRecorder& recorder, deferred_vector& deferred, config_object_map& configs,
            change_counters_t& counters) {
    const std::string label = labelOf(object, prop::longLabel);
    if (tracing()) {
        trace("  Updating check " + label + " (" + std::to_string(candidates.size()) + ")");
    }
    const tql::property_t* activeValue = object.findProperty(prop::active);
    // A missing or null active property counts as active.
    const bool active = activeValue == nullptr || activeValue->is_null ||
                        fetched_cast<tql::property_boolean_t>(*activeValue).value;
    const bool based = booleanOf(object, prop::hasInherits);
    const tql::id_t base = referenceOf(object.getProperty(prop::inherits));
    bool overridden = false;
    if (active || based) {
        for (const auto& [id, value] : object.properties) {
            if (id == prop::active) {
                const auto* b = dynamic_cast<const tql::property_boolean_t*>(value.get());
                // Being switched on is no override, but a local false is. A based check whose only
                // local value is active = true is deactivated when its configuration goes; with
                // active = false it is kept as a manual check.
                if (b != nullptr && !b->is_null && b->value) continue;
            }
            if (!flagged(*value, kLocal)) overridden = true;
        }
    }
    if (tracing()) {
        trace("Existing check: " + label + " is " + (active ? "active" : "inactive") +
              (based ? " based on a NodeClass" : ", manually configured"));
    }
    candidate_vector kept;
    for (const class_candidate_t& c : candidates) {
        // Every candidate is registered, including those dropped just below, since tagId look-ups
        // for objects visited later go through this map.
        configs[c.config->id] = object.id;
        // A configuration whose hasConfiguration is false does not configure this object, but
        // still takes part for its children, as update_checks descends with the unfiltered
        // candidates. Lacking the property counts as true.
        if (c.config->findProperty(prop::hasConfiguration) == nullptr ||
            flagOf(*c.config, prop::hasConfiguration)) {
            kept.push_back(c);
        }
    }
    if (tracing())
        trace("This check is defined in " + std::to_string(kept.size()) + " NodeClasses");
    class_choice_t choice;
    // Lets eliminate_classes prefer the present base when several classes compete, so the object
    // does not switch between them needlessly.
    choice.currentConfig = base;
    // The result points into kept, which therefore has to stay unchanged until the follow-ups are
    // done.
    const class_candidate_t* chosen = eliminate_classes(engine, kept, choice);
    // A conflict is only reported; the object is still configured from the choice made.
    if (!choice.conflictingConfigs.empty()) {
        recorder.record(object.id, choice.conflictingConfigs, choice.overriddenFinals, "");
    }

    tql::property_vector list;
    // Stays true for each case that sets or clears the inherits reference; only an object keeping
    // its base can do without an update.
    bool updateWanted = true;
    int action = kInheritNothing;
    deferred_update_t record;
    bool changed = false;
    if (chosen != nullptr) {
        const tql::select_result_t& config = *chosen->config;
        if (tracing()) trace("Should use configuration from " + classLabel(engine, *chosen));
        tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{config.id, {}});
        // The configuration wants the object off, but its active property is missing or constant,
        // so deletion is the way to achieve that.
        if (const tql::property_t* a = config.findProperty(prop::active);
            a != nullptr && !a->is_null && !fetched_cast<tql::property_boolean_t>(*a).value &&
            !writableActive(object)) {
            ++counters.deleted;
            trace("Explicitly not active in NodeClass, deleting");
            deleteOrSkip(engine, object);
            return;
        }
        if (based && base == config.id) {
            trace("Already based on that nodeclass, updating inherited properties");
            // Reused as the change flag of translate_property_by_id. The list cannot serve for
            // this, as it already holds the inherits reference.
            updateWanted = false;
            for (const auto& [id, value] : object.properties) {
                if (config.findProperty(id) == nullptr || flagged(*value, kConst) ||
                    !flagged(*value, kInherited)) {
                    continue;
                }
                translate_property_by_id(engine, list, updateWanted, record, *value, config,
                                         object.id, {});
            }
            if (updateWanted) {
                ++counters.updated;
            } else {
                trace("No need to update");
            }
            action = kStayBased;
        } else if (based) {
            trace("Used to be based on another nodeclass, updating");
            // The reference itself changes, so the update is sent whatever ends up in changed.
            // Local values are not in the list and stay as they are.
            for (const auto& [id, value] : object.properties) {
                if (config.findProperty(id) == nullptr || !flagged(*value, kInherited)) continue;
                translate_property_by_id(engine, list, changed, record, *value, config, object.id,
                                         {});
            }
            ++counters.updated;
            action = kStayBased;
        } else if (active) {
            trace("Active check, configure with nothing inherited");
            // An active manual check keeps its behaviour: its values are sent back as its own and
            // only the link is new. If it has 5 where the configuration has 10, it stays at 5; an
            // inactive check would go through translation in the branch below instead.
            for (const auto& [id, value] : object.properties) {
                if (config.findProperty(id) == nullptr ||
                    flagged(*value, kConst | kComputed | kNoInheritance)) {
                    continue;
                }
                list.emplace_back(ownCopy(*value));
            }
            ++counters.updated;
            action = kInheritNothing;
        } else {
            trace("Inactive check, configure with everything inherited");
            for (const auto& [id, value] : object.properties) {
                if (config.findProperty(id) == nullptr ||
                    flagged(*value, kConst | kComputed | kNoInheritance)) {
                    continue;
                }
                translate_property_by_id(engine, list, changed, record, *value, config, object.id,
                                         {});
            }
            // Counted as created, not updated, because an object that was switched off is taken
            // into use.
            ++counters.created;
            action = kInheritAll;
        }
    } else {
        trace("Should use no NodeClass configuration");
        // A manual object no class claims is left alone, without follow-ups.
        if (!based) return;
        tql::addNullObjectProperty(list, prop::inherits, 0);
        if (overridden) {
            action = kAbandoned;
            trace("Has overridden properties, leaving as non-class check");
            // Inherited values become the object's own so that they survive the loss of the
            // reference; the local ones are already its own and need not be sent.
            for (const auto& [id, value] : object.properties) {
                if (flagged(*value, kConst) || !flagged(*value, kInherited)) continue;
                list.emplace_back(ownCopy(*value));
            }
            ++counters.updated;
        } else {
            action = kDeactivated;
            trace("Has no overridden properties, deactivating");
            ++counters.deleted;
            // Without a writable active property the object cannot be switched off, so it is
            // deleted.
            if (!writableActive(object)) {
                deleteOrSkip(engine, object);
                return;
            }
            tql::addBooleanProperty(list, prop::active, false, 0);
            for (const auto& [id, value] : object.properties) {
                // active was added above with its new value; copying the old one too would put it
                // in the list twice.
                if (id == prop::active || !flagged(*value, kInherited)) continue;
                list.emplace_back(ownCopy(*value));
            }
        }
    }

    const tql::id_t chosenConfig = chosen != nullptr ? chosen->config->id : tql::id_t{};
    // Logs the error and records it against the object instead of passing it on, so the walk
    // continues with the siblings. The claimants stay empty when no configuration was chosen.
    const auto failed = [&](const errors::tql& e) {
        log_message("Error updating check based on nodeclass: " + e.text(), 0);
        std::set<tql::id_t> claimants;
        if (!chosenConfig.empty()) claimants.insert(chosenConfig);
        recorder.record(object.id, claimants, {}, e.text());
    };
    if (updateWanted) {
        try {
            const auto updated =
                tqlutil::update(object.id, object.version, list, 0, engine.link.tql);
            // Must precede the record and the follow-ups, which both work from the object's
            // current version.
            object.version = updated.new_version;
            if (!record.properties.empty()) {
                record.object = object.id;
                record.config = chosenConfig;
                record.version = object.version;
                deferred.push_back(std::move(record));
            }
            run_follow_ups(engine, action, object, chosen, deferred, &recorder);
        } catch (const errors::tql& e) {
            // A concurrent change or deletion is no conflict: it is logged and the object is left
            // for now.
            if (vanishedOrChanged(e)) {
                log_skip(engine, object.id, e);
            } else {
                failed(e);
            }
        }
        return;
    }
    trace("No changes");
    list.clear();
    try {
        // The object's own values are up to date, but what hangs below it may not be, so the
        // follow-ups run all the same. It counts as updated only if they report a change.
        if (run_follow_ups(engine, action, object, chosen, deferred, &recorder)) ++counters.updated;
    } catch (const errors::tql& e) {
        failed(e);
    }
}

key_set configuredKeys(const candidate_vector& candidates) {
    key_set keys;
    for (const class_candidate_t& c : candidates) {
        for (const auto& child : c.config->children) {
            const uint32_t target = targetOf(child->class_);
            // A forAll configuration names no particular object, so there is nothing to create
            // from it.
            if (target == 0 || flagOf(*child, prop::forAll)) continue;
            // The set merges equal keys: a check named by two classes gives one entry, hence one
            // creation with both as candidates.
            keys.emplace(target, stringOf(*child, prop::tag));
        }
    }
    return keys;
}

// Joins the ids held directly on the object with those its TagRuleMatch children refer to; empty
// references are dropped. find_class_configs tests tag restrictions against the result.
std::set<tql::id_t> tagsOf(const tql::select_result_t& o) {
    std::set<tql::id_t> tags;
    if (const tql::property_t* manual = o.findProperty(kManualTags)) tags = idSetOf(*manual);
    for (const auto& child : o.children) {
        if (child->class_ != classid::TagRuleMatch) continue;
        if (const tql::property_t* tag = child->findProperty(prop::tagId)) {
            const tql::id_t id = referenceOf(*tag);
            if (!id.empty()) tags.insert(id);
        }
    }
    return tags;
}

}  // namespace

void update_checks(Engine& engine, tql::select_result_t& object, const candidate_vector& candidates,
                   ConflictRecorder& recorder, deferred_vector& deferred,
                   config_object_map& configs, change_counters_t& counters) {
    // A Node or CheckGroup is not decided here; only its children are walked.
    switch (object.class_) {
        case classid::Node:
            break;
        case classid::CheckGroup:
            if (tracing()) {
                trace("  Updating checkgroup " + labelOf(object, prop::siblingName) + " (" +
                      std::to_string(candidates.size()) + ")");
            }
            break;
        case classid::Check:
        case classid::CheckAccumulation:
        case classid::MultiCheck:
        case classid::Tag:
            decide(engine, object, candidates, recorder, deferred, configs, counters);
            break;
        default:
            throw error::EFatal("update_checks encountered class " + tql::className(object.class_));
    }

    // Starts with each configured class and name; both walks strike out what they meet, so the
    // rest is what the object lacks.
    key_set keys = configuredKeys(candidates);
    for (auto& child : object.children) {
        if (child->class_ != classid::Tag) continue;
        const std::string name = stringOf(*child, prop::siblingName);
        keys.erase({classid::Tag, name});
        candidate_vector found;
        // The empty tag set rules out Tag configurations that are themselves restricted by tagId.
        find_class_configs(found, candidates, configs, classid::Tag, name, {}, false);
        update_checks(engine, *child, found, recorder, deferred, configs, counters);
    }
    // Missing Tags are created before any check is matched, since checks may depend on them.
    for (const auto& [cls, name] : keys) {
        if (cls != classid::Tag) continue;
        candidate_vector found;
        find_class_configs(found, candidates, configs, classid::Tag, name, {}, false);
        create_check(engine, object, found, &recorder, deferred, configs, counters);
    }
    for (auto& child : object.children) {
        const uint32_t c = child->class_;
        if (c == classid::Check || c == classid::CheckGroup || c == classid::CheckAccumulation ||
            c == classid::MultiCheck) {
            const std::string name = stringOf(*child, prop::siblingName);
            keys.erase({c, name});
            candidate_vector found;
            // Here the child's own tags count, so configurations restricted to a tag can apply. A
            // special array entry is not reached by forAll ones.
            find_class_configs(found, candidates, configs, c, name, tagsOf(*child),
                               flagOf(*child, prop::isSpecialArrayEntry));
            // Also called when found is empty: that is how a child whose configuration is gone
            // gets detached, deactivated or deleted.
            update_checks(engine, *child, found, recorder, deferred, configs, counters);
        } else if (!passedOver(c)) {
            throw error::EFatal("Encountered unexpected Check descendant: " + tql::className(c));
        }
    }
    for (const auto& [cls, name] : keys) {
        if (cls == classid::Tag) continue;
        candidate_vector found;
        find_class_configs(found, candidates, configs, cls, name, {}, false);
        create_check(engine, object, found, &recorder, deferred, configs, counters);
    }
}

}  // namespace nodeclass
