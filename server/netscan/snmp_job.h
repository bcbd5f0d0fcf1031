// The SNMP probe of an address: kelvun-snmp (a sibling) reads the device's
// system object identifier and answers with it and the SNMP version that
// answered, paired with the job by the request serial. The job has no
// deadline of its own: kelvun-snmp always answers, and an abort ends a job
// whose answer never comes.
#pragma once

#include <cstdint>
#include <vector>

#include "server/netscan/scan_job.h"

namespace snmp {
struct Snmp_Probe_Result_Data;
}

namespace netscan {

class SnmpScanJob : public ScanJob {
  public:
    SnmpScanJob(ScanContext& context, uint32_t address, tql::id_t node);
    ~SnmpScanJob() override;

    void handle(io::Selectable*) override {}
    bool isDone() override { return done_; }
    void abort() override { done_ = true; }
    int processCount() const override { return 0; }

    // The answer has come.
    void answered(const std::vector<uint32_t>& oid, uint32_t version);

    int32_t serial() const { return serial_; }

  private:
    int32_t serial_ = 0;
    bool done_ = false;
};

// Hands an SNMP_PROBE_RESULT to the job waiting for its serial; an answer
// for a job that is gone is ignored.
void handleSnmpProbeResult(int32_t serial, const snmp::Snmp_Probe_Result_Data& result);

}  // namespace netscan
