/*
 * Finds objects in a query's result tree and words their labels for display. Single lookups walk
 * the tree depth-first, while ObjectIndex walks it once and then answers by id. The pointers
 * returned lead into the tree, which must outlive them and the index. objectLabel relies on
 * findObjectWithPath for the ancestors from which it builds the qualified names.
 */
#include "cgi/view_lookups.h"

#include "common/errors.h"

const tqlquery::Object* findObjectById(const tqlquery::Object& tree, const std::string& id) {
    if (tree.id() == id) return &tree;
    for (const auto& child : tree.children()) {
        if (const tqlquery::Object* found = findObjectById(*child, id)) return found;
    }
    return nullptr;
}

ObjectIndex::ObjectIndex(const tqlquery::Object& tree) { add(tree); }

void ObjectIndex::add(const tqlquery::Object& object) {
    // The first one of an id stays: a pre-order walk meets it first.
    if (!object.id().empty()) byId_.emplace(object.id(), &object);
    for (const auto& child : object.children()) add(*child);
}

const tqlquery::Object* ObjectIndex::find(const std::string& id) const {
    const auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : found->second;
}

// Looks at direct children only and returns the first of the class; having none is an error, not a
// null.
const tqlquery::Object& childOfClass(const tqlquery::Object& object, const std::string& className) {
    for (const auto& child : object.children()) {
        if (child->className() == className) return *child;
    }
    throw error::EFatal("Expected subclass " + className + " not found.");
}

std::string textPropertyOr(const tqlquery::Object& object, const std::string& name,
                           const std::string& fallback) {
    // An empty text counts as a value and is returned, not replaced.
    if (!object.has(name) || object.is_null(name)) return fallback;
    return object.get_text(name);
}

// On success ancestors has gained the path from the tree's root down to the found object's parent,
// without the object itself. A failed search pops what it pushed, so the vector ends as it began.
const tqlquery::Object* findObjectWithPath(const tqlquery::Object& tree, const std::string& id,
                                           std::vector<const tqlquery::Object*>& ancestors) {
    if (tree.id() == id) return &tree;
    ancestors.push_back(&tree);
    for (const auto& child : tree.children()) {
        if (const tqlquery::Object* found = findObjectWithPath(*child, id, ancestors)) return found;
    }
    ancestors.pop_back();
    return nullptr;
}

std::string objectLabel(const std::string& id, const tqlquery::Object& tree,
                        const std::string& rootId) {
    std::vector<const tqlquery::Object*> ancestors;
    const tqlquery::Object* o = findObjectWithPath(tree, id, ancestors);
    if (o == nullptr) return "Deleted object";
    const std::string& cls = o->className();
    if (cls == "Domain") {
        std::string label;
        for (const tqlquery::Object* a : ancestors) {
            // With the root left out, a domain "c" below "a" and "b" becomes "a.b.c".
            if (a->id() != rootId) label += a->get_text("treeLabel") + ".";
        }
        return label + o->get_text("longLabel");
    }
    if (cls == "Node") {
        if (ancestors.empty()) return o->get_text("longLabel");
        std::string domain;
        // A sole ancestor is named even if it is the root, since "in " would otherwise have
        // nothing after it. Deeper down the root is skipped.
        if (ancestors.size() == 1) {
            domain = ancestors.front()->get_text("treeLabel");
        } else {
            for (const tqlquery::Object* a : ancestors) {
                if (a->id() == rootId) continue;
                if (!domain.empty()) domain += ".";
                domain += a->get_text("treeLabel");
            }
        }
        return o->get_text("longLabel") + " in " + domain;
    }
    if (cls == "Check" || cls == "CheckAccumulation") {
        // Searched from the innermost ancestor outwards, so the nearest node is named even when
        // groups lie between.
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            if ((*it)->className() == "Node") {
                return o->get_text("longLabel") + " on " + (*it)->get_text("longLabel");
            }
        }
        return o->get_text("longLabel");
    }
    if (cls == "View" || cls == "GraphicalView") return o->get_text("longLabel");
    return "Unknown objecttype (" + cls + ") found in view.";
}
