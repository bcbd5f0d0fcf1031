/*
 * Answers metric queries by looking the path up in the metric tree and sending a reply event
 * through the queue to the parent process. A metric reports its value through an Answer object,
 * which turns each kind of value into the matching reply type. Each reply reuses the request's
 * dest and serial, so it returns to the asking queue and can be matched there. Requests that
 * cannot be resolved get an error reply rather than silence.
 */
#include "queues/metric_requests.h"

#include "common/utime.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace meter {

namespace {

void sendToRequester(const queues::event& answer) {
    // Without a parent queue the answer is dropped quietly, and the request still counts as
    // handled.
    if (queues::childqueue* q = queues::parentQueue()) q->send(answer);
}

// An answer event to the request's sender under the request's serial.
class EventAnswer : public Answer {
  public:
    // Holds a reference, not a copy, so the request must outlive this object; handleMetricRequest
    // keeps both within one call.
    explicit EventAnswer(const queues::event& request) : request_(request) {}

    void uint64Value(uint64_t value) override {
        sendToRequester(queues::event_of<queues::RETURN_METRIC_UINT64>(request_.dest,
                                                                       request_.inresponse, value));
    }
    void doubleValue(double value) override {
        sendToRequester(queues::event_of<queues::RETURN_METRIC_DOUBLE>(request_.dest,
                                                                       request_.inresponse, value));
    }
    void timingValue(uint64_t n, uint64_t min, uint64_t max, uint64_t sum,
                     uint64_t sum_squares) override {
        sendToRequester(queues::event_of<queues::RETURN_METRIC_TIMING>(
            request_.dest, request_.inresponse,
            control::Return_Metric_Timing_Data{n, min, max, sum, sum_squares}));
    }
    void error(const std::string& text) {
        sendToRequester(queues::event_of<queues::RETURN_METRIC_ERROR>(request_.dest,
                                                                      request_.inresponse, text));
    }

  private:
    const queues::event& request_;
};

// Returns null for an unknown path. The caller owns the instance slot handed to the lookup and
// must keep it alive until the metric has reported on it.
Metric* resolve(const Path& path, std::unique_ptr<Instance>& instance) {
    return root().find(instance, path.begin(), path.end());
}

}  // namespace

void describe(const Group& group, control::Metric_Group& out) {
    // Starting from an empty record keeps entries from an earlier use of the same object out of
    // the result.
    out = control::Metric_Group{};
    out.name = group.name();
    for (const Group* g : group.groups()) {
        out.groups.emplace_back();
        // The reference to the new last element stays valid during the recursion, because deeper
        // calls grow only that element's own vectors.
        describe(*g, out.groups.back());
    }
    for (const Table* t : group.tables()) {
        control::Metric_Table table;
        describe(*t, table.group);
        table.rows = t->rowNames();
        out.tables.push_back(std::move(table));
    }
    for (const Metric* m : group.metrics())
        out.metrics.push_back(control::Metric{m->name(), m->unit(), m->description(), m->type()});
}

bool handleMetricRequest(const queues::event& e) {
    // The casts below rely on the type number matching the event class, and an exception event has
    // no request payload to read.
    if (e.exception) return false;
    EventAnswer answer(e);
    switch (e.type) {
        case queues::GET_METRIC: {
            const utime start = utime_now();
            const auto& request = static_cast<const queues::event_of<queues::GET_METRIC>&>(e);
            std::unique_ptr<Instance> instance;
            if (Metric* m = resolve(request.payload.id, instance)) {
                try {
                    m->report(answer, instance.get());
                } catch (const ENoSuchInstance&) {
                    answer.error("No such instance");
                }
            } else {
                answer.error("Unknown metric");
            }
            // Released before the clock is read, so the cost of freeing the instance is part of
            // the sample.
            instance.reset();
            // Failed lookups are sampled too. A request for this very timing does not see its own
            // duration, as its answer has already been sent.
            meteringTime().sample(utime_diff(utime_now(), start));
            return true;
        }
        case queues::LIST_METRICS: {
            queues::event_of<queues::RETURN_LIST_METRICS> reply(e.dest, e.inresponse);
            describe(root(), reply.payload);
            sendToRequester(reply);
            return true;
        }
        case queues::GET_METRIC_TYPE: {
            const auto& request = static_cast<const queues::event_of<queues::GET_METRIC_TYPE>&>(e);
            std::unique_ptr<Instance> instance;
            if (Metric* m = resolve(request.payload.id, instance)) {
                sendToRequester(queues::event_of<queues::RETURN_GET_METRIC_TYPE>(
                    e.dest, e.inresponse,
                    control::Metric{m->name(), m->unit(), m->description(), m->type()}));
            } else {
                answer.error("Unknown metric");
            }
            return true;
        }
        default:
            return false;
    }
}

void publishMetrics() {
    // Publishing comes before the announcement, so that a parent which asks at once finds the
    // metrics in the tree.
    publishPending();
    if (queues::childqueue* q = queues::parentQueue()) {
        q->send(queues::event_of<queues::SUPPORTS_METRICS>(0, 0, 0));
    }
}

}  // namespace meter
