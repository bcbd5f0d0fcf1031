// A result tree written by the report writers into the real kelvun-dbms
// (incidents into the real kelvun-tsdb) and read back through the views of
// the stored report: the plain text with its ordering and indent rules, the
// page form of the same tree, and what a graph and a row give the pages.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/class_names.h"
#include "render/report_html/report_html.h"
#include "server/report/result_objects.h"
#include "server/report/result_writers.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace {

using dbmstest::FakeDaemon;
using dbmstest::kDbms;

// Serves as the parent of the domain that makeInstance creates first.
const tql::id_t kRoot{0, 1};
constexpr uint32_t kName = 51;
constexpr uint32_t kComment = 524;
// Besides the reporting period this is the time of the first incident, so the golden text starts
// its log at 01/01/2026 00:00:00.
constexpr int64_t kDay = 1767225600;  // 2026-01-01 00:00 UTC

// Puts "; " after each message and gives an empty string for an empty list. The result only
// explains a failed assertion.
std::string details(const tql::message_list& m) {
    std::string out;
    for (const tql::message_t& x : m) out += x.msg + "; ";
    return out;
}

// Gives each test its own daemon, database and series store. The lambdas in link and source
// capture the fixture itself and source points at link, so neither may be used after the fixture
// is gone.
class ReportResultsDbms : public ::testing::Test {
  protected:
    // Database, store and settings are in place before start(), and no request goes out until
    // waitInitialized() has succeeded.
    void SetUp() override {
        dbmstest::createEmptyDatabase(d.dbPath());
        d.tsdbProgram = "kelvun-tsdb";
        tsdb::createEmptyStore(d.config.dbms_tsdb_file_path, {1024, 2, 16}, 0x5eed);
        d.config.tsdb_buffer_entries = 64;
        d.config.tsdb_buffer_write_min = 16;
        d.config.tsdb_buffer_age_max = 600;
        d.config.tsdb_buffer_flush_batch = 8;
        // The angle brackets let a test tell the raw generator text from the escaped one.
        d.config.report_generator = "Kelvun <test>";
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        // The four callbacks take their numbers from one counter, raised before use, so a reply
        // can be matched to its request whatever its kind.
        link.select = [this](const dbms::Tql_Select_Data& s) {
            return d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, s);
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, c);
        };
        link.update = [this](const dbms::Tql_Update_Data& u) {
            return d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, u);
        };
        link.deleteObject = [this](const dbms::Tql_Delete_Data& x) {
            return d.request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(++serial, x);
        };
        source.link = &link;
        source.getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            // Counted here, since the reading side reaches the series store through this callback;
            // writing incidents does not pass it.
            ++dataRequests;
            return d.request<queues::RETURN_TSDB_GET_DATA, queues::TSDB_GET_DATA>(++serial, r);
        };
    }
    // A daemon that ends with a status other than 0 fails the test even when its own checks
    // passed.
    void TearDown() override { EXPECT_EQ(d.stop(), 0) << d.stderrText(); }

    // The exception is caught just to record the class and the error text. It is thrown on because
    // callers need a real id as the parent of what they create next.
    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        try {
            return tqlutil::create(parent, class_, v, 0, link).new_id;
        } catch (const errors::tql& e) {
            ADD_FAILURE() << tql::className(class_) << ": " << e.text();
            throw;
        }
    }
    // Creates a domain, a report in it and an instance under the report, in that order because
    // each needs its parent's id. Returns the instance, which has no contents yet.
    tql::id_t makeInstance() {
        tql::property_vector r;
        tql::appendStringProperty(r, kName, "weekly");
        tql::addEnumProperty(r, 500, 1, 0x1001E);
        // Property 320 holds an enum on the report but a date on the instance below, so the id
        // alone does not tell which kind to expect.
        tql::addEnumProperty(r, 320, 0, 0x10011);
        const tql::id_t domain = [&] {
            tql::property_vector v;
            tql::appendStringProperty(v, kName, "Reports");
            return create(kRoot, classid::Domain, v);
        }();
        const tql::id_t report = create(domain, classid::Report, r);
        tql::property_vector v;
        tql::appendStringProperty(v, kName, "Weekly servers");
        tql::addDateProperty(v, 320, kDay);
        // The instance names its report twice: as its parent and through the object reference in
        // 304.
        tql::object_ref_t issue;
        issue.id = report;
        tql::addObjectProperty(v, 304, issue);
        tql::addDateProperty(v, 305, kDay);
        tql::addDateProperty(v, 306, 604800);
        // 604800 seconds are seven days, so this date is 2026-01-08 00:00 UTC.
        tql::addDateProperty(v, 328, kDay + 604800);
        return create(report, classid::ReportInstance, v);
    }
    // The object is read first because the update carries the version it was found with. A failed
    // ASSERT leaves this helper alone; the caller goes on.
    void setComment(const tql::id_t& id, uint32_t class_, const std::string& text) {
        auto o = tqlutil::getObject(id, class_, link);
        ASSERT_TRUE(o);
        tql::property_vector v;
        tql::appendStringProperty(v, kComment, text);
        tqlutil::update(id, o->version, v, 0, link);
    }
    // Stores incidents 60 seconds apart from kDay on: four of them run from 00:00:00 to 00:03:00.
    // An empty list is still sent, as a put without intervals.
    void putIncidents(const tql::id_t& log,
                      const std::vector<std::pair<uint32_t, std::string>>& incidents) {
        // This number is used again when waiting for the reply, so no other request may raise the
        // counter in between.
        queues::event_of<queues::TSDB_PUT_DATA> put(kDbms, ++serial);
        put.payload.id = log;
        put.payload.index_property = 2601;
        put.payload.data_type = 4;
        int64_t t = kDay;
        for (const auto& [sev, msg] : incidents) {
            auto i = std::make_unique<tsdb::data_interval_incident_t>();
            i->sev = sev;
            i->msg = msg;
            i->itime = t;
            t += 60;
            put.payload.data.emplace_back(std::move(i));
        }
        d.send(put);
        const auto r = d.reply<queues::RETURN_TSDB_PUT_DATA>(serial);
        ASSERT_EQ(r.status, 0) << details(r.details);
    }

    // The tree of the golden text below; folders and items are created in
    // an order that differs from the order the database answers in.
    tql::id_t writeTree() {
        // An exception that left a test body would not show its text here, so the text is recorded
        // before it travels on.
        try {
            return writeTreeOrThrow();
        } catch (const error::Exception& e) {
            ADD_FAILURE() << e.text();
            throw;
        }
    }
    // Returns the id of the instance and leaves the id of the graph in the member of that name.
    // Changing any call here means changing kGolden and the item counts of the page test.
    tql::id_t writeTreeOrThrow() {
        using namespace reporter;
        const tql::id_t instance = makeInstance();
        createReportText(link, instance, "Weekly figures.");
        const tql::id_t servers = createResultFolder(link, instance, NRT_Domain, "Servers", {});
        // The comment comes out as the first indented line below the folder's heading.
        setComment(servers, classid::ReportResultFolder, "All servers");
        // The row's origin is the folder that holds it, so on the page its link must equal that
        // folder's anchor. The next row has no origin and must give an empty link.
        createResultRow(link, servers, "Availability", "99.000 %", servers);
        // With an empty name the text stands alone, without a colon before it.
        createResultRow(link, servers, "", "Only the text", {});
        // A grouping folder counts among the contents of its parent: it prints between the rows
        // and the graph, and its own row gets no deeper indent.
        const tql::id_t group = createResultFolder(link, servers, NRT_Grouping, "Group A", {});
        createResultRow(link, group, "inside", "x", {});
        GraphSettings g;
        g.name = "CPU";
        g.showMinMax = true;
        g.tabular = true;
        graph = createResultGraph(link, servers, g, tql::select_result_t{});
        const tql::id_t events = createResultLog(link, servers, "Events");
        // Severities 1, 2 and 4 print as OK, Warn and Alert. The incident with 3 prints with
        // neither label nor indent.
        putIncidents(events, {{1, "up"}, {2, "slow"}, {4, "down"}, {3, "odd"}});
        putIncidents(createResultLog(link, servers, "Quiet"), {});
        // Subfolders come after the contents, by kind and then by name.
        createResultFolder(link, servers, NRT_Check, "zz", {});
        // Created as zz, beta, alpha, Alpha, these print as Alpha, alpha, beta, zz: the nodes
        // precede the check, and the capital precedes the small letter.
        createResultFolder(link, servers, NRT_Node, "beta", {});
        const tql::id_t alpha = createResultFolder(link, servers, NRT_Node, "alpha", {});
        // Markup in both name and text: the plain text must keep it as it is, the page must escape
        // it.
        createResultRow(link, alpha, "<b>load</b>", "1 < 2", {});
        createResultFolder(link, servers, NRT_Node, "Alpha", {});
        createResultFolder(link, instance, NRT_None, "Top", {});
        return instance;
    }

    FakeDaemon d;
    tqlutil::dbms_link link;
    reporter::ResultSource source;
    int32_t serial = 0;
    int dataRequests = 0;
    // Set by writeTreeOrThrow, so it is meaningful once the tree has been written.
    tql::id_t graph;
};

// The report text gets no line end of its own, so "Domain: Servers" follows it directly. A
// folder's contents stand two spaces deeper than its heading, and the severity labels are aligned
// on the right, seven characters with the indent.
const char kGolden[] =
    "Weekly figures."
    "Domain: Servers\r\n"
    "  All servers\r\n"
    "  Availability: 99.000 %\r\n"
    "  \r\n"
    "  Only the text\r\n"
    "  \r\n"
    "  Group A\r\n"
    "  \r\n"
    "  inside: x\r\n"
    "  \r\n"
    "  Graph: CPU\r\n"
    "  \r\n"
    "  Log: Events\r\n"
    "     OK: 01/01/2026 00:00:00: up\r\n"
    "   Warn: 01/01/2026 00:01:00: slow\r\n"
    "  Alert: 01/01/2026 00:02:00: down\r\n"
    "01/01/2026 00:03:00: odd\r\n"
    "  \r\n"
    "  Log: Quiet\r\n"
    "  \r\n"
    "  Node: Alpha\r\n"
    "    \r\n"
    "  Node: alpha\r\n"
    "    \r\n"
    "    <b>load</b>: 1 < 2\r\n"
    "    \r\n"
    "  Node: beta\r\n"
    "    \r\n"
    "  zz\r\n"
    "    \r\n"
    "<none>: Top\r\n"
    "  \r\n";

TEST_F(ReportResultsDbms, ReadsTheWrittenTreeBackAsPlainText) {
    const tql::id_t id = writeTree();
    reporter::ServerReportInstance instance(source, id);
    // This is the instance's own name, not the "weekly" of the report above it.
    EXPECT_EQ(instance.getName(), "Weekly servers");
    EXPECT_EQ(instance.periodStart(), kDay);
    EXPECT_EQ(instance.periodLength(), 604800);
    EXPECT_EQ(instance.generatedAt(), 0);
    EXPECT_EQ(instance.generatedByText(), "Kelvun <test>");
    EXPECT_EQ(instance.generatedBy(), "Kelvun &lt;test&gt;");
    std::ostringstream out;
    // Catching here lets the comparison below still show how far the output got.
    try {
        reporter::printReportText(instance, out, TimeZone(0));
    } catch (const error::Exception& e) {
        ADD_FAILURE() << e.text();
    }
    EXPECT_EQ(out.str(), kGolden);
    // Each of the two logs asks for its series once.
    EXPECT_EQ(dataRequests, 2);
}

TEST_F(ReportResultsDbms, GivesThePagesEscapedTextsLinksAndKeptGraphs) {
    const tql::id_t id = writeTree();
    reporter::ServerReportInstance instance(source, id);
    std::vector<std::unique_ptr<report::ReportFolderContent>> top;
    instance.contents(top);
    // The three are the report text, "Servers" and "Top", hence index 1 for the folder.
    ASSERT_EQ(top.size(), 3u);
    auto* servers = dynamic_cast<report::ReportFolder*>(top[1].get());
    ASSERT_NE(servers, nullptr);
    std::vector<std::unique_ptr<report::ReportFolderContent>> items;
    servers->contents(items);
    // Two rows, the grouping folder, the graph and two logs make six. The node and check
    // subfolders are not handed out by contents().
    ASSERT_EQ(items.size(), 6u);
    auto* row = dynamic_cast<report::ReportRow*>(items[0].get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->anchorLink(), servers->anchor());
    EXPECT_EQ(dynamic_cast<report::ReportRow&>(*items[1]).anchorLink(), "");

    // The copy has to stand without the objects it came from. Clearing both vectors destroys them,
    // and from then on servers and row must not be used.
    std::unique_ptr<report::ReportGraph> kept =
        dynamic_cast<report::ReportGraph&>(*items[3]).clone();
    items.clear();
    top.clear();
    EXPECT_EQ(kept->title(), "CPU");
    EXPECT_EQ(kept->idText(), tql::id_t::toString(graph));
    EXPECT_TRUE(kept->showMinMax());
    EXPECT_FALSE(kept->showNoResponse());
    EXPECT_TRUE(kept->tabularUptime());

    // Stands in for real images with short marks, so that "[g CPU]" in the page proves the graph
    // was reached with its title.
    struct Images : report::html::ImageGenerator {
        std::string picture(int n) override { return "[p" + std::to_string(n) + "]"; }
        std::string spacer(int, int) override { return "[s]"; }
        std::string graphImage(report::ReportGraph& g) override { return "[g " + g.title() + "]"; }
    } images;
    std::ostringstream page;
    report::html::writeReport(page, instance, "", images, TimeZone(0), false);
    const std::string html = page.str();
    EXPECT_NE(html.find("&lt;b&gt;load&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(html.find("1 &lt; 2"), std::string::npos);
    // Finding the escaped form is not enough, as a raw copy could stand elsewhere in the page.
    EXPECT_EQ(html.find("<b>load"), std::string::npos);
    EXPECT_NE(html.find("[g CPU]"), std::string::npos);
    EXPECT_NE(html.find("Generated by:"), std::string::npos);
    EXPECT_NE(html.find("Kelvun &lt;test&gt;"), std::string::npos);
}

// An instance without children prints nothing at all, not even its name. An unknown id already
// fails in the constructor, so no half-loaded instance can reach the printing.
TEST_F(ReportResultsDbms, AnEmptyInstanceWritesNothingAndAMissingOneIsAnError) {
    const tql::id_t id = makeInstance();
    reporter::ServerReportInstance instance(source, id);
    std::ostringstream out;
    reporter::printReportText(instance, out, TimeZone(0));
    EXPECT_EQ(out.str(), "");
    EXPECT_THROW(reporter::ServerReportInstance(source, tql::id_t{1, 999999}), errors::tql);
}

}  // namespace
