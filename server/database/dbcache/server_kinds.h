// The property kinds whose values no client sets:
//
//   PropertyActionSchema      a button: a request that names the property
//                             (with any value) marks it pressed for that
//                             write, and the class schema's write hooks act
//                             on it; nothing is ever stored, and results
//                             show every available action as a null value
//   PropertyTSDBBlockSchema   the number of one of the object's series in
//                             kelvun-tsdb (-1: none), kept by the server;
//                             a request may only name it with null
//   PropertyMarkIndexSchema   the object's entry in a mark index
//                             (mark_index.h); no request may name it and no
//                             result holds it
//
// None of them is ever const, unique or a primary key, so comparing their
// values is an assertion.
#pragma once

#include <cstdint>
#include <functional>

#include "queues/tsdb_payloads.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"

namespace dbcache {

// Reads the entry of level 0; no record is the implicit null.
void loadOwnEntry(mdb::Property& out, InheritanceChain& chain);
// Whether level 0 has a record with a non-null entry of number.
bool hasOwnValue(InheritanceChain& chain, uint32_t number);

// Whether an action applies to the object.
using ActionPredicate = std::function<bool(InheritanceChain& chain)>;

class PropertyActionSchema : public PropertySchema {
  public:
    // Without a predicate the action applies to every object.
    PropertyActionSchema(uint32_t id, uint32_t flags, ActionPredicate predicate = {})
        : PropertySchema(id, flags), predicate_(std::move(predicate)) {}

    // Whether a request of this write named the action.
    static bool pressed(const ValueSlot& slot) { return slot.value != nullptr; }

    void initialValue(ValueSlot& out) const override;
    void loadValue(InheritanceChain& chain, ValueSlot& out) const override;
    // Any value, null or not, of any class: the slot holds the marker.
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override;
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
    // Writes nothing.
    void serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                   ValueSlot& slot) const override;
    void releaseValue(ValueSlot& slot) const override;
    int compare(const mdb::Property& a, const mdb::Property& b) const override;
    // A null action with the flag word, unless the predicate refuses.
    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t context) const override;
    void encodeInto(InheritanceChain& chain, tql::property_map& map,
                    uint32_t context) const override;
    // Nothing is stored: the implicit null.
    void loadStored(mdb::Property& out, InheritanceChain& chain) const override;

  private:
    bool applies(InheritanceChain& chain) const { return !predicate_ || predicate_(chain); }
    ActionPredicate predicate_;
};

// What the series and mark kinds share: no initial value, the object's own
// entry only (a null or missing one gives no value, nothing is inherited),
// nothing to resolve after an update, and the held entry written as it is.
template <class Stored>
class OwnEntrySchema : public PropertySchema {
  public:
    using PropertySchema::PropertySchema;

    void initialValue(ValueSlot& out) const override {
        out.value.reset();
        out.state = 0;
    }
    void loadValue(InheritanceChain& chain, ValueSlot& out) const override {
        out.state = 0;
        out.value.reset();
        // Most records carry no entry of these kinds: that is asked first,
        // so that the usual case does not unwind through a failed load.
        if (!hasOwnValue(chain, id())) return;
        auto value = std::make_unique<Stored>(id());
        try {
            loadStored(*value, chain);
        } catch (const mdb::error_nullprop&) {
            return;
        }
        value->inherited = false;
        out.value = std::move(value);
    }
    void afterUpdate(ObjectHandler&, InheritanceChain&, ValueSlot&) const override {}
    void serialize(mdb::SerializationCache& target, InheritanceChain&,
                   ValueSlot& slot) const override {
        if (!slot.value) return;
        slot.value->inherited = false;
        slot.value->serialize(target);
    }
    void releaseValue(ValueSlot& slot) const override { slot.value.reset(); }
    void loadStored(mdb::Property& out, InheritanceChain& chain) const override {
        loadOwnEntry(out, chain);
    }
};

// The stored number of a series: type code 9.
using StoredSeries = mdb::PropertySomething32<unsigned int, 9>;
inline constexpr uint32_t kNoSeries = 0xFFFFFFFF;

class PropertyTSDBBlockSchema : public OwnEntrySchema<StoredSeries> {
  public:
    using OwnEntrySchema::OwnEntrySchema;

    // A non-null value: code 10 "Attempted update of TSDB index"; a null
    // one changes nothing.
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override;
    int compare(const mdb::Property& a, const mdb::Property& b) const override;
    bool isTsdbProperty() const override { return true; }
    // Nothing for an object that is not stored (a class's template
    // pseudo-object); the number; without one, null when nullable, else -1
    // (with the missing-value warning under the debug log bit).
    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t context) const override;
    void encodeInto(InheritanceChain& chain, tql::property_map& map,
                    uint32_t context) const override;

  private:
    std::unique_ptr<tql::property_t> missing(InheritanceChain& chain) const;
};

// Brings a series slot in line with whether the object is to have the
// series: its state becomes 0 and a slot without value holds -1. Not
// wanted: a series it names is deleted (a synchronous DELETE_TIMESERIES,
// after the commit when a transaction is open) and the slot holds -1.
// Wanted and -1: a synchronous CREATE_TIMESERIES with the layout makes
// one (deleted again should the open transaction abort); without a layout
// that is the assertion "allocateIf got no layout but should_be_allocated
// is set". A number already held is kept.
void allocateIf(bool wanted, ValueSlot& slot, uint32_t propertyId,
                const tsdb::time_series_layout_t* layout);

class PropertyMarkIndexSchema : public OwnEntrySchema<mdb::PropertyMarkIndex> {
  public:
    PropertyMarkIndexSchema(uint32_t id, uint32_t flags, MarkCallback predicate)
        : OwnEntrySchema(id, flags), predicate_(std::move(predicate)) {}

    // Whether the object under its new values carries the mark.
    const MarkCallback& markPredicate() const { return predicate_; }

    // Every value: code 15 "Cannot updated property <name>".
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override;
    int compare(const mdb::Property& a, const mdb::Property& b) const override;
    // Never part of a result.
    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t context) const override;
    void encodeInto(InheritanceChain& chain, tql::property_map& map,
                    uint32_t context) const override;

  private:
    MarkCallback predicate_;
};

}  // namespace dbcache
