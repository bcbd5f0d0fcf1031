// What the road of index.cgi hands a logged-in request to: the page frame,
// and the two text modes of the status overview, which come with the
// status pages; until then the text modes answer with a line that says so.
#include <iostream>

#include "cgi/index/main_view.h"
#include "cgi/index/road.h"

namespace cgi {

namespace {

void noOverview(const pagepath&) {
    std::cout << "The status overview is not part of this build.\n";
}

}  // namespace

RoadSections standardSections() { return {main_view, noOverview, noOverview}; }

}  // namespace cgi
