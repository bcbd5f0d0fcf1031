// What an object update does when one of its late steps fails: setting the
// inheritance source, and committing the new values. (A failed conversion
// or check of a value reaches the caller unchanged, before anything was
// written.)
#pragma once

#include <functional>
#include <vector>

#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/property_schema.h"

namespace dbcache {

// Runs the step that sets the object's inheritance source; any failure of
// it ends the update as errors::tql code 10 "Cannot set inherits: " + the
// failure's text.
void setInherits(const std::function<void()>& step);

// Runs commit. Should it fail, every entry's schema, in the class's table
// order, undoes the change of its slot of values from its slot of saved
// (both one slot per entry); then the failure goes on: with markSet as
// error::EFatal "TQL exception while commiting updates: " + its text, else
// unchanged.
void commitUpdates(const std::vector<PropertyEntry>& entries, ValueVector& values,
                   ValueVector& saved, bool markSet, const std::function<void()>& commit);

}  // namespace dbcache
