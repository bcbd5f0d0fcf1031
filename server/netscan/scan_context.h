// What one scan knows while it runs: the nodes of its target domain by
// address, the results of every target, the SNMP agents found, and the live
// jobs. Addresses are in network order; maps keyed by address order them
// by their host-order value.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "queues/alert_payloads.h"
#include "queues/server_configuration.h"
#include "queues/tqlutil.h"
#include "server/netscan/scan_job.h"
#include "server/netscan/scan_plan.h"
#include "server/netscan/target_record.h"

namespace netscan {

// Orders network-order addresses by their value in host order.
struct AddressOrder {
    bool operator()(uint32_t a, uint32_t b) const;
};

// Looks up the host name of an address (network order); raises io::EResolv.
using reverse_fn = std::function<std::string(uint32_t)>;

// The reverse lookup of a new node's address, on its own thread.
std::string reverseLookup(uint32_t address);

class MultiJobProcess;

class ScanContext : public ScanEvidence {
  public:
    // Reads the nodes of the domain and resolves their names.
    ScanContext(const tql::id_t& domain, ScanSelector& selector, tqlutil::dbms_link& link,
                const resolve_fn& resolve, reverse_fn reverse = reverseLookup);
    // Deletes the jobs still alive.
    ~ScanContext() override;

    // The node of the address: a known one, else with create a new one
    // (empty when creating failed), else empty.
    tql::id_t nodeFor(uint32_t address, bool create);
    tql::id_t createNode(uint32_t address);

    TargetRecord& targetRecord(uint32_t address, const tql::id_t& node);
    void forgetTarget(const tql::id_t& node);
    // Appends the strings to the port's list of the node's record (the
    // given list is left empty) and counts one response.
    void recordService(std::vector<std::string>& strings, const tql::id_t& node, uint16_t port);
    // An SNMP answer (an empty oid when nobody answered): the address gets
    // a node and one response, the first answer of an address is kept and,
    // when the scan asks for it, a full SNMP scan of the node is requested.
    void recordSnmpProbe(uint32_t address, tql::id_t node, const std::vector<uint32_t>& oid,
                         uint32_t version);

    // Aborts every job, waits until all have ended (the parent queue is
    // served meanwhile by onParentReady) and ends the shared children.
    void abortAll();
    // Deletes a job the loop found done.
    void deleteJob(ScanJob* job);

    // ScanEvidence
    const tql::id_t& targetDomain() const override { return domain; }
    const TargetRecord* nodeRecord(const tql::id_t& node) const override;
    snmp_agent_t snmpAgentOf(const tql::id_t& node) const override;
    uint32_t snmpVersionOf(const tql::id_t& node) const { return snmpAgentOf(node).version; }

    ScanSelector& selector;
    tql::id_t domain;
    std::map<uint32_t, tql::id_t, AddressOrder> addressToNode;
    std::map<tql::id_t, uint32_t> nodeToAddress;
    std::map<uint32_t, snmp_agent_t, AddressOrder> snmpAgents;
    std::string community;
    bool snmpScan = false;
    std::map<tql::id_t, TargetRecord> nodeRecords;
    std::map<uint32_t, TargetRecord, AddressOrder> addressRecords;
    std::list<ScanJob*> jobs;

    // Set by the driver: what serves the parent queue during the scan, and
    // what sends an SNMP probe to kelvun-snmp (returning its serial).
    std::function<void()> onParentReady;
    std::function<int32_t(const snmp::Snmp_Oid_Probe_Data&)> sendSnmpProbe;
    tqlutil::dbms_link& link;
    // The children the ICMP and TCP jobs share, created by their first job
    // and ended with the scan. The programs are looked up beside this one.
    std::unique_ptr<MultiJobProcess> icmpProcess;
    std::unique_ptr<MultiJobProcess> gentcpProcess;
    std::string icmpProgram = "kelvun-icmp";
    std::string gentcpProgram = "kelvun-scantcp";
    std::string netcheckProgram = "kelvun-netcheck";
    // The clock of the jobs' time-outs; a test steps its own.
    std::function<utime()> clock = utime_now;
    // The server configuration the children are given.
    control::Server_Configuration_Fields config;
    void endSharedChildren();

  private:
    void requestSnmpScan(uint32_t address, const tql::id_t& node);

    reverse_fn reverse_;
};

}  // namespace netscan
