// The display text of one property value of a client answer, for any type
// code: what tools write where they show values ("Null", "true", 2.500000,
// "Date(86400)", "Objects(\"1.2\", \"1.3\")", "Unit(\"ms\")", "(Blob)" ...).
// The texts are not escaped; whoever puts them into markup does that.
#pragma once

#include <string>

#include "protocol/messages_object.h"

namespace tql {

// A value whose alternative does not match its type code raises the value
// codec's errors::tql; a unit blob that does not decode raises the unit
// library's error.
[[nodiscard]] std::string valueToString(const protocol::Property& property);

}  // namespace tql
