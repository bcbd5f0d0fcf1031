#include "server/main/metric_relay.h"

#include "common/errors.h"
#include "queues/messages.h"
#include "server/main/main_process.h"

namespace kelvund {

bool MetricRelay::handle(KelvunProcess& from, const queues::event& e) {
    switch (e.type) {
        case queues::GET_METRIC:
        case queues::GET_METRIC_TYPE:
            relayRequest(from, e);
            return true;
        case queues::RETURN_METRIC_ERROR:
        case queues::RETURN_METRIC_UINT64:
        case queues::RETURN_METRIC_DOUBLE:
        case queues::RETURN_METRIC_TIMING:
        case queues::RETURN_GET_METRIC_TYPE:
            passBack(e);
            return true;
        case queues::LIST_METRICS:
            fanOut(from, e);
            return true;
        case queues::RETURN_LIST_METRICS:
            collect(from, e);
            return true;
        case queues::SUPPORTS_METRICS:
            capable_.insert(from.queue());
            return true;
        default:
            return false;
    }
}

void MetricRelay::relayRequest(KelvunProcess& from, const queues::event& e) {
    // Both request types carry the same path record.
    const auto& path = static_cast<const control::Get_Metric_Data*>(e.data)->id;
    KelvunProcess* target = path.empty() ? nullptr : main_.findProcessByName(path.front());
    if (target == nullptr) {
        from.send(queues::event_of<queues::RETURN_METRIC_ERROR>(kDaemonQueue, e.inresponse,
                                                                "Unknown metric"));
        main_.log("Got bad metric request (" +
                  (path.empty() ? std::string("empty") : "\"" + path.front() + "\"") +
                  ") from process #" + std::to_string(from.queue()) + " " + from.program() +
                  " - sent back error.");
        return;
    }
    int32_t serial = nextSerial();
    pending_[serial] = Pending{from.queue(), e.inresponse};
    std::unique_ptr<queues::event> copy = e.clone();
    auto& copyPath = static_cast<control::Get_Metric_Data*>(copy->data)->id;
    copyPath.erase(copyPath.begin());
    copy->inresponse = serial;
    copy->dest = target->queue();
    main_.sendToQueue(*copy, kDaemonQueue);
}

void MetricRelay::passBack(const queues::event& e) {
    auto it = pending_.find(e.inresponse);
    if (it == pending_.end()) throw error::EFatal("Unexpected metric reply");
    std::unique_ptr<queues::event> copy = e.clone();
    copy->inresponse = it->second.serial;
    copy->dest = it->second.requester;
    pending_.erase(it);
    main_.sendToQueue(*copy, kDaemonQueue);
}

void MetricRelay::fanOut(KelvunProcess& from, const queues::event& e) {
    if (capable_.empty()) {
        from.send(queues::event_of<queues::RETURN_LIST_METRICS>(kDaemonQueue, e.inresponse,
                                                                control::Metric_Group{}));
        return;
    }
    int32_t serial = nextSerial();
    pendingLists_[serial] = PendingList{from.queue(), e.inresponse, {}, {}};
    for (queues::queue_t q : capable_) {
        std::unique_ptr<queues::event> copy = e.clone();
        copy->inresponse = serial;
        copy->dest = q;
        main_.sendToQueue(*copy, kDaemonQueue);
    }
}

void MetricRelay::collect(KelvunProcess& from, const queues::event& e) {
    auto it = pendingLists_.find(e.inresponse);
    if (it == pendingLists_.end()) throw error::EFatal("Unexpected metric reply");
    PendingList& entry = it->second;
    const auto& group =
        static_cast<const queues::event_of<queues::RETURN_LIST_METRICS>&>(e).payload;
    entry.answer.groups.push_back(group);
    entry.answer.groups.back().name = from.name();
    entry.answered.insert(from.queue());
    for (queues::queue_t q : capable_)
        if (entry.answered.count(q) == 0) return;
    queues::event_of<queues::RETURN_LIST_METRICS> answer(entry.requester, entry.serial,
                                                         entry.answer);
    pendingLists_.erase(it);
    main_.sendToQueue(answer, kDaemonQueue);
}

}  // namespace kelvund
