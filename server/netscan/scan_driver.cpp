#include "server/netscan/scan_driver.h"

#include <arpa/inet.h>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "io/socket.h"
#include "server/netscan/multi_job_process.h"
#include "server/netscan/netcheck_job.h"
#include "server/netscan/nodeclass_guess.h"
#include "server/netscan/progress.h"
#include "server/netscan/scan_log.h"
#include "server/netscan/snmp_job.h"

namespace netscan {

namespace {

constexpr uint32_t kClassDomain = 3;
constexpr uint32_t kClassNetworkScan = 50;
constexpr uint32_t kClassNetworkScanWork = 59;
constexpr uint32_t kClassMountPoint = 74;
constexpr uint32_t kClassItself = 13;

constexpr uint32_t kPropStationLocale = 62;
constexpr uint32_t kPropGid = 3400;
constexpr uint32_t kPropWorkerNode = 3309;
constexpr uint32_t kPropCommunity = 213;
constexpr uint32_t kPropSnmpScan = 215;

uint32_t gidOf(const tql::property_t& p) {
    if (const auto* u = dynamic_cast<const tql::property_uint_t*>(&p)) return u->value;
    const auto* gid = dynamic_cast<const tql::property_gid_t*>(&p);
    if (gid == nullptr) error::assertFail("Bad cast of " + tql::propertyName(p.name));
    return gid->value;
}

std::string dotted(uint32_t address) { return formatIPv4(ntohl(address)); }

void claimScan(const tql::select_result_t& scan, ScanClaim& claim, uint32_t gid, uint32_t localGid,
               tqlutil::dbms_link& link, const tql::id_t& parent) {
    const std::string id = tql::id_t::toString(scan.id);
    const tql::select_result_t* work = nullptr;
    for (const auto& child : scan.children) {
        if (child->class_ == kClassNetworkScanWork) work = child.get();
    }
    uint32_t worker = 0;
    if (work != nullptr) work->getProperty(kPropWorkerNode).getUint(worker);
    if (gid != localGid) {
        log_message("Not performing AutoDiscovery, destined for GID: " + tql::gidToString(gid));
        return;
    }
    if (worker == 1 && claim.refused != nullptr) {
        auto refused = claim.refused->find(scan.id);
        if (refused != claim.refused->end() && versionEqual(refused->second, scan.version)) return;
    }
    if (worker == 1) {
        log_message("NetworkScan " + id + " was claimed by us before shutdown, freeing");
        try {
            tqlutil::deleteObject(work->id, work->version, link);
        } catch (const errors::tql&) {
            log_message("Someone else already claimed it. Skipping.");
        }
        return;
    }
    if (claim.scan != nullptr) {
        log_message("NetworkScan " + id + " is free, but we already have work to do");
        return;
    }
    // A scan held by another worker is refused by the database below, as a
    // second claim.
    log_message("NetworkScan " + id + " is free, we will try to claim it");
    tql::property_vector properties;
    properties.emplace_back(tql::property_uint_t::create(kPropWorkerNode, 1));
    tqlutil::CreateResult created;
    try {
        created = tqlutil::create(scan.id, kClassNetworkScanWork, properties, 0, link);
    } catch (const errors::tql& e) {
        if (e.code() != 4) throw;
        log_message("Someone acquired the lock before us. Skipping.");
        return;
    }
    claim.scan = tqlutil::getObject(scan.id, kClassItself, link);
    // The community is a secret, which a select of all properties leaves
    // out: it is asked for by name.
    if (claim.scan != nullptr && claim.scan->findProperty(kPropCommunity) == nullptr) {
        claim.scan->properties[kPropCommunity] =
            tqlutil::getProperty(scan.id, kClassNetworkScan, kPropCommunity, link);
    }
    claim.work = created.new_id;
    claim.workVersion = created.new_version;
    claim.domain = parent;
}

}  // namespace

void scan_todo(const tql::select_result_t& node, ScanClaim& claim, uint32_t gid, uint32_t localGid,
               tqlutil::dbms_link& link, const tql::id_t& parent) {
    if (logEnabled(kScanDebug)) {
        log_message("scan_todo object " + std::to_string(node.class_), kScanDebug);
    }
    if (const tql::property_t* locale = node.findProperty(kPropStationLocale);
        locale != nullptr && !locale->is_null) {
        gid = gidOf(*locale);
    }
    switch (node.class_) {
        case kClassDomain:
            for (const auto& child : node.children) {
                scan_todo(*child, claim, gid, localGid, link, node.id);
            }
            break;
        case kClassMountPoint: {
            const tql::property_t* mounted = node.findProperty(kPropGid);
            if (mounted == nullptr) error::assertFail("No GID property in MountPoint");
            gid = gidOf(*mounted);
            for (const auto& child : node.children) {
                scan_todo(*child, claim, gid, localGid, link, node.id);
            }
            break;
        }
        case kClassNetworkScan:
            claimScan(node, claim, gid, localGid, link, parent);
            break;
        default:
            break;
    }
}

int startProbe(ScanContext& context, uint32_t address, const tql::id_t& node, uint16_t port) {
    ScanJob* job = nullptr;
    if (address == 0) {
        job = new DoomedScanJob(context, address, node);
    } else if (port == 0) {
        job = new IcmpScanJob(context, address, node, 0);
    } else if (std::unique_ptr<ScanJob> service = makeNetcheckJob(context, address, node, port)) {
        job = service.release();
    } else if (port == 161) {
        job = new SnmpScanJob(context, address, node);
    } else {
        job = new GentcpScanJob(context, address, node, port, 0);
    }
    job->isDone();
    if (logEnabled(kScanDebug)) {
        log_message("Scan port " + std::to_string(port) + " on " + dotted(address) + " initiated. ",
                    kScanDebug);
    }
    return job->processCount();
}

void do_network_scan(ScanClaim& claim, ScanEnvironment& env) {
    ScanSelector selector;
    if (env.parentQueue != nullptr) selector.add(env.parentQueue, nullptr);
    const tql::select_result_t& scan = *claim.scan;
    if (scan.class_ != kClassNetworkScan) error::assertFail("do_network_scan() got unknown class");
    const std::string id = tql::id_t::toString(scan.id);
    log_message("Performing AutoDiscovery " + id);

    ScanContext context(claim.domain, selector, env.link, env.resolve, env.reverse);
    context.onParentReady = env.onParentReady;
    context.sendSnmpProbe = env.sendSnmpProbe;
    context.config = env.config;
    context.netcheckProgram = env.netcheckProgram;
    context.icmpProgram = env.icmpProgram;
    context.gentcpProgram = env.gentcpProgram;
    scan.getProperty(kPropSnmpScan).getBoolean(context.snmpScan);
    scan.getProperty(kPropCommunity).getString(context.community);
    if (env.onScanContext) env.onScanContext(context);

    NodePortSelection selection;
    uint64_t probes = 0;
    try {
        probes = planScan(scan, context.community, selection, env.link, env.resolve);
    } catch (const error::ERange& e) {
        // A stored scan must never stop the scanner: it stays, with its
        // claim, so that it is neither run nor claimed again until the
        // next start.
        log_message("NetworkScan " + id + " cannot be run: " + e.message());
        env.refused[scan.id] = scan.version;
        return;
    }
    if (probes == 0) {
        log_message("AutoDiscovery " + id + " complete because of no resolvable nodes");
        tqlutil::deleteObject(scan.id, scan.version, env.link);
        return;
    }
    const uint64_t targets = selection.targets().size();
    const uint32_t perAddress = selection.portsPerAddress();
    NodeClassGuesser guesser(context, env.link);
    Progress progress(claim.work, claim.workVersion, probes + targets, env.link);

    bool pairsLeft = true;
    int usage = 0;
    try {
        NodePortSelection::pair_t p = selection.first();
        usage += startProbe(context, p.address, p.node, p.port);
    } catch (const NodePortSelection::no_more_t&) {
        pairsLeft = false;
    }
    auto fill = [&] {
        usage = 0;
        for (ScanJob* job : context.jobs) usage += job->processCount();
        while (pairsLeft && usage < static_cast<int>(env.maxScanProcesses) &&
               context.jobs.size() < kMaxLiveJobs) {
            try {
                NodePortSelection::pair_t p = selection.next();
                usage += startProbe(context, p.address, p.node, p.port);
            } catch (const NodePortSelection::no_more_t&) {
                pairsLeft = false;
            }
        }
        if (env.onFill) env.onFill(context);
    };
    fill();

    uint64_t probesDone = 0;
    uint64_t targetsDone = 0;
    try {
        while (pairsLeft || !context.jobs.empty()) {
            if (logEnabled(kScanDebug)) {
                log_message("Process usage: " + std::to_string(usage) + ", jobs " +
                                std::to_string(context.jobs.size()) + "/" +
                                std::to_string(kMaxLiveJobs),
                            kScanDebug);
            }
            auto [ready, handler] = selector.wait();
            if (handler == nullptr) {
                if (env.onParentReady) env.onParentReady();
                fill();
                continue;
            }
            handler->handle(ready);
            const bool done = handler->isDone();
            auto* job = static_cast<ScanJob*>(handler);
            if (done) {
                probesDone += 1;
                if (probesDone > probes) {
                    log_message("Error in AutoDiscovery progress logic");
                    probesDone = probes;
                }
            }
            progress.update(probesDone + targetsDone);
            if (done) {
                const uint32_t address = job->address();
                tql::id_t node =
                    job->node().empty() ? context.nodeFor(address, false) : job->node();
                context.deleteJob(job);
                TargetRecord& record = context.targetRecord(address, node);
                if (record.finished == perAddress) {
                    if (logEnabled(kScanDebug)) {
                        log_message("Discovery of " + dotted(address) + ":" +
                                        tql::id_t::toString(node) + " got " +
                                        std::to_string(record.responses) + " replies to " +
                                        std::to_string(perAddress) + " probes",
                                    kScanDebug);
                    }
                    if (!node.empty()) {
                        guesser.guess(node);
                    } else if (logEnabled(kScanDebug)) {
                        log_message(dotted(address) + " did not respond at all.", kScanDebug);
                    }
                    targetsDone += 1;
                    if (targetsDone > targets) {
                        log_message("Error in NodeClass progress logic");
                        targetsDone = targets;
                    }
                    if (!node.empty()) {
                        context.forgetTarget(node);
                    } else {
                        context.addressRecords.erase(address);
                    }
                    progress.update(probesDone + targetsDone);
                }
            }
            fill();
        }
    } catch (const errors::tql&) {
        log_message("AutoDiscovery " + id + " aborted");
        context.abortAll();
        return;
    }
    context.abortAll();
    log_message("AutoDiscovery " + id + " complete");
    tqlutil::deleteObject(scan.id, scan.version, env.link);
}

}  // namespace netscan
