// Auto-discovery and node-class auto assignment: the refresh back-off, the
// status page's setup rows, the assignment scan and its progress.
#include "cgi/admin/admin_pages.h"
#include "tests/cgi/admin/admin_support.h"
#include "tql/value_codec.h"

namespace {

using namespace admintest;
using nodeconfigtest::created;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::redirectOf;
using nodeconfigtest::refusal;
using nodeconfigtest::selectAnswer;

// Drives the scan status and auto assignment pages against a handler that plays the server. A
// handler looks at each request and returns its answer, so it has to be set before the page is
// called, and a later assignment replaces it for the next call. Tests then check the markup, the
// refresh time, the redirect target or the requests kept in server.log.
class Discovery : public nodeconfigtest::NodeConfigTest {};

// The interval is doubled and held between 2 and 30 seconds: 0 gives 2, 8 gives 16, and 16 would
// give 32 but stops at 30.
TEST(RefreshBackoff, DoublesUpToThirty) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 2},   {2, 4},   {8, 16},
                                                   {16, 30}, {30, 30}, {1000, 30}};
    for (const auto& [t, next] : cases) EXPECT_EQ(admin::next_refresh_interval(t), next) << t;
}

TEST(Ports, OneBlankAfterEachComma) {
    EXPECT_EQ(admin::spaced_ports("22,80, 443"), "22, 80, 443");
    // A tab after the comma already counts as spacing and stays as it is, while the comma at the
    // very end still gets its blank.
    EXPECT_EQ(admin::spaced_ports("22,\t80,"), "22,\t80, ");
    EXPECT_EQ(admin::spaced_ports(""), "");
}

// Builds a scan with one work child that holds the progress. Without a range both ends are null,
// and a null community pointer leaves that property out altogether.
O scan(bool range, const std::list<std::string>& nodes, const char* community, uint32_t progress) {
    O s("NetworkScan", "1.77");
    if (range) {
        s.text("ipRangeBegin", "10.0.0.1").text("ipRangeEnd", "10.0.0.9");
    } else {
        s.null("ipRangeBegin", 6).null("ipRangeEnd", 6);
    }
    s.ids("nodes", nodes);
    for (const char* p :
         {"icmp", "http", "https", "smtp", "pop3", "pop3s", "imap", "imaps", "ftp", "dns"}) {
        // Just ICMP and DNS are on, so the rows of the status page show both a Yes and a No.
        s.boolean(p, std::string(p) == "icmp" || std::string(p) == "dns");
    }
    if (community != nullptr) s.text("snmpCommunity", community);
    // The uneven spacing is deliberate: the status page has to show it as "22, 80, 443".
    s.text("ports", "22,80, 443");
    O work("NetworkScanWork", "1.78");
    work.unsignedValue("progress", progress);
    s.child(std::move(work));
    return s;
}

TEST_F(Discovery, StatusRowsAndTheRefresh) {
    // The first root tells the requests apart: 1.77 is the scan itself, and the other request is
    // for the labels of its nodes.
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.roots.front() == "1.77") return selectAnswer(scan(true, {"1.31", "1.32"}, "", 40));
        std::vector<O> nodes;
        // The labels run against the ids, b for 1.31 and a for 1.32, so finding a before b in the
        // page proves that the nodes are sorted by label.
        nodes.push_back(std::move(O("Node", "1.31").text("longLabel", "b")));
        nodes.push_back(std::move(O("Node", "1.32").text("longLabel", "a")));
        return nodeconfigtest::selectAnswer(std::move(nodes));
    };
    const std::string page =
        compact(admin::networkscan_status(path("path=1.2.7.1.2&networkscan=1.77&timeout=16")));
    // The timeout of 16 from the URL doubles to 32 and is capped at 30.
    EXPECT_EQ(cgi::thePage.refresh(), 30);
    EXPECT_TRUE(inOrder(page, {"Auto-discovery running",
                               "is now being scanned",
                               "Auto-discovery",
                               "Scanning setup",
                               "IP address range:",
                               "10.0.0.1 to 10.0.0.9",
                               "Additional nodes:",
                               ">a<",
                               ">b<",
                               "Scan using ICMP (Ping):",
                               "Yes",
                               "Scan using HTTP:",
                               "No",
                               "Scan using DNS:",
                               "Yes",
                               "Scan using SNMP:",
                               "No",
                               "Additional TCP ports:",
                               "22, 80, 443",
                               "ok.png"}))
        << page;
    // Both nodes are fetched with a single select, in the order the scan lists them.
    EXPECT_EQ(server.log[1].roots, (std::vector<std::string>{"1.31", "1.32"}));
}

TEST_F(Discovery, FirstShowingAndOneNodeWithoutRange) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.roots.front() == "1.77") return selectAnswer(scan(false, {"1.31"}, "public", 5));
        return selectAnswer(O("Node", "1.31").text("longLabel", "web"));
    };
    const std::string page =
        html(admin::networkscan_status(path("path=1.2.7.1.2&networkscan=1.77")));
    // With no timeout in the URL the back-off starts at its lowest value, 2.
    EXPECT_EQ(cgi::thePage.refresh(), 2);
    // Without a range the nodes are all there is to scan, so the row is headed "Nodes:" and not
    // "Additional nodes:".
    EXPECT_TRUE(inOrder(page, {"Nodes:", "web", "Scan using SNMP:", "Yes"})) << page;
    EXPECT_FALSE(contains(page, "IP address range:"));
}

TEST_F(Discovery, FinishedOrGoneScansGoToTheTree) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        // A progress of 100 means finished, so the page redirects to 1.2 instead of showing the
        // status.
        return selectAnswer(scan(true, {}, nullptr, 100));
    };
    EXPECT_TRUE(linksTo(
        redirectOf([&] { admin::networkscan_status(path("path=1.2.7.1.2&networkscan=1.77")); }),
        "1.2"));
    // A scan that no longer exists is treated like a finished one, not as an error.
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    EXPECT_TRUE(linksTo(
        redirectOf([&] { admin::networkscan_status(path("path=1.2.7.1.2&networkscan=1.77")); }),
        "1.2"));
}

TEST_F(Discovery, BadTimeoutAndBadIds) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(scan(true, {}, nullptr, 10));
    };
    try {
        // The leading digit does not save "3x": the whole value has to be a number. The try block
        // is there to read the message, and FAIL() is reached only if nothing was thrown.
        admin::networkscan_status(path("path=1.2.7.1.2&networkscan=1.77&timeout=3x"));
        FAIL();
    } catch (const error::EParseError& e) {
        EXPECT_TRUE(contains(e.message(), "Error parsing: ")) << e.message();
    }
    // Empties the log, so the last check covers just the two calls with bad ids.
    server.clear();
    EXPECT_THROW(admin::networkscan_status(path("path=1.2.7.1.2&networkscan=1.7%22")),
                 error::EParseError);
    // The list splits at the blank into 1.30 and x. One bad id rejects the whole list, and nothing
    // is created for the good one.
    EXPECT_THROW(admin::nodeclass_autoassign(path("path=1.2.7.4&nodes=1.30%20x")),
                 error::EParseError);
    EXPECT_TRUE(server.log.empty());
}

TEST_F(Discovery, AssignmentCreatesOneScanAndShowsItsProgress) {
    comquery::grantWrites(true);
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        // The create is answered with the new id 1.77; the select that follows gets the scan with
        // that id.
        if (seen.kind == "create") return created("1.77");
        O a = scan(false, {}, "*", 30);
        return selectAnswer(std::move(a));
    };
    const std::string page =
        html(admin::nodeclass_autoassign(path("path=1.2.7.4&nodes=1.30%201.31")));
    ASSERT_EQ(server.log[0].kind, "create");
    // The scan is created under 1.2, the first two parts of the page's path.
    EXPECT_EQ(server.log[0].id, "1.2");
    EXPECT_EQ(server.log[0].version, "NetworkScan");
    // The properties are checked by position, so a change in the order the page sends them breaks
    // the lines below: two nulls, the node list, then the community. The assert keeps the indexing
    // within range.
    ASSERT_EQ(server.log[0].properties.size(), 4u);
    EXPECT_TRUE(tql::holdsNull(*server.log[0].properties[0]));
    EXPECT_TRUE(tql::holdsNull(*server.log[0].properties[1]));
    std::list<std::string> nodes;
    tql::decode(*server.log[0].properties[2], 8, nodes);
    EXPECT_EQ(nodes, (std::list<std::string>{"1.30", "1.31"}));
    std::string community;
    tql::decode(*server.log[0].properties[3], 6, community);
    EXPECT_EQ(community, "*");
    EXPECT_TRUE(inOrder(
        page, {"Auto assignment running", "The nodes are now having nodeclasses auto assigned"}))
        << page;
    // The progress shown at once is that of the id the create returned.
    EXPECT_EQ(server.log[1].roots, std::vector<std::string>{"1.77"});
}

// The page reads several scans but shows one figure, the highest: of 30 and 170 it takes 170 and
// caps it at 100. Even then the page is shown and refreshes; here the redirect comes only once the
// select finds no scan.
TEST_F(Discovery, ProgressIsTheHighestCappedAndEndsWhereItStarted) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        std::vector<O> scans;
        O a("NetworkScan", "1.77");
        a.child(O("NetworkScanWork", "1.78").unsignedValue("progress", 30));
        O b("NetworkScan", "1.79");
        b.child(O("NetworkScanWork", "1.80").unsignedValue("progress", 170));
        scans.push_back(std::move(a));
        scans.push_back(std::move(b));
        return selectAnswer(std::move(scans));
    };
    const std::string page = html(admin::nodeclass_autoassign_progress(
        path("path=1.2.7.3.2&node=1.30&networkscan=1.77%201.79&timeout=4")));
    // The wording follows the URL: node= gives the singular, while nodes= on the assignment page
    // gives "The nodes are".
    EXPECT_TRUE(contains(page, "A node is now having nodeclasses auto assigned")) << page;
    EXPECT_TRUE(contains(page, "100%")) << page;
    EXPECT_EQ(cgi::thePage.refresh(), 8);
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    EXPECT_TRUE(linksTo(redirectOf([&] {
                            admin::nodeclass_autoassign_progress(
                                path("path=1.2.7.3.2&node=1.30&networkscan=1.77"));
                        }),
                        "1.2.2.8"));
    EXPECT_TRUE(linksTo(redirectOf([&] {
                            admin::nodeclass_autoassign_progress(
                                path("path=1.2.7.4.2&networkscan=1.77"));
                        }),
                        "1.2"));
}

TEST_F(Discovery, UnknownSubPagesAndAnEmptyNodeList) {
    // Two unknown sub-pages, an empty node list and a missing node parameter; each has to end the
    // process with status 1.
    for (const char* p :
         {"path=1.2.7.1.3", "path=1.2.7.3.1&node=1.30", "path=1.2.7.4&nodes=", "path=1.2.7.3"}) {
        EXPECT_EXIT(
            {
                if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
                if (std::string(p).find("1.2.7.1") != std::string::npos) {
                    admin::networkscan_create(path(p));
                } else {
                    admin::nodeclass_autoassign(path(p));
                }
            },
            ::testing::ExitedWithCode(1), "")
            << p;
    }
    EXPECT_TRUE(server.log.empty());
}

// The server's refusal (a login that may only read) is the user's to read
// in the page's failure box, with a way back, and no progress page.
TEST_F(Discovery, ARefusedScanIsSaidInThePagesFailureBox) {
    comquery::grantWrites(true);
    server.handler = [](const Seen&) -> protocol::BerValue* { return refusal(15, {"no rights"}); };
    const std::string page = html(admin::nodeclass_autoassign(path("path=1.2.7.3&node=1.30")));
    EXPECT_TRUE(inOrder(page, {"Auto assignment failed!",
                               "The operation failed with the following error:", "no rights"}))
        << page;
    EXPECT_FALSE(contains(page, "Auto assignment running")) << page;
    EXPECT_TRUE(contains(page, "path=1.2.2.8")) << page;
    // Exactly one request: after the refused create there is no id to ask progress for, so no
    // select may follow.
    ASSERT_EQ(server.log.size(), 1u);
    EXPECT_EQ(server.log[0].kind, "create");
}

}  // namespace
