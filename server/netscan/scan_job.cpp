#include "server/netscan/scan_job.h"

#include <arpa/inet.h>

#include "common/ipv4.h"
#include "common/logging.h"
#include "server/netscan/scan_context.h"
#include "server/netscan/scan_log.h"

namespace netscan {

void Handler::watch(bool on, io::Selectable* s) {
    if (on) {
        if (watched_.insert(s).second) selector_.add(s, this);
    } else {
        if (watched_.erase(s) != 0) selector_.remove(s);
    }
}

ScanJob::ScanJob(ScanContext& context, uint32_t address, tql::id_t node, uint16_t port,
                 uint32_t variant)
    : Handler(context.selector),
      timeout_([&context] { return context.clock(); }, utime_never),
      context_(context),
      address_(address),
      node_(std::move(node)),
      port_(port),
      variant_(variant) {
    position_ = context_.jobs.insert(context_.jobs.end(), this);
    if (logEnabled(kScanDebug)) {
        log_message(
            "ScanJob(" + formatIPv4(ntohl(address_)) + ", " + tql::id_t::toString(node_) + ")",
            kScanDebug);
    }
    timeout_.deadline = utime{0, 0};
    watch(true, &timeout_);
}

ScanJob::~ScanJob() {
    context_.jobs.erase(position_);
    context_.targetRecord(address_, node_).finished += 1;
}

void ScanJob::reportSuccess(std::vector<std::string> strings) {
    if (logEnabled(kScanDebug)) {
        if (strings.empty()) log_message("No ResultStrings", kScanDebug);
        for (const std::string& s : strings) log_message("ResultString : " + s, kScanDebug);
    }
    if (node_.empty()) {
        node_ = context_.nodeFor(address_, true);
        if (logEnabled(kScanDebug)) {
            log_message(
                "Created node " + formatIPv4(ntohl(address_)) + " as " + tql::id_t::toString(node_),
                kScanDebug);
        }
    }
    if (!node_.empty()) context_.recordService(strings, node_, port_);
}

DoomedScanJob::DoomedScanJob(ScanContext& context, uint32_t address, tql::id_t node)
    : ScanJob(context, address, std::move(node), 0, 0) {
    watch(true, &always_);
}

}  // namespace netscan
