// The conversions of property schemas. A policy moves a value between its
// stored form (an mdb::Property class) and the query-language value a
// client sees, in both directions:
//
//   toStored(client value, stored value)   for a value a request gives
//   toTql(stored value, client value)      for a value a result carries
//
// Either may raise conversion_null_t for a value that is to read as null;
// any other failure is an error::Exception, to which the schema adds the
// property's name. A conversion of an older stored form has one operation,
// convert(old stored value, new stored value).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/identifiers.h"
#include "common/property.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"

namespace dbcache {

// Raised by a conversion whose value reads as null; the schemas catch it.
struct conversion_null_t {};

// The value member of a stored class: `elements` for lists, else `value`.
template <class Stored>
decltype(auto) storedValue(Stored& s) {
    if constexpr (requires { s.elements; })
        return (s.elements);
    else
        return (s.value);
}

// The value unchanged.
template <class Stored, class Tql>
struct Assign {
    static void toStored(const Tql& from, Stored& to) { storedValue(to) = from.value; }
    static void toTql(const Stored& from, Tql& to) { to.value = storedValue(from); }
};

// A node id as the object reference of its two words, without a lookup;
// the null node id is the empty reference.
struct NodeIdConversionNoOrigin {
    static void toStored(const tql::property_object_t& from, mdb::PropertyNodeId& to);
    static void toTql(const mdb::PropertyNodeId& from, tql::property_object_t& to);
};

// The object reference of a stored node id: the id of the object with the
// origin its handler gives. The fixed ids 0.2 and 0.3 name no object and
// convert without a lookup; a node id no object has (a dangling reference,
// the null node id) raises conversion_null_t.
void nodeIdToObjectReference(mdb::NodeId id, tql::object_ref_t& out);

struct NodeIdConversion {
    static void toStored(const tql::property_object_t& from, mdb::PropertyNodeId& to);
    static void toTql(const mdb::PropertyNodeId& from, tql::property_object_t& to);
};

// The reference of a user: as NodeIdConversion, but the fixed id 0.2
// stands for the user 0.6, and every id is looked up.
struct UserIdConversion {
    static void toStored(const tql::property_object_t& from, mdb::PropertyNodeId& to);
    static void toTql(const mdb::PropertyNodeId& from, tql::property_object_t& to);
};

// A set of object references as a list of node ids in the set's order; the
// list back as the set of the objects that still exist, each with its
// origin.
struct NodeIdSetConversion {
    using Stored = mdb::PropertyList<mdb::PropertyNodeId>;
    static void toStored(const tql::property_object_set_t& from, Stored& to);
    static void toTql(const Stored& from, tql::property_object_set_t& to);
};

// The strings in order.
struct StringListConversion {
    using Stored = mdb::PropertyList<mdb::PropertyString>;
    static void toStored(const tql::property_string_list_t& from, Stored& to);
    static void toTql(const Stored& from, tql::property_string_list_t& to);
};

// An IPv4 address held as a number, exchanged as its dotted text. The
// empty text is no value; a text of other than four numbers up to 255 is
// errors::tql code 10 (a larger part would carry into its neighbour).
struct IPv4Conversion {
    using Stored = mdb::PropertySomething32<unsigned int, 1>;
    static void toStored(const tql::property_string_t& from, Stored& to);
    static void toTql(const Stored& from, tql::property_string_t& to);
};

// --- older stored forms -----------------------------------------------------

// The same value read under an older number or from an older class.
template <class Old, class New>
struct OldToNewAssign {
    static void convert(const Old& from, New& to) { storedValue(to) = storedValue(from); }
};

// A measurement unit stored as its text, read as the unit blob; a text the
// unit parser refuses raises its error::EParseError.
template <class Blob, class String>
struct UnitStringToUnitBlobAssign {
    static void convert(const String& from, Blob& to);
};

template <>
struct UnitStringToUnitBlobAssign<mdb::PropertyBlob, mdb::PropertyString> {
    static void convert(const mdb::PropertyString& from, mdb::PropertyBlob& to);
};

// An SNMP object identifier stored as its dotted text.
struct string_to_oid_conversion_t {
    static void convert(const mdb::PropertyString& from, mdb::PropertySnmpOid& to);
};

}  // namespace dbcache
