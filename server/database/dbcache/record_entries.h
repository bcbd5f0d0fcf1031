// Reading a stored record's entries without raising for the ones it lacks:
// a load that fails on a missing entry unwinds the stack, which costs more
// than the whole rest of building a handler from the record.
#pragma once

#include <cstdint>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"

namespace dbcache {

// The entry of number in the record, or null; a null entry counts as none.
const uint8_t* valueEntry(const mdb::ObjectBuffer& record, uint32_t number);
// The entry of number in the record, null or not; none when it has none.
const uint8_t* storedEntry(const mdb::ObjectBuffer& record, uint32_t number);
// Whether the record has an entry of number, null or not.
inline bool hasStoredEntry(const mdb::ObjectBuffer& record, uint32_t number) {
    return storedEntry(record, number) != nullptr;
}

// Loads p from the record when it has a value there.
template <class P>
bool loadOptional(P& p, const mdb::ObjectBuffer& record) {
    if (valueEntry(record, p.number) == nullptr) return false;
    try {
        p.load(record);
        return true;
    } catch (const mdb::error_nullprop&) {
        return false;
    }
}

}  // namespace dbcache
