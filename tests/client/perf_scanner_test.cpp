/*
 * Checks how performance counters become a tree of groups and nodes, and how such a node is later
 * read as a value. The scan builds perf, then a group for each object, then one for each instance
 * where the object has them, with the counters as nodes. A check goes the other way: it takes the
 * counter's path from the names of the groups above the node and keeps its counter state on the
 * node between calls. The tests choose a prepared host with useHost, and changing it in the middle
 * of a test imitates a source that vanishes or returns.
 */
#include "client/perf_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/perf_counters.h"
#include "tests/client/scanner_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

using agenttest::addNode;
using agenttest::childGroup;
using agenttest::topGroup;

class Perf : public agenttest::ScannerFixture {
  protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        useHost("netdisk");
    }
};

// The order of the rules decides. A unit in brackets at the end of the name beats the type:
// 0x20410500 gives kB for "Pool Paged (KB)" but 1% for "Bytes in use", where the type beats the
// plain word. "Bytes" counts only at the start of a word, so "SomeBytes" falls through to its type
// and gets /s, while "Megabytes Free" gets no unit. In "Queue (ms) length" the brackets are not at
// the end, so they don't count either.
TEST(PerfUnits, TheFirstRuleThatAppliesGivesTheUnit) {
    struct {
        const char* name;
        uint32_t type;
        const char* unit;  // none: no unit
    } cases[] = {
        {"Avg. Disk Time (ms)", 0x10410400, "ms"},
        {"Latency (MS)", 0x00010000, "ms"},
        {"Pool Paged (KB)", 0x20410500, "kB"},
        {"Cache (kb)", 0x00010000, "kB"},
        {"Bytes Received/sec", 0x10410500, "B/s"},
        {"Disk Read Bytes/sec", 0x10410500, "B/s"},
        {"disk read bytes/sec", 0x10410500, "B/s"},
        {"Packets/sec", 0x10410400, "/s"},
        {"% Idle Time", 0x20410500, "1%"},
        {"Bytes in use", 0x20410500, "1%"},
        {"System Up Time", 0x30240500, "s"},
        {"Total Bytes", 0x00010000, "B"},
        {"Bytes", 0x00010100, "B"},
        {"Megabytes Free", 0x00010000, nullptr},
        {"SomeBytes", 0x10410400, "/s"},
        {"Current Bandwidth", 0x00010100, nullptr},
        {"Queue (ms) length", 0x00550500, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* unit = agent::perf_counter_unit(c.name, c.type);
        if (c.unit == nullptr)
            EXPECT_EQ(unit, nullptr);
        else
            EXPECT_STREQ(unit, c.unit);
    }
    // The word starts at offset 5 of these ten characters. A range that ends at offset 7 holds
    // only "By" of it, which must not match.
    const std::string text = "Disk Bytes";
    EXPECT_TRUE(agent::has_word_prefix(text.data(), text.data() + text.size(), "bytes"));
    // The word must fit before the end.
    EXPECT_FALSE(agent::has_word_prefix(text.data(), text.data() + 7, "Bytes"));
}

// A key depends on the entries before it, not on the total. The svchost entries at 1, 2 and 4
// become svchost, svchost#1 and svchost#2, and the second disk becomes disk#1 although other names
// stand between. A name of 200 characters is cut to 127.
TEST(PerfInstanceKeys, RepeatedNamesAreNumberedByEarlierOnes) {
    const std::vector<std::string> instances = {"disk", "svchost", "svchost",
                                                "disk", "svchost", std::string(200, 'x')};
    const std::vector<std::string> keys = {"disk",   "svchost",   "svchost#1",
                                           "disk#1", "svchost#2", std::string(127, 'x')};
    for (std::size_t i = 0; i < instances.size(); ++i)
        EXPECT_EQ(agent::perf_instance_key(instances, i), keys[i]);
}

TEST_F(Perf, ScanListsEveryObjectWithItsInstancesAndCounters) {
    ASSERT_EQ(agent::scan_perfcnts(root_, context_), std::nullopt);
    agent::devtree* perf = child(root_, "perf");
    ASSERT_NE(perf, nullptr);
    EXPECT_EQ(perf->label, "Performance Counters");
    EXPECT_EQ(perf->flags, 0u);
    EXPECT_EQ(perf->name_template, "");
    // Has to be an ASSERT: the code below indexes children 0 to 3 and relies on this order.
    ASSERT_EQ(childNames(*perf), (std::vector<std::string>{"System", "Processor",
                                                           "Network Interface", "PhysicalDisk"}));

    agent::devtree& system = *perf->children[0];
    EXPECT_EQ(system.label, "System");
    // The lowest flag bit tells whether the object has instances. Without it the counters hang
    // directly below the object and the name template takes two group levels; with it, as for
    // Processor, there is one more level and the template has three parts.
    EXPECT_EQ(system.flags & 1u, 0u);
    EXPECT_EQ(system.name_template, "Performance counter \\%1l\\%2l");
    EXPECT_TRUE(system.children.empty());
    EXPECT_EQ(ids(system), (std::vector<std::string>{"System Up Time", "Context Switches/sec",
                                                     "% Total Processor Time"}));
    for (const auto& node : system.devnodes) {
        EXPECT_EQ(node->name, std::nullopt);
        EXPECT_EQ(node->comment, "");
        EXPECT_EQ(node->type, agent::kRealContinuous);
        EXPECT_EQ(node->description, 19);
        EXPECT_FALSE(node->range.has_range);
    }
    EXPECT_EQ(system.devnodes[0]->unit, "s");
    EXPECT_EQ(system.devnodes[1]->unit, "/s");
    EXPECT_EQ(system.devnodes[2]->unit, "1%");

    agent::devtree& processor = *perf->children[1];
    EXPECT_EQ(processor.flags & 1u, 1u);
    EXPECT_EQ(processor.name_template, "Performance counter \\%1l(%2l)\\%3l");
    EXPECT_EQ(childNames(processor), (std::vector<std::string>{"_Total", "0", "1"}));
    EXPECT_EQ(processor.children[2]->label, "1");
    EXPECT_EQ(ids(*processor.children[2]), (std::vector<std::string>{"% Processor Time"}));

    agent::devtree& net = *perf->children[2];
    EXPECT_EQ(childNames(net), (std::vector<std::string>{"lo", "eth0"}));
    const agent::devtree& eth0 = *net.children[1];
    ASSERT_EQ(eth0.devnodes.size(), 11u);
    EXPECT_EQ(eth0.devnodes.back()->id, "Bytes Total/sec");
    EXPECT_EQ(eth0.devnodes.back()->unit, "B/s");

    agent::devtree& disks = *perf->children[3];
    EXPECT_EQ(childNames(disks), (std::vector<std::string>{"0 nvme0n1", "1 sda"}));
    struct {
        const char* id;
        std::optional<std::string> unit;
    } units[] = {{"Avg. Disk sec/Read", "s"},
                 {"Avg. Disk Queue Length", std::nullopt},
                 {"Disk Write Bytes/sec", "B/s"},
                 {"% Idle Time", "1%"},
                 {"Split IO/Sec", "/s"}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.id);
        // Without this flag a counter missing from the scan would pass, since the unit is compared
        // only when the id turns up.
        bool found = false;
        for (const auto& node : disks.children[1]->devnodes)
            if (node->id == u.id) {
                found = true;
                EXPECT_EQ(node->unit, u.unit);
            }
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(wasLogged("In scan_perfcnts, detail level=200"));
    EXPECT_TRUE(wasLogged("Instance:   eth0"));
    EXPECT_TRUE(wasLogged("Counter :     Split IO/Sec, /s, type=0x10410400"));
}

TEST_F(Perf, ObjectsWhoseSourcesCannotBeReadGiveNoGroup) {
    // This host yields only System and Processor. The other two objects are left out entirely
    // instead of appearing as empty groups, and the scan still reports no error.
    useHost("two_samples");
    ASSERT_EQ(agent::scan_perfcnts(root_, context_), std::nullopt);
    agent::devtree* perf = child(root_, "perf");
    ASSERT_NE(perf, nullptr);
    EXPECT_EQ(childNames(*perf), (std::vector<std::string>{"System", "Processor"}));
}

// The key "_Total#1" would name a second _Total instance, and Processor has just one. Asking for
// no counters gives an empty result too, so a caller can't tell these cases apart by the result.
TEST(PerfCounters, AnUnknownCounterOrAnInstanceKeyNoneHasIsLeftOut) {
    EXPECT_TRUE(agent::retrieve_counters({"Nope"}, "System", std::nullopt).empty());
    EXPECT_TRUE(agent::retrieve_counters({"% Processor Time"}, "Processor", std::string("_Total#1"))
                    .empty());
    EXPECT_TRUE(agent::retrieve_counters({}, "System", std::nullopt).empty());
}

TEST_F(Perf, ChecksReadTheCounterNamedByTheGroupsAbove) {
    struct {
        const char* object;
        const char* instance;  // none: the object has none
        const char* counter;
        double value;
    } cases[] = {
        {"System", nullptr, "System Up Time", 100},
        {"PhysicalDisk", "1 sda", "% Idle Time", 70},
        {"Network Interface", "eth0", "Bytes Received/sec", 1024000},
        {"Network Interface", "eth0", "Current Bandwidth", 1e8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        useSample(1);
        // A new tree for each case means a node without state, so the check has to create its
        // counter before it can read it.
        agent::devtree_list tree;
        agent::devtree& object = childGroup(topGroup(tree, "perf"), c.object);
        agent::devtree& group = c.instance ? childGroup(object, c.instance) : object;
        agent::devnode& node = addNode(group, c.counter, agent::kRealContinuous);
        std::string error;
        agent::resnode r = check(agent::check_perfcnt, node, &error);
        EXPECT_EQ(error, "");
        EXPECT_DOUBLE_EQ(r.real_value, c.value);
        // The reading goes into real_value alone; the integer field stays 0.
        EXPECT_EQ(r.value, 0);
        EXPECT_NE(agent::counter_state(node), nullptr);
    }
    EXPECT_TRUE(wasLogged("Creating counter: \"Current Bandwidth\""));
}

TEST_F(Perf, CheckErrorsAndTheResetOfAGoneInstance) {
    agent::devtree_list tree;
    agent::devtree& perf = topGroup(tree, "perf");
    std::string error;
    // Three paths that can't be turned into a counter: a node directly below perf with no object
    // group, a counter that System doesn't have, and a Processor instance 7 that doesn't exist.
    // All three fail at creation with the same text.
    for (agent::devnode* node :
         {&addNode(perf, "System Up Time", agent::kRealContinuous),
          &addNode(childGroup(perf, "System"), "Nope", agent::kRealContinuous),
          &addNode(childGroup(childGroup(perf, "Processor"), "7"), "% Processor Time",
                   agent::kRealContinuous)}) {
        SCOPED_TRACE(node->id);
        check(agent::check_perfcnt, *node, &error);
        EXPECT_EQ(error, "Error creating new counter");
    }

    agent::devnode& node = addNode(childGroup(childGroup(perf, "Network Interface"), "eth0"),
                                   "Packets Received Errors", agent::kRealContinuous);
    EXPECT_EQ(check(agent::check_perfcnt, node, &error).real_value, 3);
    ASSERT_NE(agent::counter_state(node), nullptr);
    // eth0 has gone: the state is dropped and made anew once it is back.
    useHost("netgone");
    // The stored state still exists here, so the failure comes from collecting and not from
    // creating. It drops the state, which is why the next check on the same host tries to create
    // the counter and gives the other message.
    check(agent::check_perfcnt, node, &error);
    EXPECT_EQ(error,
              "Get value for counter failed and caused reset of counter state: Couldn't collect "
              "query data for \\Network Interface(eth0)\\Packets Received Errors: The query does "
              "not currently contain any counters.");
    EXPECT_EQ(node.state.kind, agent::kNoStateKind);
    check(agent::check_perfcnt, node, &error);
    EXPECT_EQ(error, "Error creating new counter");
    useHost("netdisk");
    EXPECT_EQ(check(agent::check_perfcnt, node, &error).real_value, 3);
    EXPECT_EQ(error, "");

    // Any other failure keeps the state.
    useHost("two_samples");
    // Here the source can't be read, but the counter itself isn't reported as gone. The state
    // survives, so a later check can go on with it instead of creating it again.
    check(agent::check_perfcnt, node, &error);
    EXPECT_EQ(error,
              "Could not get counter value: Couldn't collect query data for \\Network "
              "Interface(eth0)\\Packets Received Errors: No such file or directory");
    EXPECT_NE(agent::counter_state(node), nullptr);
}

}  // namespace
