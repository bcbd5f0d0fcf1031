// The sections of this build behind the login. The page frame and the
// status pages come with their own subsystems; until then a logged-in
// request gets a plain page that names where it is, and the text modes a
// line that says they are not built in.
#include <cstdio>
#include <iostream>

#include "cgi/comquery.h"
#include "cgi/index/login.h"
#include "cgi/index/road.h"
#include "cgi/sitemap.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"

namespace cgi {

namespace {

void plainMainView(const pagepath& path) {
    if (path.depth() >= 2 && path.element(1) == 4) logout();
    const sitemap_node* node = sitemap_lookup(path);
    if (!node) interface_error();
    std::string title = node->title;
    if (const std::size_t at = title.find("%s"); at != std::string::npos) {
        title.replace(at, 2, node->object.empty() ? "" : path.getParameter(node->object));
    }
    thePage.setTitle(webConfiguration().title + " - " + title);
    thePage.add(new textfield(title, 1));
    if (comquery::Session* s = session()) {
        thePage.add(new textfield("Logged in as user " + s->userId(), 0));
    }
    thePage.add(new link(pagepath("1.4", path), new textfield("Logout")));
    thePage.write(std::cout, path);
}

void noOverview(const pagepath&) {
    std::cout << "The status overview is not part of this build.\n";
}

}  // namespace

RoadSections standardSections() { return {plainMainView, noOverview, noOverview}; }

}  // namespace cgi
