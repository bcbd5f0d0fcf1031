// The executors of the check types that this program hands on to programs
// not built here yet: until they are, a check of such a type cannot be
// initiated and is reported as such (code 8) every time it comes due.
#pragma once

#include "common/meter.h"
#include "queues/messages.h"

namespace remcheck {

class CheckSubscriber;

class IcmpCheckProcess {
  public:
    IcmpCheckProcess(CheckSubscriber&, meter::Group*) {}
    // Raises error::EFatal: no echo child runs.
    void submit(const remcheck_conf& check);
};

class CustomCheckPool {
  public:
    explicit CustomCheckPool(CheckSubscriber&) {}
    // Raises error::EFatal: no custom check program runs.
    void submit(const remcheck_conf& check);
};

}  // namespace remcheck
