// A piece of a test run as another user: in a forked child that becomes
// that user, its answer carried back through a pipe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// What answer returns, run in a forked child that first enters dir (when
// not empty: so that no directory above it need be open to the user) and
// then becomes uid (group uid, no supplementary groups; staying itself when
// uid is its own). A child that cannot enter dir or become the user answers
// refused instead.
std::string answerAs(uid_t uid, const std::function<std::string()>& answer,
                     const std::string& dir = "",
                     const std::string& refused = "cannot become the user");

}  // namespace testsupport
