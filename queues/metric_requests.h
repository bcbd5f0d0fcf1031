// Answering questions about a program's metrics: the value of one metric
// (GET_METRIC), the whole tree (LIST_METRICS) and the kind of one metric
// (GET_METRIC_TYPE). Any queue may ask; the answer goes back to the sender
// through the program's queue to its parent, written and flushed at once.
#pragma once

#include "common/meter.h"
#include "queues/control_payloads.h"
#include "queues/event.h"

namespace meter {

// The group's name, its sub-groups (depth first), its tables (each the
// description of its row type and its row names) and its metrics, all in
// registration order.
void describe(const Group& group, control::Metric_Group& out);

// Answers a metric request and returns true; returns false, sending
// nothing, for any other event. Only GET_METRIC is timed (in the
// "metering"/"time" timing, after the answer has gone).
bool handleMetricRequest(const queues::event& e);

// The start-up step: publishes the pending metrics (meter::publishPending)
// and tells the parent, through the program's queue to it, that this
// program answers metric requests (SUPPORTS_METRICS, 0, to queue 0).
void publishMetrics();

}  // namespace meter
