// The page frame of every interactive page of index.cgi and the section
// entries through which the page subsystems fill it.
//
// main_view reads what the frame needs (the user and the profile, the
// cluster state, quick links, new agents), builds the header with its tabs,
// search box, breadcrumbs and left boxes, and hands the page to the section
// that the second path element names. A section entry takes the current
// path and returns its content widget, which the frame puts below the
// breadcrumbs. Instead it may add widgets, scripts or settings to thePage
// directly, throw cgi::ReplaceContent (the frame is dropped and the widget
// answers alone), throw cgi::NewPage (a redirect) or raise an
// error::Exception (the request loop retries and finally shows "Exception
// caught"). The entries of tools, soundApplet and help answer in a window of
// their own: they throw cgi::ReplaceContent or write their answer and exit.
//
// A page subsystem hooks in by installing its entry with setSectionEntry
// before the request runs: index.cgi's own entry (index_main.cpp) installs
// the standard ones, and a test program may install one of its own. A
// section that nobody installed shows a placeholder naming its page.
// Entries read the session through cgi::requestSession(), the user and the
// profile through cgi::current_user() and cgi::current_user_profile(), and
// the header through cgi::theLogo; all are set before an entry runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

// The sections by the value of path element 1.
enum class Section : int32_t {
    overview = 1,
    configuration = 2,
    views = 3,
    setup = 5,
    alerts = 6,
    search = 7,
    tools = 25,
    soundApplet = 26,
    help = 99,
};

// A null widget adds nothing to the frame.
using SectionEntry = std::function<content*(const pagepath& current)>;

// Replaces the entry of a section; an empty function brings the placeholder
// back.
void setSectionEntry(Section section, SectionEntry entry);
const SectionEntry& sectionEntry(Section section);

// The pages inside a section that another page subsystem serves, by the
// dotted path under which the section's dispatcher looks them up (such as
// "1.2.3.1"): the dispatcher chooses the page, the subsystem installs what
// draws it. A page that nobody installed shows the placeholder.
void setPageEntry(const std::string& key, SectionEntry entry);
bool hasPageEntry(const std::string& key);
content* runPageEntry(const std::string& key, const pagepath& current);

// Builds and writes the framed page of the path (at least two elements)
// and ends the process with exit code 0; leaves otherwise by cgi::NewPage,
// by an error::Exception or through an error page. Needs the session of
// the request road.
[[noreturn]] void main_view(const pagepath& path);

}  // namespace cgi
