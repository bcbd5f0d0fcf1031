// The probe plan of one network scan: the targets (the addresses of the
// scan's range, then the existing nodes it lists), the port ranges (the
// user's ports merged with the ports of the chosen services) and the order
// in which the (target, port) pairs are probed: target-major, ports
// ascending.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace netscan {

// One port range, end exclusive.
struct port_range_t {
    uint16_t begin = 0;
    uint32_t end = 0;
    friend bool operator==(const port_range_t&, const port_range_t&) = default;
};
using port_ranges = std::vector<port_range_t>;

// The host-order number of a dotted quad: exactly four parts (empty parts
// dropped), each read by parseUnsigned, whose EParseError passes through.
uint32_t int32_str2ip(std::string_view text);

// The ports of the scan's `ports` text, one range [p, p+1) per distinct
// port, ascending. A part that is not a number or is above 65535 raises
// error::EParseError;
// a missing `ports` raises errors::tql code 6.
port_ranges parsePortList(const tql::select_result_t& scan);

// Merges the ports of the scan's enabled services (port 161 when snmp) into
// the ascending list, each port once.
void addServicePorts(port_ranges& ranges, const tql::select_result_t& scan, bool snmp);

// Resolves a host name to an address in network order; raises io::EResolv.
using resolve_fn = std::function<uint32_t(const std::string&)>;

class NodePortSelection {
  public:
    struct no_more_t {};
    struct target_t {
        uint32_t address;  // network order; 0 when a listed node has none
        tql::id_t node;    // empty for the addresses of the range
    };
    struct pair_t {
        uint32_t address;
        tql::id_t node;
        uint16_t port;
    };

    // Appends the addresses from begin to end inclusive, without the
    // network and broadcast addresses of their classful networks. A text
    // that is not a dotted quad raises error::EParseError, a range of more
    // than kMaxScanRangeAddresses error::ERange (nothing is added).
    void addRange(const std::string& begin, const std::string& end);
    // Appends the listed nodes, each with the address its `name` resolves
    // to, or 0.0.0.0 when it has none.
    void addNodes(const std::vector<tql::id_t>& nodes, tqlutil::dbms_link& link,
                  const resolve_fn& resolve);
    void setPorts(port_ranges ranges);
    uint32_t portsPerAddress();

    pair_t first();
    pair_t next();

    const std::vector<target_t>& targets() const { return targets_; }
    const port_ranges& ranges() const { return ranges_; }

  private:
    pair_t current() const;

    std::vector<target_t> targets_;
    port_ranges ranges_;
    bool perAddressKnown_ = false;
    uint32_t perAddress_ = 0;
    std::size_t target_ = 0;
    std::size_t range_ = 0;
    uint32_t port_ = 0;
};

// The set-up steps that turn a scan object into its plan: the range (when
// both ends are non-empty strings), the listed nodes, the ports merged with
// the services (SNMP when community is not empty). A range end that is not
// a dotted quad of numbers 0 to 255 is logged and adds no targets; a port
// list with a part that is not a number is logged and leaves no ports, so
// the scan ends as one without probes instead of failing at every start.
// A range too large to run passes its error::ERange to the caller.
// Returns the number of probes (targets x ports per address).
uint64_t planScan(const tql::select_result_t& scan, const std::string& community,
                  NodePortSelection& selection, tqlutil::dbms_link& link,
                  const resolve_fn& resolve);

}  // namespace netscan
