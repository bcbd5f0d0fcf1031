// The query engine's start-up tables: the class names in class-number
// order, the class numbers by name, and the name lists that the class-name
// and property-name requests send.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tqlengine {

// Fills class_names and class_numbers from the class-name table and
// empties singleton_handlers.
void initEngine();

// The 95 class names, in class-number order; class 78 has the empty name.
const std::vector<std::string>& class_names();
// Class number by name; the empty name of class 78 is not in it.
const std::map<std::string, uint32_t>& class_numbers();

// names := the 95 entries of class_names.
void copyClassNames(std::vector<std::string>& names);
// names := (id, name) of every named property, in table order.
void copyPropertyNames(std::vector<std::pair<uint32_t, std::string>>& names);

}  // namespace tqlengine
