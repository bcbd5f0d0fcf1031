// SNMP object identifiers: a sequence of unsigned 32-bit components
// (1.3.6.1.2.1.1.3.0 has nine). Equal when length and components are equal;
// ordered lexicographically, a proper prefix before its extensions, which is
// the order of the sorted maps keyed by them. The empty identifier is
// allowed. The text form is dotted decimal (oidToString, common/text.h).
//
// The operations that cut an identifier are called with identifiers of our
// own (a table's column and a reply's name after the prefix test): a prefix
// or suffix that is not one is an assertion failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using ObjId = std::vector<uint32_t>;

// True when prefix has no more components than id and equals its first ones;
// the empty identifier is a prefix of every one, and each of itself.
bool isPrefixOf(const ObjId& prefix, const ObjId& id);
// True when suffix has no more components than id and equals its last ones.
bool isSuffixOf(const ObjId& suffix, const ObjId& id);

// Removes the first components of id that prefix covers.
void removePrefix(ObjId& id, const ObjId& prefix);
// Removes the last components of id that suffix covers.
void removeSuffix(ObjId& id, const ObjId& suffix);
// Removes and returns the last component; id must not be empty.
uint32_t popBack(ObjId& id);

// The name of an instance of a MIB object called name with the identifier
// objectId: name, then "." and each component of id past objectId
// ("sysUpTime.0"; objectId itself gives the bare name). objectId must be a
// prefix of id.
std::string suffixedName(const std::string& name, const ObjId& objectId, const ObjId& id);

// Anything with the name and the identifier of a MIB object.
template <typename MibObject>
std::string suffixedName(const MibObject& object, const ObjId& id) {
    return suffixedName(object.name, object.snmpId, id);
}
