// The status box of one view entry: the box dispatcher picks the builder by
// the class of the entry's object (domain, domain narrowed to node classes,
// node, check or accumulation, or a view), and each builder takes the
// status from the status tree, asks the state filter, and fills a
// cgi::ViewBox with its title, alert id, side column and body.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/form.h"

namespace cgi::views {

// The box of the entry E whose object O was found in the status tree R;
// null when the state filter hides it. M is the select-all box that the
// boxes' selection check boxes join; null builds no side column (the
// bubbles of graphical views).
content* makeEntryBox(const pagepath& path, const tqlquery::Object& entry,
                      const tqlquery::Object& object, const tqlquery::Object& tree,
                      SelectionCheckBox* master, int64_t start, int64_t end);

content* domainViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                       const pagepath& path, SelectionCheckBox* master);
content* filteredDomainViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                               const pagepath& path, SelectionCheckBox* master);
content* nodeViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                     const pagepath& path, SelectionCheckBox* master);
content* checkViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                      const pagepath& path, int64_t start, int64_t end, SelectionCheckBox* master);

// The side column: the selection check box, then the comment, information
// link, actions and tool applet links the object has. domainPath goes to
// the tool applet (nodes only).
void addViewBoxExtras(const tqlquery::Object& entry, const tqlquery::Object& object, ViewBox* box,
                      const pagepath& path, SelectionCheckBox* master,
                      const std::string& domainPath);

// A calendar time in the fixed 24-character form ("Mon Dec 28 06:05:09
// 2026") and a line feed, in the user's time zone.
std::string calendarTime(int64_t t);

}  // namespace cgi::views
