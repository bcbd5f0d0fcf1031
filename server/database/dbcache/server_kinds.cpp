/*
 * Gives actions, series numbers and mark entries their behaviour in requests, writes and results.
 * A pressed action is a marker in the slot that serialize does not write out. A series number is
 * loaded from the object's own record, shown as an index value and changed through allocateIf,
 * which ties the series in the other server to the transaction: one given up is deleted on commit,
 * one newly made is deleted on abort. Mark entries are refused in requests and left out of
 * results.
 */
#include "server/database/dbcache/server_kinds.h"

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/property_template.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/errors.h"

namespace dbcache {

namespace {

// The debug bit of the log mask.
constexpr uint32_t kDbmsDebug = 2;

// Starts out as null; a caller that has a number must set value and also clear is_null.
std::unique_ptr<tql::property_index_t> indexValue(const PropertySchema& schema) {
    auto out = std::make_unique<tql::property_index_t>();
    out->name = schema.id();
    out->modifiers = int32_t(schema.flags());
    out->is_null = true;
    return out;
}

std::unique_ptr<tql::property_action_t> nullAction(const PropertySchema& schema) {
    auto out = std::make_unique<tql::property_action_t>();
    out->name = schema.id();
    out->modifiers = int32_t(schema.flags());
    out->is_null = true;
    return out;
}

}  // namespace

void loadOwnEntry(mdb::Property& out, InheritanceChain& chain) {
    const mdb::ObjectBuffer& own = chain.level(0);
    if (!own.loaded()) {
        // Cleared before the throw, so a caller that catches the error is not left with a property
        // marked as inherited.
        out.inherited = false;
        throw mdb::error_implicit_nullprop("The object has no record");
    }
    out.load(own);
}

bool hasOwnValue(InheritanceChain& chain, uint32_t number) {
    const mdb::ObjectBuffer& own = chain.level(0);
    // loaded() guards the lookup: without a record there are no entries to search.
    return own.loaded() && valueEntry(own, number) != nullptr;
}

// --- action -------------------------------------------------------------------

void PropertyActionSchema::initialValue(ValueSlot& out) const {
    out.value.reset();
    out.state = 0;
}

// Loading gives an empty slot, so pressed() holds only after fromTql has run on that slot.
void PropertyActionSchema::loadValue(InheritanceChain&, ValueSlot& out) const { initialValue(out); }

// The value is ignored, so a null presses the action too; a second call finds the marker and keeps
// it.
void PropertyActionSchema::fromTql(const tql::property_t&, ObjectHandler&, InheritanceChain&,
                                   ValueSlot& slot) const {
    // The marker is never written: serialize leaves the record alone.
    if (!slot.value) slot.value = std::make_unique<mdb::PropertyBool>(id(), true);
}

// Leaves the marker in place, so later steps of the same write can still ask pressed().
void PropertyActionSchema::afterUpdate(ObjectHandler&, InheritanceChain&, ValueSlot&) const {}

void PropertyActionSchema::serialize(mdb::SerializationCache&, InheritanceChain&,
                                     ValueSlot&) const {}

void PropertyActionSchema::releaseValue(ValueSlot& slot) const { slot.value.reset(); }

int PropertyActionSchema::compare(const mdb::Property&, const mdb::Property&) const {
    error::assertFail("PropertyActionSchema::compare() invoked");
}

std::unique_ptr<tql::property_t> PropertyActionSchema::encode(const ValueSlot&,
                                                              InheritanceChain& chain,
                                                              uint32_t) const {
    // The slot is not consulted: pressed or not, an action that applies is shown as null.
    if (!applies(chain)) return nullptr;
    return nullAction(*this);
}

void PropertyActionSchema::encodeInto(InheritanceChain& chain, tql::property_map& map,
                                      uint32_t) const {
    if (applies(chain)) map.insert_or_assign(id(), tql::property_ptr(nullAction(*this)));
}

void PropertyActionSchema::loadStored(mdb::Property& out, InheritanceChain&) const {
    out.inherited = false;
    throw mdb::error_implicit_nullprop("An action is never stored");
}

// --- time-series block ----------------------------------------------------------

void PropertyTSDBBlockSchema::fromTql(const tql::property_t& value, ObjectHandler&,
                                      InheritanceChain&, ValueSlot&) const {
    // The slot is left as it was, so naming the property with null does not drop the series it
    // holds.
    if (!value.is_null) throw errors::tql(10, "Attempted update of TSDB index");
}

int PropertyTSDBBlockSchema::compare(const mdb::Property&, const mdb::Property&) const {
    error::assertFail("PropertyTSDBBlockSchema::compare() invoked");
}

std::unique_ptr<tql::property_t> PropertyTSDBBlockSchema::missing(InheritanceChain& chain) const {
    auto out = indexValue(*this);
    // The value from indexValue is still null at this point, which is the answer for a nullable
    // property.
    if (has(pflag::nullable)) return out;
    // kNoSeries is 0xFFFFFFFF, which reads as -1 when taken as a signed 32-bit number.
    out->value = kNoSeries;
    out->is_null = false;
    // Every object without a series would log it on every select.
    if (chain.stored() && logEnabled(kDbmsDebug)) warnUnloadable(*this, chain);
    return out;
}

std::unique_ptr<tql::property_t> PropertyTSDBBlockSchema::encode(const ValueSlot& slot,
                                                                 InheritanceChain& chain,
                                                                 uint32_t) const {
    // Asked before the slot, so an object that is not stored yields nothing even when its slot
    // holds a number.
    if (!chain.stored()) return nullptr;
    if (!slot.value) return missing(chain);
    auto out = indexValue(*this);
    out->value = static_cast<const StoredSeries&>(*slot.value).value;
    out->is_null = false;
    return out;
}

void PropertyTSDBBlockSchema::encodeInto(InheritanceChain& chain, tql::property_map& map,
                                         uint32_t context) const {
    // A fresh slot is loaded through the chain, so a number set in some other slot does not show
    // here.
    ValueSlot slot;
    loadValue(chain, slot);
    // encode gives no value for an object that is not stored; the map is then left untouched.
    if (std::unique_ptr<tql::property_t> out = encode(slot, chain, context))
        map.insert_or_assign(id(), tql::property_ptr(std::move(out)));
}

// With 17 in the slot, wanted keeps 17, and not wanted sets -1 and has 17 deleted. With -1 in the
// slot, wanted makes a series and stores its number, and not wanted changes nothing.
void allocateIf(bool wanted, ValueSlot& slot, uint32_t propertyId,
                const tsdb::time_series_layout_t* layout) {
    slot.state = 0;
    // Gives the reference below something to bind to. It also means that serialize writes an entry
    // of -1 for an object that never had a series.
    if (!slot.value) slot.value = std::make_unique<StoredSeries>(propertyId, kNoSeries);
    // A reference into the slot: assigning to series changes the number that serialize writes.
    uint32_t& series = static_cast<StoredSeries&>(*slot.value).value;
    if (!wanted) {
        if (series == kNoSeries) return;
        if (logEnabled(kDbmsDebug))
            log_message("De-allocating backend buffer", int32_t(kDbmsDebug));
        // Copied because series refers to the slot, which is set to -1 below, while the deletion
        // may run only at the commit.
        uint32_t gone = series;
        // The object keeps naming the series until the change is certain.
        afterCommit([gone] { serverPort().deleteTimeseries(gone); });
        series = kNoSeries;
        return;
    }
    if (series != kNoSeries) return;
    // A layout is needed only to make a series; the unwanted case and a number already held have
    // returned above, so callers may pass null for those.
    if (layout == nullptr)
        error::assertFail("allocateIf got no layout but should_be_allocated is set");
    uint32_t made = serverPort().createTimeseries(*layout);
    // Registered after the creation because it needs the new number, which it captures by value so
    // as not to depend on the slot when the abort comes.
    onAbort([made] { serverPort().deleteTimeseries(made); });
    series = made;
}

// --- mark index -------------------------------------------------------------------

void PropertyMarkIndexSchema::fromTql(const tql::property_t&, ObjectHandler&, InheritanceChain&,
                                      ValueSlot&) const {
    // Thrown for a null value as well, unlike the series kind, which lets a null pass.
    throw errors::tql(15, "Cannot updated property " + name());
}

int PropertyMarkIndexSchema::compare(const mdb::Property&, const mdb::Property&) const {
    error::assertFail("PropertyMarkIndex::compare() invoked");
}

std::unique_ptr<tql::property_t> PropertyMarkIndexSchema::encode(const ValueSlot&,
                                                                 InheritanceChain&,
                                                                 uint32_t) const {
    // No value results even when the slot holds an entry; encodeInto below likewise leaves the map
    // as it was.
    return nullptr;
}

void PropertyMarkIndexSchema::encodeInto(InheritanceChain&, tql::property_map&, uint32_t) const {}

}  // namespace dbcache
