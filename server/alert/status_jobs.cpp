/*
 * Turns status changes into notification jobs that carry a due time, one for each alert path that
 * wants the news. handleObjectStatusChange drops changes that mean nothing, reports to the event
 * log, removes the object's earlier jobs and then creates new ones through notifyStatusChange and
 * createStatusJob; removal has to come before creation. resyncObjectJobs is a second way in: it
 * reads the object's present status from the database and ends in the same createStatusJob. The
 * second half of the code builds the event log line. Decisions carries the shared link,
 * configuration, job store and clock.
 */
#include "server/alert/status_jobs.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "common/utime.h"
#include "server/alert/alert_config.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "server/alert/status_text.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kUser = 517;
constexpr uint32_t kComment = 524;
constexpr uint32_t kStatus = 800;
constexpr uint32_t kMinDelay = 1202;
constexpr uint32_t kForWarnings = 1203;
constexpr uint32_t kForAlerts = 1204;
constexpr uint32_t kMinDelayScope = 1219;
constexpr uint32_t kInitialDelay = 1220;
constexpr uint32_t kInitialUnknownDelay = 1222;
constexpr uint32_t kForUnknowns = 1223;
constexpr uint32_t kForOks = 1224;
constexpr uint32_t kRepeatInterval = 1225;
constexpr uint32_t kTimestamp = 1240;
constexpr int32_t kRepeated = 1;
// Needed where usages are selected, because their kStatus and kTimestamp are read afterwards.
constexpr int32_t kAllProperties = 2;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// The text is built before the level is tested, which is why callers with costly arguments, such
// as localTime, test logEnabled themselves.
void trace(const std::string& text) {
    if (logEnabled(kTrace)) log_message(text, kTrace);
}

std::string localTime(int64_t t) { return time2str(t, TimeZone(TimeZone::OWN_ZONE)); }

// Absent and null both count as false, so a path without a kFor flag does not want that status.
bool isTrue(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return false;
    bool b = false;
    p->getBoolean(b);
    return b;
}

// Tells whether a value is there at all; a value of 0 counts as set.
bool isSet(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    return p != nullptr && !p->is_null;
}

// An absent date gives 0, which in a maximum with the present time has practically no effect.
int64_t dateOf(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return 0;
    int64_t out = 0;
    p->getDate(out);
    return out;
}

std::string stringOf(const tql::select_result_t& node, uint32_t property) {
    std::string out;
    readIfSet(node, property, out);
    return out;
}

// Property number 0 stands for the object itself, so this matches by id and not by one of the
// object's properties.
tql::condition_t idIs(const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::condition_t{tql::property_object_t::create(0, ref), tql::REL_EQ};
}

tql::condition_t pathIs(const tql::id_t& path) {
    tql::object_ref_t ref;
    ref.id = path;
    return tql::condition_t{tql::property_object_t::create(prop::path, ref), tql::REL_EQ};
}

// The first usage without children depth-first below the result.
const tql::select_result_t* firstUsageBelow(const tql::select_result_t& r) {
    for (const auto& child : r.children) {
        if (!child) continue;
        if (child->class_ == classid::AlertPathUsage && child->children.empty()) return child.get();
        if (const tql::select_result_t* u = firstUsageBelow(*child)) return u;
    }
    return nullptr;
}

// Used for a log message only. It catches errors::tql itself because createStatusJob calls it
// outside its try block, where a failed lookup would otherwise stop the remaining paths.
std::string groupName(Decisions& d, const tql::id_t& group) {
    try {
        std::unique_ptr<tql::property_t> name =
            tqlutil::getProperty(group, classid::AlertGroup, kName, d.link);
        std::string out;
        if (name && !name->is_null) name->getString(out);
        return out;
    } catch (const errors::tql&) {
        return "";
    }
}

}  // namespace

// An unset clock means system time, in whole seconds.
int64_t Decisions::now() const { return clock ? clock() : utime_now().sec; }

// Statuses 2 to 9 count as GOOD when deciding whether something changed: a step from 3 to 7 folds
// to GOOD on both sides and is ignored, while 10 and above stay distinct.
int32_t foldStatus(int32_t s) { return s >= 2 && s <= 9 ? status::GOOD : s; }

bool isRepeatableStatus(int32_t s) { return s > status::UNINITIALIZED; }

// Decides from the path's flags whether a new status is worth a job. A warning or alert that
// returns from the downtime or dependency state of the same severity is old news, and is wanted
// only if the path has a repeat interval. A change of severity is not held back: DOWN_WARN to
// ALERT needs nothing but kForAlerts. Statuses not listed never give a job.
bool pathWantsStatus(const tql::select_result_t& path, int32_t newStatus, int32_t oldStatus) {
    switch (newStatus) {
        case status::GOOD:
            return isTrue(path, kForOks);
        case status::UNKNOWN:
            return isTrue(path, kForUnknowns);
        case status::WARN:
            if (!isTrue(path, kForWarnings)) return false;
            if (oldStatus == status::DOWN_WARN || oldStatus == status::DEPEND_WARN)
                return isSet(path, kRepeatInterval);
            return true;
        case status::ALERT:
            if (!isTrue(path, kForAlerts)) return false;
            if (oldStatus == status::DOWN_ALERT || oldStatus == status::DEPEND_ALERT)
                return isSet(path, kRepeatInterval);
            return true;
        default:
            return false;
    }
}

// Keeps the path's minimum distance to its previous notification unless things got worse. With a
// usage of status 12 at time 1000 and a minimum delay of 600, a new 12 at 1100 becomes due at
// 1600, while a 13 stays at 1100. This relies on larger numbers being more serious. Without a
// usage there is nothing to keep a distance from.
void applyMinDelay(int64_t& due, const tql::select_result_t& path,
                   const tql::select_result_t* usage, int32_t newStatus) {
    if (usage == nullptr) return;
    const int32_t s = static_cast<int32_t>(unsignedOf(*usage, kStatus, 0));
    if (s >= newStatus) {
        trace("Status " + std::to_string(newStatus) + " is NOT more serious than " +
              std::to_string(s));
        // The maximum means due can move later but never earlier, whatever the order of the
        // delays.
        due = std::max(
            due, dateOf(*usage, kTimestamp) + static_cast<int64_t>(unsignedOf(path, kMinDelay, 0)));
    } else {
        trace("Status " + std::to_string(newStatus) + " is more serious than " + std::to_string(s));
    }
}

void handleObjectStatusChange(Decisions& d, const alert::Object_Status_Change_Data& change) {
    // The outer test also saves the group lookup when tracing is off.
    if (logEnabled(kTrace))
        trace("Got object status change for id " + idText(change.object) + " from " +
              std::to_string(change.old_status) + " to " + std::to_string(change.new_status) +
              " AlertGroup " + idText(d.nodes.effectiveGroup(change.object)));
    const int32_t a = foldStatus(change.old_status);
    const int32_t b = foldStatus(change.new_status);
    // Returning here leaves the object's existing jobs alone, since its folded status is the same.
    if (a == b) return;
    new_alert_state(d, change.object, a, b);
    // Must run before new jobs are created, or it could remove those too. It also comes before the
    // returns below, so old jobs go even when the new status produces none.
    deleteStatusJobs(d.jobs, change.node, change.object, d.link);
    if (b == status::NA || b == status::UNINITIALIZED) return;
    // An object's first good result is not news.
    if (b == status::GOOD && a == status::UNINITIALIZED) return;
    notifyStatusChange(d, change);
}

void notifyStatusChange(Decisions& d, const alert::Object_Status_Change_Data& change) {
    // Being a set, it gives each path one job, even if the group names it more than once.
    std::set<tql::id_t> members;
    d.conf.groupMembers(members, d.nodes.effectiveGroup(change.object));
    for (const tql::id_t& p : members) createStatusJob(d, p, change);
}

// Creates one job for one path, or none if the path does not want the status. The due time is the
// latest of the present time, the end of the start-up deferral, the minimum delay and the initial
// delay. Failures are logged here, so that notifyStatusChange can go on with the next path.
void createStatusJob(Decisions& d, const tql::id_t& pathId,
                     const alert::Object_Status_Change_Data& change) {
    const tql::select_result_t* path = d.conf.path(pathId);
    if (path == nullptr) {
        log_message("AlertPath " + idText(pathId) + " in AlertGroup '" +
                    groupName(d, d.nodes.effectiveGroup(change.object)) + "' no longer exists");
        return;
    }
    try {
        if (!pathWantsStatus(*path, change.new_status, change.old_status)) return;
        const int64_t now = d.now();
        trace("Create notificatiton job for alertpath...");
        if (logEnabled(kTrace)) trace("A: at = " + localTime(now));
        // deferAtBoot is in minutes: with loopStart at 1000 and a deferral of 5, nothing is due
        // before 1300.
        int64_t due = std::max(now, d.loopStart + static_cast<int64_t>(d.deferAtBoot) * 60);
        if (logEnabled(kTrace)) trace("B: at = " + localTime(due));

        std::vector<tql::id_t> roots;
        // Either id may be empty, and an empty one must not become a root of the query.
        for (const tql::id_t& r : {change.node, change.object})
            if (!r.empty()) roots.push_back(r);
        tql::condition_list where;
        where.push_back(pathIs(pathId));
        // Selects this path's usages below the node and the object, whatever class those two have.
        auto any = tql::select_node_t::create(classid::Dot, 0);
        any->addNext(
            tql::select_node_t::createWithWhere(classid::AlertPathUsage, where, kAllProperties));
        const tqlutil::result_list usages = roots.empty()
                                                ? tqlutil::result_list{}
                                                : tqlutil::select(roots, std::move(any), 0, d.link);
        const tql::select_result_t* nodeUsage = nullptr;
        const tql::select_result_t* objectUsage = nullptr;
        for (const auto& r : usages) {
            if (!r) continue;
            // Two separate tests and no else: for a change of a node itself both ids can be equal,
            // and one result then has to fill both pointers.
            if (r->id == change.node && nodeUsage == nullptr) nodeUsage = firstUsageBelow(*r);
            if (r->id == change.object && objectUsage == nullptr) objectUsage = firstUsageBelow(*r);
        }
        // With a scope of 0, also the default, the minimum delay counts from the node's usage, so
        // a notification about one check can delay the next about another on the same node. Any
        // other scope counts for each object separately.
        const bool perCheck = unsignedOf(*path, kMinDelayScope, 0) != 0;
        applyMinDelay(due, *path, perCheck ? objectUsage : nodeUsage, change.new_status);

        // An OK is sent only if this path was last told something else about this very object. The
        // node's usage does not count here, whatever the scope.
        if (change.new_status == status::GOOD &&
            (objectUsage == nullptr ||
             static_cast<int32_t>(unsignedOf(*objectUsage, kStatus, 0)) == status::GOOD)) {
            trace("Not sending OK notification, no previous alert");
            return;
        }
        const uint32_t delay = unsignedOf(
            *path, change.new_status == status::UNKNOWN ? kInitialUnknownDelay : kInitialDelay, 0);
        // The initial delay runs from now and is not added to the minimum delay. With now 1000,
        // due 1600 and a delay of 300, due stays 1600.
        due = std::max(due, now + static_cast<int64_t>(delay));
        if (logEnabled(kTrace)) trace("C: at = " + localTime(due));
        trace("Node and Object ids are " + idText(change.node) + " " + idText(change.object));

        tql::property_vector v;
        // ref is reused for several properties, so each id must be set just before its add call.
        tql::object_ref_t ref;
        ref.id = pathId;
        addObjectProperty(v, prop::path, ref);
        addEnumProperty(v, prop::method, unsignedOf(*path, prop::method, 0), kPathTypeEnum);
        ref.id = change.node;
        addObjectProperty(v, prop::alertNotifyNode, ref);
        ref.id = change.object;
        addObjectProperty(v, prop::alertNotifyObject, ref);
        addEnumProperty(v, prop::alertNotifyJobType, kStatusJob, kJobTypeEnum);
        addEnumProperty(v, kStatus, static_cast<uint32_t>(change.new_status), kStatusEnum);
        addDateProperty(v, prop::transmissionDue, due);
        // The comment goes along only with a user; without one it is dropped.
        if (!change.user.empty()) {
            ref.id = change.user;
            addObjectProperty(v, kUser, ref);
            appendStringProperty(v, kComment, change.comment);
        }
        const tqlutil::CreateResult made =
            tqlutil::create(tql::rootDomainId(), classid::NotificationJob, v, 0, d.link);
        trace("Created NotificationJob id " + idText(made.new_id));
    } catch (const errors::tql& e) {
        log_message("Notification job create failed: " + e.text());
    }
}

// paths is a copy of the caller's set, so the steps below cannot alter the original. Pruning comes
// first, and jobs are then added for the paths in the set as it stands after that.
void resyncObjectJobs(Decisions& d, const tql::id_t& object, std::set<tql::id_t> paths) {
    trace("Updating alertgroup and check " + idText(object));
    // Runs inside a subscription's reply: a refused query ends this
    // object's re-synchronisation, not the program.
    try {
        pruneStatusJobs(d.jobs, object, paths, d.link);
        addStatusJobs(d, object, paths);
    } catch (const errors::tql& e) {
        log_message("Error updating the notification jobs of " + idText(object) + ": " + e.text());
    }
}

// Finds the object's node and present status with one query, then creates a job for each path. The
// query selects the chain of objects from the root domain down to the object and its ScoreInfo; if
// there is no such chain, nothing is created.
void addStatusJobs(Decisions& d, const tql::id_t& object, const std::set<tql::id_t>& paths) {
    tql::condition_list where;
    where.push_back(idIs(object));
    auto target = tql::select_node_t::createWithWhere(classid::Dot, where, 0);
    target->addNext(tql::select_node_t::createWithProperties(classid::ScoreInfo, {kStatus}, 0));
    auto chain = tql::select_node_t::create(classid::Dot, kRepeated);
    chain->addNext(std::move(target));
    std::unique_ptr<tql::select_result_t> result =
        tqlutil::selectOne(tql::rootDomainId(), std::move(chain), 0, d.link);
    if (result == nullptr || result->children.empty()) return;

    tql::id_t node;
    tql::id_t found;
    // Walks the chain level by level, remembering the latest node and object seen, and stops at
    // the first ScoreInfo. For a domain, node N, group and check C, node becomes N and found goes
    // from N to C; the group changes neither.
    std::deque<const tql::select_result_t*> queue{result.get()};
    while (!queue.empty()) {
        const tql::select_result_t* x = queue.front();
        queue.pop_front();
        if (x->class_ == classid::ScoreInfo) {
            // A status reached before any node or export was passed cannot be placed, so no job is
            // made.
            if (node.empty() || found.empty()) {
                trace("Cannot add new Notification job during AlertGroup patching " +
                      idText(found) + ", " + idText(node));
                return;
            }
            const int32_t s = static_cast<int32_t>(unsignedOf(*x, kStatus, 0));
            for (const tql::id_t& p : paths) createStatusJobForPath(d, p, found, node, s);
            return;
        }
        // Sets both, so that a node or export that is itself the object is reported as its own
        // node.
        if (x->class_ == classid::Node || x->class_ == classid::DomainExport) {
            node = x->id;
            found = x->id;
        } else if (x->class_ == classid::Check || x->class_ == classid::CheckAccumulation) {
            found = x->id;
        }
        // ScoreInfo children are queued after their siblings, because the first one taken from the
        // queue ends the walk.
        for (const auto& c : x->children)
            if (c && c->class_ != classid::ScoreInfo) queue.push_back(c.get());
        for (const auto& c : x->children)
            if (c && c->class_ == classid::ScoreInfo) queue.push_back(c.get());
    }
}

// Presents the current status as a change from NA, so the rule for returning from downtime in
// pathWantsStatus does not apply. No user is set, and the job therefore has no comment either.
void createStatusJobForPath(Decisions& d, const tql::id_t& path, const tql::id_t& object,
                            const tql::id_t& node, int32_t s) {
    trace("Creating notificationjob for path " + idText(path));
    alert::Object_Status_Change_Data change;
    change.object = object;
    change.node = node;
    change.old_status = status::NA;
    change.new_status = s;
    createStatusJob(d, path, change);
}

// ---- The event log ----

namespace {

std::string label(const tql::select_result_t& node) { return stringOf(node, kTreeLabel); }

// The walks below follow only this child, treating the result as a single chain.
const tql::select_result_t* firstChild(const tql::select_result_t& node) {
    for (const auto& c : node.children)
        if (c) return c.get();
    return nullptr;
}

// Walks the objects of one class from x down, joining their labels with
// "."; x becomes the first object of another class (or null).
std::string labelPath(const tql::select_result_t*& x, uint32_t class_id) {
    std::string path;
    while (x != nullptr && x->class_ == class_id) {
        // An unlabelled level (the root of the tree) adds nothing.
        if (const std::string l = label(*x); !l.empty()) path += "." + l;
        x = firstChild(*x);
    }
    // Never returns an empty string: levels "no" and "oslo" give "no.oslo", and no labels at all
    // give ".".
    return path.empty() ? "." : path.substr(1);
}

// Replaces spaces too, so each field stays one word in the joined line. Because the character is
// taken as signed, bytes from 128 up are negative and are also replaced: a two-byte UTF-8 letter
// becomes "__".
void underscoreControls(std::string& s) {
    for (char& c : s)
        if (static_cast<signed char>(c) <= 32) c = '_';
}

}  // namespace

// Reads the tree selected by new_alert_state, which ends either at a node or at a check below its
// groups. A node alone is reported as "Checkin" for both group and check. If the chain breaks off
// elsewhere, found stays false and the list is empty.
std::vector<std::string> eventLogStrings(const tql::select_result_t& place, int32_t oldStatus,
                                         int32_t newStatus, bool& found) {
    found = false;
    const tql::select_result_t* x = &place;
    // The root object of the tree is a domain of the walk like any other.
    const std::string domains = labelPath(x, classid::Domain);
    if (x == nullptr || x->class_ != classid::Node) return {};
    const std::string node = label(*x);
    std::string groups = "Checkin";
    std::string check = "Checkin";
    if (const tql::select_result_t* below = firstChild(*x)) {
        // x must move to the child first, as labelPath advances it past the groups to the check.
        x = below;
        groups = labelPath(x, classid::CheckGroup);
        if (x == nullptr || x->class_ != classid::Check) return {};
        check = label(*x);
    }
    std::vector<std::string> strings = {domains,
                                        node,
                                        groups,
                                        check,
                                        statusText(oldStatus),
                                        statusText(newStatus),
                                        "Description not implemented"};
    for (std::string& s : strings) underscoreControls(s);
    found = true;
    return strings;
}

uint32_t eventLogId(int32_t newStatus) {
    if (newStatus == status::WARN) return 0x80000101u;
    if (newStatus == status::ALERT) return 0xC0000102u;
    return 256;
}

// Writes one event log line for a change, if the event log is switched on. It is given the folded
// statuses, and a lookup that finds nothing is logged without stopping the caller.
void new_alert_state(Decisions& d, const tql::id_t& object, int32_t oldStatus, int32_t newStatus) {
    if (!d.eventLog) return;
    if (oldStatus == newStatus) {
        log_message("new_alert_state: Nothing to report");
        return;
    }
    tql::condition_list where;
    where.push_back(idIs(object));
    auto check = tql::select_node_t::createWithProperties(classid::Check, {kTreeLabel}, 0);
    // The same condition goes on the check here and on the node below, since the id may belong to
    // either.
    check->where = where;
    auto groups =
        tql::select_node_t::createWithProperties(classid::CheckGroup, {kTreeLabel}, kRepeated);
    groups->addNext(std::move(check));
    auto viaChecks = tql::select_node_t::createWithProperties(classid::Node, {kTreeLabel}, 0);
    viaChecks->addNext(std::move(groups));
    auto theNode = tql::select_node_t::createWithProperties(classid::Node, {kTreeLabel}, 0);
    theNode->where = where;
    auto domains =
        tql::select_node_t::createWithProperties(classid::Domain, {kTreeLabel}, kRepeated);
    // Two alternatives under the domains: the node itself, or a node whose nested groups hold the
    // check.
    domains->addNext(std::move(theNode));
    domains->addNext(std::move(viaChecks));
    std::unique_ptr<tql::select_result_t> place =
        tqlutil::selectOne(tql::rootDomainId(), std::move(domains), 0, d.link);
    if (place == nullptr) {
        log_message("new_alert_state: Node/check not found");
        return;
    }
    bool found = false;
    const std::vector<std::string> strings = eventLogStrings(*place, oldStatus, newStatus, found);
    if (!found) return;
    std::string joined;
    // The first string is the domain path, which is never empty, so joined is empty only on the
    // first round.
    for (const std::string& s : strings) joined += (joined.empty() ? "" : " ") + s;
    log_message("Eventlog: " + joined);
    // Large enough: "0x", at most eight digits and the terminator take 11 characters.
    char id[16];
    std::snprintf(id, sizeof id, "0x%X", eventLogId(newStatus));
    log_to_eventlog("event " + std::string(id) + ": " + joined);
}

}  // namespace alert
