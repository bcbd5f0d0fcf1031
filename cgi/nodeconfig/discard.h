// Discarding what a node overrides of the checks its node classes give it:
// the overridden properties of the selected checks, their own log-check
// rules and comments, and the events they added or changed in their plans,
// so that the checks follow their node class again. Every change of every
// check is sent before the first answer is awaited; the outcome report
// says what happened to each check.
#pragma once

#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/content.h"

namespace nodeconfig {

// The part of a query text below a check that finds what discarding
// undoes, each step carrying the mark text.
std::string discard_selector(const std::string& mark);

// Appends a copy of every overridden property of the object, in its
// property order, marked inherited so that an update makes it inherited
// again.
void collect_overridden(tqlquery::PropertyList& out, const tqlquery::Object& object);

// Page 1.2.2.4.10.1: the confirmed discarding of the selected checks.
cgi::content* discard_overrides(const cgi::pagepath& page,
                                const std::vector<std::string>& selection);

}  // namespace nodeconfig
