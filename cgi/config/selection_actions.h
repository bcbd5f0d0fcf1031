// The actions on the objects ticked in the configuration tree (page 1.2.8
// and below). The tree's form posts to 1.2.8, which only finds the pressed
// button, keeps the ticked values in a store of the session and redirects
// to the action's page with the store's number ("selstore"); the action
// pages 1.2.8.1 to 1.2.8.4 turn the stored text (or a "selection"
// parameter) back into (id, version) pairs and hand them to the node pages.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "cgi/nodeconfig/selection_pages.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace config {

using nodeconfig::selection_entry_t;

// The fourth path element of the first pressed button, in the order Move,
// Delete, NodeClasses, Dependencies (an image button's name.x and name.y
// count); 0 when none was pressed.
uint32_t pressed_selection_action();
// The most objects one post to 1.2.8 keeps: well above the nodes of a
// domain anyone ticks in its listing, far below what would fill the
// user's variable stores.
inline constexpr std::size_t kMaxSelection = 5000;
// Whether a ticked value is what the tree writes: a well-formed object id,
// a colon and a version of digits and dots, 64 bytes at most.
bool well_formed_entry(const std::string& value);
// The posted values joined with single blanks, in posting order.
std::string join_selection(const std::list<std::string>& values);
// The "selection" text split at blanks (no empty pieces) and each piece at
// its first colon. A piece without a colon cannot come from the tree: it
// ends the request with the "Interface error" page.
std::vector<selection_entry_t> parse_selection(const std::string& text);

// Page 1.2.8 throws cgi::NewPage to the action page; 1.2.8.1 to 1.2.8.4 give
// the action page's widget; every other path is the "Interface error" page.
cgi::content* selection_actions(const cgi::pagepath& path);

// The Move page belongs to the node pages, which install it; until they do
// 1.2.8.1 is the page frame's placeholder.
using SelectionActionPage =
    std::function<cgi::content*(const cgi::pagepath&, const std::vector<selection_entry_t>&)>;
void setMoveSelectedPage(SelectionActionPage page);

}  // namespace config
