// Claiming a scan and running it. The claim walk goes over the
// subscription's tree of domains and mount points, follows which station
// each NetworkScan is destined for, frees a claim this scanner left behind
// and claims the first free scan of this station by creating its single
// NetworkScanWork child (the database refuses a second one, so two
// scanners never run one scan). The driver then probes every (target,
// port) pair of the plan through the jobs, within the limits on live jobs
// and child processes, writes the progress, guesses the classes of every
// node whose probes are complete and deletes the scan when it is done.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/select_tree.h"
#include "io/selectable.h"
#include "queues/server_configuration.h"
#include "queues/tqlutil.h"
#include "server/netscan/scan_context.h"
#include "server/netscan/scan_plan.h"

namespace netscan {

// The scans this scanner refused to run, each with the version it had;
// they keep their claim and are passed over until they are changed.
using refused_scans = std::map<tql::id_t, tql::version_t>;

struct ScanClaim {
    std::unique_ptr<tql::select_result_t> scan;  // null while nothing is claimed
    tql::id_t work;
    tql::version_t workVersion;
    tql::id_t domain;  // the scan's parent: where its nodes are created
    const refused_scans* refused = nullptr;
};

// What a scan needs of the program around it.
struct ScanEnvironment {
    explicit ScanEnvironment(tqlutil::dbms_link& link_) : link(link_) {}

    tqlutil::dbms_link& link;
    // The parent queue, watched by the scan's loop without a handler, and
    // what serves it while a scan runs.
    io::Selectable* parentQueue = nullptr;
    std::function<void()> onParentReady;
    control::Server_Configuration_Fields config;
    uint32_t maxScanProcesses = 8;
    resolve_fn resolve;
    reverse_fn reverse = reverseLookup;
    std::string netcheckProgram = "kelvun-netcheck";
    std::string icmpProgram = "kelvun-icmp";
    std::string gentcpProgram = "kelvun-scantcp";
    std::function<int32_t(const snmp::Snmp_Oid_Probe_Data&)> sendSnmpProbe;
    // Called with the scan's context once it exists and after every
    // filling of the job list (tests watch the jobs).
    std::function<void(ScanContext&)> onScanContext;
    std::function<void(const ScanContext&)> onFill;
    refused_scans refused;
};

inline constexpr std::size_t kMaxLiveJobs = 1024;

// The claim walk from one node of the subscription result.
void scan_todo(const tql::select_result_t& node, ScanClaim& claim, uint32_t gid, uint32_t localGid,
               tqlutil::dbms_link& link, const tql::id_t& parent = {});

// Runs the claimed scan until it is complete or aborted. A scan too large
// to run is logged, left in place with its claim and entered in
// env.refused.
void do_network_scan(ScanClaim& claim, ScanEnvironment& env);

// Creates the job for one pair; returns its process count.
int startProbe(ScanContext& context, uint32_t address, const tql::id_t& node, uint16_t port);

}  // namespace netscan
