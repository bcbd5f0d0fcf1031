/*
 * Both lookups walk a record's entries, stop at the first one of the wanted number and return the
 * walk's own pointer, not a copy.
 */
#include "server/database/dbcache/record_entries.h"

#include "server/database/mdb/format.h"

namespace dbcache {

const uint8_t* valueEntry(const mdb::ObjectBuffer& record, uint32_t number) {
    const uint8_t* found = nullptr;
    mdb::forEachEntry(record.record(), record.ref, [&](const uint8_t* e, uint32_t) {
        if (mdb::format::get32(e + mdb::entry::kNumberAt) != number) return true;
        // A null entry leaves found unset but still ends the walk, so a later entry of the same
        // number is not considered.
        if ((mdb::format::get32(e + mdb::entry::kTypeAt) & mdb::entry::kNullBit) == 0) found = e;
        return false;
    });
    return found;
}

const uint8_t* storedEntry(const mdb::ObjectBuffer& record, uint32_t number) {
    const uint8_t* found = nullptr;
    mdb::forEachEntry(record.record(), record.ref, [&](const uint8_t* e, uint32_t) {
        if (mdb::format::get32(e + mdb::entry::kNumberAt) == number) found = e;
        return found == nullptr;
    });
    return found;
}

}  // namespace dbcache
