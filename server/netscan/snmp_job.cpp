#include "server/netscan/snmp_job.h"

#include <arpa/inet.h>

#include <map>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/netscan/scan_context.h"
#include "server/netscan/scan_log.h"

namespace netscan {

namespace {

constexpr uint32_t kClassNode = 4;
constexpr uint32_t kPropCommunity = 213;

std::map<int32_t, SnmpScanJob*>& pendingProbes() {
    static std::map<int32_t, SnmpScanJob*> table;
    return table;
}

}  // namespace

SnmpScanJob::SnmpScanJob(ScanContext& context, uint32_t address, tql::id_t node)
    : ScanJob(context, address, std::move(node), 161, 0) {
    snmp::Snmp_Oid_Probe_Data probe;
    probe.hostname = formatIPv4(ntohl(address_));
    probe.community = context_.community;
    // A node's own community wins over the scan's.
    if (!node_.empty()) {
        try {
            std::unique_ptr<tql::property_t> own =
                tqlutil::getProperty(node_, kClassNode, kPropCommunity, context_.link);
            if (own != nullptr && !own->is_null) own->getString(probe.community);
        } catch (const errors::tql&) {
            // A node removed during the scan is still probed, with the
            // scan's community.
        }
    }
    probe.version = 0;
    timeout_.deadline = utime_never;
    if (logEnabled(kScanDebug)) {
        // The community is a secret: it never reaches a log.
        log_message("Asking SNMP to probe " + probe.hostname + " {***}", kScanDebug);
    }
    serial_ = context_.sendSnmpProbe(probe);
    pendingProbes().emplace(serial_, this);
}

SnmpScanJob::~SnmpScanJob() {
    if (serial_ != 0) pendingProbes().erase(serial_);
}

void SnmpScanJob::answered(const std::vector<uint32_t>& oid, uint32_t version) {
    context_.recordSnmpProbe(address_, node_, oid, version);
    done_ = true;
    timeout_.deadline = utime{0, 0};
}

void handleSnmpProbeResult(int32_t serial, const snmp::Snmp_Probe_Result_Data& result) {
    auto it = pendingProbes().find(serial);
    if (it == pendingProbes().end()) {
        if (logEnabled(kScanDebug)) log_message("Got unknown SNMP probe reply", kScanDebug);
        return;
    }
    it->second->answered(result.oid, static_cast<uint32_t>(result.version));
}

}  // namespace netscan
