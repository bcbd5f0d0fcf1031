/*
 * Brings the checks of one node in step with the node classes that apply to it. update_node_checks
 * works out the effective classes, builds one selector tree, lets the class configurations extend
 * it, fetches the node with it and hands the result to update_checks together with the candidates.
 * That walk fills the counters and the deferred updates, which are read after it returns: the
 * counters for the incident log, the deferred list for a last round of writes. The node must
 * already be in the engine's table.
 */
#include "server/nodeclass/node_pass.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/nodeclass/check_tree.h"
#include "server/nodeclass/closures.h"
#include "server/nodeclass/selectors.h"
#include "server/nodeclass/subobjects.h"
#include "server/nodeclass/trace.h"

namespace nodeclass {

namespace {

constexpr queues::queue_t kDatabase = 2;
constexpr uint32_t kAnyClass = 13;
constexpr uint32_t kManualTags = 561;

// Narrows a selector to objects whose hasInherits is true. The selector is taken over, changed in
// place and handed back, so the call can be nested inside addNext.
std::unique_ptr<tql::select_node_t> inheritingOnly(std::unique_ptr<tql::select_node_t> node,
                                                   int32_t flags) {
    node->flags = flags;
    node->where.push_back(
        tql::condition_t{tql::property_boolean_t::create(prop::hasInherits, true, 0), tql::REL_EQ});
    return node;
}

// Takes base by value, so the property sets kept in the engine stay as they are and each call gets
// its own extended copy.
std::set<uint32_t> with(std::set<uint32_t> base, std::initializer_list<uint32_t> more) {
    base.insert(more.begin(), more.end());
    return base;
}

}  // namespace

std::set<tql::id_t> domain_chain(const Engine& engine, const tql::id_t& domain) {
    std::set<tql::id_t> chain;
    tql::id_t at = domain;
    // The insert fails on a domain already seen, which ends the loop even if the parent links form
    // a ring: with A under B and B under A, the chain is A and B, and the third insert stops it. A
    // domain without an entry still yields a chain holding itself, since the insert comes before
    // the lookup.
    while (chain.insert(at).second) {
        auto parent = engine.domain_parents.find(at);
        if (parent == engine.domain_parents.end()) break;
        at = parent->second;
    }
    return chain;
}

void update_node_checks(Engine& engine, const tql::id_t& node, ConflictRecorder& recorder,
                        const event_sender& send) {
    auto entry = engine.node_table.find(node);
    // A missing table entry is a programming error here. A node that was deleted in the meantime
    // shows up later, as an empty fetch.
    if (entry == engine.node_table.end()) error::assertFail("Node id not found in cache");
    const node_t& n = entry->second;
    engine.processing_subject = " " + n.longLabel;
    if (tracing()) trace("Updating checks on node " + n.longLabel);

    const std::set<tql::id_t> domains = domain_chain(engine, n.domain);
    std::set<tql::id_t> classes;
    effective_classes(engine.nodeclass_table, classes, n.nodeClasses, domains);

    wanted_sets_t wanted;
    wanted.group = {prop::siblingName, prop::isSpecialArrayEntry, kManualTags};
    wanted.check = with(engine.check_config_props,
                        {prop::siblingName, prop::isSpecialArrayEntry, prop::longLabel,
                         prop::active, prop::inherits, prop::hasInherits});
    wanted.accumulation = with(engine.accumulation_config_props,
                               {prop::siblingName, prop::isSpecialArrayEntry, prop::longLabel,
                                prop::inherits, prop::hasInherits});
    wanted.multicheck =
        with(engine.check_config_props,
             {prop::siblingName, prop::longLabel, prop::inherits, prop::hasInherits, prop::active});
    wanted.tag = {prop::name, prop::siblingName, prop::longLabel, prop::inherits,
                  prop::hasInherits};

    auto root = tql::select_node_t::createWithProperties(classid::Node, {prop::name}, 0);
    auto group = tql::select_node_t::createWithProperties(classid::CheckGroup, wanted.group, 1);
    group->cond_next.emplace_back(
        tql::select_node_t::createWithProperties(classid::TagRuleMatch, {prop::tagId}, 0));
    auto check = tql::select_node_t::createWithProperties(classid::Check, wanted.check, 0);
    // Cloned before the accumulation selector is attached to check below, so the clone does not
    // carry it. The clone alone is restricted to derived checks and gets the extra subselectors.
    auto derivedCheck = inheritingOnly(check->clone(), 4);
    add_check_subselectors(*derivedCheck);
    check->addNext(inheritingOnly(tql::select_node_t::createWithProperties(
                                      classid::CheckAccumulation, wanted.accumulation, 0),
                                  0));
    auto multicheck = inheritingOnly(
        tql::select_node_t::createWithProperties(classid::MultiCheck, wanted.multicheck, 0), 4);
    multicheck->addNext(tql::select_node_t::create(kAnyClass, 3));
    group->addNext(std::move(derivedCheck));
    group->addNext(std::move(check));
    group->addNext(std::move(multicheck));
    group->addNext(
        inheritingOnly(tql::select_node_t::createWithProperties(classid::Tag, wanted.tag, 0), 0));
    root->addNext(std::move(group));

    // The class configurations extend the finished tree, so this has to run before root is moved
    // into the select. One map serves all classes in the loop.
    selector_map selectors;
    for (const tql::id_t& cls : classes) {
        auto c = engine.nodeclass_table.find(cls);
        if (c == engine.nodeclass_table.end() || c->second.nodeConfig == nullptr) continue;
        add_config_selectors(*root, *c->second.nodeConfig, selectors, wanted);
    }

    auto fetched = tqlutil::selectOne(node, std::move(root), 0, engine.link.tql);
    // Null ends the pass before the walk: no counts, no incident log entry and no deferred
    // updates.
    if (fetched == nullptr) {
        if (tracing()) trace("Node deleted or no checks of interest for node " + n.longLabel);
        return;
    }
    candidate_vector candidates;
    // The same filter as for the selectors, so the candidates are exactly the classes that had a
    // say in the fetch. Each holds a bare pointer to a configuration owned by the node class
    // table, which must stay in place until update_checks is done.
    for (const tql::id_t& cls : classes) {
        auto c = engine.nodeclass_table.find(cls);
        if (c == engine.nodeclass_table.end() || c->second.nodeConfig == nullptr) continue;
        candidates.push_back({cls, {}, c->second.nodeConfig.get()});
    }
    deferred_vector deferred;
    config_object_map configs;
    change_counters_t counters;
    update_checks(engine, *fetched, candidates, recorder, deferred, configs, counters);

    // One nonzero counter is enough for an entry. The deferred writes further down come after this
    // report and add nothing to the counts.
    if (counters.created != 0 || counters.updated != 0 || counters.deleted != 0) {
        const std::string text = countersText(counters);
        if (tracing()) trace("Node " + n.longLabel + ": " + text + " checks");
        queues::event_of<queues::PUT_INCIDENTLOG> entryLog(kDatabase, 0);
        entryLog.payload.time = utime_now().sec;
        entryLog.payload.host_id = node;
        entryLog.payload.text = "NodeClasses: " + text + " checks";
        entryLog.payload.level = 1;
        send(entryLog);
    }

    if (tracing()) trace(std::to_string(deferred.size()) + " deferred property updates");
    for (const deferred_update_t& d : deferred) {
        tql::property_vector list;
        // The references are written as null with the inherited flag. isSet merely picks the form
        // for a set of references over the one for a single reference.
        for (const deferred_property_t& p : d.properties) {
            if (p.isSet) {
                tql::addNullObjectSetProperty(list, p.property, static_cast<int32_t>(kInherited));
            } else {
                tql::addNullObjectProperty(list, p.property, static_cast<int32_t>(kInherited));
            }
        }
        if (tracing()) trace("Updating reference-properties of " + tql::id_t::toString(d.object));
        // Caught per object, so one failed update does not keep the rest from being tried. An
        // object that vanished or changed is logged and skipped; other query errors are recorded
        // against it.
        try {
            tqlutil::update(d.object, d.version, list, 0, engine.link.tql);
        } catch (const errors::tql& e) {
            if (vanishedOrChanged(e)) {
                log_skip(engine, d.object, e);
            } else {
                std::set<tql::id_t> claimants;
                // An empty config id names no claimant, so the failure is then recorded with an
                // empty set.
                if (!d.config.empty()) claimants.insert(d.config);
                recorder.record(d.object, claimants, {}, e.text());
            }
        }
    }
}

}  // namespace nodeclass
