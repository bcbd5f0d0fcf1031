#include "server/database/dbcache/property_schema.h"

namespace dbcache {

PropertySchema::~PropertySchema() = default;

bool PropertySchema::isTsdbProperty() const { return false; }

bool PropertySchema::appliesTo(InheritanceChain&) const { return true; }

std::string PropertySchema::name() const { return tql::propertyName(id_); }

ReferenceTargets::~ReferenceTargets() = default;

}  // namespace dbcache
