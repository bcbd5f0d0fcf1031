// Scratch directories of a test process. Each lies in the process's own run
// directory, <TMPDIR or /tmp>/kelvun-test-run.<pid>, which goes with it at
// the process's normal end. A run that was killed leaves its run directory
// behind; the first scratch directory of a later process removes the run
// directories of processes that no longer exist (that name only).
#pragma once

#include <string>

namespace testsupport {

// The process's run directory, made on first use; empty when it cannot be
// made.
std::string runDirectory();

// A fresh directory <run directory>/<prefix>-XXXXXX; empty when it cannot be
// made.
std::string scratchDirectory(const std::string& prefix);

// The first directory on the way to path (path's own parents, from the
// root down) that a user other than its owner cannot enter, or empty when
// every one can be: a test that runs a program as another user copies it
// below such a reachable directory, or skips naming this one.
std::string closedAncestor(const std::string& path);

}  // namespace testsupport
