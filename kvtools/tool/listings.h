// The commands that show the object tree and one object: listdomains,
// listnodes and listchecks print one tab-separated line per object with the
// fields the user picks (their id and path fields are what -i and a path
// take), listproperties prints an object's properties one per line, and the
// text forms of property values and type names that update compares with.
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "cgi/result_object.h"
#include "kvtools/tool/tool_frame.h"

namespace kvtool {

void runListDomains(Tool& tool, int argc, char** argv, int first);
void runListNodes(Tool& tool, int argc, char** argv, int first);
void runListChecks(Tool& tool, int argc, char** argv, int first);
void runListProperties(Tool& tool, int argc, char** argv, int first);

// A property's value as the tool prints it: "(NULL)" for the null value,
// quoted strings, ids sets with a leading ",", BLOBs in Base64 ...
std::string valueText(const protocol::Property& property);
// The type's name with the first attribute that applies.
std::string typeText(uint32_t type);

// The names of a path's parts as printed: the domain part ("." for the
// root), and the whole path.
std::string domainPartText(const std::vector<std::string>& domains);
std::string pathText(const std::vector<std::string>& domains, const std::string& node,
                     const std::vector<std::string>& checks, const std::string& className);

// The lines of the objects of the printed classes below object, depth
// first; the names are those of the path down to object.
void printTree(std::ostream& out, const std::string& letters,
               const std::vector<std::string>& printedClasses, const tqlquery::Object& object,
               std::vector<std::string>& domains, const std::string& node,
               std::vector<std::string>& checks);

void printProperties(std::ostream& out, const tqlquery::Object& object, bool types, bool all,
                     const std::set<std::string>& names);

}  // namespace kvtool
