// The classes of the tables registered over the object model's fixture
// database, and the calls the class tests make: create, update and encode through the stored
// objects' handlers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>

#include "common/errors.h"
#include "common/property.h"
#include "queues/tsdb_payloads.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/schema_init.h"
#include "server/database/mdb/object_ref.h"

namespace schematest {

using mdb::NodeId;

inline constexpr uint32_t kName = 51;
inline constexpr uint32_t kSiblingName = 52;
inline constexpr uint32_t kTreeLabel = 53;
inline constexpr uint32_t kLongLabel = 54;
inline constexpr uint32_t kInherits = 59;
inline constexpr uint32_t kHasInherits = 60;

// The tables' classes and the mount point registered afresh, the incident
// layout set, and a domain of its own below the root for the caller.
NodeId openSchemaWorld();
// The same with further classes registered beside the tables' (fixture
// classes of a test), each in place of a table class of its node type.
NodeId openSchemaWorld(std::span<const dbcache::ClassFactory> extra);

tql::property_ptr text(uint32_t id, std::string value);
tql::property_ptr flag(uint32_t id, bool value);
tql::property_ptr number(uint32_t id, uint32_t value);
tql::property_ptr integer(uint32_t id, int32_t value);
tql::property_ptr date(uint32_t id, int64_t value);
tql::property_ptr gid(uint32_t id, uint32_t value);
tql::property_ptr enumeration(uint32_t id, uint32_t value, uint32_t type);
tql::property_ptr object(uint32_t id, NodeId target);
tql::property_ptr objects(uint32_t id, std::initializer_list<NodeId> targets);
// A value of the property's class left null.
tql::property_ptr nullText(uint32_t id);
tql::property_ptr nullObject(uint32_t id);
tql::property_vector values(std::initializer_list<tql::property_ptr> list);

// Creates an object of the class below parent with its first values.
NodeId create(NodeId parent, uint32_t tqlClass, tql::property_vector given);
void update(NodeId id, tql::property_vector given);
// Deletes the object as a client's delete does.
void remove(NodeId id);
// The refusal of a create or update: its code and text, "error" and the
// text of another failure, "none" when it passed.
std::string refusalOfCreate(NodeId parent, uint32_t tqlClass, tql::property_vector given);
std::string refusalOfUpdate(NodeId id, tql::property_vector given);

// The encoding of an object: the properties named, or all.
tql::property_map encode(NodeId id, std::set<uint32_t> wanted);
tql::property_map encodeAll(NodeId id);
// The value's text (a string as it is, "(null)" for null), "absent" when
// the map lacks it.
std::string shown(const tql::property_map& map, uint32_t id);
// The flag word of a value in the map (0 when absent).
uint32_t flagsOf(const tql::property_map& map, uint32_t id);
// The label of the unit blob of unit (2300) in the map, "absent" when the
// map lacks it.
std::string unitOf(const tql::property_map& map);

// A series layout of one level of 100 entries.
tsdb::time_series_layout_t seriesLayout(int32_t dataType);

dbcache::ObjectHandler& objectOf(const tqlengine::TqlObjectHandlerRef& h);
tqlengine::TqlObjectHandlerRef handlerOf(NodeId id);

// The object's id as text ("1.7").
std::string idText(NodeId id);

// A name no other object of the process has.
std::string freshName(const std::string& stem);

}  // namespace schematest
