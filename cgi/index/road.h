// The request road of index.cgi: one run answers one request. The entry
// prepares the request, run_request logs in, redirects, runs the page frame
// and retries after failures, and the error pages stop a run with a message.
// The request's state is process-wide and lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/web_configuration.h"
#include "cgi/widgets/page.h"

namespace comquery {
class Session;
}

namespace cgi {

// What the road hands a request to once it is logged in (the page frame)
// and the two text modes of the status pages. Each writes its answer.
struct RoadSections {
    std::function<void(const pagepath&)> mainView;
    std::function<void(const pagepath&)> plainTextOverview;
    std::function<void(const pagepath&)> minimalHtmlOverview;
};
// The page frame and the status pages of this build.
RoadSections standardSections();

// The text at the end of the error pages: whom to ask for help, set by
// whoever packages the system.
const char* supportAddress();

web_configuration_t& webConfiguration();

// The logged-in session, or null before login.
comquery::Session* session();
void setSession(std::unique_ptr<comquery::Session> session);
// Ends the session object (the server's session only when it was marked to
// end on close).
void destroySession();

// "KelvunSession" followed by the current server text.
std::string sessionCookieName();
// The form token of a session: what a request must carry before the run
// may change the server's data.
std::string formTokenFor(const std::string& sessionIdText);

// A complete error page on standard output, then exit code 1.
[[noreturn]] void error_page(const std::string& caption, const std::string& text);
[[noreturn]] void interface_error();
[[noreturn]] void consistency_error(const std::string& description);
// The page of a link whose object the server's answer does not hold.
[[noreturn]] void not_found_error();

// The request loop; returns only after a redirect or a text mode. It hands
// requests to the sections that index_main or setRoadSections installed.
int run_request(const pagepath& path, int retries);
void setRoadSections(const RoadSections& roadSections);

// The program's entry: exit code 0 or 1.
int index_main(int argc, char** argv, const RoadSections& sections = standardSections());

}  // namespace cgi
