// Scratch directories of a test process. Each lies in the process's own run
// directory, <TMPDIR or /tmp>/kvtest.<pid>.XXXXXX, which mkdtemp makes (a
// name another account made first is never taken) and which goes with the
// process at its normal end. A run that was killed leaves its run directory
// behind; the first scratch directory of a later process removes the run
// directories of processes that no longer exist (those names only, and
// earlier checkouts' kelvun-test-run.<pid>; only directories of the same
// user, never through a link).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The directory that temporary files and directories go in: $TMPDIR, which
// the suite's runner sets to a directory of its run's own, else /tmp.
std::string temporaryDirectory();

// The environment of a program that a test starts with none of its own (a
// browser, say): HOME the directory home of the test's, so that what the
// program keeps stays below it; TMPDIR the run's, so that its temporary files
// do too, by paths short enough for the local sockets it makes there; and
// the system's PATH.
std::vector<std::string> ownEnvironment(const std::string& home);

// The process's run directory, made on first use and again when it is no
// longer a directory of this user's that no other user may write in; empty
// when it cannot be made.
std::string runDirectory();

// A fresh directory <run directory>/<prefix>-XXXXXX; empty when it cannot be
// made.
std::string scratchDirectory(const std::string& prefix);

// The program (a path) run from a scratch directory of its own: a hard link
// to it there, or a copy where no link can be made. A crash a test causes on
// purpose writes its report next to the executable that ran, so into that
// directory and not into the build tree. Empty when it cannot be made.
std::string ownCopy(const std::string& program);

// The first directory on the way to path (path's own parents, from the
// root down) that a user other than its owner cannot enter, or empty when
// every one can be: a test that runs a program as another user copies it
// below such a reachable directory, or skips naming this one.
std::string closedAncestor(const std::string& path);

}  // namespace testsupport
