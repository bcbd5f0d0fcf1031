#include "server/netscan/scan_plan.h"

#include <arpa/inet.h>

#include <set>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "common/scan_limits.h"
#include "common/scan_ports.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "io/socket.h"
#include "server/netscan/scan_log.h"

namespace netscan {

namespace {

constexpr uint32_t kClassNode = 4;
constexpr uint32_t kPropName = 51;
constexpr uint32_t kPropPorts = 3310;

struct service_port_t {
    uint32_t flag;  // property id of the service flag; 0 for SNMP
    uint16_t port;
};

// In port order; imap probes both of its ports.
constexpr service_port_t kServicePorts[] = {
    {3302, 0},    // icmp
    {3307, 21},   // ftp
    {3304, 25},   // smtp
    {3308, 53},   // dns
    {3303, 80},   // http
    {3305, 110},  // pop3
    {3306, 143},  // imap
    {0, 161},     // snmp, when a community is set
    {3306, 220},  // imap
    {3314, 443},  // https
    {3316, 993},  // imaps
    {3315, 995},  // pop3s
};

bool flagSet(const tql::select_result_t& scan, uint32_t id) {
    bool value = false;
    scan.getProperty(id).getBoolean(value);
    return value;
}

}  // namespace

uint32_t int32_str2ip(std::string_view text) {
    std::vector<std::string> parts = splitToList(text, '.', false);
    if (parts.size() != 4) {
        throw error::EParseError("Malformed IP address: " + quoteEscaped(text));
    }
    uint32_t address = 0;
    for (const std::string& part : parts) address = address * 256 + parseUnsigned(part);
    return address;
}

port_ranges parsePortList(const tql::select_result_t& scan) {
    std::string text;
    scan.getProperty(kPropPorts).getString(text);
    port_ranges ranges;
    for (uint16_t p : parseScanPorts(text)) ranges.push_back({p, uint32_t(p) + 1});
    return ranges;
}

void addServicePorts(port_ranges& ranges, const tql::select_result_t& scan, bool snmp) {
    for (const service_port_t& s : kServicePorts) {
        bool on = s.flag == 0 ? snmp : flagSet(scan, s.flag);
        if (!on) continue;
        auto at = ranges.begin();
        bool present = false;
        for (; at != ranges.end(); ++at) {
            if (s.port >= at->begin && s.port < at->end) {
                present = true;
                break;
            }
            if (at->begin > s.port) break;
        }
        if (!present) ranges.insert(at, {s.port, uint32_t(s.port) + 1});
    }
}

void NodePortSelection::addRange(const std::string& begin, const std::string& end) {
    log_message("IP range " + begin + " to " + end);
    // Both ends are checked before any target is added: a bad range adds
    // nothing.
    for (const std::string* text : {&begin, &end}) {
        std::vector<std::string> parts = splitToList(*text, '.', false);
        bool good = parts.size() == 4;
        for (const std::string& part : parts) {
            good = good && !part.empty() && part.size() <= 3 &&
                   part.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(part) <= 255;
        }
        if (!good) throw error::EParseError("Malformed IP address: " + quoteEscaped(*text));
    }
    uint32_t b = int32_str2ip(begin);
    uint32_t e = int32_str2ip(end);
    if (b > e) return;
    const uint64_t addresses = uint64_t(e) - b + 1;
    if (addresses > kMaxScanRangeAddresses) {
        throw error::ERange("its range of " + std::to_string(addresses) +
                            " addresses exceeds the limit of " +
                            std::to_string(kMaxScanRangeAddresses));
    }
    for (uint32_t a = b;; ++a) {
        uint32_t mask = (a & 0x80000000u) == 0 ? 0xff000000u
                        : a < 0xc0000000u      ? 0xffff0000u
                                               : 0xffffff00u;
        uint32_t host = a & ~mask;
        if (host != 0 && host != ~mask) targets_.push_back({htonl(a), {}});
        if (a == e) break;
    }
}

void NodePortSelection::addNodes(const std::vector<tql::id_t>& nodes, tqlutil::dbms_link& link,
                                 const resolve_fn& resolve) {
    // A select without roots would start from the top of the tree.
    if (nodes.empty()) return;
    tqlutil::result_list found = tqlutil::select(
        nodes, tql::select_node_t::createWithProperties(kClassNode, {kPropName}, 0), 0, link);
    for (const auto& result : found) {
        uint32_t address = 0;
        const tql::property_t* name = result->findProperty(kPropName);
        if (name != nullptr && !name->is_null && name->type() == tql::property_string_t::code_) {
            std::string text;
            name->getString(text);
            try {
                address = resolve(text);
                if (logEnabled(kScanDebug)) {
                    log_message("Adding existing node: " + text + ": " + formatIPv4(ntohl(address)),
                                kScanDebug);
                }
            } catch (const io::EResolv&) {
                address = 0;
            }
        }
        targets_.push_back({address, result->id});
    }
}

void NodePortSelection::setPorts(port_ranges ranges) {
    ranges_ = std::move(ranges);
    perAddressKnown_ = false;
    if (logEnabled(kScanDebug)) {
        for (const port_range_t& r : ranges_) {
            log_message("Port range: " + std::to_string(r.begin) + "-" + std::to_string(r.end - 1),
                        kScanDebug);
        }
    }
}

uint32_t NodePortSelection::portsPerAddress() {
    if (!perAddressKnown_) {
        perAddress_ = 0;
        for (const port_range_t& r : ranges_) perAddress_ += r.end - r.begin;
        perAddressKnown_ = true;
    }
    return perAddress_;
}

NodePortSelection::pair_t NodePortSelection::current() const {
    const target_t& t = targets_[target_];
    return {t.address, t.node, static_cast<uint16_t>(port_)};
}

NodePortSelection::pair_t NodePortSelection::first() {
    if (targets_.empty() || ranges_.empty()) throw no_more_t{};
    target_ = 0;
    range_ = 0;
    port_ = ranges_[0].begin;
    return current();
}

NodePortSelection::pair_t NodePortSelection::next() {
    if (target_ >= targets_.size() || ranges_.empty()) throw no_more_t{};
    ++port_;
    if (port_ >= ranges_[range_].end) {
        ++range_;
        if (range_ >= ranges_.size()) {
            range_ = 0;
            ++target_;
            if (target_ >= targets_.size()) throw no_more_t{};
        }
        port_ = ranges_[range_].begin;
    }
    return current();
}

namespace {

// A property that is present, not null, a string and not empty.
bool usableString(const tql::select_result_t& object, uint32_t id, std::string& out) {
    const tql::property_t* p = object.findProperty(id);
    if (p == nullptr || p->is_null || p->type() != tql::property_string_t::code_) return false;
    p->getString(out);
    return !out.empty();
}

}  // namespace

uint64_t planScan(const tql::select_result_t& scan, const std::string& community,
                  NodePortSelection& selection, tqlutil::dbms_link& link,
                  const resolve_fn& resolve) {
    const std::string id = tql::id_t::toString(scan.id);
    std::string begin, end;
    if (usableString(scan, 3300, begin) && usableString(scan, 3301, end)) {
        try {
            selection.addRange(begin, end);
        } catch (const error::EParseError&) {
            log_message("Malformed address range \"" + begin + " to " + end + "\" in NetworkScan " +
                        id);
        }
    }
    const tql::property_t* nodes = scan.findProperty(3311);
    if (nodes != nullptr && !nodes->is_null) {
        tql::object_set_t set;
        nodes->getObjectSet(set);
        std::vector<tql::id_t> ids;
        for (const tql::object_ref_t& ref : set) ids.push_back(ref.id);
        selection.addNodes(ids, link, resolve);
    }
    port_ranges ranges;
    try {
        ranges = parsePortList(scan);
    } catch (const error::EParseError&) {
        std::string text;
        scan.getProperty(kPropPorts).getString(text);
        log_message("Malformed port list " + quoteEscaped(text) + " in NetworkScan " + id);
        selection.setPorts({});
        return 0;
    }
    addServicePorts(ranges, scan, !community.empty());
    selection.setPorts(std::move(ranges));
    return uint64_t(selection.targets().size()) * selection.portsPerAddress();
}

}  // namespace netscan
