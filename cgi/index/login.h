// Choosing the server of a request and obtaining its session, the login
// page that asks for credentials, and logging out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/web_configuration.h"

namespace comquery {
class Session;
}

namespace cgi {

class page;

// The session this request addresses: a posted login, a session_id
// parameter, URL credentials or the session cookie, in that order; null
// when no server or no credentials apply or the server does not answer.
// Records the chosen server and, on success, the session id in config.
std::unique_ptr<comquery::Session> web_login(const pagepath& path, web_configuration_t& config);

// The login page, or "Servers unavailable" when no server answers; exits 0.
// When web_login found the browser's session refused with a reason (a
// newer login of its user ended it), the page says so.
[[noreturn]] void login_page(const pagepath& path, bool failed);

// notice, when not empty, is the server's word on why the session the
// browser had is gone, shown above the fields.
void login_form(const pagepath& path, page& target, const pagepath& formTarget,
                const std::vector<server_entry_t>& available, const std::string& requestedServer,
                const std::string& userName, const std::string& domain, bool failed,
                const std::string& notice = "");

// Ends the session on the server and sends the browser to the root page,
// which then deletes the cookie.
[[noreturn]] void logout();

}  // namespace cgi
