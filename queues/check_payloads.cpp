/*
 * Tests SNMP statistics records on their way in or out. Each overload checks the period and
 * status, and two of them also the result; a record that fails goes to invalid, which chooses the
 * error by direction and never returns.
 */
#include "queues/check_payloads.h"

#include <cmath>
#include <sstream>

#include "common/errors.h"

namespace services {

namespace {

// Start 100, end 100, status 0 passes, since a period may have zero length; start 0 or status 6
// fails.
bool validPeriod(int64_t start, int64_t end, int32_t status) {
    return start > 0 && end >= start && status >= 0 && status <= 5;
}

// A value must be a number unless the status says that none was measured.
bool validValue(double result, int32_t status) { return status == 5 || std::isfinite(result); }

// Keeps the low 32 bits as an unsigned number: a status of -1 is shown as 4294967295.
std::string low32(int64_t v) { return std::to_string(static_cast<uint32_t>(v)); }

[[noreturn]] void invalid(const char* record, const std::string& description,
                          queues::record_use use) {
    if (use == queues::record_use::output) {
        error::assertFail(std::string("Trying to output invalid ") + record + " (" + description +
                          ")");
    }
    throw error::EParseError(std::string("Trying to input invalid ") + record + " (" + description +
                             ")");
}

}  // namespace

void checkSnmpStat(const snmpcheck_stat_continuous& r, queues::record_use use) {
    if (validPeriod(r.start, r.end, r.status) && validValue(r.result, r.status)) return;
    // Reached only for an invalid record, so valid ones cost no formatting.
    std::ostringstream text;
    text << "start=" << low32(r.start) << ", end=" << low32(r.end) << ", result=" << r.result
         << ", status=" << low32(r.status);
    invalid("snmpcheck_stat_continuous", text.str(), use);
}

void checkSnmpStat(const snmpcheck_stat_uptime& r, queues::record_use use) {
    if (validPeriod(r.start, r.end, r.status) && validValue(r.result, r.status)) return;
    invalid("snmpcheck_stat_uptime", "", use);
}

// Period and status alone decide here; no value is tested.
void checkSnmpStat(const snmpcheck_stat_enum& r, queues::record_use use) {
    if (validPeriod(r.start, r.end, r.status)) return;
    invalid("snmpcheck_stat_enum", "", use);
}

}  // namespace services
