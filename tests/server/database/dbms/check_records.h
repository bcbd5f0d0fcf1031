// Records of the server's own node and check classes for the tests that
// store a node with its checks before the server starts: the node types,
// the property ids they store and the small helpers that hand a record's
// extra values to OpenedDatabase::storeObject. Network checks stand in the
// node itself (its group of network checks has no record), agent checks in
// an agent check group, SNMP checks in an SNMP check group.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/property.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"

namespace dbmstest {

inline constexpr int32_t kNodeType = 7;
inline constexpr int32_t kAgentCheckType = 11;
inline constexpr int32_t kAgentGroupType = 12;
inline constexpr int32_t kNetCheckType = 13;
inline constexpr int32_t kSnmpCheckType = 14;
inline constexpr int32_t kSnmpGroupType = 15;
inline constexpr int32_t kUserType = 2;

inline constexpr uint32_t kLongLabel = 54;
inline constexpr uint32_t kFrequency = 501;
inline constexpr uint32_t kRemoteType = 507;
inline constexpr uint32_t kRemoteName = 509;
inline constexpr uint32_t kCheckTypeProperty = 513;
inline constexpr uint32_t kAgentId = 520;
inline constexpr uint32_t kFire = 529;
inline constexpr uint32_t kAutomaticDowntime = 544;
inline constexpr uint32_t kAutomaticResetScores = 545;
inline constexpr uint32_t kLabel = 2100;
inline constexpr uint32_t kTsdbIndex = 2600;
inline constexpr uint32_t kTsdbIncident = 2601;

// Agent check types.
inline constexpr int32_t kAgentInteger = 0;
inline constexpr int32_t kAgentUptime = 4;
inline constexpr int32_t kAgentLog = 6;
inline constexpr int32_t kAgentAction = 8;
// The network service type of an ICMP check.
inline constexpr int32_t kIcmp = 2;
// A series property without a handle.
inline constexpr uint32_t kNoSeries = 0xFFFFFFFF;

using Values = std::vector<std::unique_ptr<mdb::Property>>;

inline std::vector<const mdb::Property*> borrowed(const Values& values) {
    std::vector<const mdb::Property*> out;
    for (const auto& v : values) out.push_back(v.get());
    return out;
}

inline mdb::NodeId at(const tql::id_t& id) { return {id[0], id[1]}; }

inline std::unique_ptr<mdb::Property> series(uint32_t property, uint32_t handle) {
    return std::make_unique<mdb::PropertySomething32<unsigned int, 9>>(property, handle);
}

inline std::unique_ptr<mdb::Property> text(uint32_t property, const char* value) {
    return std::make_unique<mdb::PropertyString>(property, value);
}

inline std::unique_ptr<mdb::Property> enumerated(uint32_t property, int32_t value) {
    return std::make_unique<mdb::PropertyEnum<int32_t>>(property, value);
}

inline std::unique_ptr<mdb::Property> unsignedValue(uint32_t property, uint32_t value) {
    return std::make_unique<mdb::PropertySomething32<unsigned int, 1>>(property, value);
}

// An agent check's own values; the name comes with the record.
struct AgentCheckRecord {
    const char* agentId;
    int32_t checkType = kAgentInteger;
    uint32_t handle = kNoSeries;
    const char* label = nullptr;
    bool fire = false;
    bool downtimeSet = false;
    uint32_t downtime = 0;
    bool resetScores = false;
};

inline Values agentCheckValues(const AgentCheckRecord& c) {
    Values values;
    values.push_back(text(kAgentId, c.agentId));
    values.push_back(enumerated(kCheckTypeProperty, c.checkType));
    values.push_back(unsignedValue(kFrequency, 60));
    if (c.handle != kNoSeries) values.push_back(series(kTsdbIndex, c.handle));
    if (c.label != nullptr) values.push_back(text(kLabel, c.label));
    if (c.fire) values.push_back(std::make_unique<mdb::PropertyBool>(kFire, true));
    if (c.downtimeSet) values.push_back(unsignedValue(kAutomaticDowntime, c.downtime));
    if (c.resetScores)
        values.push_back(std::make_unique<mdb::PropertyBool>(kAutomaticResetScores, true));
    return values;
}

}  // namespace dbmstest
