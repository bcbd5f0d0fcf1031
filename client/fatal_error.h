// The few conditions that end the agent: the text is logged at level 3 as
// "Fatal error: %s", reported to the system log, the operating-system
// resources of the agent are released (release_os_arch_specific) and the
// process exits with code 1.
#pragma once

namespace agent {

[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace agent
