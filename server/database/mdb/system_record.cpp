#include "server/database/mdb/system_record.h"

#include "server/database/mdb/object.h"

namespace mdb {

ObjectRef saveSystemRecord(IndexStore& indexes, const SystemRecord& record) {
    Engine& e = indexes.engine();
    ObjectRef at;
    try {
        at = indexes.uniqueLookup(0, record.id);
    } catch (const error_nomatch&) {
        at = ObjectRef{};
    }
    SerializationCache& cache = e.serializationCache;
    cache.reset();
    PropertyNodeId(0, record.id).serialize(cache);
    PropertySomething64<uint64_t, 11>(SystemRecord::kLastInstalledSeq, record.lastInstalledSeq)
        .serialize(cache);
    PropertySomething32<unsigned int, 1>(SystemRecord::kFormatLevel, record.formatLevel)
        .serialize(cache);
    return storeSerialized(at, e);
}

}  // namespace mdb
