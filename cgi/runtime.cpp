/*
 * Holds the state one request shares between its pages and answers whether the login may change an
 * object. The session, clock offset, zone and hooks sit in function-local statics, the user and
 * profile in plain pointers. The permission checks combine them: the session names the login's own
 * domain, a select run from there shows what lies below it, and the user object carries the
 * capabilities. setRequestSession must run before changeable or changeable_all, as both
 * dereference the session first.
 */
#include "cgi/runtime.h"

#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"

namespace cgi {

namespace {
int64_t& clockOffset() {
    static int64_t offset = 0;
    return offset;
}
// A function-local static is built on first use, so a hook may be registered from another file's
// static initializer, whatever the order in which the files are initialized.
std::vector<std::function<void()>>& resetHooks() {
    static std::vector<std::function<void()>> hooks;
    return hooks;
}
}  // namespace

static TimeZone& zoneRecord() {
    static TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

static comquery::Session*& sessionRecord() {
    static comquery::Session* session = nullptr;
    return session;
}

namespace {
// A null user grants rather than refuses: changeable_all and may_change_class both return true
// without one.
const tqlquery::Object* userRecord = nullptr;
const tqlquery::Object* profileRecord = nullptr;
}  // namespace

const tqlquery::Object* current_user() { return userRecord; }
const tqlquery::Object* current_user_profile() { return profileRecord; }
void setCurrentUser(const tqlquery::Object* user, const tqlquery::Object* profile) {
    userRecord = user;
    profileRecord = profile;
}

comquery::Session* requestSession() { return sessionRecord(); }
void setRequestSession(comquery::Session* session) { sessionRecord() = session; }

bool changeable(const std::string& id, const std::string& steps) {
    comquery::Session& session = *sessionRecord();
    const std::string own = session.domainId();
    // Steps "NodeClass" gives "Domain* > NodeClass{id=...}". The query is built ahead of the
    // shortcut below, so idLiteral gets to refuse a malformed id before anything else happens.
    const std::string query = "Domain* > " + steps + "{id=" + tqlquery::idLiteral(id) + "}";
    if (id == own) return true;
    const auto release = [](tqlquery::Select* s) { s->release(); };
    // The select is given back through release, also when send or await throws.
    std::unique_ptr<tqlquery::Select, decltype(release)> found(new tqlquery::Select(own, query, 0u),
                                                               release);
    session.send(*found);
    session.await(*found);
    return found->find_result_opt(own) != nullptr;
}

namespace {
// Walks every depth, because the matched objects hang below the domains that lead to them.
void collectIds(const tqlquery::Object& object, std::set<std::string>& seen) {
    seen.insert(object.id());
    for (const auto& child : object.children()) collectIds(*child, seen);
}
}  // namespace

bool changeable_all(const std::vector<std::string>& ids) {
    comquery::Session& session = *sessionRecord();
    const std::string own = session.domainId();
    // A set, so an id given twice is asked for once.
    std::set<std::string> wanted;
    for (const std::string& id : ids) {
        (void)tqlquery::idLiteral(id);  // a malformed id is refused before anything is sent
        if (id != own) wanted.insert(id);
    }
    // Before the page frame has loaded the login's user there is no login
    // to judge, as with the capabilities.
    if (wanted.empty() || own == session.rootId() || userRecord == nullptr) return true;
    std::string set;
    for (const std::string& id : wanted) set += (set.empty() ? "" : ", ") + tqlquery::idLiteral(id);
    // A domain's own children, and anything further down below them.
    const std::string in = "{id in {" + set + "}}";
    const std::string query = "Domain* > (." + in + " | .* > ." + in + ")";
    const auto release = [](tqlquery::Select* s) { s->release(); };
    std::unique_ptr<tqlquery::Select, decltype(release)> found(new tqlquery::Select(own, query, 0u),
                                                               release);
    session.send(*found);
    session.await(*found);
    const tqlquery::Object* top = found->find_result_opt(own);
    if (top == nullptr) return false;
    std::set<std::string> seen;
    collectIds(*top, seen);
    // One missing id refuses the whole lot: with a and b wanted and only a in the tree, the answer
    // is false.
    for (const std::string& id : wanted)
        if (seen.count(id) == 0) return false;
    return true;
}

bool may_change_class(const std::string& className) {
    const tqlquery::Object* user = userRecord;
    if (user == nullptr) return true;
    // The user's select carries every capability; one that does not was
    // asked for less, and leaves the judgement to the server.
    static const struct {
        const char* className;
        const char* capability;
    } governed[] = {
        {"Domain", "capDomains"},           {"Node", "capNodes"},
        {"NodeClass", "capNodes"},          {"User", "capUsers"},
        {"AlertGroup", "capGroups"},        {"Report", "capReports"},
        {"ReportResult", "capReports"},     {"Check", "capChecks"},
        {"CheckAccumulation", "capChecks"}, {"MultiCheck", "capChecks"},
        {"NodeClassRegexRule", "capNodes"},
    };
    // The class must match exactly and the first match decides. "MultiCheck" reads capChecks,
    // while "View" is not listed and falls through to true.
    for (const auto& g : governed)
        if (className == g.className) return user->get_bool_opt(g.capability, true);
    return true;
}

int64_t requestTime() { return static_cast<int64_t>(std::time(nullptr)) + clockOffset(); }
void setServerClockOffset(int64_t seconds) { clockOffset() = seconds; }

const TimeZone& displayZone() { return zoneRecord(); }
void setDisplayZone(const TimeZone& zone) { zoneRecord() = zone; }

void registerResetHook(std::function<void()> hook) { resetHooks().push_back(std::move(hook)); }

// A hook must not register another one: growing the vector would invalidate this loop. A hook that
// throws keeps the later ones from running.
void runResetHooks() {
    for (const auto& hook : resetHooks()) hook();
}

}  // namespace cgi
