// The database server's system record: its own id (property 0, also its key
// in index 0), the last installed sequence (2900) and the format level
// (2901; 12 when absent).
#pragma once

#include <cstdint>

#include "server/database/mdb/index.h"
#include "server/database/mdb/object_ref.h"

namespace mdb {

struct SystemRecord {
    static constexpr uint32_t kLastInstalledSeq = 2900;
    static constexpr uint32_t kFormatLevel = 2901;
    static constexpr uint32_t kDefaultFormatLevel = 12;
    NodeId id;
    uint64_t lastInstalledSeq = 0;
    uint32_t formatLevel = kDefaultFormatLevel;
};

// The record stored under id in index 0: error_nomatch when there is
// none; a property that is absent or null keeps the value record holds.
void loadSystemRecord(IndexStore& indexes, SystemRecord& record);

// Stores the record over the one index 0 names for its id, or as a new
// record when there is none.
ObjectRef saveSystemRecord(IndexStore& indexes, const SystemRecord& record);

}  // namespace mdb
