// graphimage.cgi against the real kelvun-socketio under kelvund, beside the
// real database, time-series and scheduler programs on a created database,
// over loopback: stored pictures, PNG graphs of a check (three sizes), of
// several checks, of a multi-check and of a stored report graph, the
// layout stored with a graph and read back as XML, malformed parameters;
// and, under the suite's own webserver, a page whose image Chromium loads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "common/bignum.h"
#include "common/bignum_text.h"
#include "common/units.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_data.h"
#include "render/grapher/gd_canvas.h"
#include "tests/cgi/program_run.h"
#include "tests/support/served_stack.h"
#include "tests/websrv/webserver_harness.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using servedstack::decodePng;
using servedstack::Picture;
using servedstack::PutData;
using servedstack::readFile;

// SetUp hands this one password to both startServers and openSession, so the two have to agree.
const char* const kPassword = "graph-image";
const std::string kGraphimage = std::string(KELVUN_BIN_DIR) + "/graphimage.cgi";

using servedstack::prop;
using servedstack::text;

// Property values of the blob kind are encoded from a byte vector, so the unit's blob is copied
// byte for byte out of the string.
std::vector<uint8_t> unitBlob(const std::string& unit) {
    const std::string blob = units::Unit(unit).toBlob();
    return {blob.begin(), blob.end()};
}

// A variable store of the session for the layout of one graph.
class StoreRequest : public tqlquery::Call {
  public:
    using Call::Call;
    // Sent as the history page sends it: a store is no change of the
    // server's objects and needs no form token.
    void checkSend() const override {}
    bool isWrite() const override { return false; }
};

// A CGI answer split into its header block and body.
struct Answer {
    // Stays -1 until split fills it, a value that none of the tests expects, so an answer that was
    // never filled in cannot pass as a success.
    int status = -1;
    std::string header;
    std::string body;
    std::string err;
};

// Cuts at the first blank line. The four bytes CR LF CR LF stay with the header, which is why the
// header texts expected below end in an empty line. The body is taken by position and not by text,
// so a PNG with zero bytes in it comes through whole.
Answer split(const cgitest::RunResult& run) {
    Answer a;
    a.status = run.status;
    a.err = run.err;
    const std::size_t end = run.out.find("\r\n\r\n");
    // Output without a blank line goes wholly into the body and leaves the header empty. Header
    // comparisons then fail, and the checks that print the body show what the program really
    // wrote.
    if (end == std::string::npos) {
        a.body = run.out;
        return a;
    }
    a.header = run.out.substr(0, end + 4);
    a.body = run.out.substr(end + 4);
    return a;
}

// Each test gets a fresh fixture and runs SetUp anew, so the objects it creates and the node it
// remembers are its own.
class GraphimageServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        // The order in SetUp matters: the registry needs the address of the running server, and
        // the session id exists only once the session is open. A fatal failure inside a helper
        // returns from that helper alone; the wrapper makes SetUp stop as well instead of going on
        // without servers.
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword, {"kelvun-scheduler"}));
        registry = servedstack::webRegistry("graphimage-registry",
                                            "server_list = sz:" + serverAddress() + "\n");
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        sessionId = security::toHexString(session->sessionId(), 0);
    }

    // Reads the version the server holds at this moment, for the next update to name. The version
    // is copied into a string before release, because the result belongs to the request.
    std::string versionOf(const std::string& id) {
        auto* select = new tqlquery::Select(id, ".!", 0u);
        session->send(*select);
        EXPECT_EQ(session->await(*select), 0);
        const std::string version = select->find_result(id).version();
        select->release();
        return version;
    }

    // Asks for the version in a round trip of its own before the update is built, so several
    // updates of one object in a row each carry the current version.
    void update(const std::string& id, tqlquery::PropertyList properties) {
        auto* request = new tqlquery::Update(id, versionOf(id), std::move(properties));
        session->send(*request);
        EXPECT_EQ(session->await(*request), 0) << id << d.log();
        request->release();
    }

    // Continuous samples every minute over the last hour of now.
    void storeSamples(const std::string& id, int64_t now, double base) {
        // Counts down from 61 to 2, which gives 60 touching intervals with the oldest first. The
        // first runs from now - 3660 to now - 3600, the last from now - 120 to now - 60, so the
        // end of each is the start of the next and none reaches into the future.
        std::vector<protocol::DataInterval> intervals;
        for (int i = 61; i > 1; --i) {
            auto* c = new protocol::DataIntervalContinuous;
            c->start = static_cast<int32_t>(now - i * 60);
            c->end = c->start + 60;
            // Minimum, average and maximum are equal, and the value climbs in steps of ten over a
            // cycle of seven. With base 100 it lies between 100 and 160; the first interval, i =
            // 61, has 61 % 7 = 5 and so 150.
            c->min = c->avg = c->max = base + (i % 7) * 10;
            c->ngood = 1;
            // Every fifth minute also counts a bad sample: i = 60, 55 and so on down to 5, twelve
            // of the sixty intervals.
            c->nbad = i % 5 == 0 ? 1 : 0;
            protocol::DataInterval interval;
            // The interval takes over the allocated value here, and the list then takes over the
            // interval by move.
            interval.data.reset(c);
            intervals.push_back(std::move(interval));
        }
        auto* put = new PutData(id, 5, std::move(intervals));
        session->send(*put);
        EXPECT_EQ(session->await(*put), 0) << tql::errorText(put->status()) << d.log();
        put->release();
    }

    // A node with an HTTP check and its samples; the check's id.
    std::string checkWithSamples(const std::string& name, double base) {
        // The node is made with the first check and shared by later ones of the same test. A test
        // that uses the node member directly must therefore have called this method before.
        if (node.empty()) node = create(session->domainId(), "Node", {text("name", "graphed")});
        protocol::Property type = prop("remoteType", 0x10004, uint32_t{1});
        const std::string id = create(node + ".0", "Check", {text("remoteName", name), type});
        // An exception while storing is turned into a test failure that shows the server's log.
        // The id is still returned, so the caller goes on and its own checks report too.
        try {
            storeSamples(id, ::time(nullptr), base);
        } catch (const error::Exception& e) {
            ADD_FAILURE() << e.text() << d.log();
        }
        return id;
    }

    // Hands the query over as a webserver would, in QUERY_STRING, and names the registry through
    // which the program finds the server. The text is passed on as it stands, so callers write it
    // already encoded: a plus for a blank, %0D%0A for a line break.
    Answer run(const std::string& query) {
        return split(cgitest::runProgram(
            {kGraphimage},
            {"QUERY_STRING=" + query, "KELVUN_REGISTRY_DIR=" + registry, "PATH=/usr/bin:/bin"}, "",
            60));
    }
    // Adds the session opened in SetUp as the last parameter. Tests of requests without a session
    // call run directly.
    Answer runWithSession(const std::string& query) {
        return run(query + "&session_id=" + sessionId);
    }

    std::string registry;
    std::string sessionId;
    std::string node;
};

// Compared as a whole, so one header line more, one less or a change of order fails the test.
const std::string kPngHeader = "content-type: image/png\r\nCache-Control: no-cache\r\n\r\n";

// More than 30 rows rules out the error picture, which is 13 rows high, and more than one colour
// rules out an empty canvas.
void expectGraph(const Answer& a, uint32_t width) {
    EXPECT_EQ(a.status, 0) << a.body << a.err;
    EXPECT_EQ(a.header, kPngHeader) << a.body;
    const Picture picture = decodePng(a.body);
    EXPECT_EQ(picture.width, width);
    EXPECT_GT(picture.height, 30u);
    EXPECT_GT(picture.colours, 1u);
}

// A failed request still answers with a complete PNG, so that an image element has something to
// show; only the exit status 1 and the height of exactly 13 rows tell it from a graph.
void expectErrorImage(const Answer& a, const std::string& what) {
    EXPECT_EQ(a.status, 1) << what << a.body;
    EXPECT_EQ(a.header, kPngHeader) << what;
    const Picture picture = decodePng(a.body);
    EXPECT_EQ(picture.height, 13u) << what;
    EXPECT_GT(picture.colours, 1u) << what;
}

TEST_F(GraphimageServed, ACheckGraphInThreeSizes) {
    const std::string check = checkWithSamples("web1", 100);
    // Indexed by the value of gs: 0 gives 200 pixels, 1 gives 600 and 2 gives 1000.
    const uint32_t widths[] = {200, 600, 1000};
    for (int size = 0; size < 3; ++size) {
        // The checks sit in expectGraph, whose line numbers are the same for every size; the trace
        // adds which size failed.
        SCOPED_TRACE(size);
        expectGraph(runWithSession("check=" + check + "&span=3600&gs=" + std::to_string(size) +
                                   "&show_minmax=&tz=0"),
                    widths[size]);
    }
    // The same graph without gs is the normal size.
    expectGraph(runWithSession("check=" + check + "&span=3600"), 600);
}

TEST_F(GraphimageServed, SeveralChecksMultiCheckAndReportGraph) {
    const std::string a = checkWithSamples("web1", 100);
    const std::string b = checkWithSamples("web2", 300);
    // Each plus decodes to a blank. The list has to begin with its delimiter, so there is a plus
    // before the first id too.
    expectGraph(runWithSession("checks=+" + a + "+" + b + "&span=3600"), 600);

    // The multi-check has two series, one that adds both checks and one that shows a single check.
    // Expressions are created beneath their series, so the series has to exist first and can be
    // pointed at its expression only afterwards.
    const std::string multi = create(node + ".0", "MultiCheck", {text("name", "both")});
    const std::string series = create(multi, "Series", {text("name", "sum")});
    const std::string ta = create(series, "CheckExpression", {prop("check", 7, a)});
    const std::string tb = create(series, "CheckExpression", {prop("check", 7, b)});
    // The sum refers to its terms by id, so both check expressions are created before it.
    const std::string sum =
        create(series, "SumExpression", {prop("terms", 8, std::list<std::string>{ta, tb})});
    // Closes the circle: the series was created without an expression because the sum, its own
    // child, had no id at that time.
    update(series, {prop("expression", 7, sum)});
    const std::string single = create(multi, "Series", {text("name", "one")});
    const std::string one = create(single, "CheckExpression", {prop("check", 7, a)});
    update(single, {prop("expression", 7, one)});
    expectGraph(runWithSession("check=" + multi + "&span=3600&gs=2"), 1000);

    // Report, instance, folder and graph form a chain in which each object is created beneath the
    // one before, so the order of these calls is fixed.
    const std::string report = create(session->domainId(), "Report",
                                      {text("name", "weekly"), prop("type", 0x1001E, uint32_t{1}),
                                       prop("date", 0x10011, uint32_t{0})});
    const int64_t now = ::time(nullptr);
    // The instance covers the day that ends now: it starts at now - 86400 and lasts 86400 seconds.
    const std::string instance = create(
        report, "ReportInstance",
        {text("name", "first"), prop("date", 5, now), prop("issueNode", 7, session->domainId()),
         prop("startTime", 5, now - 86400), prop("duration", 5, int64_t{86400})});
    const std::string folder =
        create(instance, "ReportResultFolder",
               {text("name", "f"), prop("folderType", 0x10015, uint32_t{1})});
    const std::string graph =
        create(folder, "ReportResultGraph",
               {text("name", "g"), prop("order", 2, uint32_t{1}), prop("dataType", 3, int32_t{5}),
                prop("unit", 12, unitBlob("ms"))});
    // A stored report graph takes the single-object road over the whole
    // series. Its series is made by the report generator, which a client
    // cannot stand in for: without one the answer is still a picture, one
    // that says there is no data yet (a page shows it as an image).
    const Answer stored = runWithSession("check=" + graph + "&report=true&span=600&gs=0");
    EXPECT_EQ(stored.status, 0) << stored.body << stored.err;
    // Fatal, unlike the check above it, because decoding the body as a picture makes sense only
    // when the header says it is one.
    ASSERT_EQ(stored.header, kPngHeader) << stored.body;
    const Picture noData = decodePng(stored.body);
    EXPECT_EQ(noData.width, 200u);
    // A lower bound than in expectGraph, since this picture holds a line of text and no plotted
    // area.
    EXPECT_GT(noData.height, 10u);
    EXPECT_GT(noData.colours, 1u);
    // Kept for looking at by eye; nothing below reads the file again.
    const std::string shot = servedstack::screenshotPath("graphimage_no_data_yet.png");
    std::ofstream(shot, std::ios::binary) << stored.body;
}

TEST_F(GraphimageServed, TheLayoutIsStoredAndAnsweredAsXml) {
    const std::string check = checkWithSamples("web1", 100);
    // The server picks the number of the store and returns it in the result properties. It has to
    // be decoded before the request is released.
    auto* allocate = new StoreRequest(5, tqlquery::PropertyList{prop("expires", 5, int64_t{600})},
                                      std::vector<const tqlquery::Object*>{});
    session->send(*allocate);
    ASSERT_EQ(session->await(*allocate), 0) << d.log();
    uint32_t number = 0;
    tql::decode(allocate->resultProperties().at("variableStoreNumber"), 2, number);
    allocate->release();

    // Fixed once and sent as endtime, so that the XML can be compared with exact times: timeEnd is
    // this value and timeStart is 3600 less.
    const int64_t end = ::time(nullptr);
    // Begins with an ampersand, so it can follow either query: the graph request below, or
    // xmlstore= with its empty value.
    const std::string store = "&store=" + std::to_string(number);
    // Drawing with a store number is what fills the store, so this request has to come before the
    // one that reads the XML.
    expectGraph(
        runWithSession("check=" + check + "&endtime=" + std::to_string(end) + "&span=3600" + store),
        600);
    const Answer xml = runWithSession("xmlstore=" + store);
    EXPECT_EQ(xml.status, 0) << xml.body;
    EXPECT_EQ(xml.header,
              "Content-Type: text/xml; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n");
    // The times are exact, while positions and sizes may be whatever numbers the drawing arrived
    // at. At least one part is required, and regex_match compares the whole body, so nothing may
    // stand before or after the element.
    const std::regex golden(
        "<\\?xml version=\"1.0\" standalone=\"no\"\\?>\n"
        "<CartesianGraph canZoom=\"true\" timeEnd=\"" +
        std::to_string(end) + "\" timeStart=\"" + std::to_string(end - 3600) +
        "\" xStart=\"[0-9]+\" xWidth=\"[0-9]+\">\n"
        "( <Part yHeight=\"[0-9]+\" yStart=\"[0-9]+\" />\n)+"
        "</CartesianGraph>\n");
    EXPECT_TRUE(std::regex_match(xml.body, golden)) << xml.body;

    // Without a store of that number: the text answer.
    const Answer none = runWithSession("xmlstore=&store=999");
    // A missing store is answered with a text and exit status 0, not with the error picture.
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.body, "Couldn&#39;t retrieve store data\r\n");  // escaped as a page
}

TEST_F(GraphimageServed, StoredPictures) {
    // A small but real PNG, kept in a variable so that the bytes sent back can be compared with
    // the bytes that were stored.
    grapher::GDCanvas canvas(5, 3);
    canvas.fillRectangle(0, 0, 2, 2, 5);
    const std::vector<uint8_t> png = canvas.pngData();
    const std::string nodeClass = create(session->domainId(), "NodeClass",
                                         {text("name", "pictured"), prop("icon", 12, png),
                                          prop("inheritsFrom", 8, std::list<std::string>{})});

    const Answer icon = runWithSession("icon_id=" + nodeClass + "&icon_version=7");
    EXPECT_EQ(icon.status, 0) << icon.body;
    // The Etag is made of the object's id and the name of the property read. The icon_version of
    // the request shows up nowhere in the header, and Content-Length is the size of the stored
    // bytes.
    EXPECT_EQ(icon.header, "Last-Modified: Tue, 19 Feb 2002 16:17:06 GMT\r\nEtag: \"" + nodeClass +
                               "-icon\"\r\nContent-Length: " + std::to_string(png.size()) +
                               "\r\nX-Content-Type-Options: nosniff\r\n"
                               "Content-Type: image/png\r\n\r\n");
    EXPECT_EQ(icon.body, std::string(png.begin(), png.end()));

    // An empty icon_id gives way to image_id; the node class has no image.
    const Answer image = runWithSession("icon_id=&image_id=" + nodeClass);
    EXPECT_EQ(image.status, 0);
    EXPECT_EQ(image.header, "content-type: text/html\r\nCache-Control: no-cache\r\n\r\n");
    // The text names the property that image_id stands for, which shows that the empty icon_id was
    // passed over.
    EXPECT_EQ(image.body, "Could not find property image in object " + nodeClass + "\r\n");

    // The large picture of a graphical view is a large object.
    const std::string view = create(session->domainId(), "GraphicalView",
                                    {text("name", "floor"), prop("largeImage", 19, png)});
    const Answer large = runWithSession("large_image_id=" + view);
    EXPECT_EQ(large.status, 0) << large.body;
    // Only the Etag line is looked for here; it carries largeImage where the icon's answer had
    // icon.
    EXPECT_NE(large.header.find("Etag: \"" + view + "-largeImage\"\r\n"), std::string::npos)
        << large.header;
    EXPECT_EQ(large.body, std::string(png.begin(), png.end()));

    // A picture request with a malformed graph parameter fails as an image.
    expectErrorImage(runWithSession("icon_id=" + nodeClass + "&gs=big"), "gs");
    expectErrorImage(runWithSession("icon_id=" + nodeClass + "&checks=1.2"), "checks");
}

TEST_F(GraphimageServed, BadRequests) {
    // No session: the text answer.
    const Answer anonymous = run("check=1.2");
    // Without a session the answer is a text with exit status 0. The cases below do have a
    // session, and they end in a picture with exit status 1.
    EXPECT_EQ(anonymous.status, 0);
    EXPECT_EQ(anonymous.body, "Did not get enough information to connect to the Kelvun Server\r\n");

    // The query is a string and not a literal because one row builds it from the id of the
    // session's domain, which is known only at run time.
    struct Case {
        const char* what;
        std::string query;
    } cases[] = {
        {"junk gs", "check=1.2&gs=x1"},
        {"checks without a leading blank", "checks=12+34"},
        {"an object that does not exist", "check=1.999999"},
        {"a class that is not graphed", "check=" + session->domainId()},
        {"an id with a line break", "icon_id=1.2%0D%0AX-Evil:%201"},
        {"an unknown size", "check=1.2&gs=7"},
        {"a malformed server", "check=1.2&server=nocolon"},
    };
    for (const Case& c : cases) {
        const Answer a = runWithSession(c.query);
        expectErrorImage(a, c.what);
        // The id with an encoded line break would start a header line of its own if it were copied
        // into the Etag, so no such line may appear.
        EXPECT_EQ(a.header.find("X-Evil"), std::string::npos);
    }
    // A check without samples still draws.
    const std::string empty =
        create(create(session->domainId(), "Node", {text("name", "quiet")}) + ".0", "Check",
               {text("remoteName", "idle"), prop("remoteType", 0x10004, uint32_t{1})});
    expectGraph(runWithSession("check=" + empty + "&span=600"), 600);
    // A text page escapes what it repeats.
    const Answer escaped = runWithSession("icon_id=" + empty);
    EXPECT_EQ(escaped.status, 0);
    EXPECT_EQ(escaped.body.find('<'), std::string::npos) << escaped.body;
}

// Runs graphimage with its standard output on /dev/full, where every
// write fails; its exit status.
int runIntoAFullDevice(const std::vector<std::string>& env) {
    // The program is started by hand because its standard output has to be a device, not something
    // the test collects as it does in run.
    pid_t pid = ::fork();
    if (pid == 0) {
        int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        // execve takes pointers to writable characters, so the strings are copied first. The
        // pointers lead into the copy, which must stay unchanged until the call. If execve fails,
        // the child leaves with 127 and never returns into the test program.
        std::vector<std::string> copy = env;
        std::vector<char*> envp;
        for (std::string& e : copy) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = kGraphimage;
        char* argv[] = {program.data(), nullptr};
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal becomes 128 plus its number, for instance 139 for signal 11, so that a
    // crash cannot be taken for the expected 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A graph that cannot be written ends with 2, never with success.
TEST_F(GraphimageServed, AnImageThatCannotBeWrittenExitsWithTwo) {
    const std::string check = checkWithSamples("web1", 100);
    // These two variables are the program's whole environment, since execve replaces the inherited
    // one.
    EXPECT_EQ(
        runIntoAFullDevice({"QUERY_STRING=check=" + check + "&span=3600&session_id=" + sessionId,
                            "KELVUN_REGISTRY_DIR=" + registry}),
        2);
}

// The suite's own webserver serves a page with the graph of a check; the
// browser loads the image at its width.
class GraphimageWebserver : public GraphimageServed {};

TEST_F(GraphimageWebserver, TheBrowserLoadsTheGraph) {
    // The fixture's SetUp has already run by now, so a skipped test has still started the servers.
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string check = checkWithSamples("web1", 100);
    webtest::Site site;
    fs::copy_file(kGraphimage, site.cgi + "graphimage.cgi");
    // Relative to the page, which lies at the root of the site, so the browser asks for
    // /graphimage.cgi, the path looked for in the log below.
    const std::string src = "graphimage.cgi?check=" + check + "&span=3600&session_id=" + sessionId;
    // The script replaces the word none with the picture's natural width once the image has
    // loaded. If it does not load, the word stays and the check for the width fails.
    site.write("html/history.html",
               "<html><body><p id=\"w\">none</p><img id=\"g\" src=\"" + src +
                   "\" onload=\"document.getElementById('w').textContent='width ' + "
                   "this.naturalWidth\"></body></html>\n");
    // The registry is given to the webserver because the webserver is what starts graphimage.cgi
    // here.
    webtest::Server web(site, {"time_out = 60"}, {"KELVUN_REGISTRY_DIR=" + registry});
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/history.html";
    // Every call is a browser run of its own that loads the page again: one for the screenshot,
    // one for the document's final text.
    const auto chromium = [&](const std::string& what) {
        return servedstack::chromium(site.root, what, url, "800,400");
    };
    const std::string shot = servedstack::screenshotPath("graphimage_history.png");
    const auto picture = chromium("--screenshot=" + shot);
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    const auto dom = chromium("--dump-dom");
    ASSERT_EQ(dom.status, 0) << dom.err;
    // The source has no gs, so the normal width of 600 is expected.
    EXPECT_NE(dom.out.find("width 600"), std::string::npos) << dom.out << web.log();
    EXPECT_NE(web.log().find("GET /graphimage.cgi?check=" + check), std::string::npos) << web.log();
    EXPECT_EQ(web.stop(), 0);
}

}  // namespace
