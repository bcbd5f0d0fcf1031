// The special bodies of network scans: the class-C network of the
// server's own address that a new scan offers, and the rules that a scan
// names either a range or existing nodes, and a range and ports the scanner
// can run.
#include <arpa/inet.h>

#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "common/scan_limits.h"
#include "common/scan_ports.h"
#include "server/database/dbcache/conversions.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/schemas/hooks.h"
#include "server/database/schemas/settings.h"

namespace schemas {

namespace {

constexpr uint32_t kRangeBegin = 3300;
constexpr uint32_t kRangeEnd = 3301;
constexpr uint32_t kNodes = 3311;
constexpr uint32_t kPorts = 3310;
constexpr int32_t kLookupLog = 0x10000;

void logLookup(const std::string& line) {
    if (logEnabled(kLookupLog)) log_message(line, kLookupLog);
}

std::optional<std::pair<uint32_t, uint32_t>> lookUpRange() {
    std::string host = schemaSettings().hostName;
    if (host.empty()) {
        char buffer[256] = {};
        if (!get_host_name(buffer, sizeof buffer)) {
            logLookup("Could not get hostname in order to find ip address");
            return std::nullopt;
        }
        host = buffer;
    }
    logLookup("Got hostname in order to find ip address : " + host);
    uint32_t address = 0;
    if (resolveIPv4(host, address)) {
        logLookup("Could not resolve ip from hostname");
        return std::nullopt;
    }
    const uint32_t a = ntohl(address);
    const uint32_t network = a & 0xFFFFFF00u;
    logLookup("Resolved ip from hostname " + std::to_string(network));
    if ((a >> 24) == 127) return std::nullopt;
    return std::make_pair(network + 1, network + 254);
}

const dbcache::ValueSlot* slotOf(dbcache::NodetypeSchema& schema,
                                 const dbcache::ValueVector& values, uint32_t id, int32_t subtype) {
    const size_t at = schema.findProperty(id, subtype);
    return at < values.size() ? &values[at] : nullptr;
}

bool present(const dbcache::ValueSlot* slot) { return slot != nullptr && slot->value; }

uint32_t addressOf(const dbcache::ValueSlot* slot) {
    return static_cast<const dbcache::IPv4Conversion::Stored&>(*slot->value).value;
}

}  // namespace

std::optional<uint32_t> initialScanAddress(bool end) {
    static std::optional<std::pair<uint32_t, uint32_t>> range;
    static uint64_t lookedUpFor = 0;
    if (lookedUpFor != schemaSettingsGeneration()) {
        range = lookUpRange();
        lookedUpFor = schemaSettingsGeneration();
    }
    if (!range) return std::nullopt;
    return end ? range->second : range->first;
}

void checkScanRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    const bool begin = present(slotOf(schema, values, kRangeBegin, subtype));
    const bool end = present(slotOf(schema, values, kRangeEnd, subtype));
    const dbcache::ValueSlot* nodes = slotOf(schema, values, kNodes, subtype);
    const bool someNodes =
        present(nodes) &&
        !static_cast<const dbcache::StoredNodeIdSet&>(*nodes->value).elements.empty();
    if (begin != end)
        throw errors::tql(10,
                          "You must supply both begin and endpoint of the range of IP addresses "
                          "to be scanned.");
    if (begin && someNodes)
        throw errors::tql(10,
                          "You cannot both supply an IP address range and existing nodes to be "
                          "scanned.");
    if (!begin && !someNodes)
        throw errors::tql(10,
                          "You must supply either an IP address range or existing nodes to be "
                          "scanned.");
    if (begin) {
        const uint32_t first = addressOf(slotOf(schema, values, kRangeBegin, subtype));
        const uint32_t last = addressOf(slotOf(schema, values, kRangeEnd, subtype));
        // The scanner finds no address in a reversed range and drops the
        // scan without a word: the one who stores it is told instead.
        if (last < first)
            throw errors::tql(10,
                              "The first address of the range of IP addresses to be scanned "
                              "must not come after the last address.");
        // The scanner holds every address of the range; it refuses to run
        // a larger one, so none is stored.
        if (uint64_t(last) - first + 1 > netscan::kMaxScanRangeAddresses)
            throw errors::tql(10, "The range of IP addresses to be scanned may hold at most " +
                                      std::to_string(netscan::kMaxScanRangeAddresses) +
                                      " addresses.");
    }
    // A port list the scanner cannot read makes it drop the scan unrun.
    if (const dbcache::ValueSlot* ports = slotOf(schema, values, kPorts, subtype); present(ports)) {
        try {
            (void)netscan::parseScanPorts(
                static_cast<const mdb::PropertyString&>(*ports->value).value);
        } catch (const error::EParseError&) {
            throw errors::tql(10,
                              "The TCP ports to be scanned must be numbers from 1 to 65535, "
                              "separated by commas.");
        }
    }
}

}  // namespace schemas
