/*
 * Answers the select, create, update, delete and retire requests that reach the database as queue
 * events. Each change handler takes a new version stamp, runs its work inside answerChange so that
 * a refusal becomes the reply's status, and replies under the request's dest and inresponse;
 * selects go through evaluateSelect. Replies pass sendMessage, which delivers at once or parks
 * them in the held group. With grouping on, a create parks its answer, and messages that show its
 * object queue behind it until releaseCreateAnswers flushes the journal, or refuseUndurableCreates
 * turns the answers into refusals. The group, the sink and the flags are static and without a
 * lock, so these functions have to run on one thread.
 */
#include "server/database/dbms/tql_requests.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/queue_names.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/event_trace.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/storage.h"
#include "server/database/tqlengine/fired_checks.h"
#include "server/database/tqlengine/select.h"
#include "server/database/tqlengine/subscriptions.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tql/where_clause.h"

namespace dbms {

namespace {

// Reply status for database anomalies, for records too large and for creates whose commit did not
// become durable.
constexpr int32_t kAnomalyStatus = 14;
constexpr int32_t kAccessDenied = 15;
// errorDetail drops the text for this code, and ev_retire_deleted throws it when the requester's
// version differs from the stored one.
constexpr int32_t kStaleVersion = 3;
constexpr uint32_t kPasswordProperty = 901;
// Its converter lets only transfer sessions compare passwords.
constexpr queues::queue_t kSocketioQueue = 4;
constexpr uint32_t kMountPointProperty = 63;
constexpr int32_t kDeleteClearsMasterId = 1;
// Seconds and microseconds: from 10 ms on a select is stamped in the event trace, and its figures
// are logged if debug logging is on. From 3 s on they are logged in any case.
const utime kSlowSelect{0, 10000};
const utime kVerySlowSelect{3, 0};

// Built on first use, so it can be set or read during start-up of other units. An empty sink means
// that messages go to the parent queue.
MessageSink& sink() {
    static MessageSink s;
    return s;
}

// The result refers into the event, so a payload taken from it is valid no longer than the event
// itself.
template <queues::event_t Type>
queues::event_of<Type>& requestOf(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<Type>*>(&e);
    if (m == nullptr) error::assertFail("dynamic cast failed");
    return *m;
}

// The detail of a query-language error: a stale version carries no text,
// whatever the code's own text is.
std::string errorDetail(const errors::tql& x) {
    return x.code() == kStaleVersion ? std::string() : x.message();
}

// The requesting user of a change, reset however the change ends.
class CurrentUserScope {
  public:
    // An empty user leaves the current one as it is. The destructor sets the null id rather than
    // the previous user, so a nested scope would clear the outer one's user.
    explicit CurrentUserScope(const tql::id_t& user) {
        if (!user.empty()) dbcache::setCurrentUserId(mdb::toNodeId(user));
    }
    ~CurrentUserScope() { dbcache::setCurrentUserId(mdb::kNullNodeId); }
    CurrentUserScope(const CurrentUserScope&) = delete;
    CurrentUserScope& operator=(const CurrentUserScope&) = delete;
};

// Runs a change; a query-language error or a database anomaly becomes
// the reply's status and detail. So does a record too large for the
// engine (a value of many kilobytes): the requester's own reply says why,
// and the transactions the change opened are taken back.
template <class Reply, class Change>
void answerChange(Reply& reply, Change change) {
    // The depth on entry belongs to the caller and must survive. If a caller holds one transaction
    // and the change has opened two more, the record-too-large branch aborts from depth 3 back to
    // 1. The other two branches abort nothing, which is why callers that open transactions unwind
    // them after this returns.
    const size_t level = mdb::engine().transactions.depth();
    try {
        change();
    } catch (const errors::tql& x) {
        reply.status = x.code();
        reply.details = failureDetails(errorDetail(x));
    } catch (const errors::db_anomaly& x) {
        // With its context: ", while updating <name>" says which value.
        reply.status = kAnomalyStatus;
        reply.details = failureDetails(x.text());
    } catch (const mdb::error_bigobj& x) {
        while (mdb::engine().transactions.depth() > level) mdb::abortTransaction();
        // A client's change with a value of many kilobytes, as often as it
        // sends one; counted only, as the front end knows who sent it.
        static logging::LineGate tooLarge(
            "Changes of records too large not logged one by one since the last such line");
        if (tooLarge.pass(logging::LineSource::unknown()))
            log_message("Database anomaly: \"" + x.message() + "\"", 0);
        reply.status = kAnomalyStatus;
        reply.details = failureDetails(x.message());
    }
}

// A select that failed: one a client's select, of a pattern and roots of
// its own (it need not log in to send one), as often as it likes; counted
// only, as the front end knows who sent it.
logging::LineGate& failedSelects() {
    static logging::LineGate lines(
        "Selects that failed not logged one by one since the last such line");
    return lines;
}

// Walks both kinds of child steps recursively, so a password condition is found however deep in
// the pattern it sits. Conditions without a property and null steps are skipped.
bool comparesPassword(const tql::select_node_t& node) {
    for (const auto& c : node.where)
        if (c.prop && c.prop->name == kPasswordProperty) return true;
    for (const tql::select_node_list* steps : {&node.next, &node.cond_next})
        for (const auto& n : *steps)
            if (n && comparesPassword(*n)) return true;
    return false;
}

// Seconds decide first and microseconds only on a tie, so {1, 0} is at least {0, 10000}, and so is
// {0, 10000} itself. Both values need microseconds below one second.
bool isAtLeast(const utime& d, const utime& bound) {
    return d.sec != bound.sec ? d.sec > bound.sec : d.usec >= bound.usec;
}

void logSlow(uint32_t category, const std::vector<std::string>& lines) {
    for (const std::string& l : lines) log_message(l, category);
}

// Reads the global select_statistics, so it has to run before another select resets them. t0 to t1
// is the selection, t1 to t2 the conversion into results, t2 to t3 the sending.
void reportSlowSelect(queues::queue_t requester, const std::vector<tql::id_t>& rootIds,
                      const tql::select_node_t* pattern, uint64_t results, const utime& t0,
                      const utime& t1, const utime& t2, const utime& t3) {
    const std::string what = queues::queueName(requester) + ": [" + rootsText(rootIds) + "] " +
                             (pattern ? tql::selectNodeToString(*pattern) : std::string());
    const bool always = isAtLeast(utime_diff(t3, t0), kVerySlowSelect);
    if (always || logEnabled(kLogDbmsDebug)) {
        const auto& s = tqlengine::select_statistics;
        logSlow(
            always ? 0 : kLogDbmsDebug,
            {"Select for " + what,
             "Obj's considered: " + std::to_string(s.considered) + ", included: " +
                 std::to_string(s.included) + ", doublets: " + std::to_string(s.doublets) +
                 ", results: " + std::to_string(results),
             "objectMatches immediate: " + std::to_string(s.object_matches - s.lengthy_matches) +
                 ", lengthy: " + std::to_string(s.lengthy_matches),
             "Time (sel, prep, send): (" + utime2secstr(utime_diff(t1, t0)) + ", " +
                 utime2secstr(utime_diff(t2, t1)) + ", " + utime2secstr(utime_diff(t3, t2)) + ")"});
    }
    // Stamped for each select reported here, even when its figures are not logged.
    eventTrace().traceStamp(what);
}

// Leftovers of an earlier object with the fresh id: they go below the
// deletion queue in the create's transaction, and the cascading delete
// removes them with their subtrees and series.
void sweepOrphans(const tql::id_t& newId) {
    const mdb::NodeId parent = mdb::toNodeId(newId);
    // The references are collected before any record changes: giving an orphan a new parent alters
    // the very index that the loop above walks.
    std::vector<mdb::ObjectRef> orphans;
    for (mdb::IndexIterator it = mdb::findNonUnique(dbcache::kParentIndex, parent); it.onEntry();
         ++it)
        orphans.push_back(it.value());
    if (orphans.empty()) return;
    for (const mdb::ObjectRef& ref : orphans) {
        log_message("Warning: Deleting orphaned object at " + std::to_string(ref.block) + ":" +
                        std::to_string(ref.offset) + " parent " + tql::id_t::toString(newId),
                    0);
        // The cached copy goes before the record is rewritten, so that no reader keeps finding the
        // object under its old parent.
        dbcache::cacheRemove(ref, true);
        mdb::ObjectBuffer update = mdb::Object::beginUpdate(ref);
        update.setProperty(mdb::PropertyNodeId(dbcache::kParentIdProperty, dbcache::kDeletionQueue),
                           true);
        mdb::storeObject(update);
    }
    // Started once, after all orphans have been moved, so that one run covers them together.
    dbcache::idResolver().startCascadingDelete();
}

}  // namespace

// An empty function brings back delivery through the parent queue.
void setMessageSink(MessageSink s) { sink() = std::move(s); }

namespace {

// Sends without looking at the held group, which is what the release functions need. The sink
// takes precedence over the parent queue, and with neither the event is dropped.
void deliver(const queues::event& e) {
    if (sink()) {
        sink()(e);
        return;
    }
    if (queues::childqueue* q = queues::parentQueue()) q->send(e);
}

// Read when a create begins, so a switch affects later creates and not one already running.
bool groupedCreates = false;
// Set while a create runs whose answer the group holds: the notices it
// sends tell of objects that are not durable yet.
bool inHeldCreate = false;

// The creates that wait for the group's journal flush, and what would
// show their objects before it: selects and subscribers' notices wait with
// them, and so does whatever follows them under the same serial (a
// subscription's later patches), so that none overtakes another.
struct HeldGroup {
    // Runs parallel to commits: entry i of one belongs to entry i of the other, so both must grow
    // together.
    std::vector<std::unique_ptr<queues::event>> answers;
    // For each answer, the commits made once its create had ended.
    std::vector<uint64_t> commits;
    // In order of sending, which the release keeps.
    std::vector<std::unique_ptr<queues::event>> shown;
    // Ids of the group's objects, from successful creates and from noteCreatedObject. A message
    // that names one of them has to wait.
    std::set<tql::id_t> made;
    // Destination and serial of each message in shown; anything later for the same pair waits too.
    std::set<std::pair<queues::queue_t, int32_t>> serials;
};

HeldGroup& held() {
    static HeldGroup g;
    return g;
}

// Searches the result tree depth first and stops at the first match, so a new object nested under
// an old one is found as well.
bool names(const tql::select_result_t& r, const std::set<tql::id_t>& ids) {
    if (ids.count(r.id) != 0) return true;
    for (const auto& child : r.children)
        if (child && names(*child, ids)) return true;
    return false;
}

// Whether the message shows one of the objects.
bool shows(const queues::event& e, const std::set<tql::id_t>& ids) {
    // The type selects the payload class, which makes the static casts valid.
    switch (e.type) {
        case queues::RETURN_TQL_SELECT:
            for (const auto& r :
                 static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload.res)
                if (r && names(*r, ids)) return true;
            return false;
        case queues::RETURN_TQL_SELECT_PATCH: {
            const auto& p =
                static_cast<const queues::event_of<queues::RETURN_TQL_SELECT_PATCH>&>(e).payload;
            // The patch may belong to an old object and still carry a new one in its subtree, so
            // both the id and the tree are looked at.
            return ids.count(p.id) != 0 || (p.patch && names(*p.patch, ids));
        }
        case queues::RETURN_TQL_SELECT_DELETE_PATCH:
            return ids.count(
                       static_cast<const queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH>&>(
                           e)
                           .payload.id) != 0;
        case queues::RETURN_TQL_SIMPLE_SUBSCRIBE:
            for (const auto& entry :
                 static_cast<const queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(e)
                     .payload.obj_path)
                if (ids.count(entry.id) != 0) return true;
            return false;
        default:
            return false;
    }
}

// Must name the same types as the cases of shows: a type missing here is not held for the objects
// it shows, even if shows handles it.
bool showsObjects(queues::event_t type) {
    return type == queues::RETURN_TQL_SELECT || type == queues::RETURN_TQL_SELECT_PATCH ||
           type == queues::RETURN_TQL_SELECT_DELETE_PATCH ||
           type == queues::RETURN_TQL_SIMPLE_SUBSCRIBE;
}

bool waitsForFlush(const queues::event& e) {
    const HeldGroup& g = held();
    // With no create running and nothing held there is nothing to overtake, so ordinary traffic
    // skips the searches below.
    if (!inHeldCreate && g.answers.empty() && g.shown.empty()) return false;
    // Tested before the type, because order within a serial matters for any message. If a patch
    // for queue 3, serial 7 is held, the next message for that pair waits too, even when it names
    // no new object.
    if (g.serials.count({e.dest, e.inresponse}) != 0) return true;
    if (!showsObjects(e.type)) return false;
    // During a held create every message of these types waits without a search, since the new
    // object's id may not have been noted yet.
    return inHeldCreate || shows(e, g.made);
}

}  // namespace

void sendMessage(const queues::event& e) {
    if (waitsForFlush(e)) {
        HeldGroup& g = held();
        // Cloned because the caller keeps its event, often a local variable, while the copy has to
        // live until the release.
        g.shown.push_back(e.clone());
        g.serials.insert({e.dest, e.inresponse});
        return;
    }
    deliver(e);
}

// Has an effect only while a held create runs. At other times the object needs no waiting and the
// id is ignored.
void noteCreatedObject(const tql::id_t& id) {
    if (inHeldCreate) held().made.insert(id);
}

// Gives one message even for an empty text, so a stale version is answered with one detail whose
// text is empty.
tql::message_list failureDetails(const std::string& text) {
    tql::message_t m;
    m.msg_type = 3;
    m.msg = text;
    return {m};
}

std::string rootsText(const std::vector<tql::id_t>& rootIds) {
    std::string out;
    for (size_t i = 0; i < rootIds.size(); ++i) {
        if (i != 0) out += ", ";
        out += tql::id_t::toString(rootIds[i]);
    }
    return out;
}

void ev_tql_select(queues::event& e) {
    auto& m = requestOf<queues::TQL_SELECT>(e);
    const dbms::Tql_Select_Data& r = m.payload;
    // Stays 0 for a one-off select; evaluateSelect takes any other value as a registered
    // subscription.
    int32_t id = 0;
    if ((r.flags & tqlengine::kSubscribe) != 0) {
        // A second subscription under a serial in use could never be
        // forgotten: the serial names the first.
        if (tqlengine::subscription_requests().count({e.dest, e.inresponse}) != 0) {
            const std::string text = "Subscription " + std::to_string(e.inresponse) + " of " +
                                     queues::queueName(e.dest) + " exists already";
            log_message("TQL SELECT anomaly: " + text, 0);
            queues::event_of<queues::RETURN_TQL_SELECT> refused(e.dest, e.inresponse);
            refused.payload.status = kAnomalyStatus;
            refused.payload.details = failureDetails(text);
            sendMessage(refused);
            return;
        }
        id = tqlengine::nextSubscriptionId();
        if (logEnabled(kLogDbmsDebug))
            log_message("New TQL subscribtion got id " + std::to_string(id), kLogDbmsDebug);
        tqlengine::SelectSubscription s;
        s.queue = e.dest;
        s.rootIds = r.root_ids;
        // The pattern belongs to the event, so the subscription needs a copy of its own to be
        // evaluated again later. A request without a pattern leaves it null.
        if (r.pattern) s.pattern = r.pattern->clone();
        s.flags = r.flags;
        s.minEvalInterval = r.min_eval_interval;
        s.serial = e.inresponse;
        // Registered before the first evaluation, which already runs under this id. The entry
        // stays when that evaluation fails.
        tqlengine::subscribed_selects().emplace(id, std::move(s));
        // This is the entry that the check above finds when the same queue sends a second
        // subscription under this serial.
        tqlengine::subscription_requests().try_emplace({e.dest, e.inresponse}, id);
    }
    evaluateSelect(e.dest, r.root_ids, r.pattern.get(), r.flags, r.min_eval_interval, id,
                   e.inresponse);
}

namespace {

// The select the front end sends with every check-in: the node's agent
// checks group, its "action" groups, their checks whose fire is set.
std::unique_ptr<tql::select_node_t> firedActionsPattern() {
    constexpr uint32_t kSiblingName = 52, kAgentId = 520, kFire = 529;
    auto equals = [](tql::property_ptr value) {
        tql::condition_list where;
        where.push_back(tql::condition_t{std::move(value), tql::REL_EQ});
        return where;
    };
    // Built from the innermost step outwards, because addNext takes over the step it is given.
    auto check = tql::select_node_t::createWithWhere(
        classid::Check, equals(tql::property_boolean_t::create(kFire, true)), 0);
    check->wanted_properties = {kAgentId};
    auto actions = tql::select_node_t::createWithWhere(
        classid::CheckGroup, equals(tql::property_string_t::create(kAgentId, "action")), 0);
    actions->wanted_properties = {kAgentId};
    actions->addNext(std::move(check));
    auto checks = tql::select_node_t::createWithWhere(
        classid::CheckGroup, equals(tql::property_string_t::create(kSiblingName, "agentchecks")),
        0);
    checks->addNext(std::move(actions));
    auto root = tql::select_node_t::create(classid::Node, 0);
    root->addNext(std::move(checks));
    return root;
}

// A one-off fired-actions select of one node, which the index of fired
// checks answers.
bool isFiredActionsSelect(const std::vector<tql::id_t>& rootIds, const tql::select_node_t* pattern,
                          int32_t subscriptionId) {
    // Built once and compared by value, so a pattern that differs anywhere, even in one wanted
    // property, takes the ordinary evaluation.
    static const std::unique_ptr<tql::select_node_t> fired = firedActionsPattern();
    return subscriptionId == 0 && rootIds.size() == 1 && pattern != nullptr && *pattern == *fired;
}

}  // namespace

// Returns the time spent, for a failed select too. A failure is answered to the requester and not
// thrown on, as long as it is a query-language error or a database anomaly.
utime evaluateSelect(queues::queue_t requester, const std::vector<tql::id_t>& rootIds,
                     const tql::select_node_t* pattern, int32_t flags, int64_t minEvalInterval,
                     int32_t subscriptionId, int32_t serial) {
    queues::event_of<queues::RETURN_TQL_SELECT> reply(requester, serial);
    const utime t0 = tqlengine::subscriptionNow();
    tqlengine::select_statistics.reset();
    uint64_t results = 0;
    utime t1;
    utime t2;
    try {
        if (pattern != nullptr && requester != kSocketioQueue && comparesPassword(*pattern))
            throw errors::tql(kAccessDenied, "Inaccessible property in where clause: password");
        // The set drops repeated roots, so 5, 5, 7 is evaluated as two roots. The shortcut for
        // fired actions looks at the original list and does not apply to a repeated root.
        const std::set<tql::id_t> roots(rootIds.begin(), rootIds.end());
        tqlengine::ResultList found;
        tqlengine::FiredChecks& index = tqlengine::firedChecks();
        const bool firedActions = isFiredActionsSelect(rootIds, pattern, subscriptionId);
        // A node with no fired check below it answers as the evaluation
        // would, with no result, without walking its checks.
        if (!firedActions || !index.nothingFiredBelow(rootIds.front()))
            tqlengine::selectRoots(found, roots, pattern, subscriptionId,
                                   (flags & tqlengine::kTakesPatches) != 0);
        t1 = tqlengine::subscriptionNow();
        for (auto& node : found) {
            if (!node) continue;
            // Takes the node over and limits the depth of the result tree to
            // MAX_SELECT_TREE_DEPTH.
            auto converted =
                tqlengine::makeSelectResult(std::move(node), queues::MAX_SELECT_TREE_DEPTH);
            results += tqlengine::countResultNodes(*converted);
            reply.payload.res.emplace_back(std::move(converted));
        }
        // Remembers the empty outcome in the index, which can then spare a later check-in of this
        // node the walk.
        if (firedActions && reply.payload.res.empty()) index.foundNothing(rootIds.front());
        t2 = tqlengine::subscriptionNow();
    } catch (const errors::tql& x) {
        if (failedSelects().pass(logging::LineSource::unknown()))
            log_message("TQL SELECT error (" + std::to_string(x.code()) + "): " + x.message(), 0);
        // The failed subscription is kept and marked for a full evaluation, as its requester has
        // received no results that patches could build on.
        if (subscriptionId != 0) tqlengine::awaitFullEvaluation(subscriptionId);
        // A fresh reply, because the first one may already hold part of the results.
        queues::event_of<queues::RETURN_TQL_SELECT> failed(requester, serial);
        failed.payload.status = x.code();
        failed.payload.details = failureDetails(errorDetail(x));
        sendMessage(failed);
        return utime_diff(tqlengine::subscriptionNow(), t0);
    } catch (const errors::db_anomaly& x) {
        if (failedSelects().pass(logging::LineSource::unknown()))
            log_message("TQL SELECT anomaly: " + x.message(), 0);
        if (subscriptionId != 0) tqlengine::awaitFullEvaluation(subscriptionId);
        queues::event_of<queues::RETURN_TQL_SELECT> failed(requester, serial);
        failed.payload.status = kAnomalyStatus;
        failed.payload.details = failureDetails(x.message());
        sendMessage(failed);
        return utime_diff(tqlengine::subscriptionNow(), t0);
    }
    // Sent before the acknowledgement and the next evaluation are noted, so the time measured, and
    // the wait derived from it, include the sending.
    sendMessage(reply);
    const utime t3 = tqlengine::subscriptionNow();
    const utime took = utime_diff(t3, t0);
    if (isAtLeast(took, kSlowSelect))
        reportSlowSelect(requester, rootIds, pattern, results, t0, t1, t2, t3);
    if (subscriptionId != 0) {
        if ((flags & tqlengine::kAcknowledges) != 0)
            tqlengine::awaiting_acknowledge().insert(subscriptionId);
        // Without an interval no entry is made in next_evaluation. At second 2,000,000,000 the
        // room is 147,483,647 seconds; longer intervals are cut to that and negative ones become
        // 0.
        if (minEvalInterval != 0) {
            // A time value holds 32-bit seconds: a longer interval waits
            // until the last time it can hold.
            const int64_t room =
                std::numeric_limits<int32_t>::max() - int64_t(tqlengine::subscriptionNow().sec);
            const utime interval{
                static_cast<int32_t>(std::clamp<int64_t>(minEvalInterval, 0, room)), 0};
            // The wait is at least five times the duration, which bounds the load of a costly
            // subscription: a select of 2 s with an interval of 5 s waits 10 s, one of 0.1 s waits
            // the full 5 s.
            const utime fivefold = timevalScale(took, 5.0);
            const utime wait = isAtLeast(interval, fivefold) ? interval : fivefold;
            tqlengine::next_evaluation()[subscriptionId] =
                utime_add(tqlengine::subscriptionNow(), wait);
        }
    }
    return took;
}

// Switching off discards held answers without sending them, so they have to be released or refused
// first if they are still to go out.
void setGroupedCreates(bool on) {
    groupedCreates = on;
    // What is still held has nowhere to go once the loop has ended.
    if (!on) held() = HeldGroup();
}

size_t heldCreateAnswers() { return held().answers.size() + held().shown.size(); }

// The flush comes before anything is taken from the group: if it throws, the answers are still
// there for refuseUndurableCreates.
void releaseCreateAnswers() {
    HeldGroup& g = held();
    if (g.answers.empty() && g.shown.empty()) return;
    mdb::flushJournal();
    // The requesters first: each learns of its object no later than anyone
    // else does.
    std::vector<std::unique_ptr<queues::event>> out;
    out.swap(g.answers);
    for (auto& e : g.shown) out.push_back(std::move(e));
    // Emptied before the first delivery, so that the group is clear for new messages whatever
    // happens while sending.
    g = HeldGroup();
    // A requester that has gone loses its answer alone.
    std::exception_ptr lost;
    for (const auto& a : out) {
        try {
            deliver(*a);
        } catch (const io::EEndOfStream&) {
            // Only the first loss is kept; it is thrown again once the remaining messages have
            // been tried, so the caller still learns of it.
            if (!lost) lost = std::current_exception();
        }
    }
    if (lost) std::rethrow_exception(lost);
}

void refuseUndurableCreates(const std::string& text) {
    HeldGroup g = std::move(held());
    // A moved-from group has no defined content, so it is replaced before anything else can be
    // held.
    held() = HeldGroup();
    const uint64_t durable = mdb::commitsDurable();
    for (size_t i = 0; i < g.answers.size(); ++i) {
        auto& a = static_cast<queues::event_of<queues::RETURN_TQL_CREATE>&>(*g.answers[i]);
        // A commit number up to the durable count has reached the journal. With 40 durable, an
        // answer noted at 40 goes out as a success and one at 41 becomes a refusal without id and
        // version. Creates that had failed anyway keep their own status.
        if (a.payload.status == 0 && g.commits[i] > durable) {
            a.payload.status = kAnomalyStatus;
            a.payload.details = failureDetails(text);
            a.payload.new_id = {};
            a.payload.new_version = {};
        }
        try {
            deliver(a);
        } catch (const io::EEndOfStream&) {
            // Its requester has gone: the others are still told.
        }
    }
    // What was held with them showed objects that are gone now: it never
    // goes. The process ends next, so what the turn owes goes now.
    io::runTurnEnd();
    io::runBeforeSystemWait();
}

void ev_tql_create(queues::event& e) {
    auto& m = requestOf<queues::TQL_CREATE>(e);
    const dbms::Tql_Create_Data& r = m.payload;
    const tql::version_t stamp = versionCounter().next();
    queues::event_of<queues::RETURN_TQL_CREATE> reply(e.dest, e.inresponse);
    // A create without a requester has no answer to hold back, so it is committed the ordinary
    // way.
    const bool grouped = groupedCreates && e.dest != -1;
    struct HeldCreateScope {
        explicit HeldCreateScope(bool on) { inHeldCreate = on; }
        ~HeldCreateScope() { inHeldCreate = false; }
        HeldCreateScope(const HeldCreateScope&) = delete;
        HeldCreateScope& operator=(const HeldCreateScope&) = delete;
    } heldCreate(grouped);
    // The sweep and the creation share one transaction; the sweep stays
    // when the creation fails.
    const size_t level = mdb::engine().transactions.depth();
    // This outer transaction carries the sweep. Starting at level 0, a creation that fails at
    // depth 3 is aborted back to depth 1, and the commit below then keeps the sweep alone.
    mdb::beginTransaction();
    // Without an id chosen by the requester there is no parent id under which leftovers could be
    // looked up.
    if (!r.new_id.empty()) sweepOrphans(r.new_id);
    answerChange(reply.payload, [&] {
        CurrentUserScope user(r.user_id);
        reply.payload.status =
            tqlengine::createUnder(r.parent_id, r.new_id, r.class_, stamp, r.properties, r.flags);
        // Set after createUnder has returned, so a create that throws leaves id and version empty
        // in the reply.
        reply.payload.new_id = r.new_id;
        reply.payload.new_version = stamp;
    });
    while (mdb::engine().transactions.depth() > level + 1) mdb::abortTransaction();
    if (grouped) {
        // Commits with the flush left to the group. The create still counts as held here, so
        // notices sent during the commit wait as well.
        mdb::endTransaction(true);
        if (reply.payload.status == 0) noteCreatedObject(reply.payload.new_id);
        held().answers.push_back(reply.clone());
        // Read after the commit, so the number includes this create's own. Together with the line
        // above it keeps the two lists in step.
        held().commits.push_back(mdb::commitsMade());
        return;
    }
    mdb::endTransaction(false);
    if (e.dest != -1) sendMessage(reply);
}

void ev_tql_update(queues::event& e) {
    auto& m = requestOf<queues::TQL_UPDATE>(e);
    const dbms::Tql_Update_Data& r = m.payload;
    const tql::version_t stamp = versionCounter().next();
    queues::event_of<queues::RETURN_TQL_UPDATE> reply(e.dest, e.inresponse);
    answerChange(reply.payload, [&] {
        CurrentUserScope user(r.user_id);
        // updateById gets both the version named by the requester and the new stamp. If it throws,
        // the reply carries no new version.
        reply.payload.status = tqlengine::updateById(r.id, r.version, stamp, r.properties, r.flags);
        reply.payload.new_version = stamp;
    });
    if (e.dest != -1) sendMessage(reply);
}

void ev_tql_delete(queues::event& e) {
    auto& m = requestOf<queues::TQL_DELETE>(e);
    const dbms::Tql_Delete_Data& r = m.payload;
    const tql::version_t stamp = versionCounter().next();
    queues::event_of<queues::RETURN_TQL_DELETE> reply(e.dest, e.inresponse);
    answerChange(reply.payload, [&] {
        CurrentUserScope user(r.user_id);
        // Success leaves the reply's status at its initial value; a refusal arrives as an
        // exception and is filled in by answerChange.
        tqlengine::deleteById(r.id, r.version, stamp,
                              r.clear_master_id ? kDeleteClearsMasterId : 0);
    });
    if (e.dest != -1) sendMessage(reply);
}

// Finishes an object that was deleted earlier: after checking id, deleted state and version, it
// either removes the record for good or keeps it stripped of its mount point and master
// properties.
void ev_retire_deleted(queues::event& e) {
    if (e.type != queues::RETIRE_DELETED)
        error::assertFail("checked_cast failed, " + queues::eventTypeName(e.type) +
                          " should have been " + queues::eventTypeName(queues::RETIRE_DELETED));
    const auto& r = static_cast<queues::event_of<queues::RETIRE_DELETED>&>(e).payload;
    const tql::version_t stamp = versionCounter().next();
    queues::event_of<queues::RETURN_TQL_DELETE> reply(e.dest, e.inresponse);
    const size_t level = mdb::engine().transactions.depth();
    answerChange(reply.payload, [&] {
        const mdb::NodeId id = mdb::toNodeId(r.id);
        mdb::ObjectRef ref;
        try {
            ref = mdb::uniqueLookup(dbcache::kIdIndex, id);
        } catch (const mdb::error_nomatch&) {
            // A missing record is turned into a null reference, so that the requester gets a
            // query-language error and not a storage exception.
            ref = mdb::ObjectRef{};
        }
        if (ref.isNull()) throw errors::tql(1, "Given ID not found");
        mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
        mdb::PropertyEnum<int32_t> nodeType(dbcache::kNodeTypeProperty);
        mdb::PropertyVersion version(dbcache::kVersionProperty);
        mdb::PropertyNodeId parent(dbcache::kParentIdProperty);
        try {
            // An absent property leaves the value at its initial state, as with version and parent
            // below, so old records lacking one of them still pass through the checks.
            nodeType.load(record);
        } catch (const mdb::error_nullprop&) {
        }
        // A node type of 0 marks an object that is not deleted; retiring it is refused.
        if (nodeType.value != 0)
            throw errors::tql(1, "Given ID does not refer to a deleted object");
        try {
            version.loadCompat(record);
        } catch (const mdb::error_nullprop&) {
        }
        if (!tql::versionEqual(version.value, r.version)) throw errors::tql(kStaleVersion, "");
        try {
            parent.load(record);
        } catch (const mdb::error_nullprop&) {
        }
        // The loaded record is let go before the same object is deleted or opened for update.
        record.release();
        dbcache::DbcacheIdResolver& resolver = dbcache::idResolver();
        // Opened after the checks, so a refusal has no transaction to undo. A failure later on is
        // unwound by the loop after answerChange.
        mdb::beginTransaction();
        // The record goes for good only when it lies directly in the deleted area and deletions
        // are not retained. One still under another parent, such as the deletion queue, is updated
        // and gets the new stamp.
        if (parent.value == dbcache::kDeletedArea && !resolver.retainDeletions()) {
            mdb::deleteObject(ref, true);
        } else {
            mdb::ObjectBuffer update = mdb::Object::beginUpdate(ref);
            update.removeProperty(kMountPointProperty, true);
            update.removeProperty(dbcache::kMasterIdProperty, true);
            update.removeProperty(dbcache::kMasterVersionProperty, true);
            update.setProperty(mdb::PropertyVersion(dbcache::kVersionProperty, stamp), true);
            mdb::storeObject(update);
        }
        mdb::endTransaction(false);
    });
    while (mdb::engine().transactions.depth() > level) mdb::abortTransaction();
    if (e.dest != -1) sendMessage(reply);
}

}  // namespace dbms
