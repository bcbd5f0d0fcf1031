/*
 * Exercises the SAF-TE scan and check against recorded SCSI devices instead of hardware. SetUp
 * puts two enclosures and a CD-ROM into devices_ and registers a handler for each path with fake_;
 * the agent's commands end up in answer(), which replies from the record. A test that changes a
 * record therefore steers the next command without any new registration. The first tests walk and
 * scan the devices, one drives the command layer directly, and the later ones run check_safte
 * through checkAt on a small hand-built tree, so they need no scan first.
 */
#include "client/safte_scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/wait_sets.h"
#include "tests/client/device_fakes.h"
#include "tests/client/scanner_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

using agenttest::addNode;
using agenttest::childGroup;
using agenttest::FakeDevices;
using agenttest::topGroup;

// A recorded SCSI device: its inquiry data, and for an enclosure its
// configuration, enclosure status and slot status; failures counts the
// next commands that fail.
struct Enclosure {
    std::vector<uint8_t> inquiry;
    std::vector<uint8_t> config;
    std::vector<uint8_t> status;
    std::vector<uint8_t> slots;
    int failures = 0;
};

// Builds 96 blanks, sets byte 0 to the device type, clears bytes 1 to 5 and puts the product text
// at offset 44 without a terminator. The text must fit the 52 bytes left there, as the copy has no
// bound of its own.
std::vector<uint8_t> inquiryData(uint8_t type, const char* product) {
    std::vector<uint8_t> data(96, ' ');
    data[0] = type;
    for (int i = 0; i < 5; ++i) data[1 + i] = 0;
    const std::string text = product;
    std::copy(text.begin(), text.end(), data.begin() + 44);
    return data;
}

// fans, power supplies, slots, temperature sensors, Celsius.
Enclosure enclosure(int fans, int psus, int slots, int temps, bool celsius) {
    // The counts sit in configuration bytes 0, 1, 2 and 4, and the top bit of byte 6 marks
    // Celsius. The status holds one byte for each part plus four more: 2 fans, 3 supplies, 4 slots
    // and 1 sensor make 2 + 3 + 4 + 1 + 4 = 14 bytes. Each slot has four bytes in a buffer of its
    // own, so 4 slots take 16.
    Enclosure e;
    e.inquiry = inquiryData(3, "SAF-TE");
    e.config.assign(64, 0);
    e.config[0] = static_cast<uint8_t>(fans);
    e.config[1] = static_cast<uint8_t>(psus);
    e.config[2] = static_cast<uint8_t>(slots);
    e.config[4] = static_cast<uint8_t>(temps);
    e.config[6] = celsius ? 0x80 : 0;
    e.status.assign(static_cast<std::size_t>(fans + psus + slots + temps + 4), 0);
    e.slots.assign(static_cast<std::size_t>(slots) * 4, 0);
    return e;
}

// Ties the recorded devices to the agent's device calls. The paths registered in SetUp must match
// the device nodes that the "safte" host assigns to the SCSI names.
class Safte : public agenttest::ScannerFixture {
  protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        useHost("safte");
        // sg1 = scsi0:00:06:00, sg2 = scsi3:00:01:00, sg3 = scsi3:01:02:00.
        devices_["/dev/sg1"] = enclosure(2, 3, 4, 1, false);
        devices_["/dev/sg2"].inquiry = inquiryData(5, "CD-ROM");
        devices_["/dev/sg3"] = enclosure(1, 1, 2, 0, true);
        // Registers the handlers after the records exist. Each handler looks its record up again
        // for every command, which is why a test can alter or replace an enclosure halfway
        // through.
        for (const auto& [path, _] : devices_) {
            // A copy under a plain name, because before C++20 a lambda cannot capture a structured
            // binding.
            const std::string p = path;
            fake_.add(p, [this, p](agent::device_command& c) { return answer(devices_[p], c); });
        }
        // The one-second waits between two attempts end at once.
        wake_ = agent::create_event(true, true);
        ASSERT_TRUE(agent::add_wakeup_handle(wake_));
    }
    void TearDown() override {
        // The handle leaves the wake-up set before it is closed, so that no later wait uses a
        // closed handle.
        agent::del_wakeup_event(wake_);
        agent::close_event(wake_);
        ScannerFixture::TearDown();
    }

    // Chooses the reply from the command bytes: 0x12 is INQUIRY, 0x3C is READ BUFFER, and byte 2
    // names the buffer. Byte 1 is not looked at, so a unit number merged into it does not change
    // the reply. The return value is 0 even for a refusal, which is expressed in the command
    // alone.
    static int answer(Enclosure& e, agent::device_command& c) {
        // Comes before the decoding, so a pending failure hits whatever command is next, the
        // inquiry included, and each refused command uses up one.
        if (e.failures > 0) {
            --e.failures;
            FakeDevices::refuse(c);
            return 0;
        }
        if (c.cdb[0] == 0x12) {
            FakeDevices::reply(c, e.inquiry);
        } else if (c.cdb[0] == 0x3C && c.cdb[2] == 0x00) {
            FakeDevices::reply(c, e.config);
        } else if (c.cdb[0] == 0x3C && c.cdb[2] == 0x01) {
            FakeDevices::reply(c, e.status);
        } else if (c.cdb[0] == 0x3C && c.cdb[2] == 0x04) {
            FakeDevices::reply(c, e.slots);
        } else {
            FakeDevices::refuse(c);
        }
        return 0;
    }

    // Builds the path safte / device / kind / id in a local tree and checks its node. The tree
    // ends with the call, so only the returned result and the error text outlive it.
    agent::resnode checkAt(const std::string& device, const std::string& kind,
                           const std::string& id, std::string* error = nullptr) {
        agent::devtree_list tree;
        agent::devnode& node =
            addNode(childGroup(childGroup(topGroup(tree, "safte"), device), kind), id);
        return check(agent::check_safte, node, error);
    }

    // Keyed by device path. References into a std::map stay valid while other entries are added,
    // so tests may hold an Enclosure& across checks.
    std::map<std::string, Enclosure> devices_;
    FakeDevices fake_;
    agent::wait_handle wake_;
};

TEST_F(Safte, TheWalkSkipsClaimedDevicesAndGoesOnOverGapsInTheHostNumbers) {
    agent::scsi_scan* scan = nullptr;
    std::vector<std::string> names;
    // The first call creates the scan that the later ones continue; an empty result ends the walk,
    // and the scan is then closed separately. The CD-ROM is among the names because the walk does
    // not ask what a device is; that is left to the probe in scan_safte.
    for (std::optional<std::string> n = agent::find_first_scsi_dev(scan); n;
         n = agent::find_next_scsi_dev(*scan))
        names.push_back(*n);
    agent::close_scsi_scan(scan);
    EXPECT_EQ(names,
              (std::vector<std::string>{"scsi0:00:06:00", "scsi3:00:01:00", "scsi3:01:02:00"}));
    EXPECT_TRUE(wasLogged("Device is already claimed by a class driver"));
    EXPECT_TRUE(wasLogged("Opening device scsi3:"));
}

TEST_F(Safte, TheWalkEndsWithoutHostsAndReportsAnUnreadableDeviceList) {
    for (const char* host : {"two_samples", "safte_broken"}) {
        SCOPED_TRACE(host);
        useHost(host);
        agent::scsi_scan* scan = nullptr;
        EXPECT_EQ(agent::find_first_scsi_dev(scan), std::nullopt);
        agent::close_scsi_scan(scan);
        // A fresh root for each host, so that the check for no children covers this round alone.
        // Finding nothing, or failing to read the list, is not an error of the scan: it returns no
        // error text and adds no group.
        agent::devtree root;
        EXPECT_EQ(agent::scan_safte(root, context_), std::nullopt);
        EXPECT_TRUE(root.children.empty());
    }
    EXPECT_TRUE(wasLogged("Error scanning SCSI devices: Error querying scsi0:: Not a directory"));
    EXPECT_TRUE(wasLogged("No SAF-TE enclosure found"));
}

TEST_F(Safte, TheScanGroupsEachEnclosuresKinds) {
    ASSERT_EQ(agent::scan_safte(root_, context_), std::nullopt);
    EXPECT_FALSE(wasLogged("No SAF-TE enclosure found"));
    agent::devtree* safte = child(root_, "safte");
    ASSERT_NE(safte, nullptr);
    EXPECT_EQ(safte->label, "SCSI enclosures");
    EXPECT_EQ(safte->flags & 1u, 1u);
    // scsi3:00:01:00 is missing because its inquiry data carries "CD-ROM" where the enclosures
    // have "SAF-TE".
    ASSERT_EQ(childNames(*safte), (std::vector<std::string>{"scsi0:00:06:00", "scsi3:01:02:00"}));
    agent::devtree& first = *safte->children[0];
    EXPECT_EQ(first.label, "scsi0:00:06:00");
    EXPECT_EQ(childNames(first), (std::vector<std::string>{"slot", "fan", "psu", "temp"}));
    // Without temperature sensors there is no "temp" group.
    EXPECT_EQ(childNames(*safte->children[1]), (std::vector<std::string>{"slot", "fan", "psu"}));
    struct {
        const char* kind;
        const char* label;
        // Nodes are listed from the highest index down to 0: four slots give "3", "2", "1", "0",
        // so devnodes[0] is "Disk slot 3".
        std::vector<std::string> ids;
        const char* first_name;
        int32_t type;
        // Only temperatures have a unit. It is "C" although this enclosure does not report in
        // Celsius, since the check converts the reading.
        std::optional<std::string> unit;
        int32_t description;
    } kinds[] = {
        {"slot", "Disk slots", {"3", "2", "1", "0"}, "Disk slot 3", 10, std::nullopt, 24},
        {"fan", "Fans", {"1", "0"}, "Fan 1", 11, std::nullopt, 25},
        {"psu", "Power supplies", {"2", "1", "0"}, "Power supply 2", 12, std::nullopt, 26},
        {"temp", "Temperature", {"0"}, "Temperature sensor 0", 7, "C", 11},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        agent::devtree* g = child(first, k.kind);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->label, k.label);
        EXPECT_EQ(g->flags & 1u, 1u);
        EXPECT_EQ(g->name_template, "SAFTE %1l - %0r");
        EXPECT_EQ(ids(*g), k.ids);
        const agent::devnode& node = *g->devnodes[0];
        EXPECT_EQ(node.name, k.first_name);
        EXPECT_EQ(node.type, k.type);
        EXPECT_EQ(node.unit, k.unit);
        EXPECT_EQ(node.description, k.description);
        EXPECT_EQ(node.comment, std::nullopt);
        EXPECT_FALSE(node.range.has_range);
    }
    EXPECT_TRUE(wasLogged("SAFTE device scsi0:00:06:00: 4 slots, 2 fans, 3 PSUs, 1 temp sensors"));
    EXPECT_TRUE(wasLogged("SCSI inquiry returned:"));
    // The first eight bytes of the CD-ROM's inquiry data: type 5, five zeros and two blanks
    // (0x20). In the text column zeros appear as dots and blanks as themselves.
    EXPECT_TRUE(wasLogged("05 00 00 00 00 00 20 20 ......  "));
    EXPECT_EQ(fake_.openCount(), 0u);
}

TEST_F(Safte, ProbeFailuresSkipTheDevice) {
    // Two failures are needed, one for the first attempt and one for its retry; a single one would
    // be absorbed. The scan still succeeds and goes on to the other enclosure.
    devices_["/dev/sg1"].failures = 2;
    ASSERT_EQ(agent::scan_safte(root_, context_), std::nullopt);
    agent::devtree* safte = child(root_, "safte");
    ASSERT_NE(safte, nullptr);
    EXPECT_EQ(childNames(*safte), (std::vector<std::string>{"scsi3:01:02:00"}));
    EXPECT_TRUE(
        wasLogged("Error probing scsi0:00:06:00 for SAFTE: gen_scsi_cmd(): Input/output error"));
}

TEST_F(Safte, CommandsCarryTheUnitAreRetriedOnceAndFitTheBuffer) {
    agent::scsi_device* device = nullptr;
    ASSERT_EQ(agent::open_scsi_dev(device, "scsi0:00:06:00"), std::nullopt);
    // Unit 2 goes into the top three bits of command byte 1: 2 << 5 is 0x40, and with the mode
    // 0x01 already there the device sees 0x41.
    device->lun = 2;
    uint8_t out[600] = {};
    const uint8_t cdb[] = {0x3C, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x40, 0};
    EXPECT_EQ(agent::gen_scsi_cmd(*device, cdb, sizeof cdb, 1, out, 64),
              "gen_scsi_cmd() does not support non-zero in_len");
    // 516 bytes is the largest output accepted, so 517 fails here and 516 passes below. Both bad
    // calls are turned down before a command is sent, hence the empty list.
    EXPECT_EQ(agent::gen_scsi_cmd(*device, cdb, sizeof cdb, 0, out, 517),
              "gen_scsi_cmd(): Buffer too short");
    EXPECT_TRUE(fake_.cdbs.empty());
    EXPECT_EQ(agent::gen_scsi_cmd(*device, cdb, sizeof cdb, 0, out, 516), std::nullopt);
    ASSERT_EQ(fake_.cdbs.size(), 1u);
    EXPECT_EQ(fake_.cdbs[0], (std::vector<uint8_t>{0x3C, 0x41, 0x00, 0, 0, 0, 0, 0x00, 0x40, 0}));
    EXPECT_EQ(out[6], 0x00);

    // One failure costs two commands and still succeeds, taking the count from 1 to 3. Two
    // failures exhaust the single retry, so the next call reports the error and the count stops at
    // 5.
    devices_["/dev/sg1"].failures = 1;
    EXPECT_EQ(agent::gen_scsi_cmd(*device, cdb, sizeof cdb, 0, out, 64), std::nullopt);
    EXPECT_EQ(fake_.cdbs.size(), 3u);
    devices_["/dev/sg1"].failures = 2;
    EXPECT_EQ(agent::gen_scsi_cmd(*device, cdb, sizeof cdb, 0, out, 64),
              "gen_scsi_cmd(): Input/output error");
    EXPECT_EQ(fake_.cdbs.size(), 5u);
    devices_["/dev/sg1"].failures = 0;
    uint8_t config[64];
    EXPECT_EQ(agent::safte_read_config(*device, config), std::nullopt);
    EXPECT_EQ(config[1], 3);
    agent::close_scsi_dev(device);
    EXPECT_EQ(fake_.openCount(), 0u);

    // The names lack a field, lack the full "scsi" prefix, have a character too many, and have
    // three digits in the second field. Each must leave the pointer null; a well-formed name of an
    // absent device fails later, with the opening error.
    for (const char* name : {"scsi0:00:06", "sd0:00:06:00", "scsi0:00:06:00x", "scsi0:100:06:00"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(agent::open_scsi_dev(device, name),
                  std::string("Error parsing SCSI device name: ") + name);
        EXPECT_EQ(device, nullptr);
    }
    EXPECT_EQ(agent::open_scsi_dev(device, "scsi0:00:07:00"),
              "Error opening scsi0:00:07:00: No such file or directory");
}

TEST_F(Safte, SlotsAreEvaluatedInTheirBitOrder) {
    // Each row clears or changes the bit that decided the row before while keeping bits that later
    // rows test, which pins the order of the tests. 0xC7 has the faulty bit 0x02 as well as 0x40
    // and 0x04; 0xC5 drops 0x02 and becomes a predicted fault; 0x85 drops 0x40 and is rebuilding;
    // 0x81 drops 0x04, and 0x02 in b1 then means the rebuild stopped. The first row shows that a
    // clear bit 0x01 in b3 means no disk, whatever b0 says.
    struct {
        const char* label;
        uint8_t b0, b1, b3;
        int32_t value;
        const char* comment;
    } cases[] = {
        {"empty", 0x01, 0x00, 0x00, 5, "No disk in slot"},
        {"faulty", 0xC7, 0x03, 0x01, 3, "Disk faulty"},
        {"predicted", 0xC5, 0x03, 0x01, 2, "Predicted disk fault"},
        {"rebuilding", 0x85, 0x03, 0x01, 1, "Rebuilding"},
        {"rebuild stopped", 0x81, 0x03, 0x01, 3, "Rebuild stopped"},
        {"no raid", 0x81, 0x01, 0x01, 6, "Not configured in any RAID"},
        {"hot spare", 0x01, 0x01, 0x05, 0, "Disk OK, hot spare"},
        {"ok", 0x01, 0x00, 0x01, 0, "Disk OK"},
        {"unknown", 0x00, 0x00, 0x01, 7, "Unknown safte status"},
    };
    // Most rows have 0x01 in b3 without the activated bit 0x04. This setting keeps them from being
    // reported as not activated, which would hide the state under test.
    conf_.safte_assume_active = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Slot 2 starts at byte 2 * 4 = 8. The third of its four bytes stays 0.
        devices_["/dev/sg1"].slots = {0, 0, 0, 0, 0, 0, 0, 0, c.b0, c.b1, 0, c.b3, 0, 0, 0, 0};
        std::string error;
        agent::resnode r = checkAt("scsi0:00:06:00", "slot", "2", &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.comment, c.comment);
    }
    EXPECT_TRUE(wasLogged("2: 00 00 00 01 ...."));

    // Not assumed active: an installed disk needs the activated bit.
    conf_.safte_assume_active = false;
    conf_.safte_assume_inactive = true;
    // Slot 0 is installed but not activated (0x01), slot 1 is both (0x05 = 0x01 + 0x04), and slot
    // 2 is empty.
    devices_["/dev/sg1"].slots = {0x01, 0, 0, 0x01, 0x01, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(checkAt("scsi0:00:06:00", "slot", "0").comment, "Disk not activated");
    EXPECT_EQ(checkAt("scsi0:00:06:00", "slot", "1").comment, "Disk OK");
    EXPECT_EQ(checkAt("scsi0:00:06:00", "slot", "2").comment, "No disk in slot");
}

TEST_F(Safte, AnEnclosureThatOnceReportedActivationIsRememberedForTheProcess) {
    // scsi3:01:02:00 is used by this test alone, as the memory lasts.
    Enclosure& e = devices_["/dev/sg3"];
    // No slot has bit 0x04 yet, so the missing bit says nothing and the disk counts as OK. This
    // step must come before any check in the process that sees the bit on this enclosure.
    e.slots = {0x01, 0, 0, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(checkAt("scsi3:01:02:00", "slot", "0").comment, "Disk OK");
    e.slots = {0x01, 0, 0, 0x01, 0x01, 0, 0, 0x05};
    // Slot 0 is unchanged, but the check also takes note of slot 1's 0x05: once one slot reports
    // activation, its absence on another is meaningful. The answer stays the same below after the
    // bit has gone from both slots.
    EXPECT_EQ(checkAt("scsi3:01:02:00", "slot", "0").comment, "Disk not activated");
    EXPECT_EQ(checkAt("scsi3:01:02:00", "slot", "1").comment, "Disk OK");
    e.slots = {0x01, 0, 0, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(checkAt("scsi3:01:02:00", "slot", "0").comment, "Disk not activated");
    // The setting overrides the memory.
    conf_.safte_assume_active = true;
    EXPECT_EQ(checkAt("scsi3:01:02:00", "slot", "0").comment, "Disk OK");
}

TEST_F(Safte, FansPowerSuppliesAndTemperaturesReadTheEnclosureStatus) {
    // 2 fans, 3 supplies, 4 slots, 2 more, 1 sensor, 2 more.
    Enclosure& e = devices_["/dev/sg1"];
    struct {
        const char* kind;
        // Offset into the enclosure status, where the supplies follow the two fans: offset 4 is
        // supply 4 - 2 = 2.
        std::size_t at;
        uint8_t byte;
        int32_t value;
        const char* comment;  // none: an error
        const char* error;
    } cases[] = {
        {"fan", 0, 0x00, 0, "Fan operational", ""},
        {"fan", 1, 0x01, 1, "Fan malfunctioning", ""},
        {"fan", 1, 0x02, 2, "Fan not present", ""},
        {"fan", 0, 0x03, 0, nullptr, "Unknown safte fan status: 3"},
        {"psu", 2, 0x00, 0, "Operational and on", ""},
        {"psu", 2, 0x01, 1, "Operational, but off", ""},
        {"psu", 3, 0x10, 2, "Malfunctioning, but should be on", ""},
        {"psu", 3, 0x11, 3, "Malfunctioning, should be off", ""},
        {"psu", 4, 0x20, 4, "Not present", ""},
        {"psu", 4, 0x21, 5, "Present", ""},
        {"psu", 4, 0x02, 0, nullptr, "Unknown safte PSU status: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.byte));
        // 0xEE is not a known fan or supply status, so a check that reads the wrong byte fails
        // instead of passing on a neighbour's value.
        std::fill(e.status.begin(), e.status.end(), 0xEE);
        e.status[c.at] = c.byte;
        std::string error;
        // The conversion to std::string makes this compare text; two const char* would compare
        // addresses.
        const std::size_t index = c.kind == std::string("fan") ? c.at : c.at - 2;
        agent::resnode r = checkAt("scsi0:00:06:00", c.kind, std::to_string(index), &error);
        EXPECT_EQ(error, c.error);
        if (c.comment != nullptr) {
            EXPECT_EQ(r.value, c.value);
            EXPECT_EQ(r.comment, c.comment);
        }
    }
    std::fill(e.status.begin(), e.status.end(), 0);
    // The sensor comes after the fans, supplies, slots and two more bytes: 2 + 3 + 4 + 2 = 11.
    // Readings are offset by 10, so 100 means 90 degrees, and from Fahrenheit (90 - 32) / 1.8
    // gives 32.2222.
    e.status[11] = 100;
    EXPECT_NEAR(checkAt("scsi0:00:06:00", "temp", "0").real_value, 32.2222, 1e-4);
    // The same reading is now 90 without conversion. The change works at once because the check
    // reads the configuration anew rather than keeping what an earlier one found.
    e.config[6] = 0x80;
    EXPECT_DOUBLE_EQ(checkAt("scsi0:00:06:00", "temp", "0").real_value, 90);
    EXPECT_EQ(fake_.openCount(), 0u);
}

TEST_F(Safte, CheckErrors) {
    devices_["/dev/sg3"].status.assign(8, 0);
    // Indexes start at 0, so an id equal to the count is the first one out of range: 4 for four
    // slots, and 0 for an enclosure without sensors. The CD-ROM row shows that each check probes
    // the device again before it trusts the tree.
    struct {
        std::string device, kind, id;
        const char* error;
    } cases[] = {
        {"scsi0:00:06:00", "slot", "4", "Slot number out of range"},
        {"scsi0:00:06:00", "fan", "2", "Fan number out of range"},
        {"scsi0:00:06:00", "psu", "3", "Power supply number out of range"},
        {"scsi0:00:06:00", "temp", "1", "Temperature sensor number out of range"},
        {"scsi3:01:02:00", "temp", "0", "Temperature sensor number out of range"},
        {"scsi0:00:06:00", "door", "0", "Unknown SAFTE type: \"door\""},
        {"scsi0:00:06:00", "fan", "x", "sscanf failed for string \"x\""},
        {"scsi3:00:01:00", "fan", "0", "Device scsi3:00:01:00 no longer supports SAFTE"},
        {"scsi0:00:07:00", "fan", "0", "Error opening scsi0:00:07:00: No such file or directory"},
        {"nonsense", "fan", "0", "Error parsing SCSI device name: nonsense"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::string error;
        checkAt(c.device, c.kind, c.id, &error);
        EXPECT_EQ(error, c.error);
        // Checked in every row, because an early return on an error must still close a device that
        // was opened.
        EXPECT_EQ(fake_.openCount(), 0u);
    }
    std::string error;
    devices_["/dev/sg1"].failures = 2;
    checkAt("scsi0:00:06:00", "fan", "0", &error);
    EXPECT_EQ(error, "Device scsi0:00:06:00 SCSI error: gen_scsi_cmd(): Input/output error");

    // Not three levels deep.
    agent::devtree_list tree;
    // The check accepts an id below exactly a kind, a device and the top group. The first node
    // lacks the kind and the second has a group too many, so both are turned away.
    agent::devtree& device = childGroup(topGroup(tree, "safte"), "scsi0:00:06:00");
    check(agent::check_safte, addNode(device, "0"), &error);
    EXPECT_EQ(error, "Unimplemented");
    check(agent::check_safte, addNode(childGroup(childGroup(device, "fan"), "more"), "0"), &error);
    EXPECT_EQ(error, "Unimplemented");
}

}  // namespace
