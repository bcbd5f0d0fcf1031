// The object ids that the configuration pages take from their URL
// parameters: only a well-formed id (tqlquery::idLiteral) reaches a
// request; anything else ends the page with error::EParseError
// "Malformed object id: ..." before a request is made of it.
#pragma once

#include <string>

#include "cgi/pagepath.h"

namespace config {

// The parameter's id, "" when the parameter is absent or empty.
std::string page_id(const cgi::pagepath& path, const std::string& name);
// The parameter's id, or the session's domain when it is empty.
std::string domain_or_session(const cgi::pagepath& path, const std::string& name);
// Whether the logged-in user has the capability; every one without a user
// object (the server still enforces its rights).
bool user_may(const char* capability);

}  // namespace config
