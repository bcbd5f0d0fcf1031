// The classes of the database server's fixture program
// (kelvun-dbms-fixture): the server's own classes, with a node and
// network, agent and SNMP checks of the tests' own in place of any the
// server has, so that message-level tests can store checks that carry a
// `checkType`, a `frequency`, a `tsdbIndex` series, the settings of an
// uptime check and a score child, below a node that can hold plans.
#pragma once

#include <cstdint>
#include <span>

#include "server/database/dbcache/schema_init.h"

namespace dbmstest {

// Node types of the fixture classes (the column of a check's state follows
// them).
inline constexpr int32_t kFixtureNodeType = 7;
inline constexpr int32_t kFixtureAgentCheckType = 11;
inline constexpr int32_t kFixtureNetCheckType = 13;
inline constexpr int32_t kFixtureSnmpCheckType = 14;

// Property ids the fixture classes store.
inline constexpr uint32_t kFrequency = 501;
inline constexpr uint32_t kCheckTypeProperty = 513;
inline constexpr uint32_t kTsdbIndex = 2600;
inline constexpr uint32_t kTsdbIncident = 2601;
inline constexpr uint32_t kLongLabel = 54;
inline constexpr uint32_t kFire = 529;
inline constexpr uint32_t kLastAcknowledge = 538;
inline constexpr uint32_t kAutomaticDowntime = 544;
inline constexpr uint32_t kAutomaticResetScores = 545;

// Every class in node-type order; the data type of a series is 3 for
// tsdbIndex and 4 for tsdbIncident.
std::span<const dbcache::ClassFactory> fixtureServerClasses();

}  // namespace dbmstest
