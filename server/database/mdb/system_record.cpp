/*
 * Moves the server's system record between its struct and the object store. Both directions find
 * the stored object through index 0 by the record's id; loading reads two properties from it,
 * while saving rebuilds the whole record in the engine's serialization cache and stores that.
 */
#include "server/database/mdb/system_record.h"

#include "server/database/mdb/object.h"

namespace mdb {

void loadSystemRecord(IndexStore& indexes, SystemRecord& record) {
    const ObjectRef at = indexes.uniqueLookup(0, record.id);
    const ObjectBuffer stored = ObjectBuffer::load(at, indexes.engine());
    PropertySomething64<uint64_t, 11> seq(SystemRecord::kLastInstalledSeq);
    // Each property has its own try, so a null in this one still lets the format level load.
    try {
        seq.load(stored);
        record.lastInstalledSeq = seq.value;
    } catch (const error_nullprop&) {
    }
    PropertySomething32<unsigned int, 1> level(SystemRecord::kFormatLevel);
    try {
        level.load(stored);
        record.formatLevel = level.value;
    } catch (const error_nullprop&) {
    }
}

ObjectRef saveSystemRecord(IndexStore& indexes, const SystemRecord& record) {
    Engine& e = indexes.engine();
    ObjectRef at;
    try {
        at = indexes.uniqueLookup(0, record.id);
    } catch (const error_nomatch&) {
        // A default reference stands for "no record yet" in the store call below.
        at = ObjectRef{};
    }
    SerializationCache& cache = e.serializationCache;
    // The cache belongs to the engine and is shared, so earlier contents must go before this
    // record is built.
    cache.reset();
    PropertyNodeId(0, record.id).serialize(cache);
    PropertySomething64<uint64_t, 11>(SystemRecord::kLastInstalledSeq, record.lastInstalledSeq)
        .serialize(cache);
    PropertySomething32<unsigned int, 1>(SystemRecord::kFormatLevel, record.formatLevel)
        .serialize(cache);
    return storeSerialized(at, e);
}

}  // namespace mdb
