// reportdisplay.cgi against the real kelvun-socketio under kelvund, beside
// the real database, time-series and scheduler programs on a created
// database, over loopback: a stored report result written as a page with
// its graph links and its markup escaped, the failures of the road; and
// under the suite's own webserver the page in headless Chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "common/bignum.h"
#include "common/bignum_text.h"
#include "protocol/gui_protocol.h"
#include "tests/cgi/program_run.h"
#include "tests/support/served_stack.h"
#include "tests/websrv/webserver_harness.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using servedstack::readFile;

const char* const kPassword = "report-display";
// KELVUN_BIN_DIR is a string set by the build. The program is run directly from there and, for the
// browser test, copied into the webserver's site.
const std::string kProgram = std::string(KELVUN_BIN_DIR) + "/reportdisplay.cgi";

using servedstack::prop;
using servedstack::text;

// Compared byte for byte, blank line included. Its length is also where the tests cut the header
// from the body.
const std::string kHeader = "content-type: text/html\r\nCache-Control: no-cache\r\n\r\n";

// Keeps a running server stack, a logged-in session and a registry directory for each test, and
// runs the CGI program as a webserver would, through its environment.
class ReportDisplayServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        // The order matters: the servers must be up before their address can go into the registry,
        // and the session must be open before its id can be read. The macro ends SetUp when a
        // helper fails, since a fatal failure inside a helper only leaves that helper.
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword, {"kelvun-scheduler"}));
        registry = servedstack::webRegistry("reportdisplay-registry",
                                            "server_list = sz:" + serverAddress() + "\n");
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        // Requests carry the session id as hex text in the session_id parameter.
        sessionId = security::toHexString(session->sessionId(), 0);
    }

    // A report instance of a day ending at now with one domain folder that
    // holds a row, a graph and a grouping folder; markup in its texts.
    std::string storedReport() {
        // The tree is built from the top down because each create needs its parent's id. It also
        // fills now, folder and graph.
        const std::string report = create(session->domainId(), "Report",
                                          {text("name", "weekly"), prop("type", 0x1001E, uint32_t{1}),
                                           prop("date", 0x10011, uint32_t{0})});
        // Kept in a member because the page repeats it: the period starts at now - 86400 and lasts
        // 86400, so the graph link must end at exactly this second.
        now = ::time(nullptr);
        const std::string instance = create(
            report, "ReportInstance",
            {text("name", "Daily <script>alert(1)</script>"), prop("date", 5, now),
             prop("issueNode", 7, session->domainId()), prop("startTime", 5, now - 86400),
             prop("duration", 5, int64_t{86400}), prop("generated", 5, now)});
        folder = create(instance, "ReportResultFolder",
                        {text("name", "Main & <b>domain</b>"), prop("folderType", 0x10015, uint32_t{2}),
                         prop("order", 2, uint32_t{1})});
        create(folder, "ReportResultRow",
               {text("name", "Uptime \"all\""), text("text", "99.5% <i>"), prop("order", 2, uint32_t{1})});
        // Of the three graph flags only graphShowMinMax is set, which is why the expected link
        // goes on with show_minmax.
        graph = create(folder, "ReportResultGraph",
                       {text("name", "Response"), prop("order", 2, uint32_t{2}),
                        prop("dataType", 3, int32_t{5}), prop("graphShowMinMax", 1, true)});
        create(folder, "ReportResultFolder",
               {text("name", "Grouped"), prop("folderType", 0x10015, uint32_t{4}),
                prop("order", 2, uint32_t{3})});
        return instance;
    }

    // The query goes in through QUERY_STRING and the input is empty. Without the registry the
    // variable is still set, but names a path "none" under the test's directory, so the program
    // finds no web configuration there.
    cgitest::RunResult run(const std::string& query, bool withRegistry = true) {
        std::vector<std::string> env = {"QUERY_STRING=" + query, "PATH=/usr/bin:/bin"};
        env.push_back("KELVUN_REGISTRY_DIR=" + (withRegistry ? registry : d.dir() + "/none"));
        return cgitest::runProgram({kProgram}, env, "", 60);
    }

    std::string registry;
    std::string sessionId;
    // now, folder and graph hold no useful value until storedReport() has run; registry and
    // sessionId are ready after SetUp.
    int64_t now = 0;
    std::string folder;
    std::string graph;
};

TEST_F(ReportDisplayServed, AStoredReportIsShownWithItsGraphLinks) {
    const std::string instance = storedReport();
    const auto page = run("rep_inst=" + instance + "&session_id=" + sessionId);
    EXPECT_EQ(page.status, 0) << page.err;
    // Has to be fatal: with a shorter output the substr() below would throw.
    ASSERT_EQ(page.out.substr(0, kHeader.size()), kHeader) << page.out;
    const std::string html = page.out.substr(kHeader.size());
    // The exit status is 0 even when a report fails, so the error text has to be searched for in
    // the page.
    EXPECT_EQ(html.find("Error printing report"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_NE(html.find("Daily &lt;script&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("Main &amp; &lt;b&gt;domain&lt;/b&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("99.5% &lt;i&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("<img src='graphimage.cgi?check=" + graph + "&amp;span=86400&amp;endtime=" +
                        std::to_string(now) + "&amp;getall=true&amp;report=true&amp;show_minmax=true"),
              std::string::npos)
        << html;
    const std::string sheet = "<link rel='stylesheet' type='text/css' href='kelvun.css'>";
    // First and last occurrence agree when the sheet stands there once. They would also agree if
    // it were missing, but then both are npos, the largest value, and the comparison with the body
    // tag below fails.
    EXPECT_EQ(html.find(sheet), html.rfind(sheet));
    EXPECT_LT(html.find(sheet), html.find("<body"));
}

// Every failure is reported as text in an otherwise normal page: exit status 0, one header, then
// the message.
TEST_F(ReportDisplayServed, FailuresOfTheRoad) {
    struct Case {
        const char* what;
        std::string query;
        bool registry;
        std::string expected;  // after the header
        // When false, only the beginning is compared and the rest of the message is left open.
        bool exact;
    };
    // The malformed id shows the steps of its quoting: %3C%22 is decoded to <", the id is put in
    // quotes with the inner quote behind a backslash, and the result is escaped for HTML.
    const Case cases[] = {
        {"no web configuration", "rep_inst=1.2", false, "Could not connect to Kelvun Server: ",
         false},
        {"no credentials", "rep_inst=1.2", true,
         "Did not get enough information to connect to the Kelvun Server", true},
        {"a malformed id", "rep_inst=1.2%3C%22&session_id=" + sessionId, true,
         "Error printing report: Malformed object id: &quot;1.2&lt;\\&quot;&quot;", true},
        {"no rep_inst", "session_id=" + sessionId, true, "Error printing report: ", false},
        {"an instance that is gone", "rep_inst=1.999999&session_id=" + sessionId, true,
         "Error printing report: ", false},
    };
    for (const Case& c : cases) {
        const auto page = run(c.query, c.registry);
        EXPECT_EQ(page.status, 0) << c.what << page.err;
        ASSERT_EQ(page.out.substr(0, kHeader.size()), kHeader) << c.what << page.out;
        const std::string rest = page.out.substr(kHeader.size());
        if (c.exact)
            EXPECT_EQ(rest, c.expected) << c.what;
        else
            EXPECT_EQ(rest.rfind(c.expected, 0), 0u) << c.what << rest;
        // A failure can come after the header has gone out, so the message must not bring a second
        // one along.
        EXPECT_EQ(rest.find("content-type"), std::string::npos) << c.what;
    }
}

// The suite's webserver serves the page; Chromium renders it and asks
// graphimage.cgi for the graph.
class ReportDisplayWebserver : public ReportDisplayServed {};

TEST_F(ReportDisplayWebserver, TheBrowserShowsTheStoredReport) {
    // Checked before anything is stored; SetUp has already started the servers by then.
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string instance = storedReport();
    webtest::Site site;
    // Both programs are needed side by side, because the page refers to graphimage.cgi by a
    // relative address.
    fs::copy_file(kProgram, site.cgi + "reportdisplay.cgi");
    fs::copy_file(std::string(KELVUN_BIN_DIR) + "/graphimage.cgi", site.cgi + "graphimage.cgi");
    webtest::Server web(site, {"time_out = 60"}, {"KELVUN_REGISTRY_DIR=" + registry});
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) +
                            "/reportdisplay.cgi?rep_inst=" + instance + "&session_id=" + sessionId;
    // Every call is a browser run of its own that loads the page anew, once for the picture and
    // once for the DOM.
    const auto chromium = [&](const std::string& what) {
        return servedstack::chromium(site.root, what, url, "1000,800");
    };
    const std::string shot = servedstack::screenshotPath("reportdisplay_report.png");
    const auto picture = chromium("--screenshot=" + shot);
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    const auto dom = chromium("--dump-dom");
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find("graphimage.cgi?check=" + graph), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("Daily &lt;script&gt;"), std::string::npos) << dom.out;
    // The link in the DOM only proves that the page names the graph; the log proves that the
    // browser really asked for it.
    EXPECT_NE(web.log().find("GET /graphimage.cgi?check=" + graph), std::string::npos) << web.log();
    EXPECT_EQ(web.stop(), 0);
}

}  // namespace
