// kelvun-snmp: the server program that runs this station's SNMP checks,
// answers OID probes and carries out SNMP scans.
#include "server/snmp/idle_work.h"
#include "server/snmp/snmp_checker.h"

int main() {
    snmp::IdleWork work;
    return snmp::snmp_main(work);
}
