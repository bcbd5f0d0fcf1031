/*
 * Runs the passes over classes and nodes, either for everything or for the ids marked in a Frame.
 * The full run rebuilds the engine's tables from the database; the marked run rereads the marked
 * entries and works out from the table, before and after, what they affect. Both process classes
 * ahead of nodes and parents ahead of the classes that inherit from them, because a class pass
 * takes its candidates from its ancestors' configurations. Before a pass processing_subject is
 * set, so that a failure can be logged under that name while the run goes on. At its end the full
 * run deletes the conflicts no recorder has accounted for.
 */
#include "server/nodeclass/driver.h"

#include <algorithm>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/closures.h"
#include "server/nodeclass/conflicts.h"
#include "server/nodeclass/node_pass.h"
#include "server/nodeclass/rebase.h"
#include "server/nodeclass/subobjects.h"
#include "tql/property_helpers.h"

namespace nodeclass {

namespace {

constexpr uint32_t kAnyClass = 13;
constexpr uint32_t kParentId = 2;
const tql::id_t kRootDomain{0, 1};

// Shared by the full read and by rereadClass(), so both get the same configuration tree. Just the
// wanted class properties differ: the reread also asks for the parent id, which gives it the
// domain.
std::unique_ptr<tql::select_node_t> classPattern(std::set<uint32_t> wanted) {
    auto cls = tql::select_node_t::createWithProperties(classid::NodeClass, wanted, 4);
    auto config = tql::select_node_t::create(classid::NodeClassNodeConfig, 6);
    config->addNext(tql::select_node_t::create(kAnyClass, 3));
    cls->addNext(std::move(config));
    return cls;
}

std::unique_ptr<tql::select_node_t> belowDomains(std::unique_ptr<tql::select_node_t> child) {
    auto domain = tql::select_node_t::create(classid::Domain, 1);
    domain->addNext(std::move(child));
    return domain;
}

// A failure of one class's or node's pass that leaves the run going.
void logFailedPass(const Engine& engine, const error::Exception& e) {
    log_message("Processing " + engine.processing_subject + ": " + e.text(), 0);
}

// Looking at the named classes is enough where the set already holds the descendants: if B
// inherits from A and A changes, the set is {A, B}, and a node that names just B is found.
bool namesAffectedClass(const node_t& node, const std::set<tql::id_t>& affected) {
    for (const tql::id_t& c : node.nodeClasses) {
        if (affected.count(c) != 0) return true;
    }
    return false;
}

// A node holds an auto-promoting class without naming it, so a change to
// such a class (a parentless one above all, which has no parents whose
// nodes would be reached) reaches the node only through its full class set.
// That set is worked out only when an affected class promotes, against the
// table as it stands, and only for nodes that their own classes do not
// already mark, in a domain that such a class can reach.
void markPromotedNodes(const Engine& engine, const std::set<tql::id_t>& affected,
                       std::set<tql::id_t>& nodes) {
    std::set<tql::id_t> promoting, reached;
    for (const tql::id_t& id : affected) {
        auto c = engine.nodeclass_table.find(id);
        // A class missing from the table, for example one that could not be reread, cannot promote
        // and is passed over.
        if (c == engine.nodeclass_table.end() || !c->second.autoPromote) continue;
        promoting.insert(id);
        reached.insert(c->second.domain);
    }
    if (promoting.empty()) return;
    std::set<tql::id_t> classes;
    for (const auto& [id, node] : engine.node_table) {
        // The cheap tests come first, since the full class set below has to be computed per node.
        if (nodes.count(id) != 0 || namesAffectedClass(node, affected)) continue;
        const std::set<tql::id_t> domains = domain_chain(engine, node.domain);
        if (std::none_of(domains.begin(), domains.end(),
                         [&](const tql::id_t& d) { return reached.count(d) != 0; })) {
            continue;
        }
        // The set is reused from node to node; the call replaces its content.
        effective_classes(engine.nodeclass_table, classes, node.nodeClasses, domains);
        for (const tql::id_t& c : promoting) {
            if (classes.count(c) == 0) continue;
            if (tracing()) trace("Node " + node.longLabel + " affected by NodeClass update");
            nodes.insert(id);
            // One promoting class is enough to mark the node.
            break;
        }
    }
}

}  // namespace

// The functions hold this, so the driver must outlive the Runs it hands out.
Frame::Runs Driver::runs() {
    return Frame::Runs{[this](Frame& f) { update_all_nodeclasses(f); },
                       [this](Frame& f) { update_marked(f); }};
}

bool Driver::meetsSkippedClass(const node_t& node) const {
    // Spares the closure for each node in the usual case that all classes could be read.
    if (engine_.skipped_classes.empty()) return false;
    std::set<tql::id_t> classes;
    ancestor_closure(engine_.nodeclass_table, classes, node.nodeClasses);
    for (const tql::id_t& c : classes) {
        if (engine_.skipped_classes.count(c) != 0) return true;
    }
    return false;
}

void Driver::applyNode(const tql::id_t& id, const tql::id_t& domain, conflict_id_map* tracker,
                       const tql::id_t* oldDomain) {
    const node_t& node = engine_.node_table.at(id);
    engine_.processing_subject = " " + node.longLabel;
    try {
        // Built inside the try, so a failure to load the conflicts is handled like one of the
        // pass. The destructor runs when the block is left, also by an exception, and then deletes
        // the conflicts not recorded so far before the handler logs.
        ConflictRecorder recorder(engine_, id, domain, tracker);
        if (meetsSkippedClass(node)) {
            log_message("Processing " + engine_.processing_subject +
                            ": a class of the node could not be read, the node is left as it is",
                        0);
            // Without this the return would run the destructor with loaded_ full and delete
            // conflicts that nobody has examined.
            recorder.keepAll();
            return;
        }
        // The recorder loaded just the conflicts below the new domain, so those below the old one
        // need a deletion of their own.
        if (oldDomain != nullptr) recorder.purgeOldDomain(*oldDomain);
        update_node_checks(engine_, id, recorder, send_);
    } catch (const errors::tql& e) {
        // These two kinds end just this node's pass; other exceptions leave the run.
        logFailedPass(engine_, e);
    } catch (const error::EFatal& e) {
        logFailedPass(engine_, e);
    }
}

void Driver::update_all_nodeclasses(Frame& frame) {
    engine_.node_table.clear();
    engine_.nodeclass_table.clear();
    engine_.skipped_classes.clear();
    engine_.skipped_nodes.clear();
    engine_.check_config_props.clear();
    engine_.accumulation_config_props.clear();
    // The full run covers whatever was marked, so the pending marks are dropped.
    frame.nodes_to_reconsider().clear();
    frame.classes_to_reconsider().clear();
    log_message("Updating all NodeClasses...", 0);

    auto classes = tqlutil::selectOne(
        kRootDomain,
        belowDomains(classPattern({prop::longLabel, prop::inheritsFrom, prop::autoPromote})), 0,
        engine_.link.tql);
    if (classes != nullptr) extract_nodeclasses(engine_, *classes);
    // Each result tree is freed as soon as its content is in the tables, so the three are not held
    // in memory together.
    classes.reset();
    auto nodes = tqlutil::selectOne(kRootDomain,
                                    belowDomains(tql::select_node_t::createWithProperties(
                                        classid::Node, {prop::longLabel, prop::nodeClasses}, 0)),
                                    0, engine_.link.tql);
    if (nodes != nullptr) extract_nodes(engine_, *nodes);
    nodes.reset();
    // Collected before the first node pass. Conflicts created by the passes are therefore not in
    // the map, and the sweep at the end cannot take them for leftovers.
    conflict_id_map conflicts;
    auto found = tqlutil::selectOne(
        kRootDomain, belowDomains(tql::select_node_t::create(classid::NodeClassConflict, 0)), 0,
        engine_.link.tql);
    if (found != nullptr) collect_conflict_ids(conflicts, *found);
    found.reset();

    std::set<tql::id_t> todo;
    for (const auto& [id, entry] : engine_.nodeclass_table) todo.insert(id);
    // Taken now, because the loop below empties the set. Each call removes at least the id it is
    // given, so the loop ends.
    const std::size_t classCount = todo.size();
    while (!todo.empty()) update_nodeclass(*todo.begin(), todo);

    std::size_t nodeCount = 0;
    for (const auto& [id, node] : engine_.node_table) {
        applyNode(id, node.domain, &conflicts, nullptr);
        ++nodeCount;
    }
    // A node that could not be read keeps its conflicts.
    for (const auto& [id, domain] : engine_.skipped_nodes) {
        engine_.processing_subject = "Node " + tql::id_t::toString(id);
        try {
            // A temporary that loads the node's conflicts, strikes them from the map and is
            // destroyed at the end of the statement without deleting any.
            ConflictRecorder(engine_, id, domain, &conflicts).keepAll();
        } catch (const errors::tql& e) {
            logFailedPass(engine_, e);
        }
    }

    if (tracing()) {
        trace("Deleting " + std::to_string(conflicts.size()) + " conflicts not accounted for");
    }
    for (const auto& [id, version] : conflicts) {
        try {
            tqlutil::deleteObject(id, version, engine_.link.tql);
        } catch (const errors::tql& e) {
            // The version is the one read at the start. An object gone or changed since then is
            // left alone; other errors end the run.
            if (!vanishedOrChanged(e)) throw;
            log_message("Someone else has updated NodeClassConflict object", 0);
        }
    }
    log_message("Done updating all " + std::to_string(classCount) + " NodeClasses and " +
                    std::to_string(nodeCount) + " Nodes, ready for work",
                0);
}

void Driver::rereadClass(const tql::id_t& id) {
    engine_.processing_subject = "NodeClass " + tql::id_t::toString(id);
    try {
        auto found = tqlutil::selectOne(
            id, classPattern({prop::longLabel, prop::inheritsFrom, prop::autoPromote, kParentId}),
            0, engine_.link.tql);
        // The class is gone, or the id now means something else. The skip mark goes too, or nodes
        // that still name the class would be held back for good.
        if (found == nullptr || found->class_ != classid::NodeClass) {
            engine_.nodeclass_table.erase(id);
            engine_.skipped_classes.erase(id);
            return;
        }
        // Everything that may throw on a damaged record is read into locals first, so the table
        // entry is not touched until all of it has succeeded.
        const tql::id_t domain = referenceOf(found->getProperty(kParentId));
        std::string label = stringOf(*found, prop::longLabel);
        const bool promote = booleanOf(*found, prop::autoPromote);
        std::set<tql::id_t> parents = idSetOf(found->getProperty(prop::inheritsFrom));
        if (found->children.size() > 1) {
            throw errors::tql(kBadContent, "More than one child of NodeClass");
        }
        nodeclass_t& entry = engine_.nodeclass_table[id];
        // Reset first, so that a class that has lost its configuration does not keep the old one.
        entry.nodeConfig.reset();
        entry.domain = domain;
        entry.longLabel = std::move(label);
        entry.autoPromote = promote;
        entry.inheritsFrom = std::move(parents);
        if (found->children.size() == 1 &&
            found->children.front()->class_ == classid::NodeClassNodeConfig) {
            // The entry takes the configuration tree over from the result.
            entry.nodeConfig =
                std::unique_ptr<tql::select_result_t>(found->children.front().release());
            collect_config_property_ids(engine_, *entry.nodeConfig);
        }
        // The class can be read again, so its nodes are no longer left out.
        engine_.skipped_classes.erase(id);
    } catch (const errors::tql& e) {
        logFailedPass(engine_, e);
        // The class leaves the table and is marked as skipped. applyNode() then leaves its nodes
        // as they are until a later reread succeeds.
        engine_.nodeclass_table.erase(id);
        engine_.skipped_classes.insert(id);
    }
}

void Driver::update_marked(Frame& frame) {
    bool logged = false;
    std::size_t classCount = 0;
    std::size_t nodeCount = 0;
    std::set<tql::id_t>& marked = frame.classes_to_reconsider();
    std::set<tql::id_t>& nodes = frame.nodes_to_reconsider();
    if (!marked.empty()) {
        log_message("Updating NodeClasses...", 0);
        logged = true;
        children_map children;
        build_children_map(engine_.nodeclass_table, children);
        std::set<tql::id_t> affected;
        // Computed on the old table, since a reread can remove links. If an auto-promoting class
        // drops parent P and gains parent Q, P and its dependents are reached just through the old
        // links, Q and its dependents just through the new ones.
        dependent_closure(engine_.nodeclass_table, affected, marked, children);
        // The nodes a promoting class applied to before the change.
        markPromotedNodes(engine_, affected, nodes);
        for (const tql::id_t& id : marked) rereadClass(id);
        // The map still holds the links from before the reread and has to be built anew.
        children.clear();
        build_children_map(engine_.nodeclass_table, children);
        std::set<tql::id_t> after;
        dependent_closure(engine_.nodeclass_table, after, marked, children);
        // From here on the set covers both states, so classes and nodes that lost something are
        // processed as well as those that gained.
        affected.insert(after.begin(), after.end());
        for (const auto& [id, node] : engine_.node_table) {
            if (!namesAffectedClass(node, affected)) continue;
            if (tracing()) trace("Node " + node.longLabel + " affected by NodeClass update");
            nodes.insert(id);
        }
        // And those it applies to now.
        markPromotedNodes(engine_, affected, nodes);
        // Counted before the loop below empties the set.
        classCount = affected.size();
        while (!affected.empty()) update_nodeclass(*affected.begin(), affected);
        // Cleared last: an exception that leaves the function earlier keeps the marks for another
        // run.
        marked.clear();
    }
    while (!nodes.empty()) {
        if (!logged) {
            log_message("Updating NodeClasses...", 0);
            logged = true;
        }
        const tql::id_t id = *nodes.begin();
        // Removed before the node is read, so a node that fails is not tried again in this loop
        // and the loop ends.
        nodes.erase(nodes.begin());
        engine_.processing_subject = "Node " + tql::id_t::toString(id);
        std::unique_ptr<tql::select_result_t> found;
        try {
            found = tqlutil::getObjectProperties(id, classid::Node,
                                                 {kParentId, prop::longLabel, prop::nodeClasses},
                                                 engine_.link.tql);
        } catch (const errors::tql& e) {
            logFailedPass(engine_, e);
            continue;
        }
        if (found != nullptr) {
            // Filled apart from the table, so a damaged record leaves the known entry as it was.
            node_t fresh;
            try {
                fresh.domain = referenceOf(found->getProperty(kParentId));
                fresh.longLabel = stringOf(*found, prop::longLabel);
                fresh.nodeClasses = idSetOf(found->getProperty(prop::nodeClasses));
            } catch (const errors::tql& e) {
                logFailedPass(engine_, e);
                continue;
            }
            auto [entry, isNew] = engine_.node_table.try_emplace(id);
            // Copied before the entry is overwritten. For a node not known before, the entry is a
            // fresh one.
            const tql::id_t oldDomain = entry->second.domain;
            entry->second = std::move(fresh);
            ++nodeCount;
            // A node known in domain D1 and now read from D2 has moved, and its conflicts below D1
            // are deleted. A new node has no earlier domain to clear.
            const bool moved = !isNew && !oldDomain.empty() && oldDomain != entry->second.domain;
            applyNode(id, entry->second.domain, nullptr, moved ? &oldDomain : nullptr);
        } else if (auto entry = engine_.node_table.find(id); entry != engine_.node_table.end()) {
            // The node no longer exists. Nothing is recorded here, so the destructor deletes the
            // conflicts that still refer to the node, while purgeDeletedNodes() takes those whose
            // reference is null. The recorder holds its own copy of the domain, so the table entry
            // can go before it.
            ConflictRecorder recorder(engine_, id, entry->second.domain, nullptr);
            recorder.purgeDeletedNodes();
            engine_.node_table.erase(entry);
        }
    }
    // A call without any marks writes nothing to the log.
    if (logged) {
        log_message("Done updating " + std::to_string(classCount) + " NodeClasses and " +
                        std::to_string(nodeCount) + " Nodes",
                    0);
    }
}

void Driver::update_nodeclass(tql::id_t id, std::set<tql::id_t>& todo) {
    todo.erase(id);
    auto it = engine_.nodeclass_table.find(id);
    if (it == engine_.nodeclass_table.end()) return;
    // Iterates over a copy and looks the class up again afterwards, so the recursion may change
    // the table without leaving a dangling iterator here.
    for (const tql::id_t& parent : std::set<tql::id_t>(it->second.inheritsFrom)) {
        if (todo.count(parent) != 0) update_nodeclass(parent, todo);
    }
    it = engine_.nodeclass_table.find(id);
    if (it == engine_.nodeclass_table.end()) return;
    nodeclass_t& cls = it->second;
    engine_.processing_subject = "NodeClass " + cls.longLabel;
    if (tracing()) trace("Updating NodeClass " + cls.longLabel);
    // A class without configuration has nothing to update, but its parents have been processed by
    // now.
    if (cls.nodeConfig == nullptr) return;
    std::set<tql::id_t> ancestors;
    ancestor_closure(engine_.nodeclass_table, ancestors, cls.inheritsFrom);
    candidate_vector candidates;
    for (const tql::id_t& a : ancestors) {
        auto ancestor = engine_.nodeclass_table.find(a);
        if (ancestor == engine_.nodeclass_table.end() || ancestor->second.nodeConfig == nullptr) {
            continue;
        }
        // The candidate borrows the ancestor's configuration, so the table entries must stay in
        // place until the class pass is over.
        candidates.push_back({a, {}, ancestor->second.nodeConfig.get()});
    }
    if (tracing()) {
        trace("  " + std::to_string(candidates.size()) + " ancestors has configuration");
    }
    config_object_map configs;
    change_counters_t counters;
    try {
        update_class_checks(engine_, *cls.nodeConfig, candidates, configs, counters);
    } catch (const errors::tql& e) {
        // The failure ends just this class. Changes counted before it are still logged below.
        logFailedPass(engine_, e);
    } catch (const error::EFatal& e) {
        logFailedPass(engine_, e);
    }
    if (counters.created != 0 || counters.updated != 0 || counters.deleted != 0) {
        log_message("NodeClass " + cls.longLabel + ": " + countersText(counters) + " checks", 0);
    }
}

}  // namespace nodeclass
