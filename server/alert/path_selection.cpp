/*
 * Turns a request into notification jobs: choosePaths reads the group's members, drops the paths
 * that do not fit and, unless delays are ignored, claims a usage record for each remaining one;
 * handOver then writes one job per entry. forecastWarning and genericNotify fill the request,
 * though a generic message addressed straight to a path skips the choice. Claims rest on versioned
 * updates, so the database decides between workers, while claimSet remembers those of this
 * process. A conflict is answered by reading again, up to kMaxRounds times. A database error while
 * a path is read or a job is made skips just that one.
 */
#include "server/alert/path_selection.h"

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "server/alert/job_store.h"
#include "server/alert/lock_file.h"
#include "server/alert/status_jobs.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

constexpr uint32_t kStatus = 800;
constexpr uint32_t kMembers = 1300;
constexpr uint32_t kMinDelay = 1202;
constexpr uint32_t kForWarnings = 1203;
constexpr uint32_t kForAlerts = 1204;
constexpr uint32_t kMinDelayScope = 1219;
constexpr uint32_t kInitialDelay = 1220;
constexpr uint32_t kTimestamp = 1240;
constexpr uint32_t kWarningSentTo = 653;
constexpr uint32_t kAlertSentTo = 654;
constexpr uint32_t kMailBody = 3904;
constexpr uint32_t kMailSubj = 3905;
constexpr uint32_t kSmsBody = 3906;
constexpr uint32_t kSmsSubj = 3907;
constexpr uint32_t kMinDelayScopeEnum = 65563;
// Error codes that are answered by more than a log line: an update with an outdated version, a
// create that meets an existing record, and a query without a match.
constexpr int32_t kUpdatedElsewhere = 3;
constexpr int32_t kDuplicate = 4;
constexpr int32_t kNothingMatched = 2;
// Other workers may keep changing the same usage or object; the retries
// stop here rather than hold the loop for good.
constexpr int kMaxRounds = 100;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

void trace(const std::string& text) {
    if (logEnabled(kTrace)) log_message(text, kTrace);
}

// A missing or null flag counts as false, so a path that does not say it is for alerts or warnings
// is not used for them.
bool isTrue(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return false;
    bool b = false;
    p->getBoolean(b);
    return b;
}

// 0 for a missing or null date, which puts the last use so far back that the minimum delay has run
// out.
int64_t dateOf(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return 0;
    int64_t out = 0;
    p->getDate(out);
    return out;
}

tql::condition_t pathIs(const tql::id_t& path) {
    tql::object_ref_t ref;
    ref.id = path;
    return tql::condition_t{tql::property_object_t::create(prop::path, ref), tql::REL_EQ};
}

// After refused the caller skips the path; again means that another worker came between reading
// and writing, so the usage has to be read afresh.
enum class Claim { claimed, refused, again };

// Claims the usage of path p for the key object: an existing one by a
// versioned update, else a new one.
Claim claimOnce(Decisions& d, const tql::id_t& p, const tql::id_t& key,
                const tql::select_result_t& path, int32_t severity, int64_t now,
                NotificationEntry& entry) {
    std::unique_ptr<tql::select_result_t> result;
    if (!key.empty()) {
        // The usage sits below the key object and is found by its path, so one path has a separate
        // usage, with its own minimum delay, for each node or object.
        tql::condition_list where;
        where.push_back(pathIs(p));
        auto usage = tql::select_node_t::createWithWhere(classid::AlertPathUsage, where, 0);
        usage->wanted_properties = {kStatus, kTimestamp, prop::workerNode};
        auto any = tql::select_node_t::create(classid::Dot, 0);
        any->addNext(std::move(usage));
        try {
            result = tqlutil::selectOne(key, std::move(any), 0, d.link);
        } catch (const errors::tql& e) {
            log_message("Error updating AlertPathUsage: " + e.text());
            // Refused rather than again: only a conflict is worth another round.
            return Claim::refused;
        }
    }
    if (result != nullptr) {
        if (result->children.size() != 1 || !result->children.front())
            error::assertFail("Unexpected number of children calculating can_use_path");
        const tql::select_result_t& u = *result->children.front();
        if (unsignedOf(u, prop::workerNode, 0) == 1) {
            trace("This path is locked for use");
            return Claim::refused;
        }
        // Catches a usage this process holds even when the copy just read does not show workerNode
        // as 1.
        if (claimSet().count(u.id) != 0) {
            trace("This path is locked for use (by myself)");
            return Claim::refused;
        }
        // Holds back a use of equal or lower severity until the delay is over: with a timestamp of
        // 1000 and a minDelay of 600, a request at 1599 is refused and one at 1600 passes. A
        // request more severe than the stored status does not wait.
        if (static_cast<int32_t>(unsignedOf(u, kStatus, 0)) >= severity &&
            now < dateOf(u, kTimestamp) + static_cast<int64_t>(unsignedOf(path, kMinDelay, 0))) {
            trace("This path has been used recently");
            return Claim::refused;
        }
        trace("This path has been used, but not recently");
        tql::property_vector v;
        v.emplace_back(tql::property_uint_t::create(prop::workerNode, 1));
        // Recorded ahead of the update, so that a claim the database grants already has its
        // record; a failure drops it again.
        recordLock(u.id, classid::AlertPathUsage, prop::workerNode);
        try {
            const tqlutil::UpdateResult r = tqlutil::update(u.id, u.version, v, 0, d.link);
            entry.usage = u.id;
            // The version after this update is the one a later versioned update of the usage has
            // to name.
            entry.usageVersion = r.new_version;
            return Claim::claimed;
        } catch (const errors::tql& e) {
            dropLock(u.id, prop::workerNode);
            if (e.code() == kUpdatedElsewhere) return Claim::again;
            log_message("Error updating AlertPathUsage: " + e.text());
            return Claim::refused;
        }
    }
    // The new usage is created already locked, which leaves no gap for another worker to claim it.
    // Timestamp 0 and status GOOD stand for a path not used so far.
    tql::property_vector v;
    tql::object_ref_t ref;
    ref.id = p;
    addObjectProperty(v, prop::path, ref);
    addDateProperty(v, kTimestamp, 0);
    addEnumProperty(v, kStatus, static_cast<uint32_t>(status::GOOD), kStatusEnum);
    v.emplace_back(tql::property_uint_t::create(prop::workerNode, 1));
    try {
        const tqlutil::CreateResult made =
            tqlutil::create(key, classid::AlertPathUsage, v, 0, d.link);
        // The id exists only after the create, so here the record has to follow the request.
        recordLock(made.new_id, classid::AlertPathUsage, prop::workerNode);
        entry.usage = made.new_id;
        entry.usageVersion = made.new_version;
        return Claim::claimed;
    } catch (const errors::tql& e) {
        // Another worker created the same usage after the lookup above, so the caller goes round
        // again.
        if (e.code() == kDuplicate) return Claim::again;
        log_message("Error creating AlertPathUsage: " + e.text());
        return Claim::refused;
    }
}

// The job is created below the root domain and names path, node and object by reference. Database
// errors end here in the log, so handOver goes on with the next entry.
void createJob(Decisions& d, const NotificationEntry& e) {
    tql::property_vector v;
    tql::object_ref_t ref;
    ref.id = e.path;
    addObjectProperty(v, prop::path, ref);
    addEnumProperty(v, prop::method, e.method, kPathTypeEnum);
    ref.id = e.node;
    addObjectProperty(v, prop::alertNotifyNode, ref);
    ref.id = e.object;
    addObjectProperty(v, prop::alertNotifyObject, ref);
    addEnumProperty(v, prop::alertNotifyJobType, static_cast<uint32_t>(e.kind), kJobTypeEnum);
    addEnumProperty(v, kStatus, static_cast<uint32_t>(e.status), kStatusEnum);
    addDateProperty(v, prop::transmissionDue, d.now());
    // Only a generic message brings its own text, and its subject serves both mail and SMS; other
    // kinds are stored without any.
    if (e.kind == static_cast<int32_t>(kGenericJob)) {
        appendStringProperty(v, kMailBody, e.body);
        appendStringProperty(v, kMailSubj, e.subject);
        appendStringProperty(v, kSmsBody, e.smsBody);
        appendStringProperty(v, kSmsSubj, e.subject);
    }
    try {
        const tqlutil::CreateResult made =
            tqlutil::create(tql::rootDomainId(), classid::NotificationJob, v, 0, d.link);
        trace("Created NotificationJob id " + idText(made.new_id));
    } catch (const errors::tql& err) {
        log_message("Notification job create failed: " + err.text());
    }
}

}  // namespace

std::set<tql::id_t>& claimSet() {
    static std::set<tql::id_t> claims;
    return claims;
}

// The tests run from cheap to costly: the marks in the request, then the path's own settings, then
// the claim, which writes to the database. With the claim last, a path refused by another rule
// leaves no usage locked.
std::vector<NotificationEntry> choosePaths(Decisions& d, const AlertRequest& r) {
    std::vector<NotificationEntry> entries;
    if (logEnabled(kTrace)) {
        if (r.kind == static_cast<int32_t>(kForecastJob))
            trace(idText(r.object) + " node " + idText(r.node) + " got forcast warning.");
        else
            trace("Generic notify for " + idText(r.object) + " node " + idText(r.node));
    }
    if (r.group.empty()) {
        trace("No one cares");
        return entries;
    }
    tql::object_set_t members;
    try {
        std::unique_ptr<tql::property_t> m =
            tqlutil::getProperty(r.group, classid::AlertGroup, kMembers, d.link);
        if (m && !m->is_null) m->getObjectSet(members);
    } catch (const errors::tql& e) {
        log_message("Could not find alertgroup " + idText(r.group) + ": " + e.text());
        return entries;
    }
    trace(std::to_string(members.size()) + " paths in alert group");
    // Read once, so that every path of the group is judged at the same moment.
    const int64_t now = d.now();

    for (const tql::object_ref_t& member : members) {
        const tql::id_t& p = member.id;
        // Stays GOOD for a status that is neither WARN nor ALERT; such a request also passes
        // without a look at the two use flags.
        int32_t severity = status::GOOD;
        // The two sets are kept apart, so a path already used for the warning can still get the
        // alert.
        if (r.oneShot) {
            if (r.status == status::WARN && r.warningSentTo.count(p) != 0) {
                trace("Path " + idText(p) + " already used for one-shot warning, not trying again");
                continue;
            }
            if (r.status == status::ALERT && r.alertSentTo.count(p) != 0) {
                trace("Path " + idText(p) + " already used for one-shot alert, not trying again");
                continue;
            }
        }
        trace("Considering path " + idText(p));
        std::unique_ptr<tql::select_result_t> path;
        try {
            path = tqlutil::getObjectProperties(
                p, classid::AlertPath,
                {kMinDelay, kMinDelayScope, kInitialDelay, kForWarnings, kForAlerts, prop::method},
                d.link);
        } catch (const errors::tql&) {
            // An error is treated like a missing path: this member is skipped and the rest are
            // still tried.
            path.reset();
        }
        if (path == nullptr) {
            trace("Could not retrieve path " + idText(p) + " from database");
            continue;
        }
        if (r.status == status::ALERT) {
            severity = status::ALERT;
            if (!isTrue(*path, kForAlerts)) {
                trace("Path " + idText(p) + " should not be used for alerts");
                continue;
            }
        } else if (r.status == status::WARN) {
            severity = status::WARN;
            if (!isTrue(*path, kForWarnings)) {
                trace("Path " + idText(p) + " should not be used for mere warnings");
                continue;
            }
        }
        NotificationEntry entry;
        // ignoreDelay passes over the initial delay, the minimum delay and the claim alike, so
        // entry.usage stays empty.
        if (!r.ignoreDelay) {
            // Nothing tells these requests when the object entered its
            // state: the delay counts from now, so only a path without one
            // is used at once.
            if (const tql::property_t* delay = path->findProperty(kInitialDelay);
                delay != nullptr && !delay->is_null) {
                const int64_t reference = now;
                // With a delay of 300 this reads now < now + 300 and the path is skipped; with 0
                // it is false and the path goes on.
                if (now < reference + static_cast<int64_t>(unsignedOf(*path, kInitialDelay, 0))) {
                    trace("Initial delay for path " + idText(p) + " has not yet passed");
                    continue;
                }
            }
            const tql::property_t* scope = path->findProperty(kMinDelayScope);
            // A missing or null scope counts as 2, and any value but 0 and 1 gives an empty key
            // below.
            uint32_t scopeValue = 2;
            if (scope != nullptr && !scope->is_null) {
                const auto* e = dynamic_cast<const tql::property_enum_t*>(scope);
                // The type is compared as well, since the bare number would also fit another
                // enumeration.
                if (e == nullptr || (e->enum_type & tql::ENUM_TYPE_MASK) != kMinDelayScopeEnum)
                    error::assertFail("minDelayScope had wrong enum type");
                scopeValue = e->value;
            }
            const tql::id_t key = scopeValue == 0 ? r.node : scopeValue == 1 ? r.object : tql::id_t{};
            // Starting from again makes the first round run. claimOnce reads the usage anew in
            // each round, as a retry with the old version would be refused again.
            Claim claim = Claim::again;
            int round = 0;
            for (; claim == Claim::again && round < kMaxRounds; ++round) {
                trace("Trying to use path " + idText(p) + " for " + idText(key));
                claim = claimOnce(d, p, key, *path, severity, now, entry);
            }
            if (claim == Claim::again) {
                log_message("Giving up claiming path " + idText(p) + " after " +
                            std::to_string(kMaxRounds) + " rounds");
                continue;
            }
            if (claim == Claim::refused) continue;
            // Only a granted claim enters the set; a later request in this process for the same
            // usage then stops at the check in claimOnce.
            claimSet().insert(entry.usage);
        }
        // ALERT marks the path in alertSentTo, any other status in warningSentTo. A path refused
        // above is not marked and can still be tried next time.
        if (r.oneShot)
            markPath(d, r.object, r.status == status::ALERT ? kAlertSentTo : kWarningSentTo, p);
        entry.object = r.object;
        entry.node = r.node;
        entry.path = p;
        entry.kind = r.kind;
        entry.status = r.status;
        entry.method = unsignedOf(*path, prop::method, 0);
        entry.body = r.body;
        entry.smsBody = r.smsBody;
        entry.subject = r.subject;
        entries.push_back(std::move(entry));
    }
    return entries;
}

void handOver(Decisions& d, const std::vector<NotificationEntry>& entries) {
    for (const NotificationEntry& e : entries) createJob(d, e);
}

void selectAlertPaths(Decisions& d, const AlertRequest& request) {
    handOver(d, choosePaths(d, request));
}

void markPath(Decisions& d, const tql::id_t& object, uint32_t property, const tql::id_t& path) {
    const auto failed = [&](const std::string& text) {
        log_message("Error marking path " + idText(path) + " as used on check " + idText(object) +
                    ": " + text);
    };
    for (int round = 0; round < kMaxRounds; ++round) {
        try {
            std::unique_ptr<tql::select_result_t> o =
                tqlutil::getObjectProperties(object, classid::Dot, {property}, d.link);
            // An object that is gone, or whose reply lacks the property, has nothing to mark and
            // is not logged as a failure.
            if (o == nullptr) return;
            const auto* set =
                dynamic_cast<const tql::property_object_set_t*>(o->findProperty(property));
            if (set == nullptr) return;
            tql::object_set_t marked = set->is_null ? tql::object_set_t{} : set->value;
            tql::object_ref_t ref;
            ref.id = path;
            marked.insert(ref);
            tql::property_vector v;
            v.emplace_back(tql::property_object_set_t::create(property, marked));
            // The whole set is written back, so a conflict starts over from a fresh read;
            // otherwise a path added meanwhile by another worker would be lost.
            tqlutil::update(object, o->version, v, 0, d.link);
            return;
        } catch (const errors::tql& e) {
            if (e.code() != kUpdatedElsewhere) return failed(e.text());
        }
    }
    failed(std::to_string(kMaxRounds) + " update conflicts");
}

// Takes two requests: the first asks with Dot to learn the object's class, the second reads the
// group under that class.
tql::id_t lookup_alertgroup_from_id(const tql::id_t& id, tqlutil::dbms_link& link) {
    std::unique_ptr<tql::select_result_t> o = tqlutil::getObject(id, classid::Dot, link);
    if (o == nullptr) return {};
    if (o->class_ != classid::Node && o->class_ != classid::DomainExport) {
        trace("Could not resolve alertgroup for unknown type in lookup_alertgroup_from_id");
        return {};
    }
    try {
        // The query names the object's own class, or a domain export would
        // never match it.
        std::unique_ptr<tql::property_t> g =
            tqlutil::getProperty(id, o->class_, prop::alertGroup, link);
        if (g == nullptr || g->is_null) return {};
        tql::object_ref_t ref;
        g->getObject(ref);
        return ref.id;
    } catch (const errors::tql& e) {
        // No match gives an empty id, just as a null group does; other errors reach the caller.
        if (e.code() == kNothingMatched) return {};
        throw;
    }
}

void forecastWarning(Decisions& d, const alert::Forecast_Warning_Data& warning) {
    // oneShot and ignoreDelay keep their default of false, so a forecast obeys the delays and has
    // to claim a usage.
    AlertRequest r;
    r.object = warning.check;
    r.node = warning.host;
    r.group = warning.alertGroup;
    r.kind = static_cast<int32_t>(kForecastJob);
    r.status = warning.status;
    selectAlertPaths(d, r);
}

void genericNotify(Decisions& d, const alert::Generic_Notify_Data& notify) {
    // rcpt may name a path or an object with a group, so the path is tried first. A path found
    // gets its job directly, with no test of delays or use flags and no claim.
    if (std::unique_ptr<tql::select_result_t> path =
            tqlutil::getObject(notify.rcpt, classid::AlertPath, d.link)) {
        NotificationEntry e;
        e.path = notify.rcpt;
        e.kind = static_cast<int32_t>(kGenericJob);
        e.method = unsignedOf(*path, prop::method, 0);
        e.body = notify.body;
        e.smsBody = notify.sms_body;
        e.subject = notify.subject;
        handOver(d, {e});
        return;
    }
    const tql::id_t group = lookup_alertgroup_from_id(notify.rcpt, d.link);
    if (group.empty()) {
        log_message("Error looking up alertgroup for id " + idText(notify.rcpt) +
                    " in generic notify");
        return;
    }
    // The request names no object or node, so the jobs made from it carry empty references there.
    AlertRequest r;
    r.group = group;
    r.kind = static_cast<int32_t>(kGenericJob);
    r.status = 0;
    r.body = notify.body;
    r.smsBody = notify.sms_body;
    r.subject = notify.subject;
    r.ignoreDelay = notify.ignore_delay;
    selectAlertPaths(d, r);
}

}  // namespace alert
