#include "server/database/dbcache/record_entries.h"

#include "server/database/mdb/format.h"

namespace dbcache {

const uint8_t* valueEntry(const mdb::ObjectBuffer& record, uint32_t number) {
    const uint8_t* found = nullptr;
    mdb::forEachEntry(record.record(), record.ref, [&](const uint8_t* e, uint32_t) {
        if (mdb::format::get32(e + mdb::entry::kNumberAt) != number) return true;
        if ((mdb::format::get32(e + mdb::entry::kTypeAt) & mdb::entry::kNullBit) == 0) found = e;
        return false;
    });
    return found;
}

bool hasStoredEntry(const mdb::ObjectBuffer& record, uint32_t number) {
    bool found = false;
    mdb::forEachEntry(record.record(), record.ref, [&](const uint8_t* e, uint32_t) {
        found = mdb::format::get32(e + mdb::entry::kNumberAt) == number;
        return !found;
    });
    return found;
}

}  // namespace dbcache
