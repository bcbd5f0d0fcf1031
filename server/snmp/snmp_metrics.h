// The metrics of kelvun-snmp, the constants it shares among its parts, and
// the conversion of seconds in a double that its scheduling uses.
#pragma once

#include "common/meter.h"
#include "common/utime.h"
#include "server/snmp/wire/obj_id.h"
#include "tql/metrics.h"

namespace snmp {

// Four top-level groups; they exist, at zero, before snmp_main runs. The
// "check" and "scan" groups each have their own timeout_retry and
// timeout_final.
struct Metrics {
    meter::Group udpGroup{nullptr, "udp"};
    meter::Group checkGroup{nullptr, "check"};
    meter::Group scanGroup{nullptr, "scan"};
    meter::Group configGroup{nullptr, "config"};

    meter::IntegerCounter sent{&udpGroup, "sent", "", "The total number of datagrams sent"};
    meter::IntegerCounter sentGet{&udpGroup, "sent_get", "", "The number of Get datagrams sent"};
    meter::IntegerCounter sentGetNext{&udpGroup, "sent_getnext", "",
                                      "The number of GetNext datagrams sent"};
    meter::IntegerCounter sendErrors{&udpGroup, "send_err", "",
                                     "The number of error while sending datagrams"};
    meter::IntegerCounter received{&udpGroup, "recv", "", "The total number of datagrams received"};
    meter::IntegerCounter receiveErrors{&udpGroup, "recv_err", "",
                                        "The number of datagrams received containing errors"};
    meter::IntegerCounter receivedLate{&udpGroup, "recv_late", "",
                                       "The number of datagrams received after timeout"};

    meter::IntegerCounter checkTimeoutRetry{&checkGroup, "timeout_retry", "",
                                            "Number of timeouts resulting in retransmission"};
    meter::IntegerCounter checkTimeoutFinal{&checkGroup, "timeout_final", "",
                                            "Number of timeouts after final retransmission"};
    meter::IntegerCounter scanTimeoutRetry{&scanGroup, "timeout_retry", "",
                                           "Number of timeouts resulting in retransmission"};
    meter::IntegerCounter scanTimeoutFinal{&scanGroup, "timeout_final", "",
                                           "Number of timeouts after final retransmission"};

    meter::IntegerGauge checks{&configGroup, "checks", "",
                               "Total number of active SNMP checks configured"};
    meter::MilliSecondTiming checkReconfig{&configGroup, "check_reconfig", "ms",
                                           "Time spent processing check reconfigurations"};
    meter::IntegerCounter tagRule{&configGroup, "tagrule", "",
                                  "Number of tag rule entries created or deleted"};
};

Metrics& metrics();

// sysUpTime, 1.3.6.1.2.1.1.3: asked for along with the checks that need the
// agent's uptime, and recognised in their replies.
extern const ObjId kSysUpTime;

// Seconds as (floor, the rest in microseconds truncated toward zero): 2.5
// gives (2, 500000), -1.25 (-2, 750000), 1.0000004 (1, 0).
utime timevalFromDouble(double seconds);

}  // namespace snmp
