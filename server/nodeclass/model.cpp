/*
 * Reads typed values out of fetched database trees and fills the engine's tables of node classes
 * and nodes from them. Both extract functions walk the Domain levels recursively and hand each
 * Domain's id down as the parent of what lies directly below it. The value readers raise
 * errors::tql on unreadable content, and the Domain level catches it for each child, so that one
 * bad entry is skipped and its siblings are still read. The order of candidate paths and the
 * dialogs to the database are defined here as well.
 */
#include "server/nodeclass/model.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "common/type_name.h"
#include "queues/qdialog.h"
#include "server/nodeclass/closures.h"

namespace nodeclass {

// The pointer form of dynamic_cast yields null on a mismatch, which lets the error be raised as
// errors::tql, the type the tree walks catch.
template <typename T>
const T& fetched_cast(const tql::property_t& p) {
    if (const T* r = dynamic_cast<const T*>(&p)) return *r;
    throw errors::tql(kBadContent, "checked_cast failed, " + kvtype::nameOf(typeid(p)) +
                                       " should have been " + kvtype::nameOf<T>());
}

// The template's body is visible only here, so other sources can link against just these four
// types; a further one needs its own line.
template const tql::property_string_t& fetched_cast(const tql::property_t&);
template const tql::property_boolean_t& fetched_cast(const tql::property_t&);
template const tql::property_object_t& fetched_cast(const tql::property_t&);
template const tql::property_object_set_t& fetched_cast(const tql::property_t&);

namespace {

void requireValue(const tql::property_t& p) {
    if (p.is_null) throw errors::tql(kBadContent, "Null given for " + tql::propertyName(p.name));
}

}  // namespace

std::string stringOf(const tql::select_result_t& o, uint32_t property) {
    const auto& p = fetched_cast<tql::property_string_t>(o.getProperty(property));
    requireValue(p);
    return p.value;
}

bool booleanOf(const tql::select_result_t& o, uint32_t property) {
    const auto& p = fetched_cast<tql::property_boolean_t>(o.getProperty(property));
    requireValue(p);
    return p.value;
}

// Null is tested before the type, so a null value of any kind counts as false, while a non-null
// value that is not a boolean still raises.
bool flagOf(const tql::select_result_t& o, uint32_t property) {
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null) return false;
    return fetched_cast<tql::property_boolean_t>(*p).value;
}

tql::id_t referenceOf(const tql::property_t& p) {
    const auto& r = fetched_cast<tql::property_object_t>(p);
    return r.is_null ? tql::id_t{} : r.value.id;
}

std::set<tql::id_t> idSetOf(const tql::property_t& p) {
    const auto& s = fetched_cast<tql::property_object_set_t>(p);
    std::set<tql::id_t> out;
    if (s.is_null) return out;
    for (const auto& ref : s.value) out.insert(ref.id);
    return out;
}

namespace {

// Rank of one step: smaller is better.
int rank(const path_step_t& s) { return (s.forAll ? 2 : 0) + (s.tag ? 0 : 1); }

}  // namespace

// By rank, a name match with a tag is 0, without one 1, forAll with a tag 2, without one 3. A path
// starting with an untagged name match thus beats one starting with a tagged forAll (1 < 2),
// whatever follows. Equal paths give false both ways, as a strict ordering must.
bool PathBetter::operator()(const path_t& a, const path_t& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ra = rank(a[i]);
        const int rb = rank(b[i]);
        if (ra != rb) return ra < rb;
    }
    return a.size() < b.size();
}

db_link queueLink(queues::childqueue& queue) {
    db_link link;
    link.tql = tqlutil::queueLink(queue);
    link.translate = [](const dbms::NodeClass_Translate_Data& r) {
        return queues::qdialog<queues::NODECLASS_TRANSLATE>(r);
    };
    return link;
}

// Asked before a trace text is built, so that ids and class names are formatted only when the line
// is wanted.
bool tracing() { return (logMask() & kTrace) != 0; }

namespace {

void logSkipped(const std::string& what, const tql::id_t& id, const error::Exception& e) {
    log_message("Processing " + what + tql::id_t::toString(id) + ": " + e.text(), 0);
}

[[noreturn]] void unexpectedClass(uint32_t class_id) {
    throw errors::tql(kBadContent, "extract_nodes encountered class " + tql::className(class_id));
}

// The catch surrounds each child of a Domain, so an error on the root itself goes to the caller.
// The tree is not const because configurations are moved out of it.
void visitClasses(Engine& engine, tql::select_result_t& o, const tql::id_t& parent) {
    if (o.class_ == classid::Domain) {
        for (auto& child : o.children) {
            try {
                visitClasses(engine, *child, o.id);
            } catch (const errors::tql& e) {
                logSkipped(child->class_ == classid::NodeClass ? "NodeClass " : "object ",
                           child->id, e);
                // An entry from an earlier read is dropped as well, so a class that has become
                // unreadable is not applied from old data. Objects of other kinds are only logged.
                if (child->class_ == classid::NodeClass) {
                    engine.skipped_classes.insert(child->id);
                    engine.nodeclass_table.erase(child->id);
                }
            }
        }
        return;
    }
    if (o.class_ != classid::NodeClass) unexpectedClass(o.class_);
    // Read everything before the entry changes, so that a class that cannot
    // be read leaves no half-filled entry behind.
    std::string label = stringOf(o, prop::longLabel);
    bool promote = booleanOf(o, prop::autoPromote);
    std::set<tql::id_t> parents = idSetOf(o.getProperty(prop::inheritsFrom));
    if (o.children.size() > 1) throw errors::tql(kBadContent, "More than one child of NodeClass");
    nodeclass_t& entry = engine.nodeclass_table[o.id];
    entry.domain = parent;
    entry.longLabel = std::move(label);
    entry.autoPromote = promote;
    // Adds to the set where the fields above are replaced: in an entry that already existed,
    // parents from the earlier read remain.
    entry.inheritsFrom.insert(parents.begin(), parents.end());
    engine.skipped_classes.erase(o.id);
    if (o.children.size() == 1 && o.children.front()->class_ == classid::NodeClassNodeConfig) {
        // Ownership passes to the entry, and a configuration held before is destroyed, which ends
        // any candidate's config pointer into it. release() leaves a null child behind, so the
        // list is cleared at once.
        entry.nodeConfig = std::unique_ptr<tql::select_result_t>(o.children.front().release());
        o.children.clear();
        collect_config_property_ids(engine, *entry.nodeConfig);
    }
}

void visitNodes(Engine& engine, const tql::select_result_t& o, const tql::id_t& parent) {
    if (o.class_ == classid::Domain) {
        for (const auto& child : o.children) {
            try {
                visitNodes(engine, *child, o.id);
            } catch (const errors::tql& e) {
                logSkipped(child->class_ == classid::Node ? "Node " : "object ", child->id, e);
                if (child->class_ == classid::Node) {
                    // The Domain is remembered here because a skipped node has no table entry to
                    // hold it.
                    engine.skipped_nodes[child->id] = o.id;
                    engine.node_table.erase(child->id);
                }
            }
        }
        return;
    }
    if (o.class_ != classid::Node) unexpectedClass(o.class_);
    // Both reads can raise, so they come before the lookup that creates the entry.
    std::string label = stringOf(o, prop::longLabel);
    std::set<tql::id_t> classes = idSetOf(o.getProperty(prop::nodeClasses));
    node_t& entry = engine.node_table[o.id];
    entry.domain = parent;
    entry.longLabel = std::move(label);
    entry.nodeClasses.insert(classes.begin(), classes.end());
    engine.skipped_nodes.erase(o.id);
}

}  // namespace

// The empty parent is never stored for a Domain root, since its children receive the root's own
// id.
void extract_nodeclasses(Engine& engine, tql::select_result_t& root) {
    visitClasses(engine, root, tql::id_t{});
}

void extract_nodes(Engine& engine, const tql::select_result_t& root) {
    visitNodes(engine, root, tql::id_t{});
}

}  // namespace nodeclass
