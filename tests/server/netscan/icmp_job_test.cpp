// ICMP jobs sharing one echo child: the stand-in of the remote checker's
// tests, which asks for the server configuration and answers the first
// serials at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fake_dbms.h"
#include "io/socket.h"
#include "log_capture.h"
#include "server/netscan/multi_job_process.h"
#include "server/netscan/scan_context.h"

namespace netscan {
namespace {

TEST(IcmpJobs, RepliesArePairedBySerialThroughOneChild) {
    netscan_test::LogCapture log;
    netscan_test::FakeDbms db;
    ScanSelector selector;
    resolve_fn none = [](const std::string& n) -> uint32_t { throw io::EResolv(n); };
    ScanContext context(tql::id_t{3, 5}, selector, db.link, none,
                        [](uint32_t) -> std::string { return "echo.example"; });
    context.icmpProgram = std::string(KELVUN_BIN_DIR) + "/kelvun-icmp-stub";
    context.config.remcheck_ping_spacing = 17;
    icmpSerialCounter() = 0;
    const tql::id_t node{4, 1};
    context.addressToNode[htonl(0x7F000001)] = node;
    context.nodeToAddress[node] = htonl(0x7F000001);
    // Serials 0 and 1 are answered; 2 and 3 too, 4 never.
    std::vector<ScanJob*> jobs;
    for (uint32_t host = 1; host <= 5; ++host) {
        jobs.push_back(
            new IcmpScanJob(context, htonl(0x7F000000 + host), host == 1 ? node : tql::id_t{}));
        jobs.back()->isDone();
    }
    EXPECT_EQ(jobs[0]->processCount(), 0);
    ASSERT_NE(context.icmpProcess, nullptr);
    // The fifth waits for ever: abort it once the others are done.
    std::size_t answered = 0;
    while (answered < 4) {
        auto [ready, handler] = selector.wait();
        handler->handle(ready);
        if (handler->isDone()) {
            context.deleteJob(static_cast<ScanJob*>(handler));
            ++answered;
        }
    }
    EXPECT_EQ(context.nodeRecords[node].services.count(0), 1u);
    // The three without a node got one each.
    EXPECT_EQ(db.creates.size(), 3u);
    EXPECT_EQ(context.jobs.size(), 1u);
    // The child's request for the settings is answered from our copy; it
    // logs what it got once it has read past our pings.
    const std::string config = "(ICMP) config serial 77 spacing 17";
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !log.has(config) && std::chrono::steady_clock::now() < deadline;) {
        selector.tryPoll();
    }
    EXPECT_TRUE(log.has(config)) << log.all();
    context.abortAll();
    EXPECT_TRUE(context.jobs.empty());
    EXPECT_EQ(context.icmpProcess, nullptr);
    // The serials go on across scans.
    EXPECT_EQ(icmpSerialCounter(), 5);
}

}  // namespace
}  // namespace netscan
