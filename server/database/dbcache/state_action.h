// The state-action kind: what an object does in state i (0 Good, 1 Warn,
// 2 Alert), one property per state, numbers 2700 + i (stateAction0 to
// stateAction31), exchanged as enumeration type 65538. Which states an
// object has is the class's rule (StateEnumeration); a property of a state
// the object lacks is left out of its encodings.
//
// Objects stored before the state actions existed keep two bit masks,
// alertBitmap (526) and warnBitmap (527): such an object's action for
// state i is Alert where alertBitmap has bit i, else Warn where warnBitmap
// has it, else Good.
#pragma once

#include <cstdint>
#include <optional>

#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/mdb/property.h"

namespace dbcache {

inline constexpr uint32_t kStateActionBase = 2700;
inline constexpr uint32_t kStateActionCount = 32;
inline constexpr uint32_t kAlertBitmapProperty = 526;
inline constexpr uint32_t kWarnBitmapProperty = 527;
inline constexpr uint32_t kStateActionType = 65538;

inline constexpr uint32_t kActionGood = 0;
inline constexpr uint32_t kActionWarn = 1;
inline constexpr uint32_t kActionAlert = 2;

using StoredStateAction = mdb::PropertyEnum<state_action_t>;

class PropertyStateActionSchema : public PropertySchema {
  public:
    // The class's rule which states an object has; one is shared by the 32
    // properties of a class.
    class StateEnumeration {
      public:
        virtual ~StateEnumeration();
        virtual bool stateExists(InheritanceChain& chain, uint32_t index) const = 0;
    };

    // Property 2700 + index, flags 0.
    PropertyStateActionSchema(uint32_t index, const StateEnumeration* states,
                              std::optional<uint32_t> defaultAction);

    uint32_t stateIndex() const { return index_; }
    const std::optional<uint32_t>& defaultAction() const { return default_; }

    bool appliesTo(InheritanceChain& chain) const override;
    // The default action, or none.
    void initialValue(ValueSlot& out) const override;
    // The stored action (its inherited mark as bit 31); else the older
    // masks; else the parent's action when inheritable, else the default.
    void loadValue(InheritanceChain& chain, ValueSlot& out) const override;
    // Bit 31: the parent's action now (code 10 "Update cannot set property
    // <name> to be inherited" when there is no parent to reach); else null
    // or the value of a type-65538 enumeration (code 9 for any other).
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override;
    // The null rule.
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
    // As the template: an explicit null where a parent or the default
    // would otherwise show through.
    void serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                   ValueSlot& slot) const override;
    void releaseValue(ValueSlot& slot) const override;
    int compare(const mdb::Property& a, const mdb::Property& b) const override;
    // An empty slot is a programming error: error::EFatal
    // "PropertyStateActionSchema::encode met NULL".
    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t context) const override;
    // The stored action, the masks' action or the default (0 without one).
    void encodeInto(InheritanceChain& chain, tql::property_map& map,
                    uint32_t context) const override;
    void loadStored(mdb::Property& out, InheritanceChain& chain) const override;

  private:
    // The action the older masks give, or none when a mask is missing.
    std::optional<uint32_t> fromMasks(InheritanceChain& chain) const;
    uint32_t defaultOrGood() const { return default_.value_or(kActionGood); }

    uint32_t index_;
    const StateEnumeration* states_;
    std::optional<uint32_t> default_;
};

}  // namespace dbcache
