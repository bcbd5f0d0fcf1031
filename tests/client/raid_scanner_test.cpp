/*
 * Runs the array controller scan and the status check against controllers that exist only in
 * memory. The fixture replaces the scanner's open, passthru and close hooks: open turns a
 * registered path into a made-up descriptor, and passthru turns that descriptor back into the
 * recorded controller that answers the command. Candidates come from a file tree below a root of
 * the fixture's own, so a test creates those files and registers its controllers before it scans.
 * It then compares the groups and nodes, the log, the command bytes and the order of closes.
 */
#include "client/raid_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/client/scanner_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

namespace fs = std::filesystem;

// A recorded controller: whether it answers the probe, its volumes by
// number (block size, blocks, state), and the volume whose inquiry fails.
struct Controller {
    // When false, the probe returns ENOTTY although the open succeeded, so the scan holds a
    // descriptor it has to give back.
    bool answers = true;
    struct volume {
        unsigned block_size;
        uint32_t blocks;
        uint8_t state;
    };
    // The numbers may have gaps. The probe reports only how many entries there are, not which
    // numbers they have.
    std::map<unsigned, volume> volumes;
    // -1 matches no volume, because the number compared with it comes from one unsigned octet of
    // the CDB.
    int failing_volume = -1;
    uint32_t status = 0;  // the command status of sense status
    int call_error = 0;   // the errno of every sense status call
};

Controller withVolumes(std::map<unsigned, Controller::volume> volumes, int failing = -1) {
    Controller c;
    c.volumes = std::move(volumes);
    c.failing_volume = failing;
    return c;
}

// Keeps the recorded controllers and a log of what the scanner did with them. The hooks capture
// this object, so they must not stay installed after TearDown.
class Raid : public agenttest::ScannerFixture {
  protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        root_dir_ = dir_ / "host";
        agent::sources().root = root_dir_.string();
        // Returns an errno value rather than -1. A path that is in the file tree but was never
        // registered gives ENOENT, which is how a test makes a candidate that cannot be opened.
        agent::raid_devices().open = [this](const std::string& path, int& fd) {
            auto it = std::find(paths_.begin(), paths_.end(), path);
            if (it == paths_.end()) return ENOENT;
            // The descriptor is 100 plus the position in paths_: the first registered controller
            // is 100, the second 101. Opening a path again gives the same number.
            fd = 100 + static_cast<int>(it - paths_.begin());
            opened_.push_back(path);
            return 0;
        };
        agent::raid_devices().passthru = [this](int fd, const uint8_t (&cdb)[10], uint8_t* data,
                                                std::size_t length, uint32_t& status) {
            // Recorded before the answer is worked out, so refused and failed commands count too
            // when a test indexes cdbs_.
            cdbs_.push_back(std::vector<uint8_t>(cdb, cdb + 10));
            // Looked up anew for each command, so a test can change a controller's status or
            // call_error after the scan and the next read sees it.
            Controller& c = controllers_[paths_.at(static_cast<std::size_t>(fd - 100))];
            return answer(c, cdb, data, length, status);
        };
        agent::raid_devices().close = [this](int fd) { closed_.push_back(fd); };
    }
    void TearDown() override {
        // Closing comes before the hooks are reset, so the made-up descriptors still go to the
        // recording close above.
        agent::close_raid_controllers();
        agent::reset_raid_io();
        ScannerFixture::TearDown();
    }

    // Plays the controller's side of one command. The return value is the errno of the call
    // itself; a command that was delivered but failed returns 0 and sets status instead.
    static int answer(Controller& c, const uint8_t (&cdb)[10], uint8_t* data, std::size_t length,
                      uint32_t& status) {
        // Octets 7 and 8 hold the transfer length, high octet first, and must equal the buffer
        // length: 0x02 0x10 is 528. The minimum of 16 covers the writes below, which reach octet 8
        // at most.
        if (cdb[0] != 0x26 || length < 16 || (cdb[7] << 8 | cdb[8]) != static_cast<int>(length))
            return EINVAL;
        const unsigned v = cdb[1];
        switch (cdb[6]) {
        case 0x11:
            if (!c.answers) return ENOTTY;
            data[0] = static_cast<uint8_t>(c.volumes.size());
            // Four characters without a terminator, in octets 5 to 8; the reader has to bound the
            // text itself.
            std::memcpy(data + 5, "7.22", 4);
            return 0;
        case 0x10: {
            if (static_cast<int>(v) == c.failing_volume) {
                status = 4;
                return 0;
            }
            auto it = c.volumes.find(v);
            // An unknown volume is no error: the call succeeds and the buffer stays as the caller
            // passed it.
            if (it == c.volumes.end()) return 0;
            // Low octet first, unlike the length in the CDB: 512 is stored as 0x00 0x02, and 100
            // blocks as 100, 0, 0, 0.
            data[0] = static_cast<uint8_t>(it->second.block_size);
            data[1] = static_cast<uint8_t>(it->second.block_size >> 8);
            for (int i = 0; i < 4; ++i) data[2 + i] = static_cast<uint8_t>(it->second.blocks >> (8 * i));
            return 0;
        }
        case 0x12:
            // A failing call returns before status is touched, so call_error wins when both are
            // set.
            if (c.call_error != 0) return c.call_error;
            status = c.status;
            // The count comes first because operator[] would insert a missing volume and so raise
            // the number the next probe reports.
            if (c.volumes.count(v) != 0) data[0] = c.volumes[v].state;
            return 0;
        }
        return EINVAL;
    }

    void file(const std::string& path, const std::string& text) {
        // The leading slash is cut off because joining an absolute path with / would discard
        // root_dir_ and name the real /dev or /sys.
        fs::create_directories((root_dir_ / path.substr(1)).parent_path());
        agenttest::writeFile(root_dir_ / path.substr(1), text);
    }
    // An sg node of a SCSI device host:channel:target:lun of the given type.
    void sg(const std::string& name, const std::string& address, int type) {
        fs::create_directories(root_dir_ / "sys/class/scsi_generic" / name / "device/scsi_device" /
                               address);
        file("/sys/class/scsi_generic/" + name + "/device/type", std::to_string(type) + "\n");
    }
    // The order of these calls fixes the descriptors, which the tests compare with closed_.
    void controller(const std::string& path, Controller c) {
        paths_.push_back(path);
        controllers_[path] = std::move(c);
    }
    // Walks from csmiplus down to the volume's group and gives null as soon as a level is missing.
    // The numbers are those of the tree, so controller 0 is the first one the scan kept, whatever
    // its path.
    agent::devtree* volumeGroup(unsigned controller, unsigned volume) {
        agent::devtree* g = child(root_, "csmiplus");
        for (const std::string& name : {"cntrl:" + std::to_string(controller), std::string("logical"),
                                        "lv:" + std::to_string(volume)}) {
            if (g == nullptr) return nullptr;
            g = child(*g, name);
        }
        return g;
    }

    fs::path root_dir_;
    std::vector<std::string> paths_;
    std::map<std::string, Controller> controllers_;
    std::vector<std::string> opened_;
    std::vector<int> closed_;
    std::vector<std::vector<uint8_t>> cdbs_;
};

// Host 0 gives sg1, of type 12, rather than sg0. Host 10 has no device of that type and gives sg4,
// whose target 1 precedes target 2 of sg3. Host 1 has another driver, and of the cciss names only
// the whole d0 devices count, sorted by controller.
TEST_F(Raid, CandidatesAreTheHpsaControllersThenTheCcissOnes) {
    file("/sys/class/scsi_host/host0/proc_name", "hpsa\n");
    file("/sys/class/scsi_host/host1/proc_name", "ahci\n");
    file("/sys/class/scsi_host/host10/proc_name", "hpsa\n");
    file("/sys/class/scsi_host/host2/proc_name", "hpsa\n");  // no device at all
    sg("sg0", "0:0:0:0", 0);
    sg("sg1", "0:3:0:0", 12);
    sg("sg2", "1:0:0:0", 12);
    sg("sg3", "10:0:2:0", 0);
    sg("sg4", "10:0:1:0", 0);
    file("/dev/cciss/c1d0", "");
    file("/dev/cciss/c0d1", "");
    file("/dev/cciss/c0d0", "");
    file("/dev/cciss/c0d0p1", "");
    EXPECT_EQ(agent::raid_candidates(),
              (std::vector<std::string>{"/dev/sg1", "/dev/sg4", "/dev/cciss/c0d0",
                                        "/dev/cciss/c1d0"}));
}

TEST_F(Raid, AHostWithoutControllersHasNoGroup) {
    file("/sys/class/scsi_host/host0/proc_name", "ahci\n");
    // Finding no controller is not a failure: the scan returns no error text and leaves the tree
    // untouched.
    EXPECT_FALSE(agent::csmi_scan(root_, context_));
    EXPECT_TRUE(root_.children.empty());
    EXPECT_TRUE(agent::raid_controllers().empty());
    EXPECT_TRUE(opened_.empty());
}

TEST_F(Raid, VolumesWithBlocksGetAStatusCheck) {
    file("/dev/cciss/c0d0", "");
    file("/dev/cciss/c1d0", "");
    file("/dev/cciss/c2d0", "");
    Controller refusing;
    refusing.answers = false;
    controller("/dev/cciss/c0d0", refusing);
    // The block count alone decides: volume 1 has no blocks and gets no group, while volume 2 has
    // 7 blocks and gets one despite its block size of 0.
    controller("/dev/cciss/c1d0", withVolumes({{0, {512, 100, 0}}, {1, {0, 0, 0}}, {2, {0, 7, 5}}}));
    // c2d0 cannot be opened.
    ASSERT_FALSE(agent::csmi_scan(root_, context_));
    ASSERT_EQ(agent::raid_controllers().size(), 1u);
    EXPECT_EQ(agent::raid_controllers()[0].path, "/dev/cciss/c1d0");
    // Only the refusing c0d0, descriptor 100, is closed; c1d0 stays open as 101 for later reads.
    EXPECT_EQ(closed_, (std::vector<int>{100}));
    EXPECT_TRUE(wasLogged(" /dev/cciss/c1d0 is Legacy Compaq: 3 LVs, firmware: 7.22"));
    EXPECT_TRUE(wasLogged(" /dev/cciss/c0d0 does not support legacy Compaq CISS"));

    agent::devtree* top = child(root_, "csmiplus");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->label, "Array controllers");
    EXPECT_EQ(top->flags, 1u);
    EXPECT_EQ(top->name_template, "%1r %0r on %3r");
    // Numbers follow the kept controllers, so c1d0 becomes cntrl:0.
    agent::devtree* cntrl = child(*top, "cntrl:0");
    ASSERT_NE(cntrl, nullptr);
    EXPECT_EQ(cntrl->label, "Controller 0");
    EXPECT_EQ(child(*cntrl, "logical")->label, "Volumes");
    EXPECT_EQ(child(*cntrl, "logical")->flags, 1u);
    EXPECT_EQ(childNames(*child(*cntrl, "logical")), (std::vector<std::string>{"lv:0", "lv:2"}));
    agent::devtree* lv2 = volumeGroup(0, 2);
    EXPECT_EQ(lv2->label, "Volume 2");
    ASSERT_EQ(lv2->devnodes.size(), 1u);
    const agent::devnode& node = *lv2->devnodes[0];
    EXPECT_EQ(node.id, "cciss:status");
    EXPECT_EQ(node.name, "Status");
    EXPECT_EQ(node.type, 13);
    EXPECT_EQ(node.description, 27);
    // The probe and the inquiries name the volume in CDB octet 1 and the
    // command in octet 6.
    EXPECT_EQ(cdbs_[1], (std::vector<uint8_t>{0x26, 0, 0, 0, 0, 0, 0x11, 0x02, 0x10, 0}));
    // Index 0 is the refused probe of c0d0 and index 1 the probe of c1d0, so 2 to 4 are the
    // inquiries for volumes 0 to 2. The length here is 0x020E, or 526.
    EXPECT_EQ(cdbs_[4], (std::vector<uint8_t>{0x26, 2, 0, 0, 0, 0, 0x10, 0x02, 0x0E, 0}));

    // A second scan closes the first one's controllers.
    closed_.clear();
    root_.children.clear();
    ASSERT_FALSE(agent::csmi_scan(root_, context_));
    // 101 comes first, so the old controller is closed before the new probe of c0d0 is refused and
    // closes 100.
    EXPECT_EQ(closed_, (std::vector<int>{101, 100}));
}

TEST_F(Raid, AFailedVolumeInquiryEndsTheScan) {
    file("/dev/cciss/c0d0", "");
    // Volume 3 fails although the probe reports a single volume, so the scan asks beyond the
    // reported count.
    controller("/dev/cciss/c0d0", withVolumes({{0, {512, 100, 0}}}, 3));
    EXPECT_EQ(agent::csmi_scan(root_, context_), "Failed legacy volume inquiry, /dev/cciss/c0d0 lv3");
    // What was found before the failure stays: the controller and the group of volume 0.
    EXPECT_EQ(agent::raid_controllers().size(), 1u);
    EXPECT_NE(volumeGroup(0, 0), nullptr);
}

TEST_F(Raid, ReadsGiveTheVolumeState) {
    file("/dev/cciss/c0d0", "");
    controller("/dev/cciss/c0d0", withVolumes({{0, {512, 1, 5}}, {1, {512, 1, 13}},
                                                         {2, {512, 1, 0}}, {3, {512, 1, 12}}}));
    ASSERT_FALSE(agent::csmi_scan(root_, context_));
    const struct {
        unsigned volume;
        int32_t value;
        const char* text;
    } cases[] = {{0, 5, "Logical device recovering"},
                 {1, 13, "Unknown state"},
                 {2, 0, "Logical device OK"},
                 {3, 12, "Logical device queued for expansion"}};
    for (const auto& c : cases) {
        std::string error;
        agent::resnode r = check(agent::csmi_read, *volumeGroup(0, c.volume)->devnodes[0], &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.comment, c.text);
    }
    std::string error;
    controllers_["/dev/cciss/c0d0"].status = 2;
    check(agent::csmi_read, *volumeGroup(0, 0)->devnodes[0], &error);
    EXPECT_EQ(error, "Legacy Compaq CISS driver returned status 2");
    // The status is still 2 here, but the failed call is what gets reported.
    controllers_["/dev/cciss/c0d0"].call_error = EIO;
    check(agent::csmi_read, *volumeGroup(0, 0)->devnodes[0], &error);
    EXPECT_EQ(error, "Cannot send CISS BMIC");
}

// Builds nodes by hand, as if their identifiers came from elsewhere, to reach the checks on each
// level. One controller is open, so index 0 is the only valid one and cntrl:1 meets the ceiling of
// 1.
TEST_F(Raid, ReadsOfNodesTheScanDidNotMake) {
    file("/dev/cciss/c0d0", "");
    controller("/dev/cciss/c0d0", Controller{});
    ASSERT_FALSE(agent::csmi_scan(root_, context_));
    agent::devtree_list tree;
    agent::devtree& top = agenttest::topGroup(tree, "csmiplus");
    agent::devtree& logical = agenttest::childGroup(agenttest::childGroup(top, "cntrl:0"), "logical");
    agent::devtree& other = agenttest::childGroup(agenttest::childGroup(top, "cntrl:1"), "logical");
    agent::devtree& bad = agenttest::childGroup(agenttest::childGroup(top, "ctl"), "logical");
    const struct {
        agent::devtree* group;
        const char* lv;
        const char* id;
        const char* text;
    } cases[] = {
        {&logical, "volume0", "cciss:status", "Cannot scan volume id \"volume0\""},
        {&logical, "lv:x", "cciss:status", "Cannot scan volume id \"lv:x\""},
        {&bad, "lv:0", "cciss:status", "Cannot scan controller id \"ctl\""},
        {&other, "lv:0", "cciss:status", "Controller id 1 out of range (ceiling:1)"},
        {&logical, "lv:0", "csmi:status", "No CSMI volume status on /dev/cciss/c0d0: disabled"},
        {&logical, "lv:0", "smart", "Unable to check \"smart\""},
    };
    for (const auto& c : cases) {
        std::string error;
        check(agent::csmi_read, agenttest::addNode(agenttest::childGroup(*c.group, c.lv), c.id),
              &error);
        EXPECT_EQ(error, c.text);
    }
}

}  // namespace
