/*
 * Opens and cancels database subscriptions, tying each subscriber to its request by the queue
 * serial it stores. That serial is what a later cancel names to the database.
 */
#include "server/alert/subscriptions.h"

#include "queues/messages.h"
#include "queues/qdialog.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

constexpr queues::queue_t kDatabase = 2;
// Bit 0: a subscription; bit 4: its patches are acknowledged.
constexpr int32_t kSubscribeFlags = 17;
constexpr int64_t kMinEvalInterval = 15;

}  // namespace

void subscribe(tql::IncrementalSubscriber& sub, queues::childqueue& q,
               std::unique_ptr<tql::select_node_t> pattern) {
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(pattern));
    select.flags = kSubscribeFlags;
    select.min_eval_interval = kMinEvalInterval;
    const int32_t serial = q.nextSerial();
    // Filed before the request is sent, so the subscriber can already be found by this serial when
    // the answer is dispatched.
    sub.setInResponse(serial);
    q.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, std::move(select)));
}

void cancel(tql::IncrementalSubscriber& sub) {
    const int32_t serial = sub.inResponse();
    // Serial 0 marks a subscriber with no request to cancel, so nothing is sent.
    if (serial == 0) return;
    queues::qdialog<queues::TQL_FORGET>(dbms::Tql_Forget_Data{serial});
}

void cancelLater(tql::IncrementalSubscriber& sub, queues::childqueue& q) {
    const int32_t serial = sub.inResponse();
    // As in cancel, 0 means there is nothing to forget. The request itself takes a fresh serial;
    // the one being cancelled travels in its data.
    if (serial == 0) return;
    q.send(queues::event_of<queues::TQL_FORGET>(kDatabase, q.nextSerial(),
                                                dbms::Tql_Forget_Data{serial}));
}

}  // namespace alert
