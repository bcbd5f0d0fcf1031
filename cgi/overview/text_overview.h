// The two status overviews of index.cgi for scripts and the monitoring
// applet, outside the page frame: page path 2 is the plain-text overview of
// the login domain's tree, 3 the minimal-HTML element lines of the domain
// and its direct children, and exactly "3.0" a static page about the
// applet. Each request carries its own credentials ("server", "username",
// "passwd", "tld"), logs in, writes one answer and ends the session.
//
// The request road catches what these raise and writes the one fatal line.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"

namespace comquery {
class Session;
}

namespace overview {

// Path 2, after the road wrote the plain-text header.
void plain_text_status_overview(const cgi::pagepath& path);
// Path 3: writes its own header.
void minimal_html_status_overview(const cgi::pagepath& path);

// The login of both: the arguments checked in the order server, username,
// passwd, tld; the server must be one of the configuration; it must offer a
// login; the session becomes the road's.
comquery::Session& overview_login(const cgi::pagepath& path);

// The writers, on a session that is logged in.
void write_plain_text(std::ostream& out, comquery::Session& session);
void write_element_lines(std::ostream& out, comquery::Session& session);
// The applet's information page of "3.0", without the header.
void write_applet_page(std::ostream& out);

// Status value to name for the plain text; a value the table lacks is
// "Unknown Enumeration Value".
using StatusNames = std::map<uint32_t, std::string>;
void print_domain(std::ostream& out, const tqlquery::Object& d, int depth,
                  const StatusNames& names);
void print_status_element(std::ostream& out, const tqlquery::Object& o, int indent);
// {net, check-in, agent}.
std::array<uint32_t, 3> status_triple(const tqlquery::Object& o);

}  // namespace overview
