// Copying a configuration's property values onto a derived object. Every
// value sent is the configuration's own, marked inherited, so that the
// database takes it from the object that inherits names; references are
// first translated by kelvun-dbms (NODECLASS_TRANSLATE) into what they name
// in the derived object's context, to learn whether anything changes and
// whether the counterpart exists yet. A reference without a counterpart is
// sent as a placeholder (inherited and stored as sent) and recorded in the
// object's deferred update, which sends it inherited once the pass has made
// every object.
//
// The translation reply is the peer's: a reply of the wrong shape raises
// errors::tql kBadContent and ends that object's pass.
#pragma once

#include "server/nodeclass/model.h"

namespace nodeclass {

// Adds to out the configuration's value of one property when the derived
// object's current value (null: none) differs from it; sets changed when
// it adds.
void translate_property(Engine& engine, tql::property_vector& out, bool& changed,
                        deferred_update_t& deferred, const tql::property_t* current,
                        const tql::property_t& config_value, const tql::select_result_t& config,
                        const tql::id_t& id, const tql::id_t& parent);

// One property of an existing derived object, against the configuration's
// value of the same property; inherits, const and computed values are left
// alone, and so is a configuration null where the object inherits a value
// that may not be null.
void translate_property_by_id(Engine& engine, tql::property_vector& out, bool& changed,
                              deferred_update_t& deferred, const tql::property_t& property,
                              const tql::select_result_t& config, const tql::id_t& id,
                              const tql::id_t& parent);

// One property of the configuration, for an object still to be created
// below parent; computed and non-inheritable values are left alone.
void translate_property_for_parent(Engine& engine, tql::property_vector& out,
                                   deferred_update_t& deferred, uint32_t property,
                                   const tql::select_result_t& config, const tql::id_t& parent);

}  // namespace nodeclass
