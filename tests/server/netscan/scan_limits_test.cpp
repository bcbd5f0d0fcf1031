// Whole scans through the stand-in network-check child: the bound on
// children at once, and one node per answering address.
#include <gtest/gtest.h>

#include "fake_dbms.h"
#include "io/socket.h"
#include "server/netscan/scan_driver.h"

namespace netscan {
namespace {

constexpr uint32_t kFlags[] = {3302, 3303, 3304, 3305, 3306, 3307, 3308, 3314, 3315, 3316};

TEST(ScanLimits, NeverMoreChildrenThanTheSettingAllows) {
    netscan_test::FakeDbms db;
    ScanEnvironment env(db.link);
    env.resolve = [](const std::string& n) -> uint32_t { throw io::EResolv(n); };
    env.reverse = [](uint32_t) -> std::string { throw io::EResolv("no name"); };
    env.netcheckProgram = std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck-scanstub";
    env.maxScanProcesses = 3;
    int most = 0;
    env.onFill = [&](const ScanContext& c) {
        int usage = 0;
        for (const ScanJob* job : c.jobs) usage += job->processCount();
        most = std::max(most, usage);
    };
    tql::select_result_t scan;
    scan.class_ = 50;
    scan.id = tql::id_t{50, 1};
    for (uint32_t f : kFlags) scan.properties[f] = tql::property_boolean_t::create(f, false);
    for (uint32_t f : {3303u, 3304u, 3305u, 3307u}) {  // http, smtp, pop3, ftp
        scan.properties[f] = tql::property_boolean_t::create(f, true);
    }
    scan.properties[3310] = tql::property_string_t::create(3310, "");
    scan.properties[213] = tql::property_string_t::create(213, "");
    scan.properties[215] = tql::property_boolean_t::create(215, false);
    // The stand-in answers .1 with result 0, .2 with 3 and ends .3 silently.
    scan.properties[3300] = tql::property_string_t::create(3300, "127.0.0.1");
    scan.properties[3301] = tql::property_string_t::create(3301, "127.0.0.3");
    ScanClaim claim;
    claim.scan = std::make_unique<tql::select_result_t>(scan);
    claim.work = tql::id_t{59, 1};
    claim.domain = tql::id_t{3, 5};
    do_network_scan(claim, env);
    EXPECT_EQ(most, 3);
    // One node, for the answering address, created by its first answer.
    ASSERT_EQ(db.creates.size(), 1u);
    std::string name;
    db.creates[0].properties.at(0)->getString(name);
    EXPECT_EQ(name, "127.0.0.1");
    ASSERT_EQ(db.deletes.size(), 1u);
    EXPECT_EQ(db.deletes[0].id, scan.id);
}

}  // namespace
}  // namespace netscan
