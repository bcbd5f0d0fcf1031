// The classes of the database server's fixture program
// (kelvun-dbms-fixture), which the benchmarks start and open: the server's
// own classes, in node-type order, under the names the benchmarks use for
// a node and its network and agent checks.
#pragma once

#include <cstdint>
#include <span>

#include "server/database/dbcache/schema_init.h"
#include "tests/server/database/dbms/check_records.h"

namespace dbmstest {

inline constexpr int32_t kFixtureNodeType = kNodeType;
inline constexpr int32_t kFixtureAgentCheckType = kAgentCheckType;
inline constexpr int32_t kFixtureNetCheckType = kNetCheckType;
inline constexpr int32_t kFixtureSnmpCheckType = kSnmpCheckType;

std::span<const dbcache::ClassFactory> fixtureServerClasses();

}  // namespace dbmstest
