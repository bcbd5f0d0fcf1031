/*
 * Sends subscribers what changed. After an event, tqlPeriodicUpdate first turns the queued pairs
 * of subscription and object into patches, then runs the marked full evaluations, each of which
 * may be held back by an acknowledge still to come or put off by the subscription's next
 * evaluation time. The held ones go on in ev_tql_acknowledge, the put-off ones in
 * runDeferredReevaluation. Simple subscriptions take a separate path: the watch hooks call
 * notifySimpleSubscribers, which sends its notices at once. The subscription tables live in
 * tqlengine and are shared by these steps, so an entry can be gone between two of them.
 */
#include "server/database/dbms/subscription_update.h"

#include <set>
#include <vector>

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "queues/queue_names.h"
#include "server/database/dbcache/node_helpers.h"
#include "server/database/dbms/dispatcher.h"
#include "server/database/dbms/event_timing.h"
#include "server/database/dbms/event_trace.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/patch_select.h"
#include "server/database/tqlengine/subscriptions.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tql/where_clause.h"

namespace dbms {

namespace {

constexpr uint32_t kLogGridsyncDebug = 0x2000000;
// 10 ms: a patch this slow is logged when debug logging is on; from 3 s on (the next constant) it
// is logged in any case.
const utime kSlowPatch{0, 10000};
const utime kVerySlowPatch{3, 0};

// Silences notifySimpleSubscribers alone; patches and full evaluations do not look at it.
bool stopped = false;

bool isAtLeast(const utime& d, const utime& bound) {
    return d.sec != bound.sec ? d.sec > bound.sec : d.usec >= bound.usec;
}

bool after(const utime& a, const utime& b) {
    return a.sec != b.sec ? a.sec > b.sec : a.usec > b.usec;
}

uint64_t microseconds(const utime& d) {
    // Widened before the product, which would overflow 32 bits from 2148 s on. A negative time, as
    // when the clock was set back, counts as 0: {-1, 900000} gives -100000 and so 0.
    const int64_t us = int64_t{d.sec} * 1000000 + d.usec;
    return us < 0 ? 0 : uint64_t(us);
}

void debug(const std::string& text) {
    if (logEnabled(kLogDbmsDebug)) log_message(text, kLogDbmsDebug);
}

void logDeferral(int32_t id, const utime& due) {
    debug("Reevaluation of " + std::to_string(id) + " deferred to " +
          utime2str(due, "%a %b %d %H:%M:%S %Y", false) + " because of recent reevaluation");
}

void reevaluate(int32_t id, const tqlengine::SelectSubscription& s, queues::queue_t cause) {
    debug("Reevaluating " + std::to_string(id) + " now");
    const utime took = evaluateSelect(s.queue, s.rootIds, s.pattern.get(), s.flags,
                                      s.minEvalInterval, id, s.serial);
    eventTiming().recordSubscriptionTiming(microseconds(took), cause, s.queue);
}

// A full re-evaluation now, or at the subscription's next evaluation time
// when that lies after now.
void deferOrReevaluate(int32_t id, queues::queue_t cause, const utime& now, const char* where) {
    auto next = tqlengine::next_evaluation().find(id);
    if (next != tqlengine::next_evaluation().end() && after(next->second, now)) {
        logDeferral(id, next->second);
        // Keyed by due time, so that begin() is the earliest. With a next evaluation at 12:00:05,
        // a change at 12:00:03 waits here, while one at exactly 12:00:05 is evaluated now.
        tqlengine::deferred_reevaluations().emplace(next->second,
                                                    tqlengine::DeferredReevaluation{id, cause});
        return;
    }
    auto& selects = tqlengine::subscribed_selects();
    auto at = selects.find(id);
    // A subscription that reaches this point must exist; runDeferredReevaluation, which may come
    // long after a forget, lets a missing one pass.
    if (at == selects.end())
        error::assertFail(std::string("res != subscribed_selects.end() in ") + where);
    reevaluate(id, at->second, cause);
}

// A patch that could not be made: one a change of an object for each
// subscription that covers it, a client's pattern whose changes a client
// may make as often as it likes; counted only.
void patchFailed(const std::string& line) {
    static logging::LineGate lines(
        "Patches that failed not logged one by one since the last such line");
    if (lines.pass(logging::LineSource::unknown())) log_message(line, 0);
}

// Selects the one changed object under the subscription's pattern and roots: a node found goes out
// as a patch, none as a delete patch, which takes the object out of the subscriber's result.
void sendPatch(int32_t id, const tql::id_t& object, queues::queue_t cause,
               const std::string& causeText) {
    auto& selects = tqlengine::subscribed_selects();
    auto at = selects.find(id);
    if (at == selects.end()) error::assertFail("Unknown subscription");
    const tqlengine::SelectSubscription& s = at->second;
    const utime p0 = tqlengine::subscriptionNow();
    tqlengine::ResultSlot node;
    if (s.pattern) {
        const std::set<tql::id_t> roots(s.rootIds.begin(), s.rootIds.end());
        try {
            node = tqlengine::selectChangedObject(object, roots, *s.pattern);
        } catch (const errors::tql& x) {
            // The next full result tells the subscriber; the server goes on.
            patchFailed("TQL SELECT error (" + std::to_string(x.code()) + "): " + x.message());
            return;
        } catch (const errors::db_anomaly& x) {
            patchFailed("TQL SELECT anomaly: " + x.message());
            return;
        }
    }
    const utime took = utime_diff(tqlengine::subscriptionNow(), p0);
    if (isAtLeast(took, kSlowPatch)) {
        const bool always = isAtLeast(took, kVerySlowPatch);
        if (always || logEnabled(kLogDbmsDebug)) {
            const uint32_t category = always ? 0 : kLogDbmsDebug;
            log_message("Patch for " + queues::queueName(s.queue) + ": [" + rootsText(s.rootIds) +
                            "] " + (s.pattern ? tql::selectNodeToString(*s.pattern) : ""),
                        category);
            log_message("Object " + tql::id_t::toString(object) + " took " + utime2secstr(took) +
                            ", caused by " + causeText,
                        category);
        }
    }
    eventTiming().recordSubscriptionTiming(microseconds(took), cause, s.queue);
    debug("Giving " + queues::queueName(s.queue) + " a patch to " + tql::id_t::toString(object));
    if (node) {
        queues::event_of<queues::RETURN_TQL_SELECT_PATCH> patch(s.queue, s.serial);
        patch.payload.id = object;
        try {
            patch.payload.patch =
                tqlengine::makeSelectResult(std::move(node), queues::MAX_SELECT_TREE_DEPTH);
        } catch (const errors::tql& x) {
            // A patch the subscriber could not read: the full evaluation
            // tells it of the failure instead.
            patchFailed("TQL SELECT error (" + std::to_string(x.code()) + "): " + x.message());
            // The patch loop of tqlPeriodicUpdate runs before it drains these requests, so the
            // full evaluation is taken up in the same pass.
            tqlengine::reevaluation_requests().insert(id);
            return;
        }
        sendMessage(patch);
    } else {
        queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> gone(s.queue, s.serial);
        gone.payload.id = object;
        sendMessage(gone);
    }
}

void notifyCreated(tqlengine::TqlObjectHandler& h) {
    noteCreatedObject(h.id());
    notifySimpleSubscribers(h, kOpCreated);
}
void notifyUpdated(tqlengine::TqlObjectHandler& h) { notifySimpleSubscribers(h, kOpUpdated); }
void notifyDeleted(tqlengine::TqlObjectHandler& h) { notifySimpleSubscribers(h, kOpDeleted); }

}  // namespace

void tqlPeriodicUpdate(queues::queue_t cause, const std::string& causeText) {
    // One time for the whole pass: subscriptions handled late in it are judged by the same now as
    // the first.
    const utime t = tqlengine::subscriptionNow();
    auto& patches = tqlengine::pending_patches();
    while (!patches.empty()) {
        const auto [id, object] = *patches.begin();
        // id and object are copies, so the entry can go first; a throw from sendPatch then does
        // not leave it to be tried again with the next event.
        patches.erase(patches.begin());
        sendPatch(id, object, cause, causeText);
    }
    for (int32_t id = tqlengine::takeReevaluationRequest(); id != 0;
         id = tqlengine::takeReevaluationRequest()) {
        if (tqlengine::awaiting_acknowledge().count(id) != 0) {
            // However many changes come before the acknowledge, one evaluation follows it, charged
            // to the first cause: try_emplace leaves an existing entry alone.
            tqlengine::unacknowledged_changes().try_emplace(id, cause);
            continue;
        }
        deferOrReevaluate(id, cause, t, "tqlPeriodicUpdate");
    }
    // The moved nodes' states are sent again by the check summaries, which
    // this server does not hold yet.
}

utime nextDeferredReevaluation() {
    const auto& d = tqlengine::deferred_reevaluations();
    return d.empty() ? utime_never : d.begin()->first;
}

// Does not check the clock itself: the caller waits for nextDeferredReevaluation. It runs one
// entry a call, so several due at once need several calls.
void runDeferredReevaluation() {
    auto& d = tqlengine::deferred_reevaluations();
    if (d.empty()) return;
    // A copy, since the erase that follows destroys the entry. Erasing before the evaluation also
    // keeps a failing one from being run again and again.
    const tqlengine::DeferredReevaluation due = d.begin()->second;
    d.erase(d.begin());
    auto& selects = tqlengine::subscribed_selects();
    auto at = selects.find(due.id);
    if (at == selects.end()) return;
    // Started by the timer and not by a dispatched event, so the trace is opened and closed here.
    eventTrace().traceEventStart();
    debug("Reevaluating " + std::to_string(due.id) + " now");
    const tqlengine::SelectSubscription& s = at->second;
    const utime took = evaluateSelect(s.queue, s.rootIds, s.pattern.get(), s.flags,
                                      s.minEvalInterval, due.id, s.serial);
    eventTrace().traceEventEnd("SUBSCRIPTION");
    eventTiming().recordSubscriptionTiming(microseconds(took), due.causeQueue, s.queue);
}

void ev_tql_acknowledge(queues::event& e) {
    const auto& r = static_cast<queues::event_of<queues::TQL_ACKNOWLEDGE>&>(e).payload;
    auto& requests = tqlengine::subscription_requests();
    auto key = requests.find({e.dest, r.req_id_to_ack});
    debug("Got subscription acknowledge");
    // An acknowledge may cross a forget, which removes the key; that is no error.
    if (key == requests.end()) return;
    const int32_t id = key->second;
    // Tests and clears the wait in one step, so that a second acknowledge of the same result stops
    // here.
    if (tqlengine::awaiting_acknowledge().erase(id) == 0) {
        debug("Not waiting for acknowledge, ignoring");
        return;
    }
    auto change = tqlengine::unacknowledged_changes().find(id);
    if (change == tqlengine::unacknowledged_changes().end()) {
        debug("No update right now");
        return;
    }
    const queues::queue_t cause = change->second;
    tqlengine::unacknowledged_changes().erase(change);
    debug("Evaluating right away");
    // The next evaluation time still counts: the acknowledge lifts only the wait for the
    // subscriber.
    deferOrReevaluate(id, cause, tqlengine::subscriptionNow(), "ev_tql_acknowledge");
}

void ev_tql_forget(queues::event& e) {
    const auto& r = static_cast<queues::event_of<queues::TQL_FORGET>&>(e).payload;
    const tqlengine::RequestKey key{e.dest, r.req_id_to_forget};
    auto& requests = tqlengine::subscription_requests();
    auto& simple = tqlengine::simple_subscriptions();
    if (auto at = requests.find(key); at != requests.end()) {
        const int32_t id = at->second;
        requests.erase(at);
        tqlengine::forgetSubscription(id);
    } else if (auto s = simple.find(key); s != simple.end()) {
        simple.erase(s);
    } else {
        throw errors::db_anomaly("Attempting to forget unknown subscription");
    }
    if (e.dest == -1) return;
    queues::event_of<queues::RETURN_TQL_FORGET> reply(e.dest, e.inresponse);
    reply.payload.forgotten_req_id = r.req_id_to_forget;
    sendMessage(reply);
}

void ev_tql_simple_subscribe(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>*>(&e);
    if (m == nullptr) error::assertFail("dynamic_cast in ev_tql_simple_subscribe failed");
    const auto& r = m->payload;
    // The serial of this request names the subscription from now on: each notice carries it as
    // inresponse, and a forget gives it as req_id_to_forget.
    const tqlengine::RequestKey key{e.dest, e.inresponse};
    auto& simple = tqlengine::simple_subscriptions();
    if (simple.count(key) != 0) throw errors::db_anomaly("Duplicate simple subscription");
    tqlengine::SimpleSubscription s;
    for (uint32_t op : r.operations) {
        // The mask has 32 bits, and a shift by 32 or more is undefined. Operations 0 and 2 give 1
        // | 4 = 5.
        if (op > 31) throw errors::db_anomaly("Arithmetic overflow, obj_operation_t out of range");
        s.operations |= uint32_t{1} << op;
    }
    s.classes = r.classes;
    s.anyClass = s.classes.count(tqlengine::kAnyClass) != 0;
    s.includeOwnOperations = r.include_own_operations;
    s.root = r.root;
    // Registered last, so that a bad operation leaves nothing behind.
    simple.emplace(key, std::move(s));
}

// One notice serves all subscribers; only dest and inresponse change between sends. The tests run
// from cheap to dear: own operation, operation bit, class, and only then the path, built for the
// first subscriber to get that far and reused for the rest. The parents must still be reachable at
// the call, for a deletion too, since the path is climbed from the object.
void notifySimpleSubscribers(tqlengine::TqlObjectHandler& h, int32_t operation) {
    if (stopped) return;
    auto& simple = tqlengine::simple_subscriptions();
    if (simple.empty()) return;
    queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE> notice(-1, 0);
    notice.payload.operation = operation;
    notice.payload.origin = h.tqlOrigin();
    bool pathMade = false;
    const queues::queue_t requester = currentRequester();
    for (const auto& [key, s] : simple) {
        if (!s.includeOwnOperations && key.first == requester) continue;
        // The range test guards the shift. With mask 5 (created and deleted), operation 1 gives 5
        // & 2 = 0 and is skipped.
        if (operation < 0 || operation > 31 || (s.operations & (uint32_t{1} << operation)) == 0)
            continue;
        if (!s.anyClass && s.classes.count(h.classNumber()) == 0) continue;
        if (!pathMade) {
            pathMade = true;
            tql::path_entry_t self;
            self.id = h.id();
            self.class_ = static_cast<int32_t>(h.classNumber());
            notice.payload.obj_path.push_back(self);
            for (tqlengine::TqlObjectHandlerRef p = h.tqlParentHandler(); p;) {
                tql::path_entry_t entry;
                entry.id = p->id();
                entry.class_ = static_cast<int32_t>(p->classNumber());
                notice.payload.obj_path.push_back(entry);
                tqlengine::TqlObjectHandlerRef up = p->tqlParentHandler();
                p = std::move(up);
            }
        }
        // The path holds the object itself too, so a subscriber whose root it is hears of it. Path
        // C, B, A reaches roots C, B and A, but not a sibling of B.
        bool below = false;
        for (const auto& entry : notice.payload.obj_path)
            if (entry.id == s.root) below = true;
        if (!below) continue;
        if (logEnabled(kLogDbmsDebug | kLogGridsyncDebug))
            log_message(" Notifying " + queues::queueName(key.first) + " because of op" +
                            std::to_string(operation) + " on object " +
                            tql::id_t::toString(h.id()) + " from " + queues::queueName(requester),
                        kLogDbmsDebug | kLogGridsyncDebug);
        notice.dest = key.first;
        notice.inresponse = key.second;
        sendMessage(notice);
    }
}

// Covers three of the five operations; kOpNewData and kOpCheckinEnded have no hook here and need a
// direct call of notifySimpleSubscribers.
void installSimpleSubscriptionHooks() {
    tqlengine::installWatchHooks(notifyCreated, notifyUpdated, notifyDeleted);
}

void stopNotifications(bool s) { stopped = s; }

void ev_nodeclass_translate(queues::event& e) {
    const auto& r = static_cast<queues::event_of<queues::NODECLASS_TRANSLATE>&>(e).payload;
    queues::event_of<queues::RETURN_NODECLASS_TRANSLATE> reply(e.dest, e.inresponse);
    std::vector<mdb::NodeId> references;
    for (const tql::id_t& ref : r.references) references.push_back(mdb::toNodeId(ref));
    mdb::toNodeId(r.inherits);
    std::vector<std::vector<mdb::NodeId>> lists;
    // An empty id means that the references are resolved from the parent instead; the flag tells
    // translateNodeClassRefs which of the two it was given.
    if (!r.id.empty())
        dbcache::translateNodeClassRefs(mdb::toNodeId(r.id), false, r.inherits, references, lists);
    else
        dbcache::translateNodeClassRefs(mdb::toNodeId(r.parent), true, r.inherits, references,
                                        lists);
    // One id list for each list found, in the same order; empty ones are sent too, so that
    // positions match.
    for (const auto& list : lists) {
        queues::id_list ids;
        for (const mdb::NodeId& n : list) ids.push_back(mdb::toId(n));
        reply.payload.ids.push_back(std::move(ids));
    }
    sendMessage(reply);
}

void dropLostPeerSubscriptions(const std::function<bool(queues::queue_t)>& gone) {
    // Collected first, since forgetting a queue changes the tables being walked; the set also has
    // gone asked just once for each queue.
    std::set<queues::queue_t> queues;
    for (const auto& [id, s] : tqlengine::subscribed_selects()) queues.insert(s.queue);
    for (const auto& [key, s] : tqlengine::simple_subscriptions()) queues.insert(key.first);
    for (const auto& [key, id] : tqlengine::subscription_requests()) queues.insert(key.first);
    for (queues::queue_t q : queues)
        if (gone(q)) tqlengine::forgetQueueSubscriptions(q);
}

}  // namespace dbms
