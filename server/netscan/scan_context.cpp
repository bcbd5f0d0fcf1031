#include "server/netscan/scan_context.h"

#include <arpa/inet.h>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "io/dns_reverse_lookup.h"
#include "io/socket.h"
#include "server/netscan/multi_job_process.h"
#include "server/netscan/scan_log.h"

namespace netscan {

namespace {
constexpr uint32_t kClassDomain = 3;
constexpr uint32_t kClassNode = 4;
constexpr uint32_t kPropName = 51;
constexpr uint32_t kPropLabel = 2100;
constexpr uint32_t kPropCheckinFrequency = 200;
constexpr uint32_t kPropCommunity = 213;
constexpr uint32_t kClassSnmpScan = 67;
constexpr uint32_t kPropDone = 3350;
// The "$" mark of a select step: its object is kept when nothing below it
// matches.
constexpr int32_t kSelectOptional = 4;

std::string dotted(uint32_t address) { return formatIPv4(ntohl(address)); }
}  // namespace

bool AddressOrder::operator()(uint32_t a, uint32_t b) const { return ntohl(a) < ntohl(b); }

std::string reverseLookup(uint32_t address) {
    io::DnsReverseLookup lookup(address);
    io::waitReady(&lookup);
    return lookup.hostName();
}

ScanContext::ScanContext(const tql::id_t& domain_, ScanSelector& selector_,
                         tqlutil::dbms_link& link_, const resolve_fn& resolve, reverse_fn reverse)
    : selector(selector_), domain(domain_), link(link_), reverse_(std::move(reverse)) {
    auto pattern = tql::select_node_t::create(kClassDomain, 0);
    pattern->addNext(tql::select_node_t::createWithProperties(kClassNode, {kPropName}, 0));
    std::unique_ptr<tql::select_result_t> found =
        tqlutil::selectOne(domain, std::move(pattern), 0, link);
    if (found == nullptr) return;
    for (const auto& child : found->children) {
        if (child->class_ != kClassNode) continue;
        const tql::property_t* name = child->findProperty(kPropName);
        if (name == nullptr || name->is_null || name->type() != tql::property_string_t::code_) {
            continue;
        }
        std::string text;
        name->getString(text);
        try {
            uint32_t address = resolve(text);
            addressToNode.emplace(address, child->id);
            nodeToAddress.emplace(child->id, address);
        } catch (const io::EResolv&) {
        }
    }
}

ScanContext::~ScanContext() {
    while (!jobs.empty()) delete jobs.front();
}

tql::id_t ScanContext::nodeFor(uint32_t address, bool create) {
    auto known = addressToNode.find(address);
    if (known != addressToNode.end()) return known->second;
    if (!create) return {};
    tql::id_t node = createNode(address);
    if (node.empty()) {
        log_message("Get node id from " + dotted(address) +
                    " failed, because creating not possible.");
        return {};
    }
    addressToNode.emplace(address, node);
    nodeToAddress.emplace(node, address);
    auto record = addressRecords.find(address);
    if (record != addressRecords.end()) {
        auto [slot, inserted] = nodeRecords.emplace(node, TargetRecord{});
        if (!inserted) error::assertFail("Insertion failed");
        std::swap(slot->second, record->second);
        addressRecords.erase(record);
    }
    return node;
}

tql::id_t ScanContext::createNode(uint32_t address) {
    const std::string text = dotted(address);
    tql::property_vector properties;
    try {
        std::string name = reverse_(address);
        tql::appendStringProperty(properties, kPropLabel, name);
        if (logEnabled(kScanDebug)) {
            log_message("Reverse DNS: " + text + " -> " + name, kScanDebug);
        }
    } catch (const io::EResolv& e) {
        if (logEnabled(kScanDebug)) {
            log_message("Reverse DNS: " + text + " -> (error: " + e.text() + ")", kScanDebug);
        }
    }
    tql::appendStringProperty(properties, kPropName, text);
    auto frequency = std::make_unique<tql::property_uint_t>(kPropCheckinFrequency, 0u);
    frequency->is_null = true;
    properties.emplace_back(std::move(frequency));
    tql::appendStringProperty(properties, kPropCommunity, community);
    try {
        tqlutil::CreateResult created = tqlutil::create(domain, kClassNode, properties, 0, link);
        if (logEnabled(kScanDebug)) {
            log_message("Created new node " + text + " as " + tql::id_t::toString(created.new_id),
                        kScanDebug);
        }
        return created.new_id;
    } catch (const errors::tql& e) {
        tql::condition_list where;
        where.push_back(
            tql::condition_t{tql::property_string_t::create(kPropName, text), tql::REL_EQ});
        auto pattern = tql::select_node_t::create(kClassDomain, 0);
        pattern->addNext(tql::select_node_t::createWithWhere(kClassNode, where, 0));
        std::unique_ptr<tql::select_result_t> found =
            tqlutil::selectOne(domain, std::move(pattern), 0, link);
        std::vector<tql::id_t> nodes;
        if (found != nullptr) {
            for (const auto& child : found->children) {
                if (child->class_ == kClassNode) nodes.push_back(child->id);
            }
        }
        if (nodes.size() > 1) {
            error::assertFail("More than one node with the name " + text + " found.");
        }
        if (nodes.size() == 1) return nodes.front();
        log_message("Error creating new node " + text + ": " + e.text());
        return {};
    }
}

TargetRecord& ScanContext::targetRecord(uint32_t address, const tql::id_t& node) {
    tql::id_t known = node.empty() ? nodeFor(address, false) : node;
    if (!known.empty()) return nodeRecords[known];
    return addressRecords[address];
}

void ScanContext::forgetTarget(const tql::id_t& node) { nodeRecords.erase(node); }

void ScanContext::recordService(std::vector<std::string>& strings, const tql::id_t& node,
                                uint16_t port) {
    std::vector<std::string>& list = nodeRecords[node].services[port];
    for (std::string& s : strings) list.push_back(std::move(s));
    strings.clear();
    targetRecord(0, node).responses += 1;
}

void ScanContext::recordSnmpProbe(uint32_t address, tql::id_t node,
                                  const std::vector<uint32_t>& oid, uint32_t version) {
    if (node.empty()) node = nodeFor(address, true);
    if (node.empty()) return;
    targetRecord(address, node).responses += 1;
    if (version > 2) error::assertFail("Illegal SNMP version");
    snmpAgents.emplace(address, snmp_agent_t{oid, version});
    if (snmpScan && !oid.empty()) requestSnmpScan(address, node);
}

void ScanContext::requestSnmpScan(uint32_t address, const tql::id_t& node) {
    const std::string text = dotted(address);
    try {
        for (;;) {
            // The node is wanted with or without an SnmpScan below it: a
            // node scanned for the first time has none, and is the one
            // that most needs its first.
            auto pattern = tql::select_node_t::create(kClassNode, kSelectOptional);
            pattern->addNext(
                tql::select_node_t::createWithProperties(kClassSnmpScan, {kPropDone}, 0));
            std::unique_ptr<tql::select_result_t> found =
                tqlutil::selectOne(node, std::move(pattern), 0, link);
            if (found == nullptr) {
                log_message("Wanted to request SNMP scan of " + text +
                            " - but node disappeared under us");
                return;
            }
            const tql::select_result_t* scan = nullptr;
            for (const auto& child : found->children) {
                if (child->class_ == kClassSnmpScan) {
                    scan = child.get();
                    break;
                }
            }
            if (scan == nullptr) {
                tql::property_vector none;
                try {
                    tqlutil::create(node, kClassSnmpScan, none, 0, link);
                } catch (const errors::tql& e) {
                    if (e.code() == 4) continue;
                    throw;
                }
                if (logEnabled(kScanDebug)) {
                    log_message("Requested full SNMP scan of node " + text, kScanDebug);
                }
                return;
            }
            bool done = false;
            scan->getProperty(kPropDone).getBoolean(done);
            if (!done) return;
            tql::property_vector properties;
            tql::addBooleanProperty(properties, kPropDone, false);
            try {
                tqlutil::update(scan->id, scan->version, properties, 0, link);
            } catch (const errors::tql& e) {
                if (e.code() == 3 || e.code() == 1) continue;
                throw;
            }
            if (logEnabled(kScanDebug)) {
                log_message("Requested full SNMP scan of node " + text, kScanDebug);
            }
            return;
        }
    } catch (const errors::tql& e) {
        log_message("Requesting full SNMP scan of node failed " + text + ": " + e.text());
    }
}

const TargetRecord* ScanContext::nodeRecord(const tql::id_t& node) const {
    auto it = nodeRecords.find(node);
    return it == nodeRecords.end() ? nullptr : &it->second;
}

snmp_agent_t ScanContext::snmpAgentOf(const tql::id_t& node) const {
    auto address = nodeToAddress.find(node);
    if (address == nodeToAddress.end()) return {};
    auto agent = snmpAgents.find(address->second);
    return agent == snmpAgents.end() ? snmp_agent_t{} : agent->second;
}

void ScanContext::deleteJob(ScanJob* job) { delete job; }

void ScanContext::abortAll() {
    std::vector<ScanJob*> live(jobs.begin(), jobs.end());
    for (ScanJob* job : live) job->abort();
    // A job that an abort has finished goes at once rather than at its
    // deadline; only those that still wait for a child are waited for.
    for (ScanJob* job : live) {
        if (job->isDone()) delete job;
    }
    while (!jobs.empty()) {
        auto [ready, handler] = selector.wait();
        if (handler == nullptr) {
            if (onParentReady) onParentReady();
            continue;
        }
        handler->handle(ready);
        if (handler->isDone()) delete static_cast<ScanJob*>(handler);
    }
    endSharedChildren();
}

void ScanContext::endSharedChildren() {
    if (icmpProcess != nullptr) {
        try {
            icmpProcess->end();
            icmpProcess.reset();
        } catch (const error::Exception& e) {
            icmpProcess.reset();
            log_message("Caught I/O error while deleting icmp_checker: " + e.text());
        }
    }
    if (gentcpProcess != nullptr) {
        gentcpProcess->end();
        gentcpProcess.reset();
    }
}

}  // namespace netscan
