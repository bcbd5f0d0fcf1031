/*
 * Narrows class candidates level by level and picks one of them. find_class_configs extends each
 * matching candidate's path by a step telling how it matched, and eliminate_classes later ranks
 * candidates of the same class by these paths. Candidates hold plain pointers into the
 * configuration trees, which must outlive them.
 */
#include "server/nodeclass/choice.h"

#include "common/class_names.h"
#include "server/nodeclass/closures.h"

namespace nodeclass {

namespace {

// The configuration class that configures objects of class_id, or 0.
uint32_t configClassOf(uint32_t class_id) {
    switch (class_id) {
        case classid::CheckGroup:
            return classid::NodeClassCheckGroupConfig;
        case classid::Check:
            return classid::NodeClassCheckConfig;
        case classid::CheckAccumulation:
            return classid::NodeClassCheckAccumulationConfig;
        case classid::MultiCheck:
            return classid::NodeClassMultiCheckConfig;
        default:
            // A class without a configuration class, such as Tag, is matched only by children of
            // its own class.
            return 0;
    }
}

}  // namespace

void find_class_configs(candidate_vector& out, const candidate_vector& in,
                        const config_object_map& configs, uint32_t class_id,
                        const std::string& name, const std::set<tql::id_t>& tags,
                        bool special_entry) {
    const uint32_t configClass = configClassOf(class_id);
    for (const class_candidate_t& candidate : in) {
        for (const auto& child : candidate.config->children) {
            uint32_t nameProperty = 0;
            if (configClass != 0 && child->class_ == configClass) {
                nameProperty = prop::tag;
            } else if (child->class_ == class_id) {
                nameProperty = prop::siblingName;
            } else {
                continue;
            }
            path_step_t step;
            step.forAll = flagOf(*child, prop::forAll);
            if (step.forAll) {
                // Skips the name test, so a forAll child fits any name, except for special
                // entries.
                if (special_entry) continue;
            } else if (stringOf(*child, nameProperty) != name) {
                continue;
            }
            if (const tql::property_t* tag = child->findProperty(prop::tagId);
                tag != nullptr && !tag->is_null) {
                // The restriction names a Tag in the configuration, while tags holds ids of Tags
                // on the node, so configs translates between them. If T1 was made into G1, the
                // child applies only when tags contains G1; with no entry for T1 it does not
                // apply.
                auto made = configs.find(referenceOf(*tag));
                if (made == configs.end() || tags.count(made->second) == 0) continue;
                step.tag = true;
            }
            class_candidate_t found;
            found.nodeClass = candidate.nodeClass;
            found.path = candidate.path;
            found.path.push_back(step);
            found.config = child.get();
            out.push_back(std::move(found));
        }
    }
}

const class_candidate_t* eliminate_classes(const Engine& engine, const candidate_vector& candidates,
                                           class_choice_t& choice) {
    if (candidates.empty()) return nullptr;
    // A lone candidate wins unexamined, and choice is left untouched.
    if (candidates.size() == 1) return &candidates.front();

    class_set ancestors;
    for (const class_candidate_t& c : candidates) {
        // Adds only the parents upwards, not the class itself, so a class is in the set only if
        // another candidate, or a cycle, leads to it.
        add_ancestors(engine.nodeclass_table, ancestors, c.nodeClass);
    }
    std::map<tql::id_t, std::multimap<path_t, const class_candidate_t*, PathBetter>> perClass;
    for (const class_candidate_t& c : candidates) {
        const bool isFinal = flagOf(*c.config, prop::final_);
        // If A inherits from B and both have candidates, B's drop out. Were B's final, its id
        // would be noted and A's candidate reported as a conflict below.
        if (ancestors.count(c.nodeClass) != 0) {
            if (isFinal) choice.overriddenFinals.insert(c.config->id);
        } else {
            perClass[c.nodeClass].emplace(c.path, &c);
        }
    }
    if (perClass.empty()) throw errors::tql(kBadContent, "Every class was eliminated");

    const PathBetter better;
    std::map<tql::id_t, std::vector<const class_candidate_t*>> left;
    std::size_t total = 0;
    for (const auto& [cls, byPath] : perClass) {
        const path_t& best = byPath.begin()->first;
        auto& kept = left[cls];
        for (const auto& [path, c] : byPath) {
            // Paths are sorted best first, so the first worse one ends the loop. With two equal
            // best paths and a worse third, two are kept and total makes it a conflict.
            if (better(best, path)) break;
            kept.push_back(c);
        }
        total += kept.size();
    }
    if (left.size() > 1 || total > 1 || !choice.overriddenFinals.empty()) {
        for (const auto& [cls, kept] : left) {
            for (const class_candidate_t* c : kept) choice.conflictingConfigs.insert(c->config->id);
        }
    }
    // Within a single class the first best candidate wins; currentConfig matters only between
    // classes.
    if (left.size() == 1) return left.begin()->second.front();
    for (const auto& [cls, kept] : left) {
        for (const class_candidate_t* c : kept) {
            if (!choice.currentConfig.empty() && c->config->id == choice.currentConfig) return c;
        }
    }
    return left.begin()->second.front();
}

}  // namespace nodeclass
