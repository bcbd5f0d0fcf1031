/*
 * Handles property values whose bytes live in a large object while the record keeps only its
 * number. fromTql writes the new bytes first and then queues the release of the object's own old
 * number for after the commit; serialize puts out the number. The PNG kind reads the bytes back in
 * afterUpdate, so its check sees what was stored, and a refusal comes after the new large object
 * has been written.
 */
#include "server/database/dbcache/large_png.h"

#include <vector>

#include "common/errors.h"
#include "server/database/dbcache/string_kinds.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

template class PropertySchemaTemplate<StoredSigned, tql::property_lob_t, LobConversion>;

namespace {

// Frees a large object in a transaction of its own: the one that replaced
// it has committed by now.
void freeCommitted(uint32_t number) {
    mdb::beginTransaction();
    try {
        mdb::free_lob(number);
    } catch (const error::Exception&) {
        // The transaction is closed before the error goes on; otherwise it would stay open behind
        // the caller.
        mdb::abortTransaction();
        throw;
    }
    mdb::endTransaction(true);
}

void readBytes(int32_t number, std::vector<uint8_t>& out) {
    out.clear();
    if (number != 0) mdb::read_lob(uint32_t(number), out);
}

}  // namespace

void LobConversion::toStored(const tql::property_lob_t& from, StoredSigned& to) {
    to.value = int32_t(mdb::writeLob(from.value));
}

void LobConversion::toTql(const StoredSigned& from, tql::property_lob_t& to) {
    if (from.value == 0) throw conversion_null_t();
    readBytes(from.value, to.value);
}

void PropertyLobSchema::fromTql(const tql::property_t& value, ObjectHandler&, InheritanceChain&,
                                ValueSlot& slot) const {
    // The object's own large object, which the request replaces; one the
    // slot holds from the inheritance parent is the parent's to keep.
    int32_t old = 0;
    if (slot.value && !slot.inherited()) old = static_cast<const StoredSigned&>(*slot.value).value;
    // Captures the number itself, because the slot may hold another value by the time the commit
    // runs this.
    auto freeOld = [old] {
        if (old != 0) afterCommit([old] { freeCommitted(uint32_t(old)); });
    };
    if (!takeRequest(value, slot)) {
        if (!slot.value) freeOld();
        return;
    }
    if (typeid(value) != typeid(tql::property_lob_t))
        refuseType(*this, value, typeid(tql::property_lob_t));
    try {
        LobConversion::toStored(static_cast<const tql::property_lob_t&>(value),
                                static_cast<StoredSigned&>(*slot.value));
    } catch (const conversion_null_t&) {
        slot.value.reset();
    } catch (const error::Exception&) {
        rethrowWhileUpdating(*this);
    }
    // Queued only after the new bytes are written, so a failed write doesn't cost the object its
    // old ones.
    freeOld();
}

void PropertyLobSchema::serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                                  ValueSlot& slot) const {
    if (!slot.value) {
        // Only a nullable kind gets here without a value.
        if (!has(pflag::nullable)) error::assertFail("NULL value not supported");
        LobKind::serialize(target, chain, slot);
        return;
    }
    // The slot decides whether the value counts as inherited; the flag is copied first so that it
    // is current when the value is put out.
    slot.value->inherited = slot.inherited();
    slot.value->serialize(target);
}

void PropertyLargePNGDataSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                             ValueSlot& slot) const {
    PropertyLobSchema::afterUpdate(handler, chain, slot);
    // A null has no bytes to check; an inherited value is checked like the object's own.
    if (!slot.value) return;
    std::vector<uint8_t> bytes;
    readBytes(static_cast<const StoredSigned&>(*slot.value).value, bytes);
    checkPngImage(*this, bytes);
}

}  // namespace dbcache
