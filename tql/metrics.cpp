/*
 * Implements a gauge that stores no number: report calls the callback each time and answers with
 * its result, whichever Instance is passed.
 */
#include "tql/metrics.h"

#include <utility>

namespace meter {

IntegerGaugeCallback::IntegerGaugeCallback(Group* parent, std::string name, std::string unit,
                                           std::string description, Callback callback)
    : Metric(parent, std::move(name), std::move(unit), std::move(description)),
      callback_(std::move(callback)) {}

void IntegerGaugeCallback::report(Answer& answer, Instance*) { answer.uint64Value(callback_()); }

}  // namespace meter
