// Keeping subscriptions current: the patches and full re-evaluations that
// changes caused (after every dispatched event), acknowledges, the
// re-evaluations put off until their time (the main loop's timer),
// forgetting, and the simple subscriptions that hear of operations on
// objects below a root. Also the node-class translation request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/utime.h"
#include "queues/event.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbms {

// Operations reported to simple subscribers.
enum ObjOperation : int32_t {
    kOpCreated = 0,
    kOpUpdated = 1,
    kOpDeleted = 2,
    kOpNewData = 3,
    kOpCheckinEnded = 4
};

// After each dispatched event: queued patches, then marked re-evaluations.
// The cause is the queue of the event; the event loop passes an empty
// cause text.
void tqlPeriodicUpdate(queues::queue_t cause, const std::string& causeText);
// The earliest due time of the deferred re-evaluations; utime_never for
// none.
utime nextDeferredReevaluation();
// Runs the earliest deferred re-evaluation.
void runDeferredReevaluation();

void ev_tql_acknowledge(queues::event& e);
void ev_tql_forget(queues::event& e);
void ev_tql_simple_subscribe(queues::event& e);
void ev_nodeclass_translate(queues::event& e);

// Tells the simple subscribers of the object about the operation.
void notifySimpleSubscribers(tqlengine::TqlObjectHandler& handler, int32_t operation);
// Installs the notices of creations, updates and deletions as the update
// watch's hooks.
void installSimpleSubscriptionHooks();
// Once the stream from the daemon has ended, nothing more is notified.
void stopNotifications(bool stopped);

// Drops the subscriptions of every queue the predicate names gone.
void dropLostPeerSubscriptions(const std::function<bool(queues::queue_t)>& gone);

}  // namespace dbms
