// index.cgi with the status overview as the content of section 1, for the
// served tests until the status section's own dispatcher takes 1.1 and the
// node pages; never installed.
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/status/overview.h"
#include "cgi/widgets/text.h"

int main(int argc, char** argv) {
    cgi::setSectionEntry(cgi::Section::overview, [](const cgi::pagepath& path) -> cgi::content* {
        if (path.depth() == 2) return cgi::status::status_overview(path);
        return new cgi::textfield("This page is not part of this test program.", 0);
    });
    return cgi::index_main(argc, argv);
}
