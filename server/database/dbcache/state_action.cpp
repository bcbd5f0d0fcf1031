/*
 * Loads, updates, stores and encodes one enumeration value per object state, with fallbacks for
 * records that lack it. loadValue tries the object's own entry, then two older bit masks, then the
 * parent's entry, then the default, and leaves the result in a slot. encodeInto needs no slot: it
 * writes to a property map and does not ask the parent. On an update fromTql fills the slot,
 * afterUpdate judges a null and serialize writes the slot out.
 */
#include "server/database/dbcache/state_action.h"

#include "common/errors.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_template.h"
#include "server/database/mdb/errors.h"

namespace dbcache {

namespace {

std::unique_ptr<StoredStateAction> action(uint32_t id, uint32_t value) {
    return std::make_unique<StoredStateAction>(id, state_action_t(value));
}

// Reads level 0 only, so a parent's mask is not seen here. A null entry gives none; other
// exceptions go on to the caller.
std::optional<uint32_t> ownMask(InheritanceChain& chain, uint32_t number) {
    mdb::PropertySomething32<unsigned int, 1> mask(number);
    try {
        mask.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    }
    return mask.value;
}

}  // namespace

PropertyStateActionSchema::StateEnumeration::~StateEnumeration() = default;

PropertyStateActionSchema::PropertyStateActionSchema(uint32_t index, const StateEnumeration* states,
                                                     std::optional<uint32_t> defaultAction)
    : PropertySchema(kStateActionBase + index, 0),
      index_(index),
      states_(states),
      default_(defaultAction) {
    // Without a default action neither value is set, and defaultOrGood then answers 0.
    if (default_) setDefaultValue(action(id(), *default_));
    if (default_) setInitialValue(action(id(), *default_));
}

bool PropertyStateActionSchema::appliesTo(InheritanceChain& chain) const {
    // No rule object means that the property applies to every object.
    return states_ == nullptr || states_->stateExists(chain, index_);
}

void PropertyStateActionSchema::initialValue(ValueSlot& out) const {
    out.state = 0;
    out.value.reset();
    if (default_) out.value = action(id(), *default_);
}

std::optional<uint32_t> PropertyStateActionSchema::fromMasks(InheritanceChain& chain) const {
    std::optional<uint32_t> alert = ownMask(chain, kAlertBitmapProperty);
    // Both masks must be present. With only one of them the result is none, and the caller falls
    // back further.
    if (!alert) return std::nullopt;
    std::optional<uint32_t> warn = ownMask(chain, kWarnBitmapProperty);
    if (!warn) return std::nullopt;
    // The shift needs index_ below 32. For index 3 the bit is 8: an alert mask of 8 gives 2 even
    // if the warn mask has it too, alert 0 with warn 8 gives 1, and neither gives 0.
    uint32_t bit = uint32_t(1) << index_;
    if ((*alert & bit) != 0) return kActionAlert;
    if ((*warn & bit) != 0) return kActionWarn;
    return kActionGood;
}

void PropertyStateActionSchema::loadValue(InheritanceChain& chain, ValueSlot& out) const {
    auto stored = action(id(), 0);
    // The slot is emptied before the first read, so a path that finds a null or throws leaves no
    // old value behind.
    out.value.reset();
    out.state = 0;
    try {
        loadStored(*stored, chain);
        if (stored->inherited) out.state = pflag::inherited;
        out.value = std::move(stored);
        return;
    } catch (const mdb::error_nullprop&) {
    }
    // The masks belong to the object itself, so they win over the parent and the state stays 0,
    // not inherited.
    if (std::optional<uint32_t> old = fromMasks(chain)) {
        out.value = action(id(), *old);
        return;
    }
    // Reached when the own read raised a null and the masks gave nothing. That read threw before
    // the move, so stored is still held here and can take the parent's entry.
    if (readsFromParent(*this, chain)) {
        out.state = pflag::inherited;
        // An explicit null in the parent leaves the slot empty but marked inherited. A missing
        // entry gives the default, still marked inherited. EInheritance gives the default with the
        // mark taken off.
        try {
            stored->load(chain.level(1));
            out.value = std::move(stored);
        } catch (const mdb::error_explicit_nullprop&) {
        } catch (const mdb::error_implicit_nullprop&) {
            // The parent holds nothing either: its default.
            out.value = action(id(), defaultOrGood());
        } catch (const EInheritance&) {
            out.state = 0;
            out.value = action(id(), defaultOrGood());
        }
        return;
    }
    out.value = action(id(), defaultOrGood());
}

void PropertyStateActionSchema::fromTql(const tql::property_t& value, ObjectHandler&,
                                        InheritanceChain& chain, ValueSlot& slot) const {
    // The inherited flag is the sign bit of the modifiers, so a negative number is a request to
    // inherit, whatever value came with it.
    if (value.modifiers < 0) {
        slot.state = pflag::inherited;
        slot.value.reset();
        // The slot receives the parent's action as it stands now. A null there leaves the slot
        // empty but marked inherited, and afterUpdate then decides whether that is allowed.
        auto stored = action(id(), 0);
        try {
            stored->load(chain.level(1));
            slot.value = std::move(stored);
        } catch (const mdb::error_nullprop&) {
        } catch (const EInheritance&) {
            throw errors::tql(10, "Update cannot set property " + name() + " to be inherited");
        }
        return;
    }
    slot.state = 0;
    if (value.is_null) {
        slot.value.reset();
        return;
    }
    uint32_t given = 0;
    value.getEnum(given, kStateActionType);
    slot.value = action(id(), given);
}

void PropertyStateActionSchema::afterUpdate(ObjectHandler&, InheritanceChain&,
                                            ValueSlot& slot) const {
    if (!slot.value && !has(pflag::nullable)) refuseNull(*this);
}

void PropertyStateActionSchema::serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                                          ValueSlot& slot) const {
    // In memory the mark lives in the slot's state, so it must be copied to the stored form before
    // writing, for a value and for a null alike.
    bool inherited = slot.inherited();
    if (slot.value) {
        slot.value->inherited = inherited;
        slot.value->serialize(target);
        return;
    }
    if ((!has(pflag::noInherit) && chain.hasInheritanceParent()) || default_) {
        StoredStateAction null(id());
        null.inherited = inherited;
        target.addNull(null);
    }
}

void PropertyStateActionSchema::releaseValue(ValueSlot& slot) const { slot.value.reset(); }

int PropertyStateActionSchema::compare(const mdb::Property& a, const mdb::Property& b) const {
    // The casts are unchecked, so both arguments must be StoredStateAction. The order is that of
    // the unsigned numbers.
    uint32_t x = uint32_t(static_cast<const StoredStateAction&>(a).value);
    uint32_t y = uint32_t(static_cast<const StoredStateAction&>(b).value);
    return x < y ? -1 : y < x ? 1 : 0;
}

std::unique_ptr<tql::property_t> PropertyStateActionSchema::encode(const ValueSlot& slot,
                                                                   InheritanceChain&,
                                                                   uint32_t) const {
    if (!slot.value) throw error::EFatal("PropertyStateActionSchema::encode met NULL");
    uint32_t value = uint32_t(static_cast<const StoredStateAction&>(*slot.value).value);
    // Only the inherited bit of the slot's state goes out; the schema's own flags fill the rest.
    return std::make_unique<tql::property_enum_t>(
        id(), value, kStateActionType, int32_t((slot.state & pflag::inherited) | flags()));
}

void PropertyStateActionSchema::encodeInto(InheritanceChain& chain, tql::property_map& map,
                                           uint32_t) const {
    if (!appliesTo(chain)) return;
    // Starts from the default and is replaced only by a stored entry or the masks. With neither, a
    // default of 1 is encoded as 1 and no default as 0.
    uint32_t value = defaultOrGood();
    uint32_t state = 0;
    StoredStateAction stored(id());
    try {
        loadStored(stored, chain);
        value = uint32_t(stored.value);
        if (stored.inherited) state = pflag::inherited;
    } catch (const mdb::error_nullprop&) {
        if (std::optional<uint32_t> old = fromMasks(chain)) value = *old;
    }
    map.insert_or_assign(id(), tql::property_ptr(std::make_unique<tql::property_enum_t>(
                                   id(), value, kStateActionType, int32_t(state | flags()))));
}

void PropertyStateActionSchema::loadStored(mdb::Property& out, InheritanceChain& chain) const {
    const mdb::ObjectBuffer& own = chain.level(0);
    // An object without a record raises the same kind of null as a missing entry, so callers need
    // no separate test. The mark is cleared first because they may read it.
    if (!own.loaded()) {
        out.inherited = false;
        throw mdb::error_implicit_nullprop("The object has no record");
    }
    out.load(own);
}

}  // namespace dbcache
