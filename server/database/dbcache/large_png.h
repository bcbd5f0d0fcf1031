// The large-object kinds: the record holds the number of a large object of
// the block file (0 for none), the client exchanges its bytes. A request's
// bytes are written as a new large object while the request runs (inside
// the caller's transaction); the object the property named before is
// freed only once that transaction commits, so an aborted update leaves
// the old one in place and readable.
//
//   PropertyLobSchema           any bytes
//   PropertyLargePNGDataSchema  a PNG image (`largeImage`, 4306): "Property
//                               <name>: Not a valid png image"
#pragma once

#include <cstdint>

#include "server/database/dbcache/property_kinds.h"

namespace dbcache {

// The bytes of the large object a stored number names; 0 reads as null.
struct LobConversion {
    static void toStored(const tql::property_lob_t& from, StoredSigned& to);
    static void toTql(const StoredSigned& from, tql::property_lob_t& to);
};

using LobKind = PropertySchemaTemplate<StoredSigned, tql::property_lob_t, LobConversion>;
extern template class PropertySchemaTemplate<StoredSigned, tql::property_lob_t, LobConversion>;

class PropertyLobSchema : public LobKind {
  public:
    using LobKind::LobKind;
    PropertyLobSchema(const PropertyLobSchema&) = default;

    // An inherit request or null as the template; a value that is no
    // tql::property_lob_t is code 9 "Type mismatch ..."; else the bytes
    // become a new large object. The object's own old one (never one the
    // parent lends) is freed after the commit, also when a null replaces
    // it. A storage error gets ", while updating <name>".
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override;
    // The number. A slot without value is the template's null for a
    // nullable kind, else the assertion "NULL value not supported" (the
    // null rule refuses such a value first).
    void serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                   ValueSlot& slot) const override;
};

class PropertyLargePNGDataSchema : public PropertyLobSchema {
  public:
    using PropertyLobSchema::PropertyLobSchema;
    // The kind's afterUpdate, then the bytes the slot names, read whole,
    // must be a PNG image.
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

}  // namespace dbcache
