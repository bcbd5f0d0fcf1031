// The start-up of the object model, run once when the database is opened:
// the class schemas are built by the factories the caller passes (nothing
// is built by a static initialiser: some schemas need the configuration),
// registered by node type, and finalised, so that a class that can inherit
// finds each of its inheritable properties in every class it may inherit
// from, and a class that cannot inherit has none. The storage engine's two
// hooks are installed around it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>

#include "server/database/dbcache/nodetype_schema.h"

namespace dbcache {

// Builds one complete class schema.
using ClassFactory = std::unique_ptr<NodetypeSchema> (*)();

// Installs the transaction-abort hook and fills the inheritance
// exclusions; runs the factories in order (the table lists them by node
// type) and registers each schema; finalises; installs assertNotCached as
// the object hook. A broken table is an assertion; an inheritable property
// missing in a target class raises error::EFatal.
void initClassSchemas(std::span<const ClassFactory> factories);

// For every registered class: one without `inherits` (59) gets noInherit on
// every property; one with it must find each inheritable property, for
// every subtype, in every other class its `inherits` may point to, else
// error::EFatal "The class C has inheritable property P which is not present
// in class D".
void finalizeSchemas();

// The properties never taken from an inheritance parent while the
// exclusion switch is on (it is off unless the server turns it on).
const std::set<uint32_t>& inheritanceExclusions();
void setInheritanceExclusion(bool on);
bool inheritanceExclusionOn();
// Whether property is excluded now: the switch is on and it is in the set.
bool excludedFromInheritance(uint32_t property);

}  // namespace dbcache
