// The subscriptions of kelvun-alert: each subscriber mirrors one select of
// the object database from the root object 0.1, re-evaluated at most every
// 15 seconds, and is found again by the serial of its request.
#pragma once

#include <memory>

#include "common/select_tree.h"
#include "queues/childqueue.h"
#include "tql/incremental_subscriber.h"

namespace alert {

// Sends the subscribed select of the pattern from the root object under the
// queue's next serial and files the subscriber under it; nothing waits for
// the answer, which comes through the loop's dispatch.
void subscribe(tql::IncrementalSubscriber& sub, queues::childqueue& q,
               std::unique_ptr<tql::select_node_t> pattern);
// Cancels the subscription and waits for the database's reply.
void cancel(tql::IncrementalSubscriber& sub);
// Cancels the subscription without waiting: the reply comes through the
// loop.
void cancelLater(tql::IncrementalSubscriber& sub, queues::childqueue& q);

}  // namespace alert
