// What the agent's plain functions return: nothing on success, else the
// text of the failure, which the caller logs with a level and then goes on
// or retries. Texts that add context wrap the inner text
// ("client_wants.version: %s").
#pragma once

#include <optional>
#include <string>

namespace agent {

using error_text = std::optional<std::string>;

}  // namespace agent
