// Small walks over the result tree of a select: objects by class or by
// result tag number (children before their parent, so deeper objects come
// first) and the chain from a result root down to one object. They hand out
// pointers into the tree, which stays the select's. The pass that turns the
// waiting lazy widgets into their content is lazy::realizeAll.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "cgi/result_object.h"

void collect_ids_of_class(std::list<std::string>& out, const tqlquery::Object* object,
                          const std::string& className);
void collect_objects_of_class(std::list<tqlquery::Object*>& out, tqlquery::Object* object,
                              const std::string& className);
// The first object of an id stays.
void collect_tagged_objects_by_id(std::map<std::string, tqlquery::Object*>& out,
                                  tqlquery::Object* object, uint32_t tag);
void collect_tagged_objects(std::vector<tqlquery::Object*>& out, tqlquery::Object* object,
                            uint32_t tag);
// The chain from root to the object of the id; false and empty when root is
// null or the id is not in its tree.
bool find_object_path(std::vector<tqlquery::Object*>& out, tqlquery::Object* root,
                      const std::string& id);
