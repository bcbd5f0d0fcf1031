// kelvun-snmp: the server program that runs this station's SNMP checks,
// answers OID probes and carries out SNMP scans.
#include "server/snmp/check_runs.h"
#include "server/snmp/snmp_checker.h"

int main() {
    snmp::CheckRuns work;
    return snmp::snmp_main(work);
}
