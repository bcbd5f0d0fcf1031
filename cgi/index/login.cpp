#include "cgi/index/login.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/osal_socket.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/bignum_text.h"
#include "common/errors.h"
#include "common/port_number.h"
#include "common/text_parse.h"

namespace cgi {

namespace {

const comquery::StreamFactory kFactory = [](const std::string& host, uint16_t port) {
    return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, port));
};

// The login page is open to anyone: it names the administrator's account
// but never a password.
constexpr const char* kLoginHint = "The default username is \"admin\".";

std::string serverText(const std::string& host, int32_t port) {
    return host + ":" + std::to_string(port);
}

// The links' view of the login, kept in step with the configuration record.
void publishLinkSession(const web_configuration_t& config) {
    LinkSession link = linkSession();
    link.severalServers = config.servers.size() > 1;
    link.currentServer = config.current_server;
    link.sessionId = config.session_id;
    link.sessionCookie = false;
    try {
        link.sessionCookie = !config.current_server.empty() && hasCookie(sessionCookieName());
    } catch (const error::Exception&) {
        // A cookie header that cannot be read holds no session: the links
        // carry it instead.
    }
    setLinkSession(link);
}

// The session id of a link or a cookie: hexadecimal digits of at most 128
// bits, the widest id a server gives. Anything else is no session (and
// never reaches the encoder, whose buffer holds only ids of that size).
std::optional<security::BigNum> hexSessionId(const std::string& text) {
    constexpr std::size_t kMaxDigits = 32;
    const std::size_t first = text.find_first_not_of('0');
    const std::size_t significant = first == std::string::npos ? 0 : text.size() - first;
    if (text.empty() || text.size() > 2 * kMaxDigits || significant > kMaxDigits ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    security::BigNum id;
    security::fromHex(id, text);
    return id;
}

// A user name, password or domain of a login is at most this long, far
// beyond any account's. A longer one posted would be copied into the
// login's message and echoed twice into the login page, so that 16 MiB of
// credentials cost five times that: it is refused as a wrong one, unasked.
constexpr std::size_t kMaxLoginText = 4096;

std::unique_ptr<comquery::Session> loginWith(const std::string& host, uint16_t port,
                                             const std::string& user, const std::string& password,
                                             const std::string& domain) {
    if (user.size() > kMaxLoginText || password.size() > kMaxLoginText ||
        domain.size() > kMaxLoginText)
        throw errors::connect_error("Wrong username / password");
    return comquery::login(kFactory, host, port, remoteIdentity(), user, password, domain);
}

// The first value posted under the name, "" when there is none or when it
// is longer than a login takes (never copied then).
std::string loginFormValue(const char* name) {
    const FormFields& fields = formFields();
    const auto it = fields.find(name);
    return it == fields.end() || it->second.size() > kMaxLoginText ? std::string() : it->second;
}

// Whether every value posted under the name fits a login.
bool fitsLogin(const char* name) {
    const auto [first, last] = formFields().equal_range(name);
    return first == last || first->second.size() <= kMaxLoginText;
}

// Why the server refused the session that the link or the cookie named,
// when it said: the login page that follows tells the user.
std::string& refusedSessionReason() {
    static std::string reason;
    return reason;
}

// The session of id, or null when the server no longer has it (its reason
// kept when it gives one).
std::unique_ptr<comquery::Session> reopenKept(const std::string& host, uint16_t port,
                                              const security::BigNum& id) {
    try {
        return comquery::reopenSession(kFactory, host, port, id);
    } catch (const errors::session_ended& ended) {
        refusedSessionReason() = ended.reason();
    } catch (const errors::connect_error&) {
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<comquery::Session> web_login(const pagepath& path, web_configuration_t& config) {
    std::string requested = getFormValue("SERVER");
    if (requested.empty()) requested = path.getParameter("server");
    std::string host;
    uint16_t port = 0;
    if (requested.empty()) {
        if (config.servers.size() != 1) return nullptr;
        host = config.servers[0].host;
        // The list's ports were bounded when it was read.
        const std::optional<uint16_t> configured = ports::portOf(config.servers[0].port);
        if (!configured) return nullptr;
        port = *configured;
    } else {
        const std::size_t colon = requested.find(':');
        if (colon == std::string::npos) throw error::EParseError("No colon found in server");
        host = requested.substr(0, colon);
        int32_t number = 0;
        try {
            number = parseInt(requested.substr(colon + 1));
        } catch (const error::Exception& e) {
            throw error::EParseError("Error parsing port number: " + e.message());
        }
        // Beyond 16 bits a number would wrap to another (configured) port.
        const std::optional<uint16_t> requestedPort = ports::portOf(number);
        if (!requestedPort)
            throw error::EParseError("Error parsing port number: " + std::to_string(number) +
                                     " is out of range");
        port = *requestedPort;
        bool configured = false;
        for (const server_entry_t& entry : config.servers) {
            if (entry.host == host && entry.port == port) configured = true;
        }
        if (!configured) {
            throw error::EFatal(
                "The requested server does not match any in the webinterface configuration");
        }
    }
    config.current_server = serverText(host, port);
    publishLinkSession(config);

    try {
        if (!comquery::probeServer(kFactory, host, port)) return nullptr;
    } catch (const error::Exception&) {
        return nullptr;
    }

    std::unique_ptr<comquery::Session> session;
    if (hasFormValue("USERNAME") && hasFormValue("PASSWD") && hasFormValue("TLD")) {
        if (!fitsLogin("USERNAME") || !fitsLogin("PASSWD") || !fitsLogin("TLD"))
            throw errors::connect_error("Wrong username / password");
        session = loginWith(host, port, getFormValue("USERNAME"), getFormValue("PASSWD"),
                            getFormValue("TLD"));
    } else {
        const std::optional<security::BigNum> linked =
            path.hasParameter("session_id") ? hexSessionId(path.getParameter("session_id"))
                                            : std::nullopt;
        // An expired session in the URL: the credentials or the cookie
        // may still do.
        if (linked) session = reopenKept(host, port, *linked);
        if (!session && path.hasParameter("username") && path.hasParameter("passwd") &&
            path.hasParameter("tld")) {
            session = loginWith(host, port, path.getParameter("username"),
                                path.getParameter("passwd"), path.getParameter("tld"));
        } else if (!session && hasCookie(sessionCookieName())) {
            const std::optional<security::BigNum> id = hexSessionId(getCookie(sessionCookieName()));
            if (!id) return nullptr;
            session = reopenKept(host, port, *id);
        }
    }
    if (!session) return nullptr;
    refusedSessionReason().clear();
    config.session_id = security::toHexString(session->sessionId(), 0);
    publishLinkSession(config);
    return session;
}

void login_form(const pagepath& path, page& target, const pagepath& formTarget,
                const std::vector<server_entry_t>& available, const std::string& requestedServer,
                const std::string& userName, const std::string& domain, bool failed,
                const std::string& notice) {
    const web_configuration_t& config = webConfiguration();
    auto* table = new tabular(false, "");
    auto* header = new tabheader();
    header->add(new textfield(failed ? "Login failed - try again" : "Login"));
    table->addLine(header);
    if (!notice.empty()) {
        table->newLine();
        table->add(new textfield(notice));
    }

    auto helpLink = [](const char* key) {
        pagepath help;
        help.setParameter("purehelp", key);
        return (new newlink(help, new textfield("?"), 1))->setWindowSize(200, 300);
    };

    table->newLine();
    table->add(
        new ToolTip(new joined({new textfield("Username"), helpLink("loginusername")}), kLoginHint),
        2);
    auto* user = new GenericEdit("USERNAME", userName);
    user->id = "username";
    table->add(user);

    table->newLine();
    table->add(new ToolTip(new joined({new textfield("Password")}), kLoginHint), 2);
    table->add(new GenericPassword("PASSWD", ""));

    table->newLine();
    table->add(new ToolTip(new joined({new textfield("Kelvun Domain"), helpLink("logindomain")}),
                           "Kelvun Domain to log into. This is not a Windows NT Domain, but a "
                           "Kelvun specific domain. '.' is the root domain"),
               2);
    table->add(new GenericEdit("TLD", domain));

    if (config.servers.size() > 1) {
        table->newLine();
        table->addText("Server", 2);
        auto* servers = new GenericComboBox("SERVER");
        for (const server_entry_t& entry : available) {
            const std::string text = serverText(entry.host, entry.port);
            servers->addOption(text, text);
        }
        servers->setSelected(requestedServer);
        table->add(servers);
    }

    table->newLine();
    table->addText("PDA mode", 2);
    table->add((new GenericCheckBox("PDA", "yes"))->setChecked(style().pda()), 2);

    table->newLine();
    table->add(new GenericButton("ok", &images::okButton, "OK"), 1);

    target.addStartupScript(userName.empty() ? "focusId(\"username\");" : "focusId(\"PASSWD\");");
    pagepath posted = formTarget;
    if (!path.getParameter("goto").empty()) posted.setParameter("goto", path.getParameter("goto"));
    target.add(new loginlogo(new GenericForm(table, posted)));
}

void login_page(const pagepath& path, bool failed) {
    const web_configuration_t& config = webConfiguration();
    pagepath current = path;
    std::string requested = getFormValue("SERVER");
    if (requested.empty()) requested = path.getParameter("server");

    std::vector<server_entry_t> available;
    std::string lastError;
    std::vector<std::string> unreachable;
    for (const server_entry_t& entry : config.servers) {
        try {
            const std::optional<uint16_t> port = ports::portOf(entry.port);
            if (port && comquery::probeServer(kFactory, entry.host, *port)) {
                available.push_back(entry);
            }
        } catch (const error::Exception& e) {
            // The page is shown before any login: it names the server tried,
            // and only the web log the file its address came from.
            lastError = "Server " + serverText(entry.host, entry.port) + ": " + e.text();
            unreachable.push_back(lastError);
        }
    }
    if (available.empty() && !unreachable.empty()) {
        const std::string source = web_configuration_source(config);
        for (const std::string& text : unreachable)
            std::cerr << "Servers unavailable: " << text << " (" << source << ")\n";
    }

    if (path.getParameter("unsetcookie") == "true") {
        thePage.removeCookie(sessionCookieName());
        current.removeParameter("unsetcookie");
    }

    if (!available.empty()) {
        thePage.setTitle(config.title + (failed ? " - Login failed" : " - Login"));
        thePage.setRefresh(-1, "");
        // What the form echoes is no longer than a login takes: a longer
        // text posted is left out, not written back twice.
        std::string domain = loginFormValue("TLD");
        if (domain.empty()) domain = path.getParameter("tld");
        if (domain.size() > kMaxLoginText) domain.clear();
        if (domain.empty()) domain = config.default_domain;
        std::string user = loginFormValue("USERNAME");
        if (user.empty()) user = path.getParameter("username");
        if (user.size() > kMaxLoginText) user.clear();
        pagepath formTarget;
        if (path.depth() > 1) {
            // The query text of the page asked for, without "index.cgi?".
            const std::string link = pageLink(current, false);
            formTarget.setParameter("goto", link.size() > 10 ? link.substr(10) : "");
        }
        // A posted login that failed is about the credentials, not the
        // session the browser had.
        login_form(path, thePage, formTarget, available, requested, user, domain, failed,
                   failed ? "" : refusedSessionReason());
    } else {
        thePage.setTitle(config.title + " - Servers unavailable");
        auto* box = new messagebox("Servers unavailable", messagebox::info);
        box->add(new textfield(
            "The Kelvun Servers are currently not ready to service user requests. Please check "
            "back later, or contact the server administrator if you suspect the servers are not "
            "intentionally down for maintenance."));
        box->add(new textfield(lastError));
        box->setPrimaryButton(pagepath(), 4);
        thePage.add(box);
    }
    lazy::realizeAll();
    thePage.write(std::cout, current);
    std::cout.flush();
    std::exit(0);
}

void logout() {
    if (comquery::Session* s = session()) s->endOnClose = true;
    destroySession();
    pagepath root;
    root.setParameter("unsetcookie", "true");
    throw NewPage(root);
}

}  // namespace cgi
