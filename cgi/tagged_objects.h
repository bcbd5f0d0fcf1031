// Collecting the objects of a select result that a query tagged: a path
// element marked "=n" tags the objects it matched with n.
#pragma once

#include <cstdint>
#include <vector>

#include "cgi/result_object.h"

// Appends every object of the subtree carrying the tag, depth-first with the
// children (in child order) before their parent. Nothing for no object.
void collect_tagged_objects(std::vector<const tqlquery::Object*>& out,
                            const tqlquery::Object* object, uint32_t tag);
