// kelvun-importer: reads an export document and recreates its objects and
// time series under one domain of a running server. By default the
// document's outermost object is mapped onto the import domain (-i, the
// login domain when not given); with -m it is imported as a new object
// inside it. References between objects are repaired after the object
// pass; what could not be repaired is listed.
#pragma once

#include <iosfwd>

#include "kvtools/porter/tool_options.h"

namespace kvporter {

// The whole program; its exit code. The class-list echo goes to out, every
// message to err; the document comes from the -f file or from in.
int runImporter(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err,
                const Connector& connect);

}  // namespace kvporter
