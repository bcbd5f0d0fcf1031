// Removal of the stored MIB modules that no SNMP check needs, and of the
// MIB objects that only those modules define. A module is in use when it
// defines or imports an object that a check or check group refers to
// through its mibObject property, or an ancestor of such an object in the
// OID tree. Everything is decided from three selects; each module is
// reported on the output and one delete is sent per module and object.
#pragma once

#include <iosfwd>
#include <string>

#include "kvtools/mibparser/object_store.h"

namespace mibparser {

extern const char* const kModulesPath;
extern const char* const kObjectsPath;
extern const char* const kChecksPath;

void removeUnusedModules(ObjectStore& store, const std::string& rootId, std::ostream& out,
                         std::ostream& errors);

}  // namespace mibparser
