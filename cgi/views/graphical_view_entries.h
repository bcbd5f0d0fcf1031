// What the graphical view pages share: the view with its nodes, the status
// tree of the objects the nodes show, one entry's status and how it is
// shown (a colour and a short word), the content of an entry's pop-up
// bubble, and the background image. Nodes are numbered 1, 2, 3 ... in the
// order of the view's child list, counting every node (also those without
// an object), so that the display, its data answers, the move page and the
// save step agree on "graphical-view-entry-" + n.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/image.h"

namespace cgi::views {

// The class of the block that holds the background picture and the marks,
// whose positions count from its corner.
inline constexpr const char* kPictureClass = "graphicalview";

// The element id of node number n.
std::string graphicalViewEntryId(int32_t n);

// The view (all its properties) with its GraphicalViewNode children, kept
// to the end of the run. A malformed id is error::EParseError; an unknown
// one the select's lookup error.
tqlquery::Object& selectGraphicalView(const std::string& viewId);

// The status select's text: the session's domain first in the id set, then
// the entry of every node that has one.
std::string entryStatusTreeQuery(const std::string& domainId, const tqlquery::Object& view);
// The result of the session's domain: below it every entry object the
// session may see, with its labels and status children.
const tqlquery::Object& selectEntryStatusTree(const tqlquery::Object& view);

// The status of a domain, node, check, accumulation or view; false (the
// object untouched) for every other class.
bool graphicalViewEntryStatus(const tqlquery::Object& object, int32_t& status);

// A status 0..13 as a colour ("grey", "green", "yellow", "red") and a short
// word ("Unknown", "OK", "Downtime", "Warning", "Alert"); a value outside
// is error::EFatal.
const char* enum_status2color(int32_t status);
const char* enum_status2shortstatus(int32_t status);

// The bubble of the node: its short status word over the status box of its
// object, in a div of id elementId + "-bubble-content".
div* graphicalViewBubbleContent(const std::string& elementId, const pagepath& path,
                                const tqlquery::Object& node, const tqlquery::Object& object,
                                const tqlquery::Object& tree, int32_t status, int64_t start,
                                int64_t end);

// The view's background picture from the graph image program, at its own
// size.
GraphicalViewImage* makeGraphicalViewImage(const tqlquery::Object& view);

}  // namespace cgi::views
