// The standard files of a command-line tool. A tool started with one of
// them closed would have its next open file, its connection to the server
// say, take that number: its input read from the socket, its output
// written into the protocol.
#pragma once

#include <ostream>

namespace tql {

// Opens /dev/null on each of 0, 1 and 2 that is closed; the first thing a
// tool's main does.
void openClosedStandardFiles();

// Flushes out, the tool's standard output; when that fails in a run that
// would have succeeded, names the failure on err and gives 1. A failed
// run's status is kept: it has said why already.
int finishStandardOutput(std::ostream& out, std::ostream& err, int status);

}  // namespace tql
