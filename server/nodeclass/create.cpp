/*
 * Turns the candidate configurations for one missing object into a new object below the parent.
 * The candidates that count go to eliminate_classes(), the winner's constant values narrow a
 * search for a single template, and the property list is built from the template, with translated
 * values where the configuration has its own. What the translation leaves in the deferred record
 * is queued once the new id and version are known, and then the follow-ups run. Several matching
 * templates or a failing creation end as a log line and a recorded conflict, not as an exception
 * for the caller.
 */
#include "server/nodeclass/create.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/action_connections.h"
#include "server/nodeclass/plans.h"
#include "server/nodeclass/rules.h"
#include "server/nodeclass/series.h"
#include "server/nodeclass/subobjects.h"
#include "server/nodeclass/translate.h"

namespace nodeclass {

namespace {

constexpr int32_t kDuplicate = 4;
constexpr uint32_t kAnyClass = 13;
constexpr uint32_t kUseSsl = 559;
constexpr uint32_t kCheckName = 514;

// Values of a configuration that never narrow the template search.
bool excludedFromSearch(uint32_t id, uint32_t target) {
    switch (id) {
        case prop::final_:
        case prop::mustHave:
        case prop::active:
        case 53:  // treeLabel
        case prop::longLabel:
        case prop::tag:
        case prop::forAll:
        case prop::tagId:
        case 509:  // remoteName
        case 307:  // period
        case 651:  // rolling
            return true;
        // A constant name narrows the search for a Check, a CheckAccumulation or a Tag. For a
        // MultiCheck it is left out, so a template with a different name is found too.
        case prop::name:
            return target == classid::MultiCheck;
        default:
            return false;
    }
}

// Zero means that nothing can be created for the class; create_check() turns it into an EFatal.
// Group configurations return there before this is asked.
uint32_t targetOf(uint32_t config_class) {
    switch (config_class) {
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

// A missing or null label falls back to the class name, so the trace line always has something to
// show.
std::string labelOf(const tql::select_result_t& o) {
    const tql::property_t* p = o.findProperty(prop::longLabel);
    if (const auto* s = dynamic_cast<const tql::property_string_t*>(p);
        s != nullptr && !s->is_null) {
        return s->value;
    }
    return tql::className(o.class_);
}

// A missing or null value is not true, so templates without it survive the weeding in
// findTemplate().
bool trueUseSsl(const tql::select_result_t& o) {
    const auto* p = dynamic_cast<const tql::property_boolean_t*>(o.findProperty(kUseSsl));
    return p != nullptr && !p->is_null && p->value;
}

// A configuration without the property counts. create_check() calls this after it has refused
// check configurations that lack it.
bool counts(const tql::select_result_t& config) {
    return config.findProperty(prop::hasConfiguration) == nullptr ||
           flagOf(config, prop::hasConfiguration);
}

// The one template below parent for the chosen configuration, or null.
std::unique_ptr<tql::select_result_t> findTemplate(Engine& engine, const tql::id_t& parent,
                                                   const tql::select_result_t& config,
                                                   uint32_t target) {
    auto pattern = tql::select_node_t::create(target, 10);
    std::string query;
    for (const auto& [id, value] : config.properties) {
        // Constant values fix the search, and useSsl does so even when it is not constant. Null
        // values are left out, since they say nothing about the template wanted.
        if (!(flagged(*value, kConst) || id == kUseSsl) || value->is_null ||
            excludedFromSearch(id, target)) {
            continue;
        }
        if (tracing()) trace("Fixing " + tql::propertyName(id));
        // Collected just for the message of the exception below; the search itself uses the
        // conditions.
        query += " " + tql::propertyName(id) + "=" + value->toString();
        pattern->where.push_back(tql::condition_t{tql::property_ptr(value->clone()), tql::REL_EQ});
    }
    // The outer pattern node stands for the parent, whatever its class, so the templates come back
    // as children of the result.
    auto search = tql::select_node_t::create(kAnyClass, 0);
    search->addNext(std::move(pattern));
    auto root = tqlutil::selectOne(parent, std::move(search), 0, engine.link.tql);
    if (root == nullptr || root->children.empty()) return nullptr;
    auto& templates = root->children;
    if (templates.size() > 1) {
        const auto* ssl =
            dynamic_cast<const tql::property_boolean_t*>(config.findProperty(kUseSsl));
        // A configuration that leaves useSsl open gets the template without it: of two, one with
        // true and one with false, the second remains. If all have it true, none remains and the
        // result is null. When the configuration sets a value, the query has already asked for it.
        if (ssl == nullptr || ssl->is_null) {
            std::erase_if(templates, [](const auto& t) { return trueUseSsl(*t); });
        }
    }
    if (templates.size() > 1) {
        // Two templates for one kind of object are the database's doing: this
        // creation fails, the rest of the pass goes on.
        throw errors::tql(kBadContent, "Unexpected TQL result, " +
                                           std::to_string(templates.size()) +
                                           " results to query: " + query);
    }
    if (templates.empty()) return nullptr;
    // Released from the result tree, which is destroyed on return.
    return std::unique_ptr<tql::select_result_t>(templates.front().release());
}

}  // namespace

// A class that is not in the table is shown by its id.
std::string classLabel(const Engine& engine, const class_candidate_t& c) {
    auto it = engine.nodeclass_table.find(c.nodeClass);
    return it == engine.nodeclass_table.end() ? tql::id_t::toString(c.nodeClass)
                                              : it->second.longLabel;
}

bool run_follow_ups(Engine& engine, int action, const tql::select_result_t& object,
                    const class_candidate_t* chosen, deferred_vector& deferred,
                    ConflictRecorder* recorder) {
    // Each result is taken in its own if, so a follow-up runs whether or not an earlier one
    // changed something. Joining the calls with || would stop at the first change.
    bool changed = false;
    if (update_logcheck_rules(engine, action, object, chosen, deferred)) changed = true;
    if (update_plan_objects(engine, action, object, chosen)) changed = true;
    if (update_action_connections(engine, action, object, chosen, deferred)) changed = true;
    // Without a recorder, as for the configuration of a node class, the multicheck step is left
    // out.
    if (recorder != nullptr &&
        Update_multicheck(engine, action, object, chosen, deferred, recorder)) {
        changed = true;
    }
    return changed;
}

void create_check(Engine& engine, const tql::select_result_t& parent,
                  const candidate_vector& candidates, ConflictRecorder* recorder,
                  deferred_vector& deferred, config_object_map& configs,
                  change_counters_t& counters) {
    if (candidates.empty()) return;
    // The class of the first candidate decides for all of them whether this is a check or a group.
    const tql::select_result_t& first = *candidates.front().config;
    candidate_vector kept;
    for (const class_candidate_t& c : candidates) {
        if (first.class_ == classid::NodeClassCheckConfig &&
            c.config->findProperty(prop::hasConfiguration) == nullptr) {
            // Thrown before anything is created, and it reaches the caller instead of becoming a
            // conflict.
            throw errors::tql(kBadContent, "Missing hasConfiguration property");
        }
        if (counts(*c.config)) kept.push_back(c);
    }
    if (first.class_ == classid::NodeClassCheckGroupConfig) {
        if (recorder != nullptr) {
            const std::string text = "No group named " + stringOf(first, prop::tag);
            // Goes through all candidates and not just the kept ones, because a group that does
            // not count itself may hold mandatory configurations further down.
            for (const class_candidate_t& c : candidates) recorder->checkMandatory(*c.config, text);
        }
        return;
    }
    if (tracing()) {
        trace("Non-existing check: " + labelOf(first) + " is defined in " +
              std::to_string(kept.size()) + " NodeClasses");
    }
    class_choice_t choice;
    const class_candidate_t* chosen = eliminate_classes(engine, kept, choice);
    if (chosen == nullptr) return;
    const tql::select_result_t& config = *chosen->config;
    if (tracing()) trace("Should use configuration from " + classLabel(engine, *chosen));
    // Just an explicit false ends it here. A missing or null value lets the creation go on.
    if (const tql::property_t* active = config.findProperty(prop::active);
        active != nullptr && !active->is_null &&
        !fetched_cast<tql::property_boolean_t>(*active).value) {
        return;
    }
    const bool must = flagOf(config, prop::mustHave);
    trace("Non-existing check, create with everything inherited");
    const uint32_t target = targetOf(config.class_);
    if (target == 0)
        throw error::EFatal("create_check() got class " + tql::className(config.class_));

    const auto failed = [&](const errors::tql& e) {
        // Somebody else has created the object meanwhile, which is no conflict and is not logged.
        if (e.code() == kDuplicate) return;
        log_message("Error creating check based on nodeclass: " + e.text(), 0);
        // The configuration is its own claimant, so record() accepts the conflict.
        if (recorder != nullptr) recorder->record(config.id, {config.id}, {}, e.text());
    };
    std::unique_ptr<tql::select_result_t> templ;
    try {
        templ = findTemplate(engine, parent.id, config, target);
    } catch (const errors::tql& e) {
        // Bad content, such as several templates for one query, becomes a conflict on this
        // configuration. Other database errors go on to the caller.
        if (e.code() != kBadContent) throw;
        failed(e);
        return;
    }
    // A parent without a matching template is normal for an optional configuration; just a
    // mandatory one is reported.
    if (templ == nullptr) {
        trace("Could not find appropriate template");
        if (must && recorder != nullptr) recorder->record(config.id, {config.id}, {}, "");
        return;
    }

    tql::property_vector list;
    tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{config.id, {}});
    deferred_update_t record;
    bool changed = false;
    for (const auto& [id, value] : templ->properties) {
        // A template value that the configuration also has is translated, unless the template
        // marks it constant, computed or not inheritable. A constant value such as the one that
        // fixed the search therefore falls through to the branches below and is normally cloned as
        // it stands.
        if (config.findProperty(id) != nullptr &&
            !flagged(*value, kConst | kComputed | kNoInheritance)) {
            translate_property_by_id(engine, list, changed, record, *value, config, {}, parent.id);
        } else if (flagged(*value, kComputed) || id == prop::inherits) {
            // Computed values are not copied, and the template's own inherits gives way to the
            // reference to the configuration set above.
            continue;
        } else if (const tql::property_t* tag = config.findProperty(prop::tag);
                   id == kCheckName && tag != nullptr) {
            // The clone still bears the tag's property id, so it is renamed to kCheckName before
            // it joins the list.
            auto copy = tag->clone();
            copy->name = kCheckName;
            list.emplace_back(std::move(copy));
        } else {
            list.emplace_back(value->clone());
        }
    }
    ++counters.created;
    try {
        const auto made = tqlutil::create(parent.id, target, list, 0, engine.link.tql);
        // The losing candidates are entered too: when configurations 7 and 9 of two classes define
        // the object, both ids lead to the one made here.
        for (const class_candidate_t& c : candidates) configs[c.config->id] = made.new_id;
        // Can be queued only now, as the record needs the id and version that the creation
        // returned. It is moved away and not used again.
        if (!record.properties.empty()) {
            record.object = made.new_id;
            record.config = config.id;
            record.version = made.new_version;
            deferred.push_back(std::move(record));
        }
        // The follow-ups get a bare object with class, id and version; none of its properties are
        // filled in.
        tql::select_result_t created;
        created.class_ = target;
        created.id = made.new_id;
        created.version = made.new_version;
        run_follow_ups(engine, kInheritAll, created, chosen, deferred, recorder);
    } catch (const errors::tql& e) {
        failed(e);
    }
}

}  // namespace nodeclass
