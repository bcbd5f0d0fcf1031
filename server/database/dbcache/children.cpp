/*
 * Lists the children of stored objects, groups and templates for one select step, and carries an
 * update on to dependent objects. Objects and groups share loadChildren, which puts templates into
 * the output first and then stored children, found through the sibling-name index or by reading a
 * parent index. Templates list only further templates. Each listing method needs an empty output
 * list on entry. After an update, revalidate first propagates to other objects and then runs the
 * object's own property hooks.
 */
#include "server/database/dbcache/children.h"

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/mdb/index.h"
#include "server/database/tqlengine/child_class_filter.h"

namespace dbcache {

namespace {

using Half = tqlengine::ChildClassFilter::Half;

constexpr uint32_t kDebug = 2;
constexpr uint32_t kActive = 502;
// Objects of this class are propagated by mark traversal instead of the base class's way; see
// revalidate.
constexpr uint32_t kNodeClass = 4;

// Called first in each listing method, before anything is added, so entries left from an earlier
// call are caught rather than mixed with the new ones.
void assertEmpty(const tqlengine::TqlObjectHandlerList& out) {
    if (!out.empty())
        error::assertFail("Output list not empty upon entry in tqlChildrenHandlres()");
}

tqlengine::ChildClassFilter filterOf(const tql::select_node_t& step) {
    tqlengine::ChildClassFilter filter;
    filter.add(step);
    return filter;
}

// The conditions that choose how stored children are found.
struct Choice {
    uint32_t index = kParentIndex;
    // Points into the step's own condition, so a Choice must not outlive the step it was made
    // from.
    const std::string* siblingName = nullptr;
};

// Looks only at equality conditions with a value; others are passed over and leave the defaults.
// The choice speeds up the search but does not apply the whole condition: `active` = false keeps
// kParentIndex, so active children are listed then too. Of several usable siblingName conditions
// the last wins.
Choice choose(const tql::select_node_t& step) {
    Choice c;
    for (const tql::condition_t& cond : step.where) {
        if (!cond.prop || cond.prop->is_null || cond.rel_op != tql::REL_EQ) continue;
        if (cond.prop->name == kActive) {
            auto* b = dynamic_cast<const tql::property_boolean_t*>(cond.prop.get());
            // The sibling-name lookup takes the class as part of its key, so a step open to any
            // class cannot use it and reads the index instead.
            if (b != nullptr && b->value) c.index = kActiveParentIndex;
        } else if (cond.prop->name == kSiblingNameProperty && step.class_ != tqlengine::kAnyClass) {
            if (auto* s = dynamic_cast<const tql::property_string_t*>(cond.prop.get()))
                c.siblingName = &s->value;
        }
    }
    return c;
}

// A child the parent's class no longer takes is reported once per child.
void reportDisallowed(ObjectHandler& parent, ObjectHandler& child) {
    // Lives as long as the process and is shared by all parents, so repeated queries do not fill
    // the log. insert() tells in one step whether the child is new.
    static std::set<mdb::NodeId> reported;
    if (!reported.insert(child.nodeId()).second) return;
    log_message("Skipping child " + mdb::toString(child.nodeId()) + " of nodetype " +
                    std::to_string(child.nodeType()) + ", which nodetype " +
                    std::to_string(parent.nodeType()) + " of its parent " +
                    mdb::toString(parent.nodeId()) + " does not allow",
                0);
}

// A stored child the server cannot make an object of (a node type without
// a class, a record without id) is skipped, so that one bad record does not
// hide its siblings; it is reported once.
void reportUnloadable(ObjectHandler& parent, mdb::ObjectRef ref) {
    // Keyed by record reference, not by node id as above, because no handler exists here that
    // could give an id.
    static std::set<mdb::ObjectRef> reported;
    if (!reported.insert(ref).second) return;
    log_message("Skipping child record " + mdb::toString(ref) + " of " +
                    mdb::toString(parent.nodeId()) + ", which the server cannot load",
                0);
}

}  // namespace

void loadChildren(tqlengine::TqlObjectHandlerList& out, const tql::select_node_t& step,
                  ObjectHandler& parent, tqlengine::TqlObjectHandler& templateOwner,
                  const std::map<uint32_t, node_type_t>& childMap,
                  const std::set<node_type_t>& listed, const std::set<node_type_t>& allowed) {
    // Counts calls, including those that list nothing.
    ++childrenListings();
    tqlengine::ChildClassFilter filter = filterOf(step);
    for (const auto& [tqlClass, nodeType] : childMap) {
        if (!filter.contains(Half::templates, tqlClass)) continue;
        NodetypeSchema* schema = nodetypeSchema(nodeType);
        if (schema == nullptr) continue;
        TemplateEntries entries;
        // The stored parent decides which templates there are, while templateOwner becomes the
        // parent of each. The two differ when a group is listed.
        schema->templatesOf(entries, parent);
        // Moving an entry out leaves the vector's size unchanged, so i still runs over all
        // entries; it is also the template's number within its schema.
        for (size_t i = 0; i < entries.size(); ++i)
            out.emplace_back(new TemplateHandler(
                *schema, tqlengine::TqlObjectHandlerRef::acquire(&templateOwner), int32_t(i),
                std::move(entries[i])));
    }
    // A step that asks for templates alone stops here and costs no index access.
    if (filter.isEmpty(Half::ordinary)) return;

    Choice choice = choose(step);
    if (choice.siblingName != nullptr) {
        ++siblingLookups();
        // A hit ends the listing with this one child. A miss is no error: the code goes on to the
        // index below.
        if (ObjectHandler* h = findSibling({parent.nodeId(), step.class_, *choice.siblingName})) {
            ++siblingHits();
            out.push_back(tqlengine::TqlObjectHandlerRef::acquire(h));
            return;
        }
    }
    // The references are collected first, so the index iterator is finished before getHandlerByRef
    // loads any handler.
    std::vector<mdb::ObjectRef> refs;
    for (mdb::IndexIterator it = mdb::findNonUnique(choice.index, parent.nodeId()); it.onEntry();
         ++it)
        refs.push_back(it.value());
    DbcacheIdResolver& resolver = idResolver();
    for (mdb::ObjectRef ref : refs) {
        // held owns the handler and child only borrows it. Once held has been moved into the
        // output, child is not used again.
        tqlengine::TqlObjectHandlerRef held = resolver.getHandlerByRef(ref);
        ObjectHandler* child = asObjectHandler(held.get());
        if (child == nullptr) {
            reportUnloadable(parent, ref);
            continue;
        }
        // Three outcomes: a listed type goes out, an allowed but unlisted type is passed over
        // silently, and a type in neither set is reported. The silent case is normal for groups: a
        // child shown by another group of the same owner is allowed there but not listed here.
        if (listed.count(child->nodeType()) != 0) {
            if (logEnabled(kDebug))
                log_message("Loaded child type " + std::to_string(child->nodeType()) +
                                " for parent " + std::to_string(parent.nodeType()),
                            kDebug);
            ++childrenListed();
            out.push_back(std::move(held));
        } else if (allowed.count(child->nodeType()) == 0) {
            reportDisallowed(parent, *child);
        }
    }
}

void ObjectHandler::tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                                        const tql::select_node_t& step) {
    assertEmpty(out);
    // An object whose node type has no schema simply has no children.
    if (schema_ == nullptr) return;
    // The schema may add children of its own and return true to end the listing. On false,
    // whatever it added stays at the front of the list.
    if (schema_->childrenHandlers(*this, out, step)) return;
    // Groups are added whatever the step asks for, ahead of templates and stored children.
    for (const auto& [group, record] : schema_->groups())
        out.emplace_back(
            new GroupHandler(tqlengine::TqlObjectHandlerRef::acquire(this), group, record));
    loadChildren(out, step, *this, *this, schema_->childMap(), schema_->listedChildren(),
                 schema_->allowedChildren());
}

// Stored children belong to the owner in the index, so the owner is the parent searched, while
// templates get the group as parent. The allowed set is the owner's whole set; with the group's
// list alone, children of its other groups would be reported as disallowed.
void GroupHandler::tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                                       const tql::select_node_t& step) {
    assertEmpty(out);
    ObjectHandler& o = owner();
    loadChildren(out, step, o, *this, record_.childMap, record_.listed,
                 o.schema()->allowedChildren());
}

// No index is read, and the ordinary half of the filter is not consulted. The entries come from
// templatesOfTemplate, as the parent is a template itself, and each new template holds a reference
// to this one.
void TemplateHandler::tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                                          const tql::select_node_t& step) {
    assertEmpty(out);
    tqlengine::ChildClassFilter filter = filterOf(step);
    for (const auto& [tqlClass, nodeType] : schema_.childMap()) {
        if (!filter.contains(Half::templates, tqlClass)) continue;
        NodetypeSchema* schema = nodetypeSchema(nodeType);
        if (schema == nullptr) {
            log_message("No schema for nodetype: " + std::to_string(nodeType), 0);
            continue;
        }
        TemplateEntries entries;
        schema->templatesOfTemplate(entries, *this);
        for (size_t i = 0; i < entries.size(); ++i)
            out.emplace_back(new TemplateHandler(*schema,
                                                 tqlengine::TqlObjectHandlerRef::acquire(this),
                                                 int32_t(i), std::move(entries[i])));
    }
}

// Needs schema_ to be set and values to hold one slot for each schema property, in the same order.
void ObjectHandler::revalidate(tqlengine::InheritanceContext& context, InheritanceChain& chain,
                               ValueVector& values) {
    if (classNumber() == kNodeClass) {
        tqlengine::TqlObjectHandlerList marked;
        markTraversal(marked, kActiveMarkProperty, id());
        // The traversal may return the node itself, which is skipped so that the node does not
        // propagate through itself. The list holds references, so the members stay alive during
        // the loop.
        for (tqlengine::TqlObjectHandlerRef& member : marked)
            if (member.get() != this) member->propagateToChildren(context);
    } else {
        // The qualified name calls the base class's version directly, without virtual dispatch.
        TqlObjectHandler::propagateToChildren(context);
    }
    const std::vector<PropertyEntry>& entries = schema_->properties();
    for (size_t i = 0; i < entries.size(); ++i) {
        // A skipped property still uses up its index, so values[i] stays matched to entries[i].
        if (!appliesToSubtype(entries[i])) continue;
        try {
            entries[i].schema->afterUpdate(*this, chain, values[i]);
        } catch (const errors::tql&) {
            // A failing hook is recorded by object and property number and the loop goes on, so
            // one bad property does not keep the rest from being updated. Only errors::tql is
            // treated this way; other exceptions leave the method.
            context.failures.insert({id(), entries[i].number});
        }
    }
}

}  // namespace dbcache
