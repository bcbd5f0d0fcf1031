// The notes above the edit form of a check, accumulation or multi-check
// that a node class made: which class defines it (linked to the class's
// check configuration), whether several classes configure it on this node,
// whether some of its properties are overridden already, and what the user
// may override.
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

// Null when the object does not inherit (nothing is sent then). The domain
// chooses whose node classes are consulted and roots the conflict query.
cgi::content* inherited_check_notes(const cgi::pagepath& page, const std::string& domainId,
                                    const tqlquery::Object& node, const tqlquery::Object& edited);
