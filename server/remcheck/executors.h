// The executor of the check type that this program hands on to programs not
// built here yet: until it is, a check of that type cannot be initiated and
// is reported as such (code 8) every time it comes due.
#pragma once

#include "common/meter.h"
#include "queues/messages.h"

namespace remcheck {

class CheckSubscriber;

class CustomCheckPool {
  public:
    explicit CustomCheckPool(CheckSubscriber&) {}
    // Raises error::EFatal: no custom check program runs.
    void submit(const remcheck_conf& check);
};

}  // namespace remcheck
