/*
 * Wraps the late steps of an object update so that a failure is either reworded for the client or
 * rolled back in memory before it travels on.
 */
#include "server/database/dbcache/update_recovery.h"

#include <string>

#include "common/errors.h"

namespace dbcache {

void setInherits(const std::function<void()>& step) {
    try {
        step();
    } catch (const error::Exception& e) {
        throw errors::tql(10, "Cannot set inherits: " + e.text());
    }
}

void commitUpdates(const std::vector<PropertyEntry>& entries, ValueVector& values,
                   ValueVector& saved, bool markSet, const std::function<void()>& commit) {
    try {
        commit();
    } catch (const error::Exception& e) {
        // Stops at the shortest of the three lists, so no slot is read past its end. The undo runs
        // before either throw, so the caller sees the restored values.
        for (size_t i = 0; i < entries.size() && i < values.size() && i < saved.size(); ++i)
            entries[i].schema->undoUpdate(values[i], saved[i]);
        if (markSet) throw error::EFatal("TQL exception while commiting updates: " + e.text());
        throw;
    }
}

}  // namespace dbcache
