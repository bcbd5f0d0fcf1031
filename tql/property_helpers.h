// Small routines around query-language values shared by the conversions
// between them and the client protocol: the process's name tables (class
// and property names to numbers and back), typed getters, builders of
// property vectors, the update of a result node's properties, dotted id
// texts, and the fetch of one object with chosen properties.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/bignum.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace objectio {

// Builds the four tables once per process; on duplicate names or ids the
// first entry stays.
void initNameTables();
// Empty text for an id outside the tables.
std::string classNameOf(uint32_t class_id);
std::string propertyNameOf(uint32_t property_id);
// 0xFFFFFFFF for an unknown name.
uint32_t classIdOf(const std::string& name);
uint32_t propertyIdOf(const std::string& name);

}  // namespace objectio

namespace tql {

// Typed getters of the kinds whose getters live here; a null value is
// errors::tql 9 "Null given for property_<kind>_t: <name>", another class
// "Type mismatch for property_<kind>_t: <name>".
int32_t getAction(const property_t& p);
int32_t getIndex(const property_t& p);
int32_t getInt(const property_t& p);
uint32_t asGid(const property_t& p);
security::BigNum getBignum(const property_t& p);
// The value of any whole-number kind (int, uint, gid, index, date, action,
// enumeration, boolean as 0 or 1; a real cut toward zero) for readers that
// take settings whatever kind the schema gives them; errors::tql 9 for a
// null value or another kind.
int64_t numberOf(const property_t& p);

void addString(property_vector& v, uint32_t id, std::string text, int32_t modifiers = 0);
void addNullString(property_vector& v, uint32_t id, int32_t modifiers = 0);
void addNullReal(property_vector& v, uint32_t id, int32_t modifiers = 0);
void addNullUint(property_vector& v, uint32_t id, int32_t modifiers = 0);

// Stores a clone of every value in the node's properties, replacing the
// value of the same id; of two values of one id the later one stays.
void setProperties(select_result_t& node, const property_vector& values);

}  // namespace tql

// The numbers of a dotted id text ("0.1"); the empty id for a field that is
// not a number or more than three fields.
tql::id_t parseDottedNumbers(const std::string& text);

// The numbers of an id text as ids are written, dotted numbers of 32 bits
// each ("0.1"); the empty id for any other text, also one that
// parseDottedNumbers would read as another spelling of an id (a sign, a
// blank, an empty field, a number past 32 bits). For ids a user or a
// client names, which must name the object they read as.
tql::id_t parseWrittenId(const std::string& text);

// The same reading of an id a user or a client sends, where a text that is
// no id is refused: error::EParseError "Bad object id" with the text.
tql::id_t readWrittenId(const std::string& text);

namespace tqlutil {

// One object with the given properties (a pattern of that class with flags
// 0), or null when no object comes back.
std::unique_ptr<tql::select_result_t> getObjectProperties(const tql::id_t& id, uint32_t class_id,
                                                          const std::set<uint32_t>& properties,
                                                          dbms_link& link);

}  // namespace tqlutil
