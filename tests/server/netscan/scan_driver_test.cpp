#include "server/netscan/scan_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_dbms.h"
#include "io/socket.h"
#include "server/netscan/multi_job_process.h"
#include "tests/support/loopback_port.h"

namespace netscan {
namespace {

constexpr uint32_t kFlags[] = {3302, 3303, 3304, 3305, 3306, 3307, 3308, 3314, 3315, 3316};

tql::select_result_t scanObject(tql::id_t id, const std::string& ports) {
    tql::select_result_t scan;
    scan.class_ = 50;
    scan.id = id;
    scan.version = tql::version_t{3, 0};
    for (uint32_t f : kFlags) scan.properties[f] = tql::property_boolean_t::create(f, false);
    scan.properties[3310] = tql::property_string_t::create(3310, ports);
    scan.properties[213] = tql::property_string_t::create(213, "");
    scan.properties[215] = tql::property_boolean_t::create(215, false);
    return scan;
}

tql::select_result_t workObject(uint32_t worker) {
    tql::select_result_t w;
    w.class_ = 59;
    w.id = tql::id_t{59, worker + 500};
    w.properties[3309] = tql::property_uint_t::create(3309, worker);
    return w;
}

tql::select_result_t domain(tql::id_t id, std::vector<tql::select_result_t> children) {
    tql::select_result_t d;
    d.class_ = 3;
    d.id = id;
    for (auto& c : children) d.children.emplace_back(std::make_unique<tql::select_result_t>(c));
    return d;
}

tql::select_result_t withChild(tql::select_result_t parent, tql::select_result_t child) {
    parent.children.emplace_back(std::make_unique<tql::select_result_t>(child));
    return parent;
}

tql::select_result_t mountPoint(uint32_t gid, std::vector<tql::select_result_t> children) {
    tql::select_result_t m = domain(tql::id_t{74, gid}, std::move(children));
    m.class_ = 74;
    m.properties[3400] = tql::property_gid_t::create(3400, gid);
    return m;
}

constexpr uint32_t kLocal = 0x0A000001;

TEST(ScanTodo, ClaimsTheFirstFreeScanOfThisStationOnly) {
    netscan_test::FakeDbms db;
    const tql::id_t a{50, 1}, b{50, 2}, foreign{50, 3}, stale{50, 4};
    tql::select_result_t root =
        domain({0, 1}, {mountPoint(0x0B000002, {domain({3, 9}, {scanObject(foreign, "22")})}),
                        withChild(scanObject(stale, "22"), workObject(1)), scanObject(a, "22"),
                        scanObject(b, "22")});
    db.reply({scanObject(a, "22")});  // the claimed object, fetched whole
    ScanClaim claim;
    scan_todo(root, claim, kLocal, kLocal, db.link);
    // Our own stale claim is freed, not run.
    ASSERT_EQ(db.deletes.size(), 1u);
    EXPECT_EQ(db.deletes[0].id, (tql::id_t{59, 501}));
    // One work object, for the first free scan; the second waits.
    ASSERT_EQ(db.creates.size(), 1u);
    EXPECT_EQ(db.creates[0].parent_id, a);
    EXPECT_EQ(db.creates[0].class_, 59u);
    ASSERT_NE(claim.scan, nullptr);
    EXPECT_EQ(claim.scan->id, a);
    EXPECT_EQ(claim.domain, (tql::id_t{0, 1}));
    EXPECT_EQ(claim.work, (tql::id_t{59, 1000}));
}

TEST(ScanTodo, LostRacesAndForeignStationsAreSkipped) {
    netscan_test::FakeDbms db;
    const tql::id_t a{50, 1};
    // The station of a domain carries down to its scans.
    tql::select_result_t elsewhere = domain({3, 4}, {scanObject(a, "22")});
    elsewhere.properties[62] = tql::property_gid_t::create(62, 0x0C000003);
    ScanClaim claim;
    scan_todo(domain({0, 1}, {elsewhere}), claim, kLocal, kLocal, db.link);
    EXPECT_TRUE(db.creates.empty());

    // Another scanner created the work object first: code 4.
    db.createStatus = {4};
    scan_todo(domain({0, 1}, {scanObject(a, "22")}), claim, kLocal, kLocal, db.link);
    EXPECT_EQ(db.creates.size(), 1u);
    EXPECT_EQ(claim.scan, nullptr);
    // Freeing our stale claim fails when another took it meanwhile.
    db.deleteStatus = {3};
    scan_todo(domain({0, 1}, {withChild(scanObject(a, "22"), workObject(1))}), claim, kLocal,
              kLocal, db.link);
    EXPECT_EQ(claim.scan, nullptr);
    // A mount point of this station is scanned like the root's domains.
    db.reply({scanObject(a, "22")});
    scan_todo(domain({0, 1}, {mountPoint(kLocal, {domain({3, 5}, {scanObject(a, "22")})})}), claim,
              0, kLocal, db.link);
    ASSERT_NE(claim.scan, nullptr);
    EXPECT_EQ(claim.domain, (tql::id_t{3, 5}));
}

TEST(ScanTodoDeathTest, MountPointWithoutGid) {
    netscan_test::FakeDbms db;
    tql::select_result_t m = mountPoint(5, {});
    m.properties.erase(3400);
    ScanClaim claim;
    EXPECT_DEATH(scan_todo(domain({0, 1}, {m}), claim, kLocal, kLocal, db.link),
                 "No GID property in MountPoint");
}

struct ScanRun : ::testing::Test {
    netscan_test::FakeDbms db;
    ScanEnvironment env{db.link};
    ScanClaim claim;

    ScanRun() {
        env.resolve = [](const std::string& name) -> uint32_t {
            throw io::EResolv("Error resolving " + name + ": none");
        };
        env.reverse = [](uint32_t) -> std::string { return "host.example"; };
        env.gentcpProgram = std::string(KELVUN_BIN_DIR) + "/kelvun-scantcp";
        env.netcheckProgram = std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck";
        claim.work = tql::id_t{59, 77};
        claim.workVersion = tql::version_t{1, 0};
        claim.domain = tql::id_t{3, 5};
    }
    void claimScan(tql::select_result_t scan) {
        claim.scan = std::make_unique<tql::select_result_t>(std::move(scan));
    }
    uint32_t lastProgress() const {
        uint32_t v = 0;
        db.updates.back().properties.at(0)->getUint(v);
        return v;
    }
    bool scanDeleted() const {
        for (const auto& d : db.deletes) {
            if (d.id == claim.scan->id) return true;
        }
        return false;
    }
};

TEST_F(ScanRun, ScanWithoutProbesEndsAtOnce) {
    for (const char* ports : {"22,x", ""}) {
        claimScan(scanObject({50, 1}, ports));
        db.deletes.clear();
        do_network_scan(claim, env);
        EXPECT_TRUE(scanDeleted()) << ports;
        EXPECT_TRUE(db.updates.empty());
    }
}

// Ranges whose probe totals wrap a 32-bit counter, to exactly 0 or to a
// small number, and one beyond the bound: none is run, none is deleted,
// and each keeps its claim until it is changed.
TEST_F(ScanRun, ScanTooLargeToRunIsLeftInPlaceWithItsClaim) {
    struct Case {
        const char* end;
        const char* ports;
    };
    for (const Case& c :
         {Case{"11.0.0.2", "1-255"}, Case{"11.0.0.2", ""}, Case{"10.1.0.2", "22"}}) {
        std::string ports;
        if (std::string(c.ports) == "1-255") {
            for (int p = 1; p <= 255; ++p) ports += std::to_string(p) + ",";
        } else {
            ports = c.ports;
        }
        tql::select_result_t scan = scanObject({50, 1}, ports);
        scan.properties[3300] = tql::property_string_t::create(3300, "10.0.0.1");
        scan.properties[3301] = tql::property_string_t::create(3301, c.end);
        claimScan(scan);
        env.refused.clear();
        db.deletes.clear();
        do_network_scan(claim, env);
        EXPECT_TRUE(db.deletes.empty()) << c.end << " " << c.ports;
        EXPECT_TRUE(db.updates.empty()) << c.end;
        ASSERT_EQ(env.refused.count(scan.id), 1u) << c.end;

        // The next walk passes over the refused scan and its claim; a
        // change to the scan frees the claim, so the scan is planned anew.
        ScanClaim again;
        again.refused = &env.refused;
        tql::select_result_t walked = withChild(scan, workObject(1));
        scan_todo(domain({0, 1}, {walked}), again, kLocal, kLocal, db.link);
        EXPECT_TRUE(db.deletes.empty());
        EXPECT_TRUE(db.creates.empty());
        walked.version = tql::version_t{4, 0};
        scan_todo(domain({0, 1}, {walked}), again, kLocal, kLocal, db.link);
        EXPECT_EQ(db.deletes.size(), 1u);
    }
}

tql::select_result_t nodeResult(tql::id_t id) {
    tql::select_result_t n;
    n.class_ = 4;
    n.id = id;
    return n;
}

TEST_F(ScanRun, NodesWithoutAddressOnlyCountTheirProbes) {
    tql::select_result_t scan = scanObject({50, 1}, "22,111");
    tql::object_set_t nodes = {{tql::id_t{4, 1}, {}}, {tql::id_t{4, 2}, {}}};
    scan.properties[3311] = tql::property_object_set_t::create(3311, nodes);
    claimScan(scan);
    db.reply({});                                        // the domain's nodes
    db.reply({nodeResult({4, 1}), nodeResult({4, 2})});  // the listed nodes
    do_network_scan(claim, env);
    EXPECT_TRUE(scanDeleted());
    ASSERT_FALSE(db.updates.empty());
    EXPECT_EQ(lastProgress(), 99u);
    // Only progress was written: the nodes' guesses found nothing to read.
    for (const auto& u : db.updates) EXPECT_EQ(u.id, claim.work);
}

TEST_F(ScanRun, RemovedWorkObjectAbortsTheScan) {
    tql::select_result_t scan = scanObject({50, 1}, "22");
    scan.properties[3311] =
        tql::property_object_set_t::create(3311, tql::object_set_t{{tql::id_t{4, 1}, {}}});
    claimScan(scan);
    db.reply({});
    db.reply({nodeResult({4, 1})});
    db.reply({});
    db.reply({});
    db.updateStatus = {3};
    db.reply({});  // the work object is gone
    do_network_scan(claim, env);
    EXPECT_FALSE(scanDeleted());
}

// A listening socket on the loopback address.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 16);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST_F(ScanRun, OpenPortCreatesTheNodeOnceAndRecordsIt) {
    Listener open;
    testsupport::LoopbackPort closed;
    ASSERT_NE(closed.port(), 0);
    tql::select_result_t scan =
        scanObject({50, 1}, std::to_string(open.port) + "," + std::to_string(closed.port()));
    scan.properties[3300] = tql::property_string_t::create(3300, "127.0.0.1");
    scan.properties[3301] = tql::property_string_t::create(3301, "127.0.0.1");
    claimScan(scan);
    ScanContext* context = nullptr;
    env.onScanContext = [&](ScanContext& c) { context = &c; };
    do_network_scan(claim, env);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(db.creates.size(), 1u);
    const auto& node = db.creates[0];
    EXPECT_EQ(node.class_, 4u);
    EXPECT_EQ(node.parent_id, claim.domain);
    std::string label, name;
    node.properties.at(0)->getString(label);
    node.properties.at(1)->getString(name);
    EXPECT_EQ(label, "host.example");
    EXPECT_EQ(name, "127.0.0.1");
    EXPECT_TRUE(node.properties.at(2)->is_null);
    EXPECT_TRUE(scanDeleted());
    EXPECT_EQ(lastProgress(), 99u);
}

}  // namespace
}  // namespace netscan
