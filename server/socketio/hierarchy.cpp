/*
 * Turns the database's domain select result into a tree of nodes keyed by upper-case name, and
 * finds nodes in it by dotted path. It also builds the two subscribing selects and holds the grid
 * configuration object from which the station's own GID is read. The tree, the hierarchy manager
 * and that object are single instances for the process, created at first use. enterRootAlone or a
 * rebuild has to run before a lookup, because a lookup asserts that each node it visits has an id.
 */
#include "server/socketio/hierarchy.h"

#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "queues/messages.h"
#include "tql/subscriber.h"

namespace socketio {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kMountedDomain = 3803;
// The select's node marks and request flag, as the query language reads
// them.
constexpr int32_t kDomainMarks = 5;
constexpr int32_t kSubscription = 1;
constexpr int64_t kGridConfigurationInterval = 30;

const tql::id_t kRootId{0, 1};

std::string nameKey(const tql::select_result_t& object) {
    std::string name;
    object.getProperty(kName).getString(name);
    // Lookups upper-case their components too, so names match without regard to case, and siblings
    // called Sales and SALES collide.
    return toUpper(name);
}

// The id a MountPoint mounts, or none when the value is absent or null.
bool mountedDomain(const tql::select_result_t& mountPoint, tql::id_t& out) {
    const tql::property_t* value = mountPoint.findProperty(kMountedDomain);
    if (value == nullptr || value->is_null) return false;
    tql::object_ref_t ref;
    value->getObject(ref);
    out = ref.id;
    return true;
}

// The new child under key, or null after logging a collision.
HierarchyNode* enter(HierarchyNode& node, std::string key, const tql::id_t& newId) {
    // try_emplace leaves an existing entry alone, so of two children with one key the first in the
    // result stays and the later one is dropped with its whole subtree.
    auto [it, inserted] = node.children.try_emplace(std::move(key));
    if (!inserted) {
        log_message("Domain/MountPoint names not unique " + tql::id_t::toString(it->second->id) +
                    ", " + tql::id_t::toString(newId));
        return nullptr;
    }
    it->second = std::make_unique<HierarchyNode>();
    return it->second.get();
}

// Follows the result down from the mount point to the mounted domain and enters that domain under
// the mount point's name. If mount point 10 leads to object 4 and that to the target 7, the new
// child has the name of 10 but the id and children of 7, and 4 gets no node.
void enterMountPoint(HierarchyNode& node, const tql::select_result_t& mountPoint) {
    tql::id_t target;
    if (!mountedDomain(mountPoint, target)) return;
    const tql::select_result_t* u = &mountPoint;
    while (!(u->id == target)) {
        // The way down must be unambiguous: with no child or several, the mount point is left out
        // of the tree.
        if (u->children.size() != 1) {
            log_message("Got " + std::to_string(u->children.size()) +
                        " children to MountPoint / mounted Domain " + tql::id_t::toString(u->id));
            return;
        }
        u = u->children.front().get();
    }
    if (HierarchyNode* child = enter(node, nameKey(mountPoint), u->id); child != nullptr)
        buildHierarchy(*child, *u);
}

std::unique_ptr<tql::select_node_t> domainWithName() {
    return tql::select_node_t::createWithProperties(classid::Domain, {kName}, kDomainMarks);
}

}  // namespace

HierarchyNode& hierarchyRoot() {
    static HierarchyNode root;
    return root;
}

tql::HierarchyManager& hierarchyManager() {
    static tql::HierarchyManager manager;
    return manager;
}

const HierarchyNode& emptyHierarchyNode() {
    static const HierarchyNode empty;
    return empty;
}

void enterRootAlone(HierarchyNode& root, tql::HierarchyManager& ancestors) {
    // Both halves act only on something still empty, so a hierarchy already received is not
    // overwritten.
    if (root.id.empty()) root.id = kRootId;
    if (!ancestors.initialised()) {
        tql::select_result_t alone;
        alone.class_ = classid::Domain;
        alone.id = kRootId;
        ancestors.rebuild(alone);
    }
}

void rebuildHierarchy(HierarchyNode& root, const tql::select_result_t& result) {
    // Without this each domain would collide with its own earlier entry and be dropped. It
    // destroys the nodes below the root, so pointers and references from earlier lookups do not
    // outlive a rebuild.
    root.children.clear();
    buildHierarchy(root, result);
}

void rebuildHierarchy(const tql::select_result_t& result) {
    rebuildHierarchy(hierarchyRoot(), result);
}

void buildHierarchy(HierarchyNode& node, const tql::select_result_t& result) {
    node.id = result.id;
    for (const auto& c : result.children) {
        if (c->class_ == classid::Domain) {
            if (HierarchyNode* child = enter(node, nameKey(*c), c->id); child != nullptr)
                buildHierarchy(*child, *c);
        } else if (c->class_ == classid::MountPoint) {
            enterMountPoint(node, *c);
        }
    }
}

HierarchyMatch lookupDomainPath(const HierarchyNode& root, std::string_view path) {
    std::vector<std::string> components;
    splitToVector(components, path, '.', false);
    return findHierarchyNode(root, components);
}

// Walks down as far as the names match and returns the deepest node with the unmatched remainder.
// If SALES exists without a child EU, the components Sales, eu, x give the SALES node and the rest
// eu.x, in the caller's spelling.
HierarchyMatch findHierarchyNode(const HierarchyNode& node,
                                 std::span<const std::string> components) {
    const HierarchyNode* current = &node;
    for (std::size_t i = 0;; ++i) {
        if (current->id.empty()) error::assertFail("Null ID in hierarchy");
        if (i == components.size()) return {current, {}};
        auto it = current->children.find(toUpper(components[i]));
        if (it == current->children.end()) {
            std::string rest = components[i];
            for (std::size_t j = i + 1; j < components.size(); ++j) rest += "." + components[j];
            return {current, rest};
        }
        current = it->second.get();
    }
}

const HierarchyNode& resolveDomainPath(const HierarchyNode& root, std::string_view path) {
    HierarchyMatch match = lookupDomainPath(root, path);
    // A path with a remainder counts as not found, and the caller gets a node whose id is empty.
    return match.rest.empty() ? *match.node : emptyHierarchyNode();
}

dbms::Tql_Select_Data hierarchySelect() {
    auto mounted = domainWithName();
    mounted->addNext(tql::select_node_t::create(classid::User, 0))
        ->addNext(tql::select_node_t::create(classid::Report, 0));
    // enterMountPoint needs both properties: the name for the key, the mounted domain to know
    // where to stop.
    auto mountPoint =
        tql::select_node_t::createWithProperties(classid::MountPoint, {kName, kMountedDomain}, 0);
    mountPoint->addNext(std::move(mounted));
    auto domain = domainWithName();
    domain->addNext(tql::select_node_t::create(classid::User, 0))
        ->addNext(tql::select_node_t::create(classid::Report, 0))
        ->addNext(tql::select_node_t::createWithProperties(classid::DomainExport, {kGid}, 0))
        ->addNext(std::move(mountPoint));
    dbms::Tql_Select_Data select;
    select.root_ids = {kRootId};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(domain));
    select.flags = kSubscription;
    select.min_eval_interval = 0;
    return select;
}

dbms::Tql_Select_Data gridConfigurationSelect() {
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = deep_ptr<tql::select_node_t>(tql::gridConfigurationPattern());
    select.flags = kSubscription;
    select.min_eval_interval = kGridConfigurationInterval;
    return select;
}

namespace {

int32_t subscribe(queues::childqueue& q, dbms::Tql_Select_Data select) {
    const int32_t serial = q.nextSerial();
    q.send(queues::event_of<queues::TQL_SELECT>(2, serial, std::move(select)));
    return serial;
}

}  // namespace

int32_t subscribeHierarchy(queues::childqueue& q) { return subscribe(q, hierarchySelect()); }

int32_t subscribeGridConfiguration(queues::childqueue& q) {
    return subscribe(q, gridConfigurationSelect());
}

std::unique_ptr<tql::select_result_t>& gridConfiguration() {
    // Null until a configuration is stored through the returned reference; the stored object
    // belongs to this pointer.
    static std::unique_ptr<tql::select_result_t> object;
    return object;
}

uint32_t localStationGid() {
    const auto& object = gridConfiguration();
    if (object == nullptr) return 0;
    // The cast yields null for a missing property as well as for one of another type, so one test
    // covers both; like a null value they give 0.
    const auto* gid = dynamic_cast<const tql::property_gid_t*>(object->findProperty(kGid));
    return gid == nullptr || gid->is_null ? 0 : gid->value;
}

}  // namespace socketio
