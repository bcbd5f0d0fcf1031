// What the database server takes from the object schemas: the class
// factories its start-up builds the schemas from, and the step that makes
// sure the cluster objects 0.512 and 0.513 exist (given the version stamp
// for them and this server's host name). Until the schemas are wired in,
// the server starts with no class schemas and the step does nothing.
#pragma once

#include <span>
#include <string>

#include "common/identifiers.h"
#include "server/database/dbcache/schema_init.h"

namespace dbms {

struct SchemaWiring {
    std::span<const dbcache::ClassFactory> factories;
    void (*ensureClusterObjects)(const tql::version_t& version,
                                 const std::string& hostName) = nullptr;
};

SchemaWiring& schemaWiring();

}  // namespace dbms
