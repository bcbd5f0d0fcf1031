// Helpers shared by the handlers of the sub-objects of derived objects.
#pragma once

#include "server/nodeclass/model.h"

namespace nodeclass {

// Whether the database reports the object based on another through
// inherits; a null value counts as false, an absent one raises code 6.
bool hasInheritsOf(const tql::select_result_t& o);

// Whether an error is the trace of a concurrent change (code 1 or 3).
bool vanishedOrChanged(const errors::tql& e);

void trace(const std::string& text);

// Equality of two values; values that cannot be compared differ.
bool sameValue(const tql::property_t& a, const tql::property_t& b);

inline bool flagged(const tql::property_t& p, uint32_t bits) {
    return (static_cast<uint32_t>(p.modifiers) & bits) != 0;
}

}  // namespace nodeclass
