#include <iostream>
#include <memory>

#include "cgi/comquery.h"
#include "cgi/index/login.h"
#include "cgi/index/road.h"
#include "cgi/pagepath.h"
#include "cgi/query_parser.h"
#include "cgi/reportdisplay/report_objects.h"
#include "cgi/web_configuration.h"
#include "common/errors.h"
#include "common/time_zone.h"
#include "render/kvml/kvml.h"
#include "render/report_html/report_html.h"

namespace reportdisplay {

namespace {

const char* const kHeader = "content-type: text/html\r\nCache-Control: no-cache\r\n\r\n";

int fatalPage(const std::string& message) {
    std::cout << kHeader << kvml::escapeHtml(message);
    std::cout.flush();
    return 0;
}

}  // namespace

int reportdisplay_main() {
    try {
        const TimeZone zone = timezone_init(TimeZone::OWN_ZONE);
        cgi::pagepath path;
        std::unique_ptr<comquery::Session> session;
        // The page path joins the login's scope: an address that cannot be
        // read gets the page's error, as a login that fails does, rather
        // than an answer with no page at all.
        try {
            path = cgi::pagepath::fromRequest();
            web_configuration_t& config = cgi::webConfiguration();
            web_configuration_loader(config);
            session = cgi::web_login(path, config);
        } catch (const error::Exception& e) {
            return fatalPage("Could not connect to Kelvun Server: " + e.text());
        }
        if (!session)
            return fatalPage("Did not get enough information to connect to the Kelvun Server");

        std::cout << kHeader;
        try {
            const std::string id = path.getParameter("rep_inst");
            // Only an object id reaches the server; the empty one is asked
            // for like any other and found missing there.
            if (!id.empty()) (void)tqlquery::idLiteral(id);
            CgiReportInstance instance(id, *session);
            CgiImageGenerator images(instance);
            report::html::writeReport(std::cout, instance, kHeadText, images, zone, true);
        } catch (const error::Exception& e) {
            session.reset();
            std::cout << "Error printing report: " << kvml::escapeHtml(e.text());
        }
        session.reset();
        std::cout.flush();
        return 0;
    } catch (const error::Exception& e) {
        std::cerr << "Caught: " << e.text() << "\n";
        return 1;
    }
}

}  // namespace reportdisplay
