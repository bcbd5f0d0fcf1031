// The domain export status pages: the state and age of the last state
// record, the last incident, the summary page's requests and markup, the
// tabs of both pages.
#include <ctime>

#include "cgi/admin/admin_pages.h"
#include "tests/cgi/admin/admin_support.h"

namespace {

using namespace admintest;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::refusal;
using nodeconfigtest::selectAnswer;

class ExportStatus : public nodeconfigtest::NodeConfigTest {};

O exportObject() {
    O e("DomainExport", "1.40");
    e.text("treeLabel", "Mirror").text("stateLabel0", "Idle").text("stateLabel1", "Sending");
    e.text("stateLabel2", "Waiting").text("tsdbIncident", "incidents");
    return e;
}

TEST_F(ExportStatus, StateFromTheHighestSetBitAndItsLabel) {
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    const struct {
        uint32_t mask;
        int32_t start;
        const char* state;
        const char* age;
        // The age once this host's clock has ticked a second since now.
        const char* ageAfterATick;
    } cases[] = {
        {1, now - 120, "Idle", "2 minutes ago", "2 minutes ago"},
        {0, now - 5, "Idle", "5 seconds ago", "6 seconds ago"},
        {4, now - 5, "Waiting", "5 seconds ago", "6 seconds ago"},
        {6, now - 5, "Waiting", "5 seconds ago", "6 seconds ago"},
        {8, now - 5, "Unknown (3)", "5 seconds ago", "6 seconds ago"},
        // A record that starts now or later is no time ago.
        {2, now + 3600, "Sending", "0 seconds ago", "0 seconds ago"},
    };
    for (const auto& c : cases) {
        server.clear();
        server.handler = [&](const Seen& seen) -> protocol::BerValue* {
            if (dataSeries(seen) == "tsdbIndex") return lastEnum(c.start, c.mask);
            return selectAnswer(exportObject());
        };
        const auto [state, age] = admin::export_last_state("1.40");
        EXPECT_EQ(state, c.state) << c.mask;
        // The age is counted on this host's clock; allow a second's tick.
        EXPECT_TRUE(age == c.age || age == c.ageAfterATick) << age;
        // Both requests go out before the first answer is read.
        ASSERT_EQ(server.batches, (std::vector<std::size_t>{2}));
        EXPECT_EQ(server.log[1].pattern, pattern(".!"));
    }
}

TEST_F(ExportStatus, NoStateRecordOrAFailedRequestLeavesNotAvailable) {
    // A failed state request.
    server.handler = [&](const Seen& seen) -> protocol::BerValue* {
        if (dataSeries(seen) == "tsdbIndex") return refusal(2);
        return selectAnswer(exportObject());
    };
    EXPECT_EQ(admin::export_last_state("1.40"),
              std::make_pair(std::string("N/A"), std::string("N/A")));
    // A last record that is no enumeration interval.
    server.handler = [&](const Seen& seen) -> protocol::BerValue* {
        if (dataSeries(seen) == "tsdbIndex") return lastIncident("x");
        return selectAnswer(exportObject());
    };
    EXPECT_EQ(admin::export_last_state("1.40"),
              std::make_pair(std::string("N/A"), std::string("N/A")));
}

TEST_F(ExportStatus, LastIncidentOrNoLog) {
    server.handler = [](const Seen&) -> protocol::BerValue* { return lastIncident("Link down"); };
    EXPECT_EQ(admin::export_last_incident("1.40"), "Link down");
    server.handler = [](const Seen&) -> protocol::BerValue* { return refusal(2); };
    EXPECT_EQ(admin::export_last_incident("1.40"), "No log");
    // A record of another kind is the server's fault: an error, no abort.
    server.handler = [](const Seen&) -> protocol::BerValue* { return lastEnum(5, 1); };
    EXPECT_THROW(admin::export_last_incident("1.40"), error::Exception);
}

TEST_F(ExportStatus, SummaryRequestsInOrderAndItsMarkup) {
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    server.handler = [&](const Seen& seen) -> protocol::BerValue* {
        const std::string series = dataSeries(seen);
        if (series == "tsdbIndex") return lastEnum(now - 30, 2);
        if (series == "tsdbIncident") return lastIncident("Peer refused");
        O e = exportObject();
        if (seen.pattern == pattern(".[treeLabel] > ScoreInfo!")) e.child(score(13));
        return selectAnswer(std::move(e));
    };
    const std::string page = html(admin::domain_export_summary(path("path=1.1.12&domexp=1.40")));
    EXPECT_EQ(server.batches, (std::vector<std::size_t>{1, 2, 1}));
    EXPECT_EQ(server.log[0].roots, std::vector<std::string>{"1.40"});
    // 31 once this host's clock has ticked a second since now.
    const char* const age = page.find("Last update: 31 seconds ago") != std::string::npos
                                ? "Last update: 31 seconds ago"
                                : "Last update: 30 seconds ago";
    EXPECT_TRUE(inOrder(page, {"Domain Export: Mirror", "summary_down.png", "incident_log.png",
                               "Domain Export", age, "Name", "Comment", "Status", "Export status",
                               "Peer refused", "Goto Graph", "graph.png", "Sending"}))
        << page;
    // The graph and the state link to the child page, which keeps domexp.
    EXPECT_EQ(occurrences(page, "path=1.1.12.1&amp;domexp=1.40"), 2) << page;

    // The incident log tab is lit on 1.1.13.
    server.clear();
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "select") return selectAnswer(exportObject());
        auto* none = new protocol::GetDataResp;
        none->dataType = 4;
        return none;
    };
    const std::string log =
        html(admin::domain_export_incident_log(path("path=1.1.13&domexp=1.40")));
    EXPECT_TRUE(inOrder(log, {"Domain Export: Mirror", "summary.png", "incident_log_down.png"}))
        << log;
}

TEST_F(ExportStatus, AnExportWithoutItsScoreInfoShowsTheLampOfNoChecks) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "select") return selectAnswer(exportObject());
        return refusal(2);
    };
    const std::string page = html(admin::domain_export_summary(path("path=1.1.12&domexp=1.40")));
    EXPECT_TRUE(contains(page, "alt=\"No checks\"")) << page;
    EXPECT_TRUE(contains(page, "No log"));
    EXPECT_TRUE(contains(page, "Last update: N/A"));
}

TEST_F(ExportStatus, HandheldHeaderAndWidth) {
    cgi::presetStyle(cgi::kPdaStyle);
    cgi::tabular table(false, "");
    table.addLine(admin::export_status_header("3 minutes ago"));
    const std::string row = widgettest::body(&table, cgi::kPdaStyle);
    EXPECT_TRUE(contains(row, "Export")) << row;
    EXPECT_TRUE(contains(row, "Last: 3 minutes ago")) << row;
    EXPECT_FALSE(contains(row, "Domain Export")) << row;
    cgi::presetStyle(cgi::kNormalStyle);
}

TEST_F(ExportStatus, UnknownOrForgedExport) {
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    try {
        admin::domain_export_summary(path("path=1.1.12&domexp=1.99"));
        FAIL() << "no error";
    } catch (const error::Exception& e) {
        EXPECT_TRUE(contains(e.message(), "find_only_result() invoked, but no result"))
            << e.message();
    }
    server.clear();
    EXPECT_THROW(admin::domain_export_summary(path("path=1.1.12&domexp=1.2%22%7D")),
                 error::EParseError);
    EXPECT_TRUE(server.log.empty());
}

}  // namespace
