// The mark indexes: doubly linked lists threaded through the records of the
// objects that carry a mark property (activeMark 65, inheritsMark 66), in
// the depth-first pre-order of the object tree, so that the marked objects
// below any object form one stretch of the list, ending at that object's
// `last`. The root 0.1 heads both lists.
//
// A member carries the mark value (mdb::PropertyMarkIndex: prev, next,
// last, flag): marked when its flag is set, an ancestor-only member when it
// is in the list only because a marked object lies below it. An object
// without the property is white. The lists hold:
//   1. from 0.1 (prev null) along next, every member's prev the one before;
//   2. the parent of every member but 0.1 is a member;
//   3. a member comes after its parent, and every member below M directly
//      after M, ending with M's last;
//   4. no member twice, no next to a white or missing object.
//
// Every change of a member is a rewrite of its record inside the caller's
// transaction. A list found broken while it is changed or walked is stored
// damage: mdb::error_need_repair for that request (the transaction aborts).
// The verification raises error::EFatal, which stops the start that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "common/identifiers.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

inline constexpr uint32_t kActiveMarkProperty = 65;
inline constexpr uint32_t kInheritsMarkProperty = 66;

class NodetypeSchema;

// A class's answer whether an object of the subtype under its new values
// (one slot per entry of the schema) is marked. It needs no handler, so
// that the mark-list build can ask it straight from the stored records.
using MarkCallback =
    std::function<bool(const NodetypeSchema& schema, int32_t subtype, const ValueVector& values)>;

// The mark value a member's record holds for property m, or none for a
// white object.
std::optional<mdb::PropertyMarkIndex> storedMark(ObjectHandler& handler, uint32_t m);

// The next pointer of member x. A white x is error::EFatal "Attempt to fetch
// next-pointer of white object <x>".
mdb::NodeId index_next(uint32_t m, mdb::NodeId x);
// Links the chained stretch first ... last below parent: directly after the
// nearest member among parent and its ancestors, the white ones on the way
// becoming ancestor-only members. Returns the old next of that member; the
// caller sets the first member's prev to parent (and, for a stretch of one,
// its next to the returned id).
mdb::NodeId linkMark(uint32_t m, mdb::NodeId parent, mdb::NodeId first, mdb::NodeId last);
// Cuts the stretch that follows prev and ends at last out of the list;
// parent is the parent of its first member. Ancestor-only members left
// empty leave the list too.
void unlinkMark(uint32_t m, mdb::NodeId parent, mdb::NodeId prev, mdb::NodeId last);
// Keeps one object's membership in step with an update that may move it:
// mark is its current value (none for white) and becomes what the update
// stores (none: no entry). Without a callback an object is never marked.
void updateMark(uint32_t m, const MarkCallback& callback, mdb::NodeId newParent,
                mdb::NodeId oldParent, ObjectHandler& handler,
                std::optional<mdb::PropertyMarkIndex>& mark, const ValueVector& values);
// Unlinks a deleted object's stretch from both lists it belongs to.
void removeMarkOnDelete(mdb::NodeId parent, ObjectHandler& handler);
// Appends the marked members of the start's stretch (the start first when
// it is marked), each with a reference. A start that is unknown, waiting
// for deletion or white gives nothing.
void markTraversal(tqlengine::TqlObjectHandlerList& result, uint32_t m, const tql::id_t& start);

// Builds the whole list of mark m from the root: every object of the live
// tree is asked as an update would ask it (its class's mark callback; an
// AgentCheck or SnmpCheck without `active` is logged "Object <id> of type
// <n>" and not marked), children in the order of the parent index. The
// walk reads the tree first; then each member's value is written once,
// prev, next, last and flag complete, and a value left on an object that
// is no member goes. A mark other than 65 and 66 is error::EFatal "Unknown
// mark index: <name>"; a record without id or node type ends the build
// with the storage error before anything is written.
void buildMarkIndex(uint32_t m);

// Checks the list that starts at head and adds its members to visited.
void verifyMarkList(std::set<mdb::NodeId>& visited, mdb::NodeId head, uint32_t m);
// Checks both lists from 0.1 and the chains of members the lists do not
// reach, and logs "kelvun-dbms: activeMark N+S, inheritsMark N+S" (members
// from the root + members on stray chains).
void verifyMarkIndexes();

}  // namespace dbcache
