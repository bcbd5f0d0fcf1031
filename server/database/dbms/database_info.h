// The small records the database server keeps about its own database: the
// ring sequence (one higher on every start), the database format number,
// the version counter that stamps objects, and the five default
// time-series layouts the object schemas create series with.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/identifiers.h"
#include "queues/control_payloads.h"
#include "queues/tsdb_payloads.h"
#include "server/database/mdb/object_ref.h"

namespace dbms {

// The fixed node ids.
inline constexpr mdb::NodeId kRootObject{0, 1};
inline constexpr mdb::NodeId kDatabaseInfo{0, 4};
inline constexpr mdb::NodeId kClusterConfig{0, 512};
inline constexpr mdb::NodeId kClusterServerConfig{0, 513};

// Database format numbers: the oldest accepted, the first without the
// 3.2.1 conversion's changes, the one after it, the current one.
inline constexpr uint32_t kOldestFormat = 6;
inline constexpr uint32_t kFormat7 = 7;
inline constexpr uint32_t kFormat321 = 11;
inline constexpr uint32_t kCurrentFormat = 12;

struct DatabaseInfo {
    uint64_t ringSequence = 0;
    uint32_t formatNumber = kCurrentFormat;
};

// The server variables, asked of the daemon when the database has no
// information record.
using ServerVariables = std::function<control::Server_Variable_Fields()>;

// "last_ring_seq" as an unsigned decimal number; none when it is absent or
// not a number (which is logged).
std::optional<uint64_t> lastRingSequence(const control::Server_Variable_Fields& vars);

// Reads record 0.4 of the open database (the ring sequence is logged under
// log_dbms_debug); without one, the ring sequence comes from the server
// variables and the record is written at once with the current format.
DatabaseInfo readDatabaseInfo(const ServerVariables& ask);
// Writes record 0.4.
void writeDatabaseInfo(const DatabaseInfo& info);

// Hands out version stamps: (sequence, 1), (sequence, 2), ...
class VersionCounter {
  public:
    void start(uint64_t sequence) {
        sequence_ = sequence;
        count_ = 0;
    }
    tql::version_t next() {
        ++count_;
        return {int64_t(sequence_), int64_t(count_)};
    }
    uint64_t sequence() const { return sequence_; }
    uint64_t count() const { return count_; }

  private:
    uint64_t sequence_ = 0;
    uint64_t count_ = 0;
};

VersionCounter& versionCounter();

// The default layouts, by their use.
struct DefaultLayouts {
    tsdb::time_series_layout_t type1, type2, type3, incident, largeIncident;
};
const DefaultLayouts& defaultLayouts();

}  // namespace dbms
