// The class tables of the object database: every class's rows in one
// constant table, and one factory per class in node-type order, which the
// server passes to dbcache::initClassSchemas when it opens the database.
#pragma once

#include <span>

#include "server/database/dbcache/schema_init.h"
#include "server/database/schemas/rows.h"

namespace schemas {

// The rows of every class, class after class.
std::span<const Row> classRows();
// The properties every check class has (CHECK_BASE), and the forecast
// properties a check class adds per subtype key (CHECK_PROPERTIES).
std::span<const Row> checkBaseRows();
std::span<const Row> checkPropertyRows();
// The rows of each class (class row to end row), in node-type order.
std::span<const std::span<const Row>> classesByNodetype();
// One factory per class, in node-type order.
std::span<const dbcache::ClassFactory> classFactories();

}  // namespace schemas
