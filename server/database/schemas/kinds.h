// One factory per property kind: each builds the property schema a table
// row describes (number, flag word, default, initial value, bounds, target
// classes, the older property a converting kind reads, the unique and
// secret switches, the mark rule).
#pragma once

#include <memory>

#include "server/database/dbcache/property_schema.h"
#include "server/database/schemas/rows.h"

namespace schemas {

std::unique_ptr<dbcache::PropertySchema> makeProperty(const Row& row);

// The kind's name as the table writes it.
const char* kindName(Kind kind);

// A fresh stored value of the kind's stored class, for reading the
// object's own entry.
std::unique_ptr<mdb::Property> newStored(Kind kind, uint32_t id);

}  // namespace schemas
