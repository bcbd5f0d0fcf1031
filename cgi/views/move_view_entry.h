// Moving a box of a box view to another cell: the box takes the target
// position, and a box that stood there takes the moved box's old one, so
// that two boxes switch places. The change is a few single updates, each
// with the version last seen (or the one the previous update gave back);
// a refused update stops the move where it is, without undo.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/widgets/content.h"
#include "cgi/widgets/text.h"

namespace cgi::views {

// Null when the move is done, else the error text that the caller shows as
// its whole page.
content* moveViewEntry(int32_t position, const std::string& entryId, const std::string& viewId);

// The highest position among the view's entries, 0 when none has one;
// negative positions count as 0.
int32_t highestViewEntryPosition(const std::string& viewId);

// "Error: " + the code's text + "(" + code + ")".
textfield* viewErrorText(int32_t code);

// Sends one update of the property (an int, or null without a value) and
// awaits it; the status, and the new version in version on success.
int32_t updatePosition(const std::string& id, std::string& version, const int32_t* position);

}  // namespace cgi::views
