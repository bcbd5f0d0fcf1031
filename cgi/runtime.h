// Per-request services of the CGI runtime that the page code shares: the
// request's clock (the server's time as learnt at login), where the login
// may change things, and the hooks that clear per-response state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/time_zone.h"

namespace comquery {
class Session;
}
namespace tqlquery {
class Object;
}

namespace cgi {

// The session of the request to the server, once logged in (null before).
comquery::Session* requestSession();
void setRequestSession(comquery::Session* session);

// The logged-in user's object and the profile chosen for it, which the
// page frame reads before any page runs; null when not loaded (pages then
// grant every capability) or when the user has no profile. The objects
// belong to selects kept until the process ends.
const tqlquery::Object* current_user();
const tqlquery::Object* current_user_profile();
void setCurrentUser(const tqlquery::Object* user, const tqlquery::Object* profile);

// Whether the object lies where this login may change things: it is the
// login's own domain or lies in it or in a domain below it. The domains
// above the login's own, and what they hold, the login may read but not
// change. `steps` is the path of classes from a domain down to the object:
// "Domain" when the id names a domain, "NodeClass" for a node class,
// "NodeClass > NodeClassRegexRule" for a class's detection rule. A malformed
// id raises error::EParseError before anything is sent.
bool changeable(const std::string& id, const std::string& steps = "Domain");

// Whether every object lies where this login may change things, as
// changeable says, whatever its class and however deep below a domain it
// lies: one select for them all, none for a login of the root domain nor
// before the login's user is loaded (current_user).
bool changeable_all(const std::vector<std::string>& ids);

// Whether the login's capabilities let it change objects of the class,
// the way the menus offer their write actions; true for a class no
// capability governs (the server alone decides) and when no user is loaded.
bool may_change_class(const std::string& className);

// Seconds since 1970: the local clock plus the offset to the server's.
int64_t requestTime();
void setServerClockOffset(int64_t seconds);

// The zone in which pages show and read dates and times; the server's own
// zone until the runtime sets the configured one.
const TimeZone& displayZone();
void setDisplayZone(const TimeZone& zone);

// Appends a function that clears per-response state; runResetHooks calls
// them all in the order they were registered.
void registerResetHook(std::function<void()> hook);
void runResetHooks();

}  // namespace cgi
