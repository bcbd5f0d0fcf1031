/*
 * Signs in to a monitoring server named by the request, queries the session's domain and writes
 * the status of its tree to standard output, as tab-indented text or as nested element lines. Both
 * page functions go through overview_login, which also installs the session for the request, then
 * print recursively from one query's answer, flush and end the session. The text page lets errors
 * pass to its caller, while the HTML page, whose header is already out, turns them into a line of
 * the body. The applet page is built from the configuration alone and needs no login.
 */
#include "cgi/overview/text_overview.h"

#include <iostream>
#include <memory>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/metainfo.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/images.h"
#include "common/errors.h"
#include "common/port_number.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "render/kvml/kvml.h"

namespace overview {

namespace {

// The status numbers are read and their names fetched under this same enumeration; with two
// different ones the lookup in status_name would miss.
constexpr uint32_t kStatusEnum = 0x10005;

// Names the properties the text printers read. A printer that needs another one has to have it
// added here, in both check branches if it belongs to a check.
constexpr const char* kTreeQuery =
    "Domain*[treeLabel]>(StatusInfo[checkin,network,system]| Node$[treeLabel] > "
    "(StatusInfo[checkin,network,system] | CheckGroup[treeLabel] > (Check[longLabel]{ active = "
    "true } > ScoreInfo[status] | CheckGroup* > Check[longLabel]{ active = true } > "
    "ScoreInfo[status])))";

// Opens the stream without a time-out, so reads and writes on it block until the server moves. The
// lambda converts the BufferIo pointer to the interface the session code expects.
const comquery::StreamFactory kFactory = [](const std::string& host, uint16_t port) {
    return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, port));
};

// The count must not be negative, as the cast would make it a huge length. Depths here start at 0
// and only grow.
std::string indent_tabs(int n) { return std::string(static_cast<std::size_t>(n), '\t'); }
std::string indent_spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Attribute values of the element lines stand between apostrophes, which
// the shared escape writes as "&#39;".
std::string escaped(const std::string& text) { return kvml::escapeHtml(text); }

// The result still belongs to o and is valid only as long as o is; null when no direct child has
// the class.
const tqlquery::Object* firstChild(const tqlquery::Object& o, const char* className) {
    for (const auto& child : o.children()) {
        if (child->className() == className) return child.get();
    }
    return nullptr;
}

// A number without a name, perhaps from a server with other values, prints a fixed text instead of
// ending the page.
std::string status_name(const tqlquery::Object& o, const std::string& property,
                        const StatusNames& names) {
    const auto it = names.find(o.get_enum(property, kStatusEnum));
    return it == names.end() ? std::string("Unknown Enumeration Value") : it->second;
}

// Writes no line end and, for an object without a StatusInfo child, nothing at all, so the caller
// can always put it between label and newline.
void print_status_line(std::ostream& out, const tqlquery::Object& o, const StatusNames& names) {
    const tqlquery::Object* info = firstChild(o, "StatusInfo");
    if (info == nullptr) return;
    out << "\tN: " << status_name(*info, "network", names)
        << "\tC: " << status_name(*info, "checkin", names)
        << "\tA: " << status_name(*info, "system", names);
}

void print_score_status(std::ostream& out, const tqlquery::Object& o, const StatusNames& names) {
    const tqlquery::Object* score = firstChild(o, "ScoreInfo");
    if (score != nullptr) out << '\t' << status_name(*score, "status", names);
}

// Nested groups are flattened into their top group, at its check depth.
void print_check_group(std::ostream& out, const tqlquery::Object& g, int depth,
                       const StatusNames& names) {
    for (const auto& child : g.children()) {
        if (child->className() == "CheckGroup") {
            print_check_group(out, *child, depth, names);
            continue;
        }
        // Whatever is not a CheckGroup is printed as a check, which holds because kTreeQuery asks
        // for only these two kinds below a group.
        out << indent_tabs(depth) << child->get_text("longLabel");
        print_score_status(out, *child, names);
        out << '\n';
    }
}

// A node at depth 1 has its label and its group headings behind one tab and its checks behind two.
// Its StatusInfo child is used for the label line and skipped in the loop.
void print_node(std::ostream& out, const tqlquery::Object& n, int depth, const StatusNames& names) {
    out << indent_tabs(depth) << n.get_text("treeLabel");
    print_status_line(out, n, names);
    out << '\n';
    for (const auto& child : n.children()) {
        if (child->className() != "CheckGroup") continue;
        out << indent_tabs(depth) << "*** " << child->get_text("treeLabel") << " ***\n";
        print_check_group(out, *child, depth + 1, names);
    }
}

std::string argument(const cgi::pagepath& path, const char* name) {
    std::string value = path.getParameter(name);
    if (value.empty()) {
        throw error::EParseError(std::string("No ") + name + " specified in the arguments");
    }
    return value;
}

}  // namespace

// Goes through the children twice, so that subdomains come before nodes whatever their order in
// the answer. A heading is written with the first child of its kind and is missing when there is
// none. From depth 0, a subdomain stands at 1 and that subdomain's nodes at 2.
void print_domain(std::ostream& out, const tqlquery::Object& d, int depth,
                  const StatusNames& names) {
    out << indent_tabs(depth) << d.get_text("treeLabel");
    print_status_line(out, d, names);
    out << '\n';
    bool heading = false;
    for (const auto& child : d.children()) {
        if (child->className() != "Domain") continue;
        if (!heading) out << indent_tabs(depth) << "*** Domains ***\n";
        heading = true;
        print_domain(out, *child, depth + 1, names);
    }
    heading = false;
    for (const auto& child : d.children()) {
        if (child->className() != "Node") continue;
        if (!heading) out << indent_tabs(depth) << "*** Nodes ***\n";
        heading = true;
        print_node(out, *child, depth + 1, names);
    }
}

// Gives the numbers in the order network, checkin, system, with 0 for what is not known. The first
// StatusInfo or ScoreInfo child decides and ends the search.
std::array<uint32_t, 3> status_triple(const tqlquery::Object& o) {
    std::array<uint32_t, 3> out{0, 0, 0};
    for (const auto& child : o.children()) {
        if (child->className() == "StatusInfo") {
            out[0] = child->get_enum("network", kStatusEnum);
            out[1] = child->get_enum("checkin", kStatusEnum);
            out[2] = child->get_enum("system", kStatusEnum);
            return out;
        }
        if (child->className() == "ScoreInfo") {
            // A score is a single number, so the properties of the object choose its place. With a
            // score of 3, an object that has agentId gives {0, 0, 3}, one with remoteName or
            // snmpId gives {3, 0, 0}, and one with none of them stays at zeros. agentId is asked
            // first and wins over the others.
            if (o.has("agentId")) {
                out[2] = child->get_enum("status", kStatusEnum);
            } else if (o.has("remoteName") || o.has("snmpId")) {
                out[0] = child->get_enum("status", kStatusEnum);
            }
            return out;
        }
    }
    return out;
}

void print_status_element(std::ostream& out, const tqlquery::Object& o, int indent) {
    // has comes before is_null and get_text, so that an object whose answer lacks the property
    // still gets a label.
    const std::string label =
        o.has("treeLabel") && !o.is_null("treeLabel") ? o.get_text("treeLabel") : "[UNKNOWN]";
    const std::array<uint32_t, 3> triple = status_triple(o);
    out << indent_spaces(indent) << "<" << o.className() << " id='" << escaped(o.id()) << "' "
        << "treeLabel='" << escaped(label) << "' netstatus='" << triple[0] << "' "
        << "checkinstatus='" << triple[1] << "' agentstatus='" << triple[2] << "'>\n";
    // Only these four kinds become elements; StatusInfo and ScoreInfo children have already gone
    // into the attributes of their parent. Each level is indented by four more blanks.
    for (const auto& child : o.children()) {
        const std::string& kind = child->className();
        if (kind == "Domain" || kind == "Node" || kind == "CheckGroup" || kind == "Check") {
            print_status_element(out, *child, indent + 4);
        }
    }
    out << indent_spaces(indent) << "</" << o.className() << ">\n";
}

// Checks everything it can before connecting: missing arguments, the form of the server's address
// and the configured list. The returned reference is to the session held by the cgi runtime, so it
// must not be used after another session is set there.
comquery::Session& overview_login(const cgi::pagepath& path) {
    const std::string server = argument(path, "server");
    const std::string user = argument(path, "username");
    const std::string password = argument(path, "passwd");
    const std::string domain = argument(path, "tld");
    // The address is split at the first colon: "alpha:1234" gives the host "alpha" and the port
    // text "1234". Without a colon there is no default port, but an error.
    const std::size_t colon = server.find(':');
    if (colon == std::string::npos)
        throw error::EParseError("Error parsing: " + quoteEscaped(server));
    const std::string host = server.substr(0, colon);
    const std::string portText = server.substr(colon + 1);
    const int32_t number = parseInt(portText);
    const std::optional<uint16_t> port = ports::portOf(number);
    if (!port) throw error::EParseError("Error parsing: " + quoteEscaped(portText));
    // The request names the server: only the configured ones are asked,
    // so that the overview cannot be made to connect anywhere else.
    bool configured = false;
    // The host is compared as written, without resolving it, so another name for a configured
    // server is refused. The port must match as well.
    for (const server_entry_t& entry : cgi::webConfiguration().servers) {
        if (entry.host == host && entry.port == *port) configured = true;
    }
    if (!configured) {
        throw error::EFatal(
            "The requested server does not match any in the webinterface configuration");
    }
    // Asked before the login, so that an unreachable server gets its own message rather than a
    // failed login's.
    if (!comquery::probeServer(kFactory, host, *port)) {
        throw error::EFatal("Server is down");
    }
    cgi::setSession(
        comquery::login(kFactory, host, *port, cgi::remoteIdentity(), user, password, domain));
    // Has to follow setSession, since it passes on the session just stored there.
    cgi::setRequestSession(cgi::session());
    return *cgi::session();
}

void write_plain_text(std::ostream& out, comquery::Session& session) {
    out << "Kelvun text overview page\n\n";
    // The Select is given up through release() and not by delete. The holder does this on every
    // way out, also when a call below raises, and keeps the answer alive while the tree is
    // printed.
    auto* select = new tqlquery::Select(session.domainId(), kTreeQuery, 0);
    const std::unique_ptr<tqlquery::Select, void (*)(tqlquery::Select*)> held(
        select, [](tqlquery::Select* s) { s->release(); });
    session.send(*select);
    session.await(*select);
    const tqlquery::Object& domain = select->find_result(session.domainId());
    // Fetched once for the whole tree and before its first line, so a failure here leaves only the
    // title written.
    const StatusNames names = metainfo::enumNames(kStatusEnum, session);
    print_domain(out, domain, 0, names);
}

// Fetches no status names, as the element lines carry the plain numbers.
void write_element_lines(std::ostream& out, comquery::Session& session) {
    auto* select = new tqlquery::Select(session.domainId(), ".! > .!", 0);
    const std::unique_ptr<tqlquery::Select, void (*)(tqlquery::Select*)> held(
        select, [](tqlquery::Select* s) { s->release(); });
    session.send(*select);
    session.await(*select);
    print_status_element(out, select->find_result(session.domainId()), 0);
}

void write_applet_page(std::ostream& out) {
    // The values are URL-encoded one by one, so that an "&" in a name does not start a new
    // parameter; the finished address is escaped once more where it enters the href attribute.
    const web_configuration_t& config = cgi::webConfiguration();
    // The link never carries a password: the applet's page is open to
    // anyone who reaches the web server.
    const std::string target = config.applet_base_address +
                               "index.cgi?path=3.1&server=" + cgi::urlEncode(config.applet_server) +
                               "&username=" + cgi::urlEncode(config.applet_username) +
                               "&tld=" + cgi::urlEncode(config.applet_domain);
    out << "<html><body>"
        << "<style>"
        << "body { border: 0px 0px 0px 0px; padding: 0px 0px 0px 0px; margin: 0px 0px 0px 0px; "
           "background: white; color: black; font-family: Verdana, Arial, sans-serif; "
           "font-size: 8pt; } "
        << "table { #border-bottom: solid rgb(140,140,255) 3px; } "
        << "a:link { color: black; text-decoration: none; } "
        << "a:visited { color: black; } "
        << "a:current { color: black; } "
        << "a:hover { #color: rgb(40,40,100); background: rgb(240,250,255); } "
        << "h2 { background-color: rgb(210,230,240); }"
        << "</style>"
        << "<table cellspacing=\"0\" cellpadding=\"0\" width=\"100%\"><tr><td>"
        << "<a href=\"" << escaped(target) << "\">"
        << "<h2><img src=\"" << escaped(config.image_url_prefix)
        << cgi::images::appletLamp.normal.file << "\" alt=\"\"> Kelvun Monitoring Applet</h2>"
        << "<p>This applet will show you the status of the Kelvun root domain. The top lamp "
           "indicates net status, the middle lamp indicates agent checkin status and the bottom "
           "lamp indicates agent checks status</p><br>"
        << "</a></td></tr></table></body></html>";
}

void plain_text_status_overview(const cgi::pagepath& path) {
    comquery::Session& session = overview_login(path);
    write_plain_text(std::cout, session);
    // Flushed before the session ends, so the text is out even if ending it raises.
    std::cout.flush();
    session.endSession();
}

void minimal_html_status_overview(const cgi::pagepath& path) {
    std::cout << "Content-Type: text/html; charset=UTF-8\n\n";
    // Elements count from 0, so a path such as 3.0 gives the applet page, while 3.1, to which that
    // page links, goes on to the login.
    if (path.depth() == 2 && path.element(1) == 0) {
        write_applet_page(std::cout);
        std::cout << '\n';
        return;
    }
    try {
        comquery::Session& session = overview_login(path);
        write_element_lines(std::cout, session);
        std::cout.flush();
        session.endSession();
    } catch (const error::Exception& e) {
        // The header is written: the line is the HTML body, and what the
        // error quotes (a server's text, a typed argument) is escaped.
        std::cout << "A fatal error was encountered. The error message was: \"" << escaped(e.text())
                  << "\"\n";
    }
}

}  // namespace overview
