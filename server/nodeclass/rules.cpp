/*
 * Carries out the action decided for a check as creates, updates and deletes of its log-check
 * rules in the database. Rules are paired by id: the inherits reference of a rule on the check is
 * looked up among the children of the candidate's configuration. Paired rules are updated,
 * unpaired ones deleted, and configured rules that found no partner are created last. Values the
 * translation puts into a deferred_update_t are queued in deferred, together with the id and
 * version of the object they belong to.
 */
#include "server/nodeclass/rules.h"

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

bool isRule(const tql::select_result_t& o) {
    return o.class_ == classid::LogCheckRule || o.class_ == classid::LogCheckRuleComment;
}

// Creates one rule below the check from its configured rule; true when it
// was made (a duplicate is passed over).
bool createRule(Engine& engine, const tql::select_result_t& check,
                const tql::select_result_t& configured, deferred_vector& deferred, bool traceOne) {
    // The inherits reference is added by hand because it names the configured rule itself; later
    // runs pair the two through it. The other values are translated against check.id, since the
    // new rule has no id yet.
    tql::property_vector list;
    tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{configured.id, {}});
    deferred_update_t record;
    for (const auto& [id, value] : configured.properties) {
        translate_property_for_parent(engine, list, record, id, configured, check.id);
    }
    if (traceOne && tracing()) {
        trace("Creating one LogCheckRule, props: " + std::to_string(list.size()));
    }
    try {
        const auto made = tqlutil::create(check.id, configured.class_, list, 0, engine.link.tql);
        // The record can be queued only after the create, which supplies the id and version it
        // must carry. On a duplicate it is dropped together with the rule.
        if (!record.properties.empty()) {
            record.object = made.new_id;
            record.version = made.new_version;
            deferred.push_back(std::move(record));
        }
        return true;
    } catch (const errors::tql& e) {
        // Only the duplicate code is absorbed. Other errors also leave update_logcheck_rules,
        // which calls this outside its own try blocks.
        if (e.code() != kDuplicate) throw;
        return false;
    }
}

}  // namespace

// kInheritAll and kStayBased read candidate->config and so need a non-null candidate; the other
// actions never touch it.
bool update_logcheck_rules(Engine& engine, int action, const tql::select_result_t& check,
                           const class_candidate_t* candidate, deferred_vector& deferred) {
    bool result = false;
    switch (action) {
        case kInheritAll: {
            trace("Creating LogCheck rules");
            for (const auto& rule : candidate->config->children) {
                if (isRule(*rule) && createRule(engine, check, *rule, deferred, false)) {
                    result = true;
                }
            }
            return result;
        }
        case kStayBased: {
            const tql::select_result_t& config = *candidate->config;
            // This pass finishes before the first write, so a frozen check is left as it was
            // rather than half updated. If the third of five rules has no inherits, the other four
            // are not touched either.
            for (const auto& rule : check.children) {
                if (isRule(*rule) && !hasInheritsOf(*rule)) return false;
            }
            if (tracing()) {
                trace("Updating LogCheck rules " + std::to_string(check.children.size()) + " vs. " +
                      std::to_string(config.children.size()));
            }
            // Ids of the configured rules that already have a partner on the check. With A and B
            // configured and check rules inheriting from A and from a removed C, the first loop
            // updates the one from A, deletes the one from C and leaves {A}; the second loop then
            // creates B.
            std::set<tql::id_t> handled;
            for (const auto& rule : check.children) {
                if (!isRule(*rule)) continue;
                const tql::id_t inherits = referenceOf(rule->getProperty(prop::inherits));
                const tql::select_result_t* configured =
                    inherits.empty() ? nullptr : find_child_by_id(config, inherits);
                try {
                    if (configured != nullptr) {
                        // Marked before the update is tried: if that update fails and is skipped,
                        // the second loop must still not create another rule for the same
                        // configuration.
                        handled.insert(configured->id);
                        tql::property_vector list;
                        bool changed = false;
                        deferred_update_t record;
                        for (const auto& [id, value] : rule->properties) {
                            translate_property_by_id(engine, list, changed, record, *value,
                                                     *configured, rule->id, {});
                        }
                        if (!changed) continue;
                        trace("Updating one LogCheckRule");
                        const auto updated =
                            tqlutil::update(rule->id, rule->version, list, 0, engine.link.tql);
                        result = true;
                        if (!record.properties.empty()) {
                            record.object = rule->id;
                            // The update above produced a new version, so rule->version no longer
                            // fits a later change.
                            record.version = updated.new_version;
                            deferred.push_back(std::move(record));
                        }
                    } else {
                        trace("Deleting one LogCheckRule");
                        tqlutil::deleteObject(rule->id, rule->version, engine.link.tql);
                        result = true;
                    }
                } catch (const errors::tql& e) {
                    // An error accepted here costs one rule only: it is logged and the loop goes
                    // on with the next.
                    if (!vanishedOrChanged(e)) throw;
                    log_skip(engine, rule->id, e);
                }
            }
            for (const auto& rule : config.children) {
                if (isRule(*rule) && handled.count(rule->id) == 0 &&
                    createRule(engine, check, *rule, deferred, true)) {
                    result = true;
                }
            }
            return result;
        }
        case kDeactivated: {
            trace("Deleting LogCheck rules");
            // Unlike the kStayBased case, inherits is not looked at, so rules without it are
            // deleted too.
            for (const auto& rule : check.children) {
                if (!isRule(*rule)) continue;
                try {
                    tqlutil::deleteObject(rule->id, rule->version, engine.link.tql);
                    result = true;
                } catch (const errors::tql& e) {
                    if (!vanishedOrChanged(e)) throw;
                    log_skip(engine, rule->id, e);
                }
            }
            return result;
        }
        case kAbandoned:
            trace("Abandoning LogCheck rules");
            return false;
        default:
            return false;
    }
}

}  // namespace nodeclass
