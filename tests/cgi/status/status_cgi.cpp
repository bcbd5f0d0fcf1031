// index.cgi with the status pages as the content of section 1, for the
// served tests until the status section's own dispatcher takes 1.1 and the
// node pages: 1.1 the overview, 1.1.N a node's page N without the node's
// frame; never installed.
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/overview.h"
#include "cgi/widgets/text.h"

int main(int argc, char** argv) {
    cgi::setSectionEntry(cgi::Section::overview, [](const cgi::pagepath& path) -> cgi::content* {
        if (path.depth() == 2) return cgi::status::status_overview(path);
        if (path.depth() == 3) {
            switch (path.element(2)) {
                case 1:
                    return cgi::status::node_problem_checks(path);
                case 2:
                    return cgi::status::node_net_checks(path);
                case 3:
                    if (cgi::content* page = cgi::status::node_agent_checks(path)) return page;
                    return new cgi::textfield("No AgentChecks configured", 0);
                case 4:
                    return cgi::status::node_snmp_checks(path);
                case 6:
                    return cgi::status::incident_log_page(path, "node");
                case 7:
                    return cgi::status::node_info_page(path);
                default:
                    break;
            }
        }
        return new cgi::textfield("This page is not part of this test program.", 0);
    });
    return cgi::index_main(argc, argv);
}
