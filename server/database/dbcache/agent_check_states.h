// The state names of the agent checks that report a state number, per
// agent check type (the values of checkType): position N names state N.
// The check schemas offer one state label and one state action per named
// state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/database/dbcache/inheritance_chain.h"

namespace dbcache {

// At most this many states, as many as there are state label and state
// action properties.
inline constexpr size_t kMaxCheckStates = 32;

// Fills the table once; later calls leave it as it is.
void initAgentCheckStateTexts();
// Type to state names; types without states have no entry.
const std::map<uint32_t, std::vector<std::string>>& agentCheckStateTexts();

// Whether position names a state of the agent check type: the type has an
// entry, is not a log check, the position lies in its list and its name is
// not empty.
bool validCheckState(uint32_t checkType, uint32_t position);

// Whether the object's own stored `unit` (2300) measures an amount of data
// (its numerator holds bits or bytes), read as a unit blob or, from an
// older record, as a unit text. False for an object that is not stored,
// one without a unit, and a unit that does not parse.
bool unitMeasuresData(InheritanceChain& chain);

}  // namespace dbcache
