// A MIB module with objects of each kind of value an SNMP check reads (a
// counter, a reading, time values, enumerated values, a table entry), and
// a node whose SNMP check groups and checks read them, for the tests of
// SNMP checks and of the classes that hang below them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/property.h"
#include "server/database/mdb/object_ref.h"

namespace schematest {

// The MIB objects below the domain, stored with the module and its
// enumerated type (and their enumeration values); their ids by name.
std::map<std::string, mdb::NodeId> storeMib(mdb::NodeId domain);

struct SnmpNode {
    mdb::NodeId domain;
    mdb::NodeId node;
    std::map<std::string, mdb::NodeId> mib;
};

// The schema world with the layouts of measurement (data type 1), state
// (2) and uptime (3) series, a node below its domain and the MIB objects.
SnmpNode openSnmpNode();

// An SNMP check group on the named MIB object below parent, or in the
// node's group of SNMP checks when parent is the node.
mdb::NodeId snmpGroup(const SnmpNode& world, mdb::NodeId parent, const std::string& mibObject,
                      std::vector<uint32_t> instance, const std::string& tag);
// A check on the named MIB object below the group, with more first values.
mdb::NodeId snmpCheck(const SnmpNode& world, mdb::NodeId group, const std::string& mibObject,
                      tql::property_vector more = {});
// The values that create such a check.
tql::property_vector snmpCheckValues(const SnmpNode& world, const std::string& mibObject,
                                     tql::property_vector more = {});

}  // namespace schematest
