/*
 * Links the objects of one node class configuration to their counterparts in ancestor classes.
 * update_class_checks walks the configuration from the top and narrows the candidates at each
 * level to the ancestor objects that match the child; rebaseOne then settles on one base or none
 * and writes the values that go with it. Tags come before the other children, because rebaseOne
 * enters in configs which own tag stands for which ancestor tag, and matching needs that
 * translation. configs and counters are shared by the whole walk.
 */
#include "server/nodeclass/rebase.h"

#include <set>
#include <utility>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/create.h"
#include "server/nodeclass/subobjects.h"
#include "tql/property_helpers.h"

namespace nodeclass {

namespace {

std::unique_ptr<tql::property_t> withInherited(const tql::property_t& p, bool inherited) {
    // Changes a clone, so neither the ancestor's value nor the object's own is touched when the
    // flag is switched.
    auto copy = p.clone();
    const uint32_t m = static_cast<uint32_t>(copy->modifiers);
    copy->modifiers = static_cast<int32_t>(inherited ? (m | kInherited) : (m & ~kInherited));
    return copy;
}

bool isConfiguration(uint32_t c) {
    // NodeClassNodeConfig is not in the list: update_class_checks accepts it as the object to
    // start from, but raises an error when it turns up as a child.
    return c == classid::NodeClassCheckGroupConfig || c == classid::NodeClassCheckConfig ||
           c == classid::NodeClassCheckAccumulationConfig ||
           c == classid::NodeClassMultiCheckConfig;
}

bool passedOver(uint32_t c) {
    switch (c) {
        // Children the last loop of update_class_checks ignores instead of rejecting. Tag is among
        // them because an earlier loop there has already dealt with it.
        case classid::Plan:
        case classid::LogCheckRuleComment:
        case classid::LogCheckRule:
        case classid::Series:
        case classid::SumExpression:
        case classid::CheckExpression:
        case classid::MultiCheckExpression:
        case classid::ActionConnection:
        case classid::Tag:
        case classid::EnumCheckTagRule:
            return true;
        default:
            return false;
    }
}

void rebaseOne(Engine& engine, tql::select_result_t& object, const candidate_vector& candidates,
               config_object_map& configs, change_counters_t& counters) {
    const std::string label = stringOf(object, prop::longLabel);
    const tql::id_t base = referenceOf(object.getProperty(prop::inherits));
    const bool based = booleanOf(object, prop::hasInherits);
    if (tracing()) {
        trace("Existing check: " + label + " is " +
              (based ? "based on an ancestor" : "manually configured"));
    }
    candidate_vector kept;
    for (const class_candidate_t& c : candidates) {
        // Entered for each candidate, ahead of the filter and the early returns below. matching
        // looks up ancestor tags in this map, and it must find them even when the object ends up
        // with another base or none.
        configs[c.config->id] = object.id;
        // An ancestor without the hasConfiguration property counts as configured; one that has it
        // set to false is dropped as a possible base.
        if (c.config->findProperty(prop::hasConfiguration) == nullptr ||
            flagOf(*c.config, prop::hasConfiguration)) {
            kept.push_back(c);
        }
    }
    if (tracing()) {
        trace("This check is defined in " + std::to_string(kept.size()) + " ancestor NodeClasses");
    }
    class_choice_t choice;
    choice.currentConfig = base;
    const class_candidate_t* chosen = eliminate_classes(engine, kept, choice);
    // A reported conflict overrides the pick: the object is then treated as having no base, and
    // one that had a base is cut loose from it below.
    if (!choice.conflictingConfigs.empty()) {
        trace("Ambiguous ancestor, choosing none");
        chosen = nullptr;
    }
    tql::property_vector list;
    if (chosen != nullptr) {
        const tql::select_result_t& config = *chosen->config;
        if (tracing()) trace("Should be based on " + classLabel(engine, *chosen));
        // Goes in ahead of the values in all three branches, so the list holds one entry before
        // any value is added. The test for size 1 below depends on that.
        tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{config.id, {}});
        if (based && base == config.id) {
            trace("Already based on that nodeclass, updating inherited properties");
            for (const auto& [id, value] : object.properties) {
                const tql::property_t* ancestor = config.findProperty(id);
                // A value without the inherited flag is the object's own and stays as it is,
                // whatever the ancestor says.
                if (ancestor == nullptr || flagged(*value, kConst) ||
                    !flagged(*value, kInherited)) {
                    continue;
                }
                // Example: inherited values 5 and 7 against 5 and 9 in the ancestor add just the
                // 9, so the list has two entries and is sent. With 5 and 7 on both sides it stays
                // at one entry, and the object is neither written nor counted.
                if (!sameValue(*value, *ancestor))
                    list.emplace_back(withInherited(*ancestor, true));
            }
            if (list.size() == 1) {
                trace("No changes");
                return;
            }
        } else if (based) {
            trace("Used to be based on another nodeclass, updating");
            // With a new base the inherited values are replaced without comparing them first. Own
            // values stay, and an inherited value that the new base lacks is not part of the
            // update.
            for (const auto& [id, value] : object.properties) {
                const tql::property_t* ancestor = config.findProperty(id);
                if (ancestor == nullptr || !flagged(*value, kInherited)) continue;
                list.emplace_back(withInherited(*ancestor, true));
            }
        } else {
            trace("Configure with nothing inherited");
            // A first link does not change what the object says: its own values are sent, not the
            // ancestor's, with the inherited flag cleared. In a later pass the first branch skips
            // them for that very reason.
            for (const auto& [id, value] : object.properties) {
                if (config.findProperty(id) == nullptr ||
                    flagged(*value, kConst | kComputed | kNoInheritance)) {
                    continue;
                }
                list.emplace_back(withInherited(*value, false));
            }
        }
    } else {
        trace("Should use no NodeClass configuration");
        // Already without a base, so there is nothing to undo, to write or to count.
        if (!based) return;
        tql::addNullObjectProperty(list, prop::inherits, 0);
        trace("Leaving as non-derived check");
        for (const auto& [id, value] : object.properties) {
            // Values taken from the former base are kept as the object's own. Left flagged, they
            // would claim a source that is no longer there.
            if (flagged(*value, kInherited)) list.emplace_back(withInherited(*value, false));
        }
    }
    ++counters.updated;
    const tql::property_vector sent = list;
    try {
        const auto updated = tqlutil::update(object.id, object.version, list, 0, engine.link.tql);
        // The object in memory follows after the write has succeeded. When the write is skipped,
        // its version and properties stay as fetched.
        object.version = updated.new_version;
        tql::setProperties(object, sent);
    } catch (const errors::tql& e) {
        if (!vanishedOrChanged(e)) throw;
        log_skip(engine, object.id, e);
    }
}

// The ancestor children of the same class that match child by tag
// restriction and name.
candidate_vector matching(const tql::select_result_t& child, const candidate_vector& candidates,
                          const config_object_map& configs) {
    const bool forAll = booleanOf(child, prop::forAll);
    const std::string tag = stringOf(child, prop::tag);
    const tql::id_t tagId = referenceOf(child.getProperty(prop::tagId));
    candidate_vector out;
    for (const class_candidate_t& c : candidates) {
        for (const auto& ancestor : c.config->children) {
            if (ancestor->class_ != child.class_) continue;
            const tql::property_t* ancestorTagValue = ancestor->findProperty(prop::tagId);
            const tql::id_t ancestorTag =
                ancestorTagValue == nullptr ? tql::id_t{} : referenceOf(*ancestorTagValue);
            // A child without a tag id matches only ancestor children without one, while a child
            // with a tag id also accepts an ancestor child that has none. An ancestor's tag id has
            // to be translated through configs before it can be compared: if ancestor tag A stands
            // for own tag B, a child restricted to B matches an ancestor child restricted to A.
            if (tagId.empty()) {
                if (!ancestorTag.empty()) continue;
            } else if (!ancestorTag.empty()) {
                auto made = configs.find(ancestorTag);
                // A tag without a translation rules out this one ancestor child and leaves a log
                // line; the search goes on.
                if (made == configs.end()) {
                    log_message(
                        "Weird, no translation for tag ID " + tql::id_t::toString(ancestorTag), 0);
                    continue;
                }
                if (made->second != tagId) continue;
            }
            const bool ancestorForAll = flagOf(*ancestor, prop::forAll);
            // A child for all tags needs an ancestor child that is for all as well. A child with
            // the tag eth0 accepts one for all or one with eth0, but not one with eth1.
            if (forAll) {
                if (!ancestorForAll) continue;
            } else if (!ancestorForAll && stringOf(*ancestor, prop::tag) != tag) {
                continue;
            }
            class_candidate_t found{c.nodeClass, c.path, ancestor.get()};
            // The path grows by one step per level, noting whether the ancestor child is for all
            // and whether it is tied to a tag. The steps above are copied from c.
            found.path.push_back({ancestorForAll, !ancestorTag.empty()});
            out.push_back(std::move(found));
        }
    }
    return out;
}

}  // namespace

void update_class_checks(Engine& engine, tql::select_result_t& object,
                         const candidate_vector& candidates, config_object_map& configs,
                         change_counters_t& counters) {
    switch (object.class_) {
        // These two are not rebased themselves; just their children are walked.
        case classid::NodeClassNodeConfig:
        case classid::NodeClassCheckGroupConfig:
            break;
        case classid::NodeClassCheckConfig:
        case classid::NodeClassCheckAccumulationConfig:
        case classid::NodeClassMultiCheckConfig:
        case classid::Tag:
            rebaseOne(engine, object, candidates, configs, counters);
            break;
        default:
            throw error::EFatal("update_class_checks encountered class " +
                                tql::className(object.class_));
    }

    // The fixed tags that ancestors define; entries for all are left out. The next loop strikes
    // those the object already has. With a and b in one ancestor, a in another and a in the
    // object, b alone is created.
    std::set<std::string> tagKeys;
    for (const class_candidate_t& c : candidates) {
        for (const auto& child : c.config->children) {
            if (child->class_ == classid::Tag && !flagOf(*child, prop::forAll)) {
                tagKeys.insert(stringOf(*child, prop::tag));
            }
        }
    }
    for (auto& child : object.children) {
        if (child->class_ != classid::Tag) continue;
        const std::string tag = stringOf(*child, prop::tag);
        tagKeys.erase(tag);
        candidate_vector found;
        for (const class_candidate_t& c : candidates) {
            for (const auto& ancestor : c.config->children) {
                if (ancestor->class_ != classid::Tag || stringOf(*ancestor, prop::tag) != tag)
                    continue;
                class_candidate_t m{c.nodeClass, c.path, ancestor.get()};
                m.path.push_back({false, false});
                found.push_back(std::move(m));
            }
        }
        // This call also enters the ancestors of the tag in configs, which the last loop depends
        // on.
        update_class_checks(engine, *child, found, configs, counters);
    }
    for (const std::string& tag : tagKeys) {
        candidate_vector found;
        find_class_configs(found, candidates, configs, classid::Tag, tag, {}, false);
        deferred_vector deferred;
        create_check(engine, object, found, nullptr, deferred, configs, counters);
        // Nothing here carries out deferred updates later, so a list that is not empty is raised
        // as an error instead of being dropped.
        if (!deferred.empty()) {
            throw errors::tql(kBadContent, "Deferred updates after NodeClass processing");
        }
    }
    // Has to come last, as matching translates tag ids through configs and the tags are entered
    // there by the loops above. Each child goes down with its own candidates, so an ancestor
    // object that does not match it plays no part in its subtree.
    for (auto& child : object.children) {
        if (isConfiguration(child->class_)) {
            update_class_checks(engine, *child, matching(*child, candidates, configs), configs,
                                counters);
        } else if (!passedOver(child->class_)) {
            // A class in neither list stops the walk, so a new kind of child must be added to
            // isConfiguration or passedOver before it may appear in a configuration.
            throw error::EFatal("Encountered unexpected NodeClass descendant: " +
                                tql::className(child->class_));
        }
    }
}

}  // namespace nodeclass
