// The bulk actions on the checks ticked in a node's check list (page
// 1.2.2.4.10 and below): which checks are selected, which button was
// pressed, and the confirmation, further input or page that carries the
// action out: discarding overrides, deletion, dependencies, tags and
// promotion into a node class.
#pragma once

#include <cstddef>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace nodeconfig {

// "the one selected check" / "all of the N selected checks".
std::string selection_phrase(std::size_t count);

// The page body of 1.2.2.4.10 and below; may throw cgi::NewPage, and
// error::EFatal "No button pressed in node_check_selection_action".
cgi::content* node_check_selection_action(const cgi::pagepath& page);

}  // namespace nodeconfig
