// What the SNMP check schemas read of a MIB object: its identifier, name,
// description, unit, SNMP type, containing table and enumeration texts,
// kept per object so that a request does not load the object and its
// enumeration values each time. An entry is made by the first lookup of a MIB object and goes when
// the object or one of its enumeration values is written or deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/units.h"
#include "server/database/mdb/object_ref.h"

namespace dbcache {

class InheritanceChain;

// The SNMP type of an object that cannot be read.
inline constexpr int32_t kUnknownSnmpType = 10;

struct MibObjectInfo {
    mdb::NodeId nodeId;
    std::vector<uint32_t> oid;
    std::string name;
    std::string description;
    // The bytes of a unit blob; empty without a unit.
    std::string unit;
    int32_t snmpType = kUnknownSnmpType;
    // The identifier of the table of a column (or of a table's entry);
    // empty for a scalar.
    std::vector<uint32_t> containingTable;
    std::map<int32_t, std::string> enumTexts;
};

// The record of the MIB object with that id. The null id, an id that does
// not resolve and an object of another class give the shared empty record
// (SNMP type 10) and leave the cache as it was. A value of an unexpected
// type is an assertion. The reference stays valid until the next write or
// delete of a MIB object or of one of its enumeration values.
const MibObjectInfo& mibObjectInfo(mdb::NodeId id);
// The same for the object the `mibObject` (530) of level 0 names.
const MibObjectInfo& mibObjectInfoOf(InheritanceChain& chain);
// The unit of the record: the empty unit when it has none; a stored blob
// that does not parse belongs to the request that met it, errors::tql code
// 14 "Error parsing unit from database object <id>: <parser text>".
units::Unit mibObjectUnit(const MibObjectInfo& info);
// Drops the entry of the id; nothing when there is none.
void forgetMibObjectInfo(mdb::NodeId id);
// The number of entries held.
size_t mibObjectInfoCount();

}  // namespace dbcache
