// The report pages of the real index.cgi against the real front end under
// kelvund on a created database, through lighttpd on loopback: the report
// page of a template with a generated report (its folders and rows made
// here, as the report generator would leave them), ordering a generation,
// publishing, saving and removing comments, mailing, forged posts, the
// wizard from a new selection to its closing page; and in headless
// Chromium the report page with an order pending, the viewer in editing
// mode and the check step (screenshots kept).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"

namespace {

using cgitest::has;
using servedstack::prop;
using servedstack::text;

const char* const kPassword = "report-pages";
// Enumeration types that go with the number of the chosen value wherever an enumerated property is
// written below.
constexpr uint32_t kFolderType = 0x10015;
constexpr uint32_t kReportType = 0x1001E;
constexpr uint32_t kServiceType = 0x10004;

// Each test gets its own servers and objects from SetUp, then drives the pages as the logged-in
// admin through `page` and `post`. What a page did is checked twice: in the markup it returned,
// and with `read`, which asks the database over the fixture's own session. A page that merely
// claims success therefore fails.
class ReportsServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        // The layout path is handed over with its own double quotes, so they are part of the
        // configured value.
        startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}});
        // A fatal failure inside a helper only leaves that helper, so SetUp has to look for it and
        // return by itself; otherwise it would go on to open a session on servers that never
        // started.
        if (HasFatalFailure()) return;
        openSession(kPassword);
        const std::string root = session->rootId();
        // Parents come before children, because `create` returns the new object's id and the next
        // call needs it as its parent. The ids are kept in members since the tests build their
        // queries and expected links from them.
        europe = create(root, "Domain", {text("name", "Europe")});
        web01 = create(europe, "Node", {text("name", "web01")});
        // The check is created under the node's id with ".0" appended, not under the node's id
        // itself. It is the one check that the wizard test later finds and ticks.
        ping = create(web01 + ".0", "Check",
                      {servedstack::enumeration("remoteType", kServiceType, 2),
                       text("remoteName", "127.0.0.1")});
        // The name carries markup on purpose: pages must show it as `Weekly &lt;b&gt;`, and the
        // tests look for the raw form to prove that it never gets through.
        report = create(europe, "Report",
                        {text("name", "Weekly <b>"), servedstack::enumeration("type", kReportType, 1),
                         prop("date", 0x10011, uint32_t{0}), prop("owner", 7, session->userId())});
        // A finished generation: progress is 100, and the period of 86400 seconds from 1700000000
        // ends at 1700086400, 3600 seconds before the generated time. It starts unpublished, which
        // the publishing test relies on for its first check.
        result = create(report, "ReportInstance",
                        {text("name", "Weekly 1"), prop("date", 5, int64_t{1700090000}),
                         prop("issueNode", 7, europe), prop("startTime", 5, int64_t{1700000000}),
                         prop("duration", 5, int64_t{86400}), prop("generated", 5, int64_t{1700090000}),
                         prop("progress", 2, uint32_t{100}), prop("order", 2, uint32_t{1}),
                         servedstack::flag("public", false)});
        top = create(result, "ReportResultFolder",
                     {text("name", "Europe"), servedstack::enumeration("folderType", kFolderType, 2),
                      prop("order", 2, uint32_t{0})});
        // Within the top folder the row has order 1 and the node folder order 2; the viewer test
        // expects them in that sequence.
        uptime = create(top, "ReportResultRow",
                        {text("name", "Uptime"), text("text", "99.9%"), prop("order", 2, uint32_t{1})});
        nodeFolder = create(top, "ReportResultFolder",
                            {text("name", "web01"), servedstack::enumeration("folderType", kFolderType, 1),
                             prop("order", 2, uint32_t{2})});
        create(nodeFolder, "ReportResultRow",
               {text("name", ""), text("text", "All checks answered"), prop("order", 2, uint32_t{1})});
        // The grant was for the objects made above. A test that writes directly afterwards has to
        // grant again and withdraw it when done, as the wizard and Chromium tests do.
        comquery::grantWrites(false);
        // Also stops on non-fatal failures from the calls above, so no test runs with an object
        // missing or an id left empty.
        ASSERT_FALSE(HasFailure());

        server = serverAddress();
        web = std::make_unique<servedstack::Lighttpd>("reports-web", indextest::kIndex, server);
        web->start();
        if (HasFatalFailure()) return;
        // The id of the web session, which is separate from the database session opened above.
        // Every page request and the form token depend on it, so an empty one ends the setup.
        adminId = servedstack::webLogIn(server, "admin", kPassword);
        ASSERT_FALSE(adminId.empty());
    }

    // Returns the whole response, status line and headers included, which is why tests can look
    // for "HTTP/1.1 200" at its start or read the Location header from it.
    std::string page(const std::string& query) { return web->page(adminId, query); }
    std::string post(const std::string& query, const std::vector<std::string>& fields) {
        return web->post(adminId, query, fields);
    }
    // The token is computed from the web session's id, so it is only usable after the login in
    // SetUp. It starts with "&" to be appended to a query; leaving it off gives the same request
    // in its forged form.
    std::string token() const { return "&kvtoken=" + cgi::formTokenFor(adminId); }
    std::string reportPath() const { return "path=1.1.8&report=" + report; }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::string server, europe, web01, ping, report, result, top, uptime, nodeFolder, adminId;
};

TEST_F(ReportsServed, TheReportPageOrdersAGenerationAndRefreshes) {
    const std::string idle = page(reportPath());
    EXPECT_EQ(idle.rfind("HTTP/1.1 200", 0), 0u) << idle;
    EXPECT_TRUE(cgitest::inOrder(idle, {"Weekly &lt;b&gt;", "[Generate]",
                                        "Generated reports for this template", "[View]",
                                        "reportdisplay.cgi?rep_inst=" + result, "[Delete]",
                                        "[Edit]", "[Email]", "[Publish]", "[Changelog]"}))
        << idle;
    EXPECT_FALSE(has(idle, "Weekly <b>"));
    // With no order pending the page has nothing to wait for and must not reload itself.
    EXPECT_FALSE(has(idle, "refresh=")) << idle;

    // A link without the form token orders nothing.
    const std::string forged = page("path=1.1.8.3&report=" + report);
    // A redirect is the sign of an accepted order, so its absence is checked together with the
    // missing ReportOrder object.
    EXPECT_FALSE(has(forged, "Location:")) << forged;
    EXPECT_TRUE(read(report, ".$ > ReportOrder")->children().empty());

    const std::string ordered = page("path=1.1.8.3&report=" + report + token());
    const std::string location = servedstack::header(ordered, "Location");
    EXPECT_TRUE(has(location, "path=1.1.8")) << ordered;
    EXPECT_TRUE(has(location, "refresh=1")) << ordered;
    // Exactly one: the refused link before this must not have left an order behind either.
    EXPECT_EQ(read(report, ".$ > ReportOrder")->children().size(), 1u);

    // Following the redirect by hand. While the order is pending the progress replaces the
    // generate link, and the page counts its own reloads: called with refresh=1, it asks for the
    // next one with refresh=2.
    const std::string pending = page(reportPath() + "&refresh=1");
    EXPECT_TRUE(cgitest::inOrder(pending, {"Status of generation ", "Progress", "<b>0%</b>"}))
        << pending;
    EXPECT_FALSE(has(pending, "[Generate]")) << pending;
    EXPECT_TRUE(has(pending, "refresh=2")) << pending;
    // A counter that isn't a number is reported, with the offending text quoted and escaped.
    const std::string broken = page(reportPath() + "&refresh=soon");
    EXPECT_TRUE(has(broken, "Error parsing: &quot;soon&quot;")) << broken;
}

TEST_F(ReportsServed, PublishingTravelsWithTheFormToken) {
    // The object's id is part of the parameter's name, not its value: for an id of 1.50 it would
    // read `&setpublish1.50=true`.
    const std::string parameter = "&setpublish" + result + "=true";
    const std::string forged = page(reportPath() + parameter);
    EXPECT_FALSE(read(result, ".[public]")->get_bool("public")) << forged;

    const std::string published = page(reportPath() + parameter + token());
    // The link offers the opposite of the current state, so "[Un-publish]" means that the report
    // is now public.
    EXPECT_TRUE(has(published, "[Un-publish]")) << published;
    EXPECT_TRUE(read(result, ".[public]")->get_bool("public"));
    const std::string withdrawn = page(reportPath() + "&setpublish" + result + "=false" + token());
    EXPECT_TRUE(has(withdrawn, "[Publish]")) << withdrawn;
    EXPECT_FALSE(read(result, ".[public]")->get_bool("public"));
}

TEST_F(ReportsServed, TheViewerOpensFoldersAndSavesComments) {
    const std::string base = "path=1.1.8.1&report=" + report + "&reportresult=" + result;
    const std::string shown = page(base);
    EXPECT_EQ(shown.rfind("HTTP/1.1 200", 0), 0u) << shown;
    // `bpath` is the way down to a folder: ids joined by colons, beginning with the report result
    // and ending with the folder to open. Here it has three parts, result, top folder and node
    // folder.
    EXPECT_TRUE(cgitest::inOrder(shown, {"Monitoring report", "Weekly &lt;b&gt;", "Period:",
                                         "Generated by:", "Europe", "Uptime", "99.9%", "Nodes",
                                         "bpath=" + result + ":" + top + ":" + nodeFolder,
                                         "web01"}))
        << shown;
    const std::string sub = page(base + "&bpath=" + result + ":" + top + ":" + nodeFolder);
    EXPECT_TRUE(cgitest::inOrder(sub, {"Europe", " -&gt; ", "web01", "All checks answered"}))
        << sub;
    // An id that is well formed but doesn't exist: the report's heading still appears, without any
    // rows.
    const std::string gone = page(base + "&bpath=" + result + ":1.99999");
    EXPECT_TRUE(has(gone, "Generated by:")) << gone;
    EXPECT_FALSE(has(gone, "Uptime")) << gone;
    // The second part decodes to `1"}|x`, which is no object id. The page must refuse it rather
    // than pass it on into a query.
    const std::string forgedPath = page(base + "&bpath=" + result + ":1%22%7D%7Cx");
    EXPECT_TRUE(has(forgedPath, "not found or not allowed")) << forgedPath;

    const std::string edit = "path=1.1.8.4&report=" + report + "&reportresult=" + result;
    const std::string form = page(edit);
    EXPECT_TRUE(has(form, "name=\"" + uptime + ":addcomment\"")) << form;
    // Read before any post, as saving needs the version that the comment was based on. The same
    // value is used again further down, where it has become outdated.
    const std::string version = read(uptime, ".")->version();

    // Without the token the comment stays as it was.
    post(edit + "&bpath=&savecomment=true",
         {uptime + ":comment=forged", uptime + ":commentversion=" + version});
    EXPECT_TRUE(read(uptime, ".[comment]")->is_null("comment"));

    // This save can only succeed if the post without the token wrote nothing, since a write would
    // have moved the version on. The blanks around the text are trimmed.
    const std::string saved = post(edit + "&bpath=&savecomment=true" + token(),
                                   {uptime + ":comment=  looks fine  ",
                                    uptime + ":commentversion=" + version});
    EXPECT_TRUE(has(saved, ">looks fine</textarea>")) << saved;
    EXPECT_EQ(read(uptime, ".[comment]")->get_text("comment"), "looks fine");
    const std::string newVersion = read(uptime, ".")->version();
    // The returned form must carry the new version, or a second save from the same page would be
    // refused as outdated.
    EXPECT_TRUE(has(saved, "value=\"" + newVersion + "\" name=\"" + uptime + ":commentversion\""))
        << saved;

    // The old version again: refused, shown with the text and no version.
    const std::string stale = post(edit + "&bpath=&savecomment=true" + token(),
                                   {uptime + ":comment=mine", uptime + ":commentversion=" + version});
    EXPECT_TRUE(has(stale, ">mine</textarea>")) << stale;
    // In this markup the name follows the type directly, where the accepted save had a value in
    // between; that is how the missing version shows.
    EXPECT_TRUE(has(stale, "<input type=\"hidden\" name=\"" + uptime + ":commentversion\""))
        << stale;
    EXPECT_EQ(read(uptime, ".[comment]")->get_text("comment"), "looks fine");

    // The refused post left `newVersion` current, so it is accepted here. A comment of blanks only
    // is trimmed to nothing and removes the property instead of storing an empty text.
    post(edit + "&bpath=&savecomment=true" + token(),
         {uptime + ":comment=   ", uptime + ":commentversion=" + newVersion});
    EXPECT_TRUE(read(uptime, ".[comment]")->is_null("comment"));
}

TEST_F(ReportsServed, MailingLeavesTheSplitAddressesForTheGenerator) {
    const std::string mail = "path=1.1.8.5&report=" + report + "&reportresult=" + result;
    const std::string form = page(mail);
    EXPECT_TRUE(cgitest::inOrder(form, {"sendemail=true", "Send report as email", "emailaddrs"}))
        << form;
    // A line break inside an address could add a header line to the mail. The whole order is
    // refused, even though its first address is fine and the token is valid.
    const std::string hostile =
        post(mail + token(), {"emailaddrs=ops@example.org\r\nBcc: all@example.org"});
    EXPECT_TRUE(has(hostile, "Report sending was unsuccessful")) << hostile;
    EXPECT_TRUE(read(result, ".$ > ReportSendTo")->children().empty());
    post(mail, {"emailaddrs=ops@example.org"});
    EXPECT_TRUE(read(result, ".$ > ReportSendTo")->children().empty());

    // Commas and semicolons both separate, blanks are dropped and the empty entry between the two
    // semicolons is skipped, so this gives three addresses. They end up in one order object, in
    // the sequence they were typed.
    const std::string sent =
        post(mail + token(), {"emailaddrs=ops@example.org, boss@example.org;;audit@example.org"});
    EXPECT_TRUE(cgitest::inOrder(sent, {"Report sending successful", "ops@example.org",
                                        "boss@example.org", "audit@example.org"}))
        << sent;
    const auto orders = read(result, ".$ > ReportSendTo[destination]");
    ASSERT_EQ(orders->children().size(), 1u);
    std::list<std::string> destination;
    orders->children().front()->get_stringlist("destination", destination);
    EXPECT_EQ(destination,
              (std::list<std::string>{"ops@example.org", "boss@example.org", "audit@example.org"}));

    const std::string log = page("path=1.1.8.6&report=" + report + "&reportresult=" + result);
    EXPECT_TRUE(has(log, "Changelog for: ")) << log;
    EXPECT_TRUE(has(log, "Current")) << log;
}

TEST_F(ReportsServed, TheWizardFromANewSelectionToItsClosingPage) {
    const std::string list = "path=1.2.5.2.2&report=" + report;
    // With `auto=yes` a list without selections goes straight on to adding one. Further down the
    // same list is opened without it and shows its entries.
    const std::string empty = page(list + "&auto=yes" + token());
    const std::string added = servedstack::header(empty, "Location");
    EXPECT_TRUE(has(added, "path=1.2.5.2.2.1.1")) << empty;

    const std::string next = page("path=1.2.5.2.2.1.1&report=" + report + token());
    const std::string step2 = servedstack::header(next, "Location");
    // Fatal checks from here, because the rest of the test needs the id of the selection that this
    // request created.
    ASSERT_TRUE(has(step2, "path=1.2.5.2.2.2")) << next;
    const auto selections = read(report, ".$ > ReportSelection");
    ASSERT_EQ(selections->children().size(), 1u);
    const std::string selection = selections->children().front()->id();

    // Step 3 of a selection without nodes sends the user back.
    const std::string noNodes =
        page("path=1.2.5.2.2.3&report=" + report + "&selection=" + selection);
    EXPECT_TRUE(has(noNodes, "No nodes selected!")) << noNodes;

    // The domain chosen as step 2 would, then the check step.
    comquery::grantWrites(true);
    {
        tqlquery::PropertyList contains(1);
        contains[0] = prop("contains", 8, std::list<std::string>{europe});
        // The version is read right before the update that names it. The block ends the update's
        // life before the grant is withdrawn.
        const std::string version = read(selection, ".")->version();
        servedstack::Held<tqlquery::Update> update(selection, version, contains);
        session->send(*update);
        ASSERT_EQ(session->await(*update), 0);
    }
    comquery::grantWrites(false);
    const std::string step4 = "path=1.2.5.2.2.4&report=" + report + "&selection=" + selection;
    // The selection holds only the domain; the single node counted is web01, found below it.
    EXPECT_TRUE(cgitest::inOrder(page(step4), {"Step 4 of 4: Checks", "1 node", "NetChecks"}));
    const std::string tree = page(step4 + "&ssel=netchecks.");
    EXPECT_TRUE(cgitest::inOrder(tree, {"1 node", "NetChecks", "add_sls"})) << tree;
    // The value of the check's box, as a browser posts it when ticked.
    const std::size_t box = tree.find("name=\"add_sls\"");
    ASSERT_NE(box, std::string::npos) << tree;
    // Goes back from the box's name to the start of its tag and cuts up to the closing bracket, so
    // the value is found whether it stands before or after the name.
    const std::size_t tag = tree.rfind("<input", box);
    const std::string value =
        servedstack::attribute(tree.substr(tag, tree.find('>', box) - tag), "value");
    ASSERT_FALSE(value.empty()) << tree;
    // An image button is sent by browsers as click coordinates under its name, hence `gb_next.x`.
    // The one post both adds the ticked check and moves on to the closing page.
    const std::string done = post("path=1.2.5.2.2.4.1&report=" + report + "&selection=" + selection +
                                      "&ssel=netchecks." + token(),
                                  {"add_sls=" + value, "gb_next.x=3"});
    EXPECT_TRUE(has(servedstack::header(done, "Location"), "path=1.2.5.2.2.5")) << done;
    const auto chosen = read(selection, ".$ > ReportCheckSelection[contains, longLabel, accumType]");
    ASSERT_EQ(chosen->children().size(), 1u);
    EXPECT_FALSE(chosen->children().front()->get_bool("accumType"));

    const std::string closing = page("path=1.2.5.2.2.5&report=" + report + "&selection=" + selection);
    EXPECT_TRUE(has(closing, "Report selection done")) << closing;
    const std::string shownList = page(list);
    // No node classes were chosen, which the list shows as "(Any class)".
    EXPECT_TRUE(cgitest::inOrder(shownList, {"Selection 1:", "Europe", "(Any class)"})) << shownList;
    const std::string properties = page("path=1.2.5.2&report=" + report + token());
    EXPECT_TRUE(has(properties, "generic_form")) << properties;
    EXPECT_TRUE(has(properties, "Weekly &lt;b&gt;")) << properties;
    const std::string adding = page("path=1.2.5.1&domain=" + europe);
    EXPECT_TRUE(has(adding, "Step 1 of 4: Properties")) << adding;
    // Opening the delete page only shows its heading here; the request carries no token.
    const std::string removing = page("path=1.1.8.2&report=" + report + "&reportresult=" + result);
    EXPECT_TRUE(has(removing, "Delete Generated report")) << removing;
    const std::string interfaceError = page("path=1.2.5.2.2.1&report=" + report);
    EXPECT_TRUE(has(interfaceError, "Interface error")) << interfaceError;
}

TEST_F(ReportsServed, ChromiumShowsTheReportPagesWithoutErrors) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // An order pending, so that the page shows its progress.
    page("path=1.1.8.3&report=" + report + token());
    comquery::grantWrites(true);
    // Made directly in the database rather than through the wizard, with the node itself selected,
    // so the check step has something to show.
    const std::string selection =
        create(report, "ReportSelection", {prop("contains", 8, std::list<std::string>{web01}),
                                           prop("nodeClasses", 8, std::list<std::string>{})});
    comquery::grantWrites(false);
    // Chromium is started without the login's cookie, so the session travels in the address. From
    // here on this string hides the fixture's database session of the same name.
    const std::string session = "&session_id=" + adminId;
    for (const auto& [query, shot] : {
             std::pair<std::string, std::string>{reportPath() + "&refresh=16",
                                                 "report_page_pending.png"},
             {"path=1.1.8.4&report=" + report + "&reportresult=" + result, "report_viewer_edit.png"},
             {"path=1.2.5.2.2.4&report=" + report + "&selection=" + selection,
              "report_check_step.png"}}) {
        const std::string url = web->url("index.cgi?" + query + session);
        // Each page is loaded twice, once for the picture and once for its document, and either
        // run must exit with status 0.
        const auto picture = servedstack::chromium(
            web->dir, "--screenshot=" + servedstack::screenshotPath(shot), url, "1200,900");
        EXPECT_EQ(picture.status, 0) << picture.err;
        const auto dom = servedstack::chromium(web->dir, "--dump-dom", url);
        EXPECT_EQ(dom.status, 0) << dom.err;
        // Comparing with an empty list, rather than testing for emptiness, makes a failure print
        // the console messages themselves.
        EXPECT_EQ(servedstack::consoleErrors(dom.err), std::vector<std::string>{}) << query;
        EXPECT_FALSE(has(dom.out, "Weekly <b>")) << query;
    }
    // Has to come last, as the pages above need the web server running.
    EXPECT_EQ(web->stopForFailedRequests(), std::vector<std::string>{});
}

}  // namespace
