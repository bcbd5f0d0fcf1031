/*
 * Walks the result tree of a select depth first, to gather ids or objects or to find the chain
 * down to one id. The four collectors share one recursive visitor and add to whatever the caller's
 * container already holds. The path search clears its output first and builds the chain backwards
 * before turning it round.
 */
#include "cgi/nodeclass/result_helpers.h"

#include <algorithm>

namespace {

// Children in order, then the object itself.
template <class Visit>
void childrenFirst(tqlquery::Object* object, const Visit& visit) {
    // A null root makes an empty walk, so the collectors leave their output unchanged.
    if (object == nullptr) return;
    for (const auto& child : object->children()) childrenFirst(child.get(), visit);
    visit(*object);
}

// Pushes the match first and its ancestors as the recursion unwinds: for A > B > C and the id of
// C, the vector holds C, B, A. A branch without the id pushes nothing.
bool pathTo(std::vector<tqlquery::Object*>& reversed, tqlquery::Object& object,
            const std::string& id) {
    if (object.id() == id) {
        reversed.push_back(&object);
        return true;
    }
    for (const auto& child : object.children()) {
        if (pathTo(reversed, *child, id)) {
            reversed.push_back(&object);
            return true;
        }
    }
    return false;
}

}  // namespace

void collect_ids_of_class(std::list<std::string>& out, const tqlquery::Object* object,
                          const std::string& className) {
    childrenFirst(const_cast<tqlquery::Object*>(object), [&](tqlquery::Object& each) {
        if (each.className() == className) out.push_back(each.id());
    });
}

void collect_objects_of_class(std::list<tqlquery::Object*>& out, tqlquery::Object* object,
                              const std::string& className) {
    childrenFirst(object, [&](tqlquery::Object& each) {
        if (each.className() == className) out.push_back(&each);
    });
}

void collect_tagged_objects_by_id(std::map<std::string, tqlquery::Object*>& out,
                                  tqlquery::Object* object, uint32_t tag) {
    childrenFirst(object, [&](tqlquery::Object& each) {
        // emplace does not overwrite, so when a child and its parent share an id, the child,
        // visited first, stays.
        if (each.numbers().count(tag) != 0) out.emplace(each.id(), &each);
    });
}

void collect_tagged_objects(std::vector<tqlquery::Object*>& out, tqlquery::Object* object,
                            uint32_t tag) {
    childrenFirst(object, [&](tqlquery::Object& each) {
        if (each.numbers().count(tag) != 0) out.push_back(&each);
    });
}

bool find_object_path(std::vector<tqlquery::Object*>& out, tqlquery::Object* root,
                      const std::string& id) {
    out.clear();
    if (root == nullptr || !pathTo(out, *root, id)) {
        out.clear();
        return false;
    }
    std::reverse(out.begin(), out.end());
    return true;
}
