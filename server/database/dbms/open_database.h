// Opening the object database at the server's start: the class schemas,
// the storage engine on the block file (and its journal), the ring sequence
// and format number, a root domain for a database that has none, and the
// secondary indexes, each built from the root when it is missing and the
// active parent index rebuilt when it shows pointer aliasing. Every failure
// is an exception that ends the start: a database whose indexes could not
// be repaired is never served.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/database/dbcache/schema_init.h"
#include "server/database/dbms/database_info.h"
#include "server/database/mdb/object_ref.h"

namespace dbms {

struct StorageSettings {
    std::string blockFile;    // dbms_odb_file_path
    std::string journalFile;  // dbms_odbj_file_path; empty: inside the block file
    uint32_t bufferBlocks = 4099;
};

// The index numbers of the secondary indexes and their names in the log.
inline constexpr uint32_t kActiveParentIdIndex = 2;
inline constexpr uint32_t kInheritsIndex = 3;
inline constexpr uint32_t kMasterIdIndex = 4;
inline constexpr uint32_t kAlertNotifyObjectIndex = 5;

// The steps after the storage is open: the root (written when absent) and
// the secondary indexes. The root's storage reference.
mdb::ObjectRef checkRootAndIndexes(const DatabaseInfo& info);

// Every series a stored object names in one of its series properties (any
// property number that is a series property in some class), sorted, each
// once: one pass over the id index, one record read per object. A record
// that cannot be read raises the storage's error.
std::vector<uint32_t> heldSeries();

// The whole opening; the database information read on the way.
DatabaseInfo openDatabase(const StorageSettings& settings,
                          std::span<const dbcache::ClassFactory> factories,
                          const ServerVariables& ask);

}  // namespace dbms
