// index.cgi: the web interface, one request per run.
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/status/status_section.h"

int main(int argc, char** argv) {
    cgi::setSectionEntry(cgi::Section::overview, cgi::status::status_section);
    return cgi::index_main(argc, argv);
}
