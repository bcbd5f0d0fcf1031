#include "server/snmp/snmp_metrics.h"

#include <cmath>

namespace snmp {

namespace {
// Built with the program, before its main.
Metrics theMetrics;
}  // namespace

Metrics& metrics() { return theMetrics; }

const ObjId kSysUpTime{1, 3, 6, 1, 2, 1, 1, 3};

utime timevalFromDouble(double seconds) {
    const double whole = std::floor(seconds);
    utime t;
    t.sec = static_cast<int32_t>(whole);
    t.usec = static_cast<int32_t>((seconds - whole) * 1000000);
    return t;
}

}  // namespace snmp
