#include "server/netscan/scan_plan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "fake_dbms.h"
#include "io/socket.h"

namespace netscan {
namespace {

constexpr uint32_t kFlags[] = {3302, 3303, 3304, 3305, 3306, 3307, 3308, 3314, 3315, 3316};

// A NetworkScan with every service flag off.
tql::select_result_t scanObject(const std::string& ports) {
    tql::select_result_t scan;
    scan.class_ = 50;
    scan.id = tql::id_t{7, 42};
    for (uint32_t f : kFlags) scan.properties[f] = tql::property_boolean_t::create(f, false);
    scan.properties[3310] = tql::property_string_t::create(3310, ports);
    scan.properties[213] = tql::property_string_t::create(213, "");
    return scan;
}

void setFlag(tql::select_result_t& scan, uint32_t id) {
    scan.properties[id] = tql::property_boolean_t::create(id, true);
}

std::vector<uint16_t> portsOf(const port_ranges& ranges) {
    std::vector<uint16_t> out;
    for (const auto& r : ranges) {
        EXPECT_EQ(r.end, uint32_t(r.begin) + 1);
        out.push_back(r.begin);
    }
    return out;
}

TEST(Int32Str2Ip, DottedQuads) {
    EXPECT_EQ(int32_str2ip("192.168.1.2"), 0xC0A80102u);
    EXPECT_EQ(int32_str2ip("10..0.0.1"), 0x0A000001u);  // empty parts dropped
    EXPECT_THROW(int32_str2ip("1.2.3"), error::EParseError);
    EXPECT_THROW(int32_str2ip("1.2.3.x"), error::EParseError);
}

struct RangeCase {
    const char* begin;
    const char* end;
    std::size_t targets;
};

TEST(NodePortSelection, RangesSkipClassfulNetworkAndBroadcast) {
    const RangeCase cases[] = {
        {"192.168.1.0", "192.168.1.255", 254},     {"10.0.0.0", "10.0.1.255", 511},
        {"172.16.0.255", "172.16.0.255", 1},       {"192.168.1.9", "192.168.1.3", 0},
        {"255.255.255.250", "255.255.255.255", 5},
    };
    for (const RangeCase& c : cases) {
        NodePortSelection s;
        s.addRange(c.begin, c.end);
        EXPECT_EQ(s.targets().size(), c.targets) << c.begin << " to " << c.end;
    }
}

TEST(NodePortSelection, RangesBeyondTheBoundAddNothing) {
    NodePortSelection s;
    s.addRange("172.16.0.0", "172.16.255.255");
    EXPECT_EQ(s.targets().size(), 65534u);
    NodePortSelection large;
    for (auto [begin, end] :
         {std::pair{"172.16.0.0", "172.17.0.0"}, std::pair{"10.0.0.1", "11.0.0.2"},
          std::pair{"0.0.0.0", "255.255.255.255"}}) {
        EXPECT_THROW(large.addRange(begin, end), error::ERange) << begin << " to " << end;
        EXPECT_TRUE(large.targets().empty());
    }
}

TEST(NodePortSelection, RangeAddressesAscendInNetworkOrder) {
    NodePortSelection s;
    s.addRange("192.168.1.254", "192.168.2.1");
    ASSERT_EQ(s.targets().size(), 2u);  // .255 and .0 are left out
    EXPECT_EQ(ntohl(s.targets()[0].address), 0xC0A801FEu);
    EXPECT_EQ(ntohl(s.targets()[1].address), 0xC0A80201u);
    EXPECT_TRUE(s.targets()[0].node.empty());
}

TEST(ParsePortList, SortsAndDropsDuplicatesAndRefusesWords) {
    EXPECT_EQ(portsOf(parsePortList(scanObject("111,22,,22"))), (std::vector<uint16_t>{22, 111}));
    EXPECT_TRUE(parsePortList(scanObject("")).empty());
    EXPECT_THROW(parsePortList(scanObject("22,x")), error::EParseError);
    // Ports that would wrap onto 4464 and 0.
    EXPECT_EQ(portsOf(parsePortList(scanObject("65535"))), (std::vector<uint16_t>{65535}));
    for (const char* wraps : {"70000", "22,65536", "4294967296"})
        EXPECT_THROW(parsePortList(scanObject(wraps)), error::EParseError) << wraps;
}

TEST(AddServicePorts, MergesEnabledServicesInOrder) {
    struct Case {
        std::vector<uint32_t> flags;
        const char* ports;
        bool snmp;
        std::vector<uint16_t> want;
    };
    const Case cases[] = {
        {{3302}, "22,111", false, {0, 22, 111}},
        {{3303}, "80", false, {80}},
        {{3307}, "22,111", false, {21, 22, 111}},
        {{3306}, "", false, {143, 220}},
        {{}, "161", false, {161}},
        {{}, "", true, {161}},
        {{3314, 3316, 3315, 3308, 3304, 3305}, "1000", false, {25, 53, 110, 443, 993, 995, 1000}},
    };
    for (const Case& c : cases) {
        tql::select_result_t scan = scanObject(c.ports);
        for (uint32_t f : c.flags) setFlag(scan, f);
        port_ranges ranges = parsePortList(scan);
        addServicePorts(ranges, scan, c.snmp);
        EXPECT_EQ(portsOf(ranges), c.want) << c.ports;
    }
}

TEST(NodePortSelection, PairsAreTargetMajor) {
    NodePortSelection s;
    s.addRange("10.0.0.1", "10.0.0.2");
    s.setPorts({{0, 1}, {22, 24}});
    EXPECT_EQ(s.portsPerAddress(), 3u);
    std::vector<std::pair<uint32_t, uint16_t>> seen;
    try {
        auto p = s.first();
        for (;;) {
            seen.emplace_back(ntohl(p.address), p.port);
            p = s.next();
        }
    } catch (const NodePortSelection::no_more_t&) {
    }
    const std::vector<std::pair<uint32_t, uint16_t>> want = {{0x0A000001, 0},  {0x0A000001, 22},
                                                             {0x0A000001, 23}, {0x0A000002, 0},
                                                             {0x0A000002, 22}, {0x0A000002, 23}};
    EXPECT_EQ(seen, want);
    EXPECT_THROW(s.next(), NodePortSelection::no_more_t);
}

TEST(NodePortSelection, NoTargetsOrNoPortsHaveNoFirstPair) {
    NodePortSelection empty;
    empty.setPorts({{22, 23}});
    EXPECT_THROW(empty.first(), NodePortSelection::no_more_t);
    NodePortSelection noPorts;
    noPorts.addRange("10.0.0.1", "10.0.0.1");
    EXPECT_EQ(noPorts.portsPerAddress(), 0u);
}

tql::select_result_t nodeResult(tql::id_t id, const char* name) {
    tql::select_result_t n;
    n.class_ = 4;
    n.id = id;
    if (name != nullptr) n.properties[51] = tql::property_string_t::create(51, name);
    return n;
}

TEST(NodePortSelection, ListedNodesResolveOrGetNoAddress) {
    netscan_test::FakeDbms db;
    db.reply(
        {nodeResult({3, 1}, "host-a"), nodeResult({3, 2}, "nowhere"), nodeResult({3, 3}, nullptr)});
    resolve_fn resolve = [](const std::string& name) -> uint32_t {
        if (name == "host-a") return htonl(0x0A000005);
        throw io::EResolv("Error resolving " + name + ": no such host");
    };
    NodePortSelection s;
    s.addRange("10.0.0.5", "10.0.0.5");
    s.addNodes({{3, 1}, {3, 2}, {3, 3}}, db.link, resolve);
    ASSERT_EQ(db.selects.size(), 1u);
    EXPECT_EQ(db.selects[0].root_ids.size(), 3u);
    ASSERT_EQ(s.targets().size(), 4u);
    // The listed node inside the range is a second target of its own.
    EXPECT_EQ(ntohl(s.targets()[1].address), 0x0A000005u);
    EXPECT_EQ(s.targets()[1].node, (tql::id_t{3, 1}));
    EXPECT_EQ(s.targets()[2].address, 0u);
    EXPECT_EQ(s.targets()[3].address, 0u);
    // No listed nodes: no select, which would start from the top.
    s.addNodes({}, db.link, resolve);
    EXPECT_EQ(db.selects.size(), 1u);
}

TEST(PlanScan, CountsProbesAndSurvivesMalformedTexts) {
    netscan_test::FakeDbms db;
    resolve_fn none = [](const std::string&) -> uint32_t { throw io::EResolv("none"); };
    struct Case {
        const char* begin;
        const char* end;
        const char* ports;
        uint32_t probes;
    };
    const Case cases[] = {
        {"192.168.1.0", "192.168.1.255", "22,111", 254 * 3},
        {"192.168.1.1", "192.168.1.4", "22,x", 0},
        {"192.168.1.1", "192.168.1.300", "22", 0},
        {"banana", "192.168.1.3", "22", 0},
        {"", "192.168.1.3", "22", 0},
    };
    for (const Case& c : cases) {
        tql::select_result_t scan = scanObject(c.ports);
        setFlag(scan, 3302);
        scan.properties[3300] = tql::property_string_t::create(3300, c.begin);
        scan.properties[3301] = tql::property_string_t::create(3301, c.end);
        NodePortSelection s;
        EXPECT_EQ(planScan(scan, "", s, db.link, none), c.probes) << c.begin << " " << c.ports;
    }
}

TEST(PlanScan, MissingPortsIsAQueryError) {
    netscan_test::FakeDbms db;
    tql::select_result_t scan = scanObject("22");
    scan.properties.erase(3310);
    NodePortSelection s;
    EXPECT_THROW(planScan(scan, "", s, db.link, [](const std::string&) { return 0u; }),
                 errors::tql);
}

}  // namespace
}  // namespace netscan
