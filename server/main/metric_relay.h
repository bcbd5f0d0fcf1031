// The daemon's part in metric questions between programs: a request for one
// metric (or its kind) names the program in the first element of its path
// and is relayed there under a serial of the daemon's own; the reply comes
// back to the daemon and is passed on to the program that asked. A request
// for the list of all metrics goes to every program that announced that it
// answers metric requests, and its answer waits until all of them have
// answered.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "queues/control_payloads.h"
#include "queues/event.h"

namespace kelvund {

class KelvunProcess;
class MainProcess;

class MetricRelay {
  public:
    explicit MetricRelay(MainProcess& main) : main_(main) {}

    // Handles a metric message (types 15 to 24) that a program sent and
    // returns true; returns false for any other type. A reply that answers
    // no relayed request raises error::EFatal "Unexpected metric reply".
    bool handle(KelvunProcess& from, const queues::event& e);

    const std::set<queues::queue_t>& metricCapable() const { return capable_; }

  private:
    struct Pending {
        queues::queue_t requester;
        int32_t serial;
    };
    struct PendingList {
        queues::queue_t requester;
        int32_t serial;
        control::Metric_Group answer;
        std::set<queues::queue_t> answered;
    };

    void relayRequest(KelvunProcess& from, const queues::event& e);
    void passBack(const queues::event& e);
    void fanOut(KelvunProcess& from, const queues::event& e);
    void collect(KelvunProcess& from, const queues::event& e);
    int32_t nextSerial() { return static_cast<int32_t>(++serial_); }

    MainProcess& main_;
    uint32_t serial_ = 0;
    std::set<queues::queue_t> capable_;
    std::map<int32_t, Pending> pending_;
    std::map<int32_t, PendingList> pendingLists_;
};

}  // namespace kelvund
