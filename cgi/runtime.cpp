#include "cgi/runtime.h"

#include <ctime>
#include <memory>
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
    const std::string query = "Domain* > " + steps + "{id=" + tqlquery::idLiteral(id) + "}";
    if (id == own) return true;
    const auto release = [](tqlquery::Select* s) { s->release(); };
    std::unique_ptr<tqlquery::Select, decltype(release)> found(new tqlquery::Select(own, query, 0u),
                                                               release);
    session.send(*found);
    session.await(*found);
    return found->find_result_opt(own) != nullptr;
}

int64_t requestTime() { return static_cast<int64_t>(std::time(nullptr)) + clockOffset(); }
void setServerClockOffset(int64_t seconds) { clockOffset() = seconds; }

const TimeZone& displayZone() { return zoneRecord(); }
void setDisplayZone(const TimeZone& zone) { zoneRecord() = zone; }

void registerResetHook(std::function<void()> hook) { resetHooks().push_back(std::move(hook)); }

void runResetHooks() {
    for (const auto& hook : resetHooks()) hook();
}

}  // namespace cgi
