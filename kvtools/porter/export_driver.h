// kelvun-exporter: writes a domain of a running server with everything
// below it (objects, properties and, unless -c, their time series) as an
// export document to a file, standard output or a gzip file.
//
// The walk is depth-first; each object is selected with its children, its
// properties written in name order (index properties become series
// elements) and its children in the order "User", "AlertGroup",
// "MibModule", "MibObject", "Node", "Domain", then the rest. Class filters
// (-i ignore, -I include, a trailing "+" including a class's subtree) cut
// whole subtrees. Objects of the classes no export may carry (cluster
// settings, scans, notification jobs ...) are always left out.
#pragma once

#include <iosfwd>

#include "kvtools/porter/tool_options.h"

namespace kvporter {

// The whole program; its exit code. argv's -P value is overwritten with
// zeros once copied. The password prompt is asked through readPassword.
int runExporter(int argc, char** argv, std::ostream& out, std::ostream& err,
                const Connector& connect);

}  // namespace kvporter
