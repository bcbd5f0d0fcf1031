#include "client/net_disk_scanners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/perf_counters.h"
#include "tests/client/scanner_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

using agenttest::addNode;
using agenttest::childGroup;

class NetDisk : public agenttest::ScannerFixture {
  protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        useHost("netdisk");
    }
};

TEST_F(NetDisk, InterfacesGetThroughputAndEventGroupsWithTheBandwidthAsRange) {
    ASSERT_EQ(agent::scan_ifthroughput(root_, context_), std::nullopt);
    EXPECT_EQ(childNames(root_), (std::vector<std::string>{"ifevents", "ifthrough"}));
    agent::devtree* through = child(root_, "ifthrough");
    agent::devtree* events = child(root_, "ifevents");
    ASSERT_NE(through, nullptr);
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(through->label, "Interface throughput");
    EXPECT_EQ(events->label, "Interface events");
    for (const agent::devtree* g : {through, events}) {
        EXPECT_EQ(g->flags & 1u, 1u);
        EXPECT_EQ(g->name_template, "%0r for %1r");
        EXPECT_EQ(childNames(*g), (std::vector<std::string>{"lo", "eth0"}));
    }
    const std::vector<std::string> bytes = {"Bytes Total/sec", "Bytes Received/sec",
                                            "Bytes Sent/sec"};
    const std::vector<std::string> packets = {"Packets/sec",
                                              "Packets Received/sec",
                                              "Packets Sent/sec",
                                              "Packets Received Discarded",
                                              "Packets Received Errors",
                                              "Packets Outbound Discarded",
                                              "Packets Outbound Errors"};
    // 100 Mbit/s is 12207 kB/s each way and twice that in total.
    agent::devtree* eth0 = child(*through, "eth0");
    ASSERT_NE(eth0, nullptr);
    EXPECT_EQ(eth0->label, "eth0");
    ASSERT_EQ(ids(*eth0), bytes);
    for (const auto& node : eth0->devnodes) {
        SCOPED_TRACE(node->id);
        EXPECT_EQ(node->name, node->id);
        EXPECT_EQ(node->comment, "");
        EXPECT_EQ(node->type, agent::kRealContinuous);
        EXPECT_EQ(node->unit, "kB/s");
        EXPECT_EQ(node->description, 17);
        ASSERT_TRUE(node->range.has_range);
        EXPECT_EQ(node->range.range_min, 0);
        EXPECT_TRUE(std::isnan(node->range.hint_value));
        EXPECT_NEAR(node->range.range_max, node->id == "Bytes Total/sec" ? 24414.0625 : 12207.03125,
                    1e-6);
    }
    // Loopback has no speed: its counters come without a range.
    agent::devtree* lo = child(*through, "lo");
    ASSERT_NE(lo, nullptr);
    ASSERT_EQ(ids(*lo), bytes);
    for (const auto& node : lo->devnodes) EXPECT_FALSE(node->range.has_range);
    for (const char* name : {"lo", "eth0"}) {
        agent::devtree* g = child(*events, name);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(ids(*g), packets);
        for (const auto& node : g->devnodes) {
            EXPECT_EQ(node->comment, "Packet Throughput");
            EXPECT_EQ(node->unit, "/s");
            EXPECT_EQ(node->description, 16);
            EXPECT_FALSE(node->range.has_range);
        }
    }
    EXPECT_TRUE(wasLogged("Found bandwidth counter for eth0, about to fetch value"));
    EXPECT_TRUE(wasLogged("Found throughput device Bytes Sent/sec"));
}

TEST_F(NetDisk, InterfaceChecksGiveKilobytesAndPacketsBetweenTwoSamples) {
    struct {
        const char* id;
        double real;
        int32_t value;
        int pauses;
    } cases[] = {
        {"Bytes Received/sec", 1000, 1000, 1}, {"Bytes Sent/sec", 500, 500, 1},
        {"Bytes Total/sec", 1500, 1500, 1},    {"Packets/sec", 150, 150, 1},
        {"Packets Received/sec", 100, 100, 1}, {"Packets Sent/sec", 50, 50, 1},
        {"Packets Received Errors", 3, 3, 0},  {"Packets Received Discarded", 4, 4, 0},
        {"Packets Outbound Errors", 5, 5, 0},  {"Packets Outbound Discarded", 6, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        useSample(1);
        pauses_ = 0;
        agent::devtree group;
        group.name = "eth0";
        agent::devnode& node = addNode(group, c.id, agent::kRealContinuous);
        std::string error;
        agent::resnode r = check(agent::check_ifthrough, node, &error);
        EXPECT_EQ(error, "");
        EXPECT_DOUBLE_EQ(r.real_value, c.real);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(pauses_, c.pauses);
        EXPECT_NE(agent::counter_state(node), nullptr);
    }
    EXPECT_TRUE(wasLogged("About to get IF counter \"Bytes Sent/sec\" on interface \"eth0\""));
}

TEST_F(NetDisk, InterfaceErrors) {
    agent::devtree group;
    group.name = "eth9";
    agent::devnode& gone = addNode(group, "Bytes Sent/sec", agent::kRealContinuous);
    std::string error;
    check(agent::check_ifthrough, gone, &error);
    EXPECT_EQ(error, "Cannot locate counter \"Bytes Sent/sec\" in check_ifthrough");

    // The interface is gone by the second sample.
    agent::devtree eth0;
    eth0.name = "eth0";
    agent::devnode& node = addNode(eth0, "Packets/sec", agent::kRealContinuous);
    useHost("two_samples");
    agent::devnode& none = addNode(eth0, "Bytes Total/sec", agent::kRealContinuous);
    check(agent::check_ifthrough, none, &error);
    EXPECT_EQ(error, "Cannot locate counter \"Bytes Total/sec\" in check_ifthrough");
    agent::devtree root;
    EXPECT_EQ(agent::scan_ifthroughput(root, context_),
              "Couldn't enumerate Network Interface objects: No such file or directory");
    EXPECT_TRUE(root.children.empty());

    useHost("netdisk");
    agent::set_counter_state(
        node, agent::create_counter("Network Interface", std::string("eth0"), "Packets/sec", true));
    useHost("two_samples");
    check(agent::check_ifthrough, node, &error);
    EXPECT_EQ(error,
              "Could not get counter value for check_ifthrough: Couldn't collect query data for "
              "\\Network Interface(eth0)\\Packets/sec: No such file or directory");
}

TEST_F(NetDisk, DisksGetThirteenCountersInReverseTableOrder) {
    ASSERT_EQ(agent::scan_block(root_, context_), std::nullopt);
    agent::devtree* block = child(root_, "block");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->label, "Block Devices");
    EXPECT_EQ(block->name_template, "%0r for %1r");
    agent::devtree* physical = child(*block, "physical");
    ASSERT_NE(physical, nullptr);
    EXPECT_EQ(physical->label, "Physical Devices");
    // Only block devices with a device, numbered in name order.
    ASSERT_EQ(childNames(*physical), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(physical->children[0]->label, "Physical Disk 0 (nvme0n1)");
    EXPECT_EQ(physical->children[1]->label, "Physical Disk 1 (sda)");
    const agent::devtree& sda = *physical->children[1];
    EXPECT_EQ(ids(sda), (std::vector<std::string>{"split_io", "sec_write", "sec_read", "pct_write",
                                                  "pct_read", "total_queue_length", "idle",
                                                  "write_queue_length", "write_bytes", "write_io",
                                                  "read_queue_length", "read_bytes", "read_io"}));
    struct {
        std::size_t at;
        const char* name;
        const char* unit;
        bool percent;
    } rows[] = {
        {0, "Split IO operations", "/s", false},
        {4, "Read activity", "1%", true},
        {6, "Idle time", "1%", true},
        {7, "Write queue length", "", false},
        {11, "Read bytes", "B/s", false},
        {10, "Read queue length", "", false},
        {2, "Time per read operation", "s", false},
    };
    for (const auto& row : rows) {
        const agent::devnode& node = *sda.devnodes[row.at];
        SCOPED_TRACE(node.id);
        EXPECT_EQ(node.name, row.name);
        EXPECT_EQ(node.unit, row.unit);
        EXPECT_EQ(node.comment, "");
        EXPECT_EQ(node.type, agent::kRealContinuous);
        EXPECT_EQ(node.description, 21);
        EXPECT_TRUE(node.range.has_range);
        EXPECT_EQ(node.range.range_min, 0);
        EXPECT_TRUE(std::isnan(node.range.hint_value));
        if (row.percent)
            EXPECT_EQ(node.range.range_max, 100);
        else
            EXPECT_TRUE(std::isnan(node.range.range_max));
    }
    EXPECT_TRUE(wasLogged("Found device 1 of type physical"));
}

TEST_F(NetDisk, DiskChecksMeasureDiskstatsOverTheUptime) {
    // sda over 2 s: 100 reads of 4096 sectors in 400 ms, no writes, 600 ms
    // busy, 1000 weighted ms.
    struct {
        const char* id;
        double real;
        int32_t value;
    } cases[] = {
        {"read_io", 50, 50},
        {"read_bytes", 1048576, 1048576},
        {"read_queue_length", 0.2, 0},
        {"write_io", 0, 0},
        {"write_bytes", 0, 0},
        {"write_queue_length", 0, 0},
        {"idle", 70, 70},
        {"total_queue_length", 0.5, 1},
        {"pct_read", 20, 20},
        {"pct_write", 0, 0},
        {"sec_read", 0.004, 0},
        {"sec_write", 0, 0},
        {"split_io", 0, 0},
        {"no_such_counter", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        useSample(1);
        agent::devtree group;
        group.name = "1";
        agent::devnode& node = addNode(group, c.id, agent::kRealContinuous);
        std::string error;
        agent::resnode r = check(agent::check_block_device, node, &error);
        EXPECT_EQ(error, "");
        EXPECT_NEAR(r.real_value, c.real, 1e-9);
        EXPECT_EQ(r.value, c.value);
    }
    EXPECT_TRUE(wasLogged("About to get PhysicalDisk counter \"idle\" on device \"1\""));
}

TEST_F(NetDisk, DiskLookupAndErrors) {
    std::string instance;
    const std::string one = "1";
    ASSERT_EQ(agent::scan_block_devices(nullptr, &one, &instance), std::nullopt);
    EXPECT_EQ(instance, "1 sda");
    for (const char* wanted : {"7", "x", "1x", ""}) {
        SCOPED_TRACE(wanted);
        instance.clear();
        const std::string w = wanted;
        EXPECT_EQ(agent::scan_block_devices(nullptr, &w, &instance), std::nullopt);
        EXPECT_EQ(instance, "");
        agent::devtree group;
        group.name = wanted;
        agent::devnode& node = addNode(group, "read_io", agent::kRealContinuous);
        std::string error;
        check(agent::check_block_device, node, &error);
        EXPECT_EQ(error,
                  "Could not get performance counter \"Disk Reads/sec\" for physical disk " + w);
    }
    useHost("two_samples");
    agent::devtree root;
    EXPECT_EQ(agent::scan_block(root, context_),
              "Couldn't enumerate PhysicalDisk objects: No such file or directory");
    EXPECT_TRUE(root.children.empty());
}

}  // namespace
