// The percentage of a running scan, written into the scan's NetworkScanWork
// object: 1 before the first step, 99 after the last, each value once. A
// write that meets a newer version of the object is repeated with that
// version; a work object that was deleted (the user removed the scan) is
// errors::tql code 1 "Progress object removed".
#pragma once

#include <cstdint>

#include "common/identifiers.h"
#include "queues/tqlutil.h"

namespace netscan {

class Progress {
  public:
    Progress(const tql::id_t& work, tql::version_t& version, uint64_t total,
             tqlutil::dbms_link& link);

    // cur steps of total are done; cur above total is an assertion failure.
    void update(uint64_t cur);

    uint32_t last() const { return last_; }

  private:
    const tql::id_t& work_;
    tql::version_t& version_;
    uint64_t total_;
    uint32_t last_ = 0;
    tqlutil::dbms_link& link_;
};

}  // namespace netscan
