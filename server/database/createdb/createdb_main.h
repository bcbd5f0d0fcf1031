// The command line, questions, summaries and confirmation of the database
// creation tool, and the order of its creation steps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/database/createdb/settings.h"

namespace createdb {

// The environment variable that gives the administrator's first password.
inline constexpr const char* kPasswordVariable = "KELVUN_INITIAL_ADMIN_PASSWORD";

// One run: args without the program path; the password from the
// environment (none: not given). Returns the exit status.
int runCreatedb(const std::vector<std::string>& args, Console console,
                std::optional<std::string> initialAdminPassword);

}  // namespace createdb
