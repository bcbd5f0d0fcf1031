#include "server/database/dbcache/errors.h"

namespace errors {

tql_exists::tql_exists(std::string message, ::tql::id_t existing)
    : tql(4, std::move(message)), existing_(std::move(existing)) {}

}  // namespace errors
