/*
 * Exercises the agent's SMART scan, the evaluation of SMART pages and the single-drive check, with
 * simulated ATA drives in place of real devices. Tests describe a drive as data, register it under
 * a /dev name, and a handler turns each command sent to that name into the reply such a drive
 * would give. Scan tests look at the resulting tree, check tests at the value, comment and error,
 * and both also look at the log and the recorded commands. Evaluation is tested on its own,
 * straight from pages built in memory.
 */
#include "client/smart_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/device_fakes.h"
#include "tests/client/scanner_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

using agenttest::addNode;
using agenttest::FakeDevices;
using agenttest::topGroup;

struct Attribute {
    int position;
    uint8_t id;
    bool prefailure;
    uint8_t value;
    uint8_t threshold_id;
    uint8_t threshold;
};

struct Pages {
    // Both pages start zeroed, so a position no test fills has identifier 0 and threshold 0, which
    // the evaluation ignores.
    agent::smart_page values{};
    agent::smart_page thresholds{};
};

// Lays out both pages alike: a revision in the first two bytes, then 12-byte entries. Position 3
// starts at 2 + 3 * 12 = 38, so its value is at byte 41 and its threshold at byte 39 of the other
// page.
Pages pages(const std::vector<Attribute>& attributes) {
    Pages p;
    p.values[0] = 0x10;
    p.thresholds[0] = 0x10;
    for (const Attribute& a : attributes) {
        const std::size_t at = 2 + static_cast<std::size_t>(a.position) * 12;
        p.values[at] = a.id;
        // Bit 0 is what separates a pre-failure attribute (0x03) from a lifetime one (0x02).
        p.values[at + 1] = a.prefailure ? 0x03 : 0x02;
        p.values[at + 3] = a.value;
        p.values[at + 4] = a.value;
        p.thresholds[at] = a.threshold_id;
        p.thresholds[at + 1] = a.threshold;
    }
    return p;
}

// A recorded ATA drive: whether it takes ATA PASS-THROUGH, its pages (none:
// unreadable), and the registers of its return status (none: the command
// fails).
struct Drive {
    // The defaults describe a healthy drive. Tests set members with designated initializers, which
    // must follow declaration order, so reordering members breaks them.
    bool ata = true;
    bool values_readable = true;
    bool thresholds_readable = true;
    Pages pages{};
    bool status_answers = true;
    // 0x4F/0xC2 is the good answer; the bad cases below use 0xF4/0x2C.
    uint8_t low = 0x4F, high = 0xC2;
    bool fixed_sense = false;
};

// Plays the drive for one command. A nonzero return is an errno for a call that failed outright; a
// refusal returns 0 and is reported inside the command itself.
int answer(const Drive& d, agent::device_command& c) {
    if (!d.ata || c.cdb[0] != 0x85) {
        FakeDevices::refuse(c);
        return 0;
    }
    // Byte 4 carries the SMART subcommand: enable, read values, read thresholds, return status.
    switch (c.cdb[4]) {
        case 0xD8:
            return 0;
        case 0xD0:
            // Unreadable values fail with an errno while unreadable thresholds are refused, so the
            // fallback is reached through both kinds of failure.
            if (!d.values_readable) return EIO;
            FakeDevices::reply(c, {d.pages.values.begin(), d.pages.values.end()});
            return 0;
        case 0xD1:
            if (!d.thresholds_readable)
                FakeDevices::refuse(c);
            else
                FakeDevices::reply(c, {d.pages.thresholds.begin(), d.pages.thresholds.end()});
            return 0;
        case 0xDA:
            if (!d.status_answers) return EIO;
            // The registers travel in sense data, so even a good drive answers with a check
            // condition here.
            c.status = 2;
            c.driver_status = 8;
            if (d.fixed_sense) {
                // Fixed-format sense has the two registers side by side at bytes 10 and 11.
                c.sense[0] = 0x70;
                c.sense[10] = d.low;
                c.sense[11] = d.high;
                c.sense_length = 18;
            } else {
                // Descriptor-format sense: an 8-byte header announcing 14 more bytes, then the ATA
                // return descriptor, which puts the registers at bytes 17 and 19.
                const uint8_t sense[] = {0x72, 0x01,  0x00, 0x1D,   0,    0,    0, 14,
                                         0x09, 0x0C,  0x00, 0x00,   0x00, 0x01, 0, 0,
                                         0,    d.low, 0,    d.high, 0,    0x50};
                std::copy(std::begin(sense), std::end(sense), c.sense);
                c.sense_length = sizeof sense;
            }
            return 0;
        default:
            FakeDevices::refuse(c);
            return 0;
    }
}

class Smart : public agenttest::ScannerFixture {
  protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        useHost("disks3");
    }
    void drive(const std::string& name, const Drive& d) {
        // The handler captures its own copy of the drive, because callers pass temporaries. Tests
        // register a name again to change how that drive behaves.
        fake_.add("/dev/" + name, [d](agent::device_command& c) { return answer(d, c); });
    }
    // Builds a fresh tree with a single node for each call; the tree has to outlive the check, as
    // the node belongs to it.
    agent::resnode checkDrive(const std::string& id, std::string* error = nullptr) {
        agent::devtree_list tree;
        agent::devnode& node = addNode(topGroup(tree, "smart"), id, agent::kSmartStatus);
        return check(agent::check_smart, node, error);
    }

    FakeDevices fake_;
};

// With sda and sdc present but no sdb, the scan ends at sdb and sdc is never listed.
TEST_F(Smart, TheScanStopsAtTheFirstDriveThatDoesNotOpen) {
    drive("sda", {});
    drive("sdc", {});
    ASSERT_EQ(agent::scan_smart_ide(root_, context_), std::nullopt);
    agent::devtree* smart = child(root_, "smart");
    ASSERT_NE(smart, nullptr);
    EXPECT_EQ(smart->label, "SMART status");
    EXPECT_EQ(smart->flags & 1u, 1u);
    EXPECT_EQ(smart->name_template, "");
    ASSERT_EQ(ids(*smart), (std::vector<std::string>{"PhysicalDrive0"}));
    const agent::devnode& node = *smart->devnodes[0];
    EXPECT_EQ(node.name, "PhysicalDrive0");
    EXPECT_EQ(node.comment, "IDE S.M.A.R.T.");
    EXPECT_EQ(node.type, agent::kSmartStatus);
    EXPECT_EQ(node.unit, "");
    EXPECT_EQ(node.description, 10);
    EXPECT_FALSE(node.range.has_range);
    // The scan did open drives, so zero means it closed them again.
    EXPECT_EQ(fake_.openCount(), 0u);
    EXPECT_TRUE(wasLogged("Will look at device \"/dev/sdb\""));
    EXPECT_TRUE(wasLogged("/dev/sda is smart-capable"));
    // SMART ENABLE OPERATIONS as a non-data ATA PASS-THROUGH (16).
    ASSERT_FALSE(fake_.cdbs.empty());
    EXPECT_EQ(fake_.cdbs[0], (std::vector<uint8_t>{0x85, 0x06, 0x00, 0, 0xD8, 0, 1, 0, 1, 0, 0x4F,
                                                   0, 0xC2, 0, 0xB0, 0}));
}

TEST_F(Smart, DrivesWithoutPassThroughAreLeftOutAndTheOthersHeadTheList) {
    Drive nvme;
    nvme.ata = false;
    drive("sda", {});
    drive("sdb", {});
    drive("sdc", nvme);
    ASSERT_EQ(agent::scan_smart_ide(root_, context_), std::nullopt);
    agent::devtree* smart = child(root_, "smart");
    ASSERT_NE(smart, nullptr);
    // Each drive found goes in front of the earlier ones, hence 1 before 0. The refusing sdc opens
    // but gets no node.
    EXPECT_EQ(ids(*smart), (std::vector<std::string>{"PhysicalDrive1", "PhysicalDrive0"}));
    // Has to come before the second scan, which does log this line.
    EXPECT_FALSE(wasLogged("No SMART-capable drive found"));

    agent::devtree none;
    drive("sda", nvme);
    drive("sdb", nvme);
    ASSERT_EQ(agent::scan_smart_ide(none, context_), std::nullopt);
    EXPECT_TRUE(none.children.empty());
    EXPECT_TRUE(wasLogged("No SMART-capable drive found"));
}

TEST_F(Smart, DisabledScansNothingAndChecksGiveZero) {
    drive("sda", {});
    conf_.disable_smart = true;
    ASSERT_EQ(agent::scan_smart_ide(root_, context_), std::nullopt);
    EXPECT_TRUE(root_.children.empty());
    EXPECT_TRUE(wasLogged("SMART disabled - will not scan"));
    std::string error;
    agent::resnode r = checkDrive("PhysicalDrive0", &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.comment, "SMART disabled on agent");
    // Covers the scan and the check together: neither sent a command.
    EXPECT_TRUE(fake_.cdbs.empty());
}

TEST(SmartEvaluation, AttributesArePairedWithThresholdsByPosition) {
    // The result is 0 for healthy, 1 for a lifetime attribute at or below its threshold, 2 for a
    // pre-failure one, and the worst wins. In "by position", 10 against the neighbouring 20 gives
    // 1; matching by identifier would compare 10 with 5 and 100 with 20 and give 0.
    struct {
        const char* label;
        std::vector<Attribute> attributes;
        int expected;
    } cases[] = {
        {"healthy", {{0, 1, true, 100, 1, 50}, {1, 9, false, 90, 9, 0}}, 0},
        {"equal to threshold", {{0, 5, false, 36, 5, 36}}, 1},
        {"pre-failure at threshold", {{0, 5, true, 36, 5, 36}}, 2},
        {"below threshold", {{3, 5, false, 10, 5, 36}}, 1},
        {"threshold 0 never counts", {{0, 5, true, 0, 5, 0}}, 0},
        {"unused entry", {{0, 0, true, 1, 5, 36}}, 0},
        {"pre-failure beats lifetime",
         {{0, 9, false, 20, 9, 20}, {1, 5, true, 10, 5, 20}, {2, 7, false, 1, 7, 2}},
         2},
        // The threshold beside the attribute counts, whatever its identifier.
        {"by position", {{0, 5, false, 10, 9, 20}, {1, 9, true, 100, 5, 5}}, 1},
        {"last position", {{29, 5, true, 1, 5, 1}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Pages p = pages(c.attributes);
        EXPECT_EQ(agent::smart_evaluate(p.values, p.thresholds), c.expected);
    }
}

TEST_F(Smart, ChecksEvaluateThePagesOrFallBackToTheReturnStatus) {
    // Unreadable pages lead to the return status. "values unreadable, status good" keeps a failing
    // attribute in its pages (2 against 20) and still expects 0, so the pages must not count
    // there. If the status command fails too, the drive is reported as failing, not as an error.
    struct {
        const char* label;
        Drive drive;
        int32_t value;
        const char* comment;
        const char* log;  // none: nothing in particular
    } cases[] = {
        {"pages healthy", {}, 0, "Drive is OK", nullptr},
        {"lifetime",
         {.pages = pages({{0, 9, false, 20, 9, 20}})},
         1,
         "Drive has exceeded lifetime",
         nullptr},
        {"failing",
         {.pages = pages({{0, 5, true, 2, 5, 20}})},
         2,
         "Drive is about to fail",
         nullptr},
        {"values unreadable, status good",
         {.values_readable = false, .pages = pages({{0, 5, true, 2, 5, 20}})},
         0,
         "Drive is OK",
         "Couldn't read attribute values"},
        {"thresholds unreadable, status bad",
         {.thresholds_readable = false, .low = 0xF4, .high = 0x2C},
         2,
         "Drive is about to fail",
         "Couldn't read attribute thresholds"},
        {"fixed sense good",
         {.values_readable = false, .fixed_sense = true},
         0,
         "Drive is OK",
         nullptr},
        {"fixed sense bad",
         {.values_readable = false, .low = 0xF4, .high = 0x2C, .fixed_sense = true},
         2,
         "Drive is about to fail",
         nullptr},
        {"status fails",
         {.values_readable = false, .status_answers = false},
         2,
         "Drive is about to fail",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        drive("sdb", c.drive);
        std::string error;
        agent::resnode r = checkDrive("PhysicalDrive1", &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.comment, c.comment);
        if (c.log != nullptr) {
            EXPECT_TRUE(wasLogged(c.log));
        }
        EXPECT_EQ(fake_.openCount(), 0u);
    }
    // READ DATA as PIO data-in of one block.
    bool read = false;
    // The recorded commands span all cases above; the flag keeps the loop from passing when no
    // read was sent.
    for (const auto& cdb : fake_.cdbs)
        if (cdb[4] == 0xD0) {
            read = true;
            EXPECT_EQ(cdb, (std::vector<uint8_t>{0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 1, 0, 0x4F, 0,
                                                 0xC2, 0, 0xB0, 0}));
        }
    EXPECT_TRUE(read);
    // Comes from the pages with attribute 5 at value 2 and threshold 20.
    EXPECT_TRUE(wasLogged("Checking value 0: id: 5, value: 2, id: 5, threshold: 20"));
    // The 0x10 that pages() stores in the first byte, in decimal.
    EXPECT_TRUE(wasLogged("Smart attributes revision: 16"));
}

// No drive is registered here. PhysicalDrive1 is reported as /dev/sdb, while the other two keep
// their own identifiers in the message.
TEST_F(Smart, ADriveThatCannotBeOpenedFailsItsCheck) {
    std::string error;
    checkDrive("PhysicalDrive1", &error);
    EXPECT_EQ(error, "Cannot open device /dev/sdb: No such file or directory");
    checkDrive("PhysicalDrive7", &error);
    EXPECT_EQ(error, "Cannot open device PhysicalDrive7: No such file or directory");
    checkDrive("PhysicalDriveX", &error);
    EXPECT_EQ(error, "Cannot open device PhysicalDriveX: No such file or directory");
}

}  // namespace
