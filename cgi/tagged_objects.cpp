/*
 * Walks a result tree recursively and collects borrowed pointers, which are valid only as long as
 * the tree lives.
 */
#include "cgi/tagged_objects.h"

void collect_tagged_objects(std::vector<const tqlquery::Object*>& out,
                            const tqlquery::Object* object, uint32_t tag) {
    if (object == nullptr) return;
    for (const auto& child : object->children()) collect_tagged_objects(out, child.get(), tag);
    if (object->numbers().count(tag) != 0) out.push_back(object);
}
