// The history pages: the graph picture's address, the option boxes and the
// page itself (its period choices, number of graphs and custom window)
// against a scripted server. The session's domain is 1.2; the check 1.40
// sits on the node 1.30.
#include "cgi/status/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "common/time_zone.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"

namespace {

using test::O;

using cgitest::has;
using cgitest::render;

// The sources of the graph pictures, in page order.
std::vector<std::string> graphSources(const std::string& html) {
    std::vector<std::string> out;
    // The match starts at src=" and stops at the closing quote, so other pictures of the page,
    // such as the checkbox images, are passed over. The expression needs a name of its own: the
    // iterator below keeps a pointer to it for the whole loop.
    const std::regex source("src=\"(graphimage\\.cgi\\?[^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), source); it != std::sregex_iterator();
         ++it) {
        std::string url = (*it)[1];
        // The addresses stand escaped in the markup, while the tests compare them plain. The
        // search goes on one past the "&" just written, so an address is decoded once: "&amp;amp;"
        // ends as "&amp;", not as "&".
        for (size_t at = url.find("&amp;"); at != std::string::npos; at = url.find("&amp;", at + 1))
            url.replace(at, 5, "&");
        out.push_back(url);
    }
    return out;
}

// The value of one parameter of an unescaped address, or "" if it is not there. The key includes
// the "&" in front, so "time" does not hit "endtime"; it also means that the first parameter,
// right after the "?", is not found.
std::string parameter(const std::string& url, const std::string& name) {
    const std::string key = "&" + name + "=";
    size_t at = url.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // For the last parameter find() gives npos, and npos - at is still larger than what is left,
    // so substr() takes the rest: "store" in "...&gs=1&store=7" gives "7".
    return url.substr(at, url.find('&', at) - at);
}

// The check most tests ask for. The long label is what the page's title shows ("History of disk
// /var on web01"); the value of checkType decides the default period and the option boxes.
O check(uint32_t checkType) {
    O c("Check", "1.40");
    c.text("longLabel", "disk /var").text("treeLabel", "disk").enumeration("checkType", 0x10012, checkType);
    return c;
}

// Sets the process-wide state the pages read, and scripts the server. Answers are queued before
// the page is built, in the order in which the page sends its requests; a test that queues them in
// another order hands a request the wrong kind of answer.
class History : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
        // With this link session the addresses carry neither server nor session_id, which the
        // exact addresses expected below rely on. The test that wants them sets a link session of
        // its own.
        cgi::setLinkSession(cgi::LinkSession{false, "", "", true, ""});
        // In this zone the picture's address has no tz parameter. Tests that compute with
        // midnights or clock times switch to zone 0 themselves.
        cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
        // The form fields outlive a test: a custom window left in them would be read as input by
        // the next page.
        cgi::formFields().clear();
        comquery::grantWrites(false);
        cgi::theLogo = new cgi::logo("", "");
        // Starts the count of registered stores afresh. Without it, graphs of earlier tests would
        // use up the eight that one response may zoom.
        cgi::runResetHooks();
    }
    void TearDown() override {
        cgi::formFields().clear();
        cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
        // The peer is a member and dies with the fixture after this, so the global pointer to its
        // session has to go first.
        cgi::setRequestSession(nullptr);
    }
    // Queues a select's answer with a single root object. The serial goes up by one per queued
    // answer, so a request more or less than the test expects puts all later answers of that test
    // out of step.
    void answer(O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(root.take());
        peer.answer(serial++, response);
    }
    // Queues the answer to a store registration. The number comes back as the store parameter of
    // the picture's address, which is how a test tells which answer a graph received.
    void answerStore(uint32_t number) {
        auto* response = new protocol::CallResp;
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "variableStoreNumber", 2, number);
        response->results.push_back(std::move(p));
        peer.answer(serial++, response);
    }
    // The check select's answer: the domain's chain down to the check.
    void answerCheck(O&& check) {
        // Built from the outside of the page's view but filled from the inside: a child is moved
        // into its parent, so each object must be complete before it is handed on. The node's long
        // label supplies "web01" in the title.
        O node("Node", "1.30");
        node.text("longLabel", "web01");
        O group("CheckGroup", "1.31");
        group.child(std::move(check));
        node.child(std::move(group));
        O domain("Domain", "1.2");
        domain.child(std::move(node));
        answer(std::move(domain));
    }
    // Answers the page of a check: its select, the select of the option
    // boxes and one store per graph.
    // The option boxes read the check once more: before the graphs, or
    // after them in the custom period.
    std::string page(uint32_t checkType, const std::string& query, int graphs,
                     bool boxesFirst = true) {
        // Each page is a response of its own.
        cgi::runResetHooks();
        // All answers must be in place before the page is built in the last statement. The number
        // of graphs has to be exact: a store answer left over would go to the first request of the
        // next page in the same test.
        answerCheck(check(checkType));
        if (boxesFirst) answer(check(checkType));
        // The stores get the numbers 20, 21, 22 and so on, one per graph.
        for (int i = 0; i < graphs; ++i) answerStore(static_cast<uint32_t>(20 + i));
        if (!boxesFirst) answer(check(checkType));
        return render(cgi::status::check_history_page(cgi::pagepath::fromQuery(query)));
    }

    // The test framework builds a new fixture for each test, so the peer starts without messages
    // and the serial at 0.
    test::MemoryPeer peer;
    int32_t serial = 0;
};

// ---- The picture's address ----

TEST_F(History, GraphAddressesExactly) {
    // The defaults have both tick flags and the top details on: the plain addresses below lack the
    // three "no..." parameters that the second set of flags brings in.
    cgi::status::GraphFlags plain;
    cgi::status::GraphFlags pda;
    pda.xTicks = pda.yTicks = pda.topDetails = false;
    struct Case {
        std::string object;
        std::set<std::string> checks;
        int32_t size;
        cgi::status::GraphFlags flags;
        int64_t store;
        int32_t zone;
        std::string url;
    };
    // Starts from the default flags and lets the caller change one, so that each such case shows
    // the one parameter its flag adds.
    const auto with = [](auto set) {
        cgi::status::GraphFlags f;
        set(f);
        return f;
    };
    // Whole addresses are compared, which also fixes the order of the parameters. The list of
    // checks comes out in string order, "1.10" before "1.2", each with a space in front, and a
    // space or backslash inside a name is escaped by a backslash. Store -1 leaves the store
    // parameter out.
    const Case cases[] = {
        {"1.40", {}, 1, plain, 7, TimeZone::OWN_ZONE,
         "graphimage.cgi?check=1.40&span=3600&endtime=4600&gs=1&store=7"},
        {"", {"1.2", "1.10", "a b", "c\\d"}, 1, plain, -1, TimeZone::OWN_ZONE,
         "graphimage.cgi?checks= 1.10 1.2 a\\ b c\\\\d&span=3600&endtime=4600&gs=1"},
        {"1.40", {}, 1, with([](auto& f) { f.forecast = true; }), -1, TimeZone::OWN_ZONE,
         "graphimage.cgi?check=1.40&span=3600&endtime=4600&sfc=yes&gs=1"},
        {"1.40", {}, 1, with([](auto& f) { f.minMax = true; }), -1, TimeZone::OWN_ZONE,
         "graphimage.cgi?check=1.40&span=3600&endtime=4600&show_minmax=yes&gs=1"},
        {"1.40", {}, 1, with([](auto& f) { f.noResponse = true; }), -1, TimeZone::OWN_ZONE,
         "graphimage.cgi?check=1.40&span=3600&endtime=4600&show_pktloss=yes&gs=1"},
        {"1.40", {}, 1, with([](auto& f) { f.autoScale = true; }), -1, TimeZone::OWN_ZONE,
         "graphimage.cgi?check=1.40&span=3600&endtime=4600&autoscale=yes&gs=1"},
        {"1.40", {}, 1, with([](auto& f) { f.tableStyle = true; }), -1, TimeZone::OWN_ZONE,
         "graphimage.cgi?check=1.40&span=3600&endtime=4600&tablestyle=yes&gs=1"},
        {"1.40", {}, 0, pda, -1, TimeZone::OWN_ZONE,
         "graphimage.cgi?check=1.40&span=3600&endtime=4600&gs=0&noxticks=yes&noyticks=yes&"
         "notopdetails=yes"},
        {"1.40", {}, 1, plain, 3, 60, "graphimage.cgi?check=1.40&span=3600&endtime=4600&gs=1&store=3&tz=60"},
        {"1.40", {}, 1, plain, -1, -120, "graphimage.cgi?check=1.40&span=3600&endtime=4600&gs=1&tz=-120"},
    };
    for (const Case& c : cases) {
        // The address takes its zone from this global, not from an argument, so it is set anew for
        // every case. All cases run from 1000 to 4600, hence the span of 3600.
        cgi::setDisplayZone(TimeZone(c.zone));
        EXPECT_EQ(cgi::status::history_graph_url(c.object, c.checks, c.size, 1000, 4600, c.flags,
                                                 c.store),
                  c.url);
    }
    // The session's server and id where the browser needs them, never the
    // form token; numbers are their low 32 bits.
    cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
    cgi::setLinkSession(cgi::LinkSession{true, "web:4000", "ab12", false, "f00d"});
    // The end is 4294967296 + 100, so its low 32 bits are 100; with a start of 0 the span comes
    // out as 100 too. Comparing the whole address also shows that "f00d" is nowhere in it.
    EXPECT_EQ(cgi::status::history_graph_url("1.40", {}, 1, 0, 4294967396LL, plain, -1),
              "graphimage.cgi?check=1.40&span=100&endtime=100&server=web:4000&session_id=ab12&gs=1");
}

TEST_F(History, TheStoreIsRegisteredWithoutTheFormTokenOrTheGraphDrawnWithoutZoom) {
    answerStore(12);
    // The last argument asks for a zoomable picture: a store is requested first and its number put
    // into the address, together with the script call that fetches the zoom data.
    std::string out = render(cgi::status::history_graph_image("1.40", {}, 1, 0, 60, {}, true));
    EXPECT_TRUE(has(out, "&amp;store=12")) << out;
    EXPECT_TRUE(has(out, "javascript:fetchZoomInfo(this)")) << out;
    EXPECT_TRUE(has(out, "alt=\"Graph\"")) << out;
    // The registration is checked in full: the procedure, its sole argument with name, type and
    // value, and that no objects go along.
    const auto* call = peer.sentBody<protocol::CallReq>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->procedure, 5);
    ASSERT_EQ(call->arguments.size(), 1u);
    EXPECT_EQ(call->arguments.front()->name, "expires");
    EXPECT_EQ(call->arguments.front()->type, 5u);
    EXPECT_EQ(test::dumpValue(call->arguments.front()->data.get()), "300");
    EXPECT_TRUE(call->objects.empty());

    // A store the server refuses, or an answer without its number, costs
    // the zooming, not the picture.
    auto* refused = new protocol::ErrorResp;
    refused->code = 14;
    peer.answer(serial++, refused);
    peer.answer(serial++, new protocol::CallResp);
    // The first round meets the refusal, the second the answer without results. The closing quote
    // in the expected text shows that nothing follows gs=1 in either.
    for (int i = 0; i < 2; ++i) {
        out = render(cgi::status::history_graph_image("1.40", {}, 1, 0, 60, {}, true));
        EXPECT_TRUE(has(out, "graphimage.cgi?check=1.40&amp;span=60&amp;endtime=60&amp;gs=1\"")) << out;
        EXPECT_FALSE(has(out, "store=")) << out;
        EXPECT_FALSE(has(out, "fetchZoomInfo")) << out;
    }
    // Without a store nothing is asked.
    peer.sent();
    // Reading the sent messages also removes them, so the list was emptied just before and the
    // check at the end sees this call alone.
    out = render(cgi::status::history_graph_image("", {"1.40"}, 0, 0, 60, {}, false));
    EXPECT_FALSE(has(out, "store=")) << out;
    EXPECT_FALSE(has(out, "onload")) << out;
    EXPECT_TRUE(peer.sent().empty());
}

// One response registers stores for its first eight pictures: a page of
// many graphs costs the session a bounded share of its stores, the later
// graphs drawn without zoom and without asking; the next response zooms
// again.
TEST_F(History, AResponseZoomsItsFirstEightGraphs) {
    // Exactly eight answers for ten graphs: the ninth and tenth have to do without a request,
    // since none would be answered.
    for (uint32_t n = 1; n <= 8; ++n) answerStore(n);
    for (uint32_t n = 1; n <= 10; ++n) {
        const std::string out =
            render(cgi::status::history_graph_image("1.40", {}, 1, 0, 60, {}, true));
        // The closing quote makes the number match as a whole, so that store=1 is not found in a
        // longer number, and shows the store as the last parameter.
        EXPECT_EQ(has(out, "&amp;store=" + std::to_string(n) + "\""), n <= 8) << n << out;
        EXPECT_EQ(has(out, "fetchZoomInfo"), n <= 8) << n << out;
    }
    EXPECT_EQ(peer.sent().size(), 8u);
    // Stands for the start of the next response. The answer queued after it has the ninth serial,
    // so it fits only if the two graphs without zoom really sent nothing.
    cgi::runResetHooks();
    answerStore(9);
    EXPECT_TRUE(has(render(cgi::status::history_graph_image("1.40", {}, 1, 0, 60, {}, true)),
                    "&amp;store=9"));
}

// ---- The option boxes ----

TEST_F(History, OptionBoxesByTheKindOfTheCheck) {
    struct Case {
        const char* name;
        // A function rather than an object, because the answer consumes what it is given and the
        // table is const.
        std::function<O()> object;
        std::string query;
        std::vector<std::string> labels;  // "" no box
    };
    // The inner function runs later, when the parameters of the outer one are gone, so they are
    // captured by value.
    const auto kind = [](const char* property, uint32_t type, uint32_t value) {
        return [=] {
            O c("Check", "1.40");
            c.enumeration(property, type, value);
            return c;
        };
    };
    const std::vector<std::string> withNoResponse = {"Min/max", "No response %", "Auto scale"};
    const std::vector<std::string> plain = {"Min/max", "Auto scale"};
    // The property the check carries and its value decide the boxes. For agent checks, checkType 0
    // and 7 give the plain pair, 4 the uptime switch and 3 nothing; for SNMP checks, snmpType 0, 3
    // and 11 give the pair, 14 the uptime switch and 5 nothing.
    const Case cases[] = {
        {"network check", [] { O c("Check", "1.40"); c.integer("remoteType", 3); return c; },
         "path=1.1.2.1&check=1.40", withNoResponse},
        {"agent integer", kind("checkType", 0x10012, 0), "path=1.1.3.1&check=1.40", plain},
        {"agent real", kind("checkType", 0x10012, 7), "path=1.1.3.1&check=1.40", plain},
        {"snmp 0", kind("snmpType", 0x10008, 0), "path=1.1.4.1&check=1.40", plain},
        {"snmp 3", kind("snmpType", 0x10008, 3), "path=1.1.4.1&check=1.40", plain},
        {"snmp 11", kind("snmpType", 0x10008, 11), "path=1.1.4.1&check=1.40", plain},
        {"agent uptime", kind("checkType", 0x10012, 4), "path=1.1.3.1&check=1.40", {"Tabular uptime"}},
        {"snmp uptime", kind("snmpType", 0x10008, 14), "path=1.1.4.1&check=1.40", {"Tabular uptime"}},
        {"named states", [] {
             // The same remoteType as in the first case; the one added state label replaces the
             // three graph options by the table of states.
             O c("Check", "1.40");
             c.integer("remoteType", 3).text("stateLabel3", "busy");
             return c;
         },
         "path=1.1.2.1&check=1.40", {"Tabular states"}},
        {"boolean", kind("checkType", 0x10012, 3), "path=1.1.3.1&check=1.40", {}},
        {"snmp 5", kind("snmpType", 0x10008, 5), "path=1.1.4.1&check=1.40", {}},
    };
    for (const Case& c : cases) {
        // Queued also for the kinds without a box: the check has to be read before its kind is
        // known.
        answer(c.object());
        cgi::content* box =
            cgi::status::history_left_boxes(cgi::pagepath::fromQuery(c.query), false);
        // An empty list of labels means that the function returns a null pointer, not an empty
        // box.
        if (c.labels.empty()) {
            EXPECT_EQ(box, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(box, nullptr) << c.name;
        const std::string out = render(box);
        // All five labels are looked up for every case, so a box too many fails as well as one
        // missing. The angle brackets in the search let a label count only as the whole text of an
        // element.
        for (const std::string& label : {std::string("Min/max"), std::string("No response %"),
                                         std::string("Auto scale"), std::string("Tabular uptime"),
                                         std::string("Tabular states")}) {
            const bool wanted =
                std::find(c.labels.begin(), c.labels.end(), label) != c.labels.end();
            EXPECT_EQ(has(out, ">" + label + "<"), wanted) << c.name << " " << label << "\n" << out;
        }
        EXPECT_FALSE(has(out, ">Legend<")) << c.name;
    }
    // The legend only while the page shows tables.
    answer(kind("checkType", 0x10012, 4)());
    // The same uptime check as in the table above, which gave no legend; the second argument alone
    // brings it in.
    const std::string tabular = render(
        cgi::status::history_left_boxes(cgi::pagepath::fromQuery("path=1.1.3.1&check=1.40"), true));
    EXPECT_TRUE(has(tabular, ">Legend<") && has(tabular, ">Up<") && has(tabular, ">Down<")) << tabular;
    EXPECT_TRUE(has(tabular, "#31ea31") && has(tabular, "#c80000")) << tabular;
    // A list of checks gets no box and asks nothing.
    peer.sent();
    EXPECT_EQ(cgi::status::history_left_boxes(
                  cgi::pagepath::fromQuery("path=1.1.3.1&checks=1.40,1.41"), false),
              nullptr);
    EXPECT_TRUE(peer.sent().empty());
}

// The picture and its text show the current value, while the link carries the opposite one. No
// answer is queued, as the switch works from the path's parameters alone.
TEST_F(History, ASwitchFlipsItsParameter) {
    const std::string on = render(cgi::status::option_toggle(
        cgi::pagepath::fromQuery("path=1.1.3.1&check=1.40&autoscale=yes"), "autoscale"));
    EXPECT_TRUE(has(on, "checkbox_checked.png") && has(on, "alt=\"Yes\"")) << on;
    EXPECT_TRUE(has(on, "autoscale=no")) << on;
    const std::string off = render(cgi::status::option_toggle(
        cgi::pagepath::fromQuery("path=1.1.3.1&check=1.40&autoscale=no"), "autoscale"));
    EXPECT_TRUE(has(off, "checkbox_unchecked.png") && has(off, "alt=\"No\"")) << off;
    EXPECT_TRUE(has(off, "autoscale=yes")) << off;
}

// ---- The page ----

TEST_F(History, PeriodChoicesDrawTheirSpans) {
    struct Case {
        uint32_t checkType;
        std::string period;
        std::vector<std::string> spans;  // of the pictures, in order
    };
    // Spans in seconds: an hour, a day and a week, then 91, 183 and 365 days (7862400, 15811200,
    // 31536000). Without a period the type of the check decides: type 0 gets hour, day and week,
    // type 4 the 183 days. A given period goes before the type, as the last case shows.
    const Case cases[] = {
        {0, "", {"3600", "86400", "604800"}},
        {4, "", {"15811200"}},
        {0, "7", {"3600", "86400"}},
        {0, "0", {"3600"}},
        {0, "17", {"7862400", "15811200", "31536000"}},
        {4, "13", {"3600", "86400", "604800"}},
    };
    for (const Case& c : cases) {
        const std::string query =
            "path=1.1.3.1&node=1.30&check=1.40&endtime=1700000000" +
            (c.period.empty() ? std::string() : "&period=" + c.period);
        const std::string out = page(c.checkType, query, static_cast<int>(c.spans.size()));
        const std::vector<std::string> sources = graphSources(out);
        // Ends the test on a wrong count, since the loop below indexes both lists with the same
        // number.
        ASSERT_EQ(sources.size(), c.spans.size()) << query << "\n" << out;
        for (size_t i = 0; i < sources.size(); ++i) {
            EXPECT_EQ(parameter(sources[i], "span"), c.spans[i]) << query << " " << sources[i];
            EXPECT_EQ(parameter(sources[i], "endtime"), "1700000000") << sources[i];
            // rfind() with position 0 tests for a prefix. It covers the check's id, which
            // parameter() cannot find as it is the first parameter.
            EXPECT_EQ(sources[i].rfind("graphimage.cgi?check=1.40&", 0), 0u) << sources[i];
        }
        EXPECT_TRUE(has(out, "History of disk /var on web01")) << out;
        EXPECT_TRUE(has(out, "Back in time") && has(out, "Forward in time")) << out;
        EXPECT_TRUE(has(out, "id=\"history_path\"")) << out;
        peer.sent();
    }
}

TEST_F(History, SeveralGraphsOfOneSpanGoBackDayByDay) {
    // The ends below are midnights of the display zone; zone 0 makes them UTC midnights wherever
    // the test runs.
    cgi::setDisplayZone(TimeZone(0));
    const std::string out =
        page(0, "path=1.1.3.1&node=1.30&check=1.40&endtime=1700000000&period=1&periods=3", 3);
    const std::vector<std::string> sources = graphSources(out);
    ASSERT_EQ(sources.size(), 3u) << out;
    // 1700000000 is 2023-11-14 22:13 UTC: today ends at the next midnight.
    const std::vector<std::string> ends = {"1700006400", "1699920000", "1699833600"};
    // From 22:13:20 to midnight there are 6400 seconds, which gives 1700006400; each further graph
    // ends 86400 earlier. The oldest therefore begins at 1699833600 - 86400 = 1699747200, the end
    // time looked for in the backwards link.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parameter(sources[i], "endtime"), ends[i]) << sources[i];
        EXPECT_EQ(parameter(sources[i], "span"), "86400") << sources[i];
    }
    // Fast backwards to the start of the oldest, with the number-of-graphs box.
    EXPECT_TRUE(has(out, "endtime=1699747200")) << out;
    EXPECT_TRUE(has(out, "Fast Backwards") && has(out, "Fast Forward")) << out;
    EXPECT_TRUE(has(out, "name=\"PERIODEDIT\"") || has(out, "PERIODEDIT")) << out;
}

// The numbers of the page's own links, typed or damaged: each refused in
// the page's box, no graph drawn.
TEST_F(History, ARefusedNumberIsTheInvalidInputBox) {
    struct Case {
        std::string query;
        std::string text;
    };
    // Two kinds of refusal: text that is not a whole number, trailing characters included ("3x",
    // "12a", "1.5"), and numbers outside the range. The range also depends on the period: an end
    // time of 100 parses, but the default choice includes a week of 604800 seconds.
    const Case cases[] = {
        {"endtime=1700000000&period=6&periods=0", "The number of graphs entered is out of bounds."},
        {"endtime=1700000000&period=6&periods=101", "The number of graphs entered is out of bounds."},
        // Years before 1970.
        {"endtime=1700000000&period=6&periods=60", "The number of graphs entered is out of bounds."},
        {"endtime=1700000000&period=6&periods=3x", "The number of graphs entered is not a number."},
        {"endtime=1700000000&period=6&periods=x", "The number of graphs entered is not a number."},
        {"endtime=12a", "The end time entered is not a number."},
        {"endtime=1.5", "The end time entered is not a number."},
        {"endtime=-5", "The end time entered is out of bounds."},
        // The week of the default choice would begin before 1970.
        {"endtime=100", "The end time entered is out of bounds."},
        {"starttime=x", "The start time entered is not a number."},
        {"period=18", "The period chosen is not one the page offers."},
        {"period=-2", "The period chosen is not one the page offers."},
        {"period=custom&starttime=-5&endtime=1700000000", "The start time entered is out of bounds."},
        {"period=custom&starttime=1700000000&endtime=-5", "The end time entered is out of bounds."},
        {"period=custom&zstart=abc&zend=1700000000", "The zoomed time window is not a number."},
        {"period=custom&zstart=1700000000&zend=9x", "The zoomed time window is not a number."},
        {"period=custom&zstart=-5&zend=-3", "The start time entered is out of bounds."},
        {"period=custom&custom_pos=zz",
         "The position of the custom time is not start, middle or end."},
    };
    for (const Case& c : cases) {
        const std::string query = "path=1.1.3.1&node=1.30&check=1.40&" + c.query;
        // Only the check's own select is answered, neither the option boxes nor a store.
        answerCheck(check(0));
        std::string out;
        // A refusal has to come back as a page. An exception is recorded with the query that
        // caused it, and the loop goes on, so one bad case does not hide the others.
        try {
            out = render(cgi::status::check_history_page(cgi::pagepath::fromQuery(query)));
        } catch (const error::Exception& e) {
            ADD_FAILURE() << c.query << ": " << e.text();
            continue;
        }
        EXPECT_TRUE(has(out, "Invalid input")) << c.query << out;
        EXPECT_TRUE(has(out, c.text)) << c.query << out;
        EXPECT_TRUE(graphSources(out).empty());
        peer.sent();
    }
}

TEST_F(History, CustomWindowErrorsInOneBox) {
    // Position, time and interval are all wrong at once (an unknown word, month 13, an unknown
    // unit), so the page must go on parsing after the first error to report the three together.
    cgi::formFields().emplace("ok.pos", "1");
    cgi::formFields().emplace("CUSTOM_POS", "sideways");
    cgi::formFields().emplace("CUSTOM_TIME", "2023/13/01 10:00");
    cgi::formFields().emplace("CUSTOM_INTERVAL", "3q");
    answerCheck(check(0));
    const std::string out = render(cgi::status::check_history_page(
        cgi::pagepath::fromQuery("path=1.1.3.1&node=1.30&check=1.40&period=custom")));
    EXPECT_TRUE(has(out, "Failed parsing input")) << out;
    EXPECT_TRUE(has(out, "The following errors occured while parsing the custom interval input:"));
    const size_t time = out.find("Error parsing time: ");
    const size_t interval = out.find("Error parsing Time interval: ");
    const size_t position = out.find("Unrecognized time position specifier");
    // These checks are needed besides the order below: npos is the largest size_t, so a missing
    // position message would pass as coming last.
    EXPECT_NE(time, std::string::npos) << out;
    EXPECT_NE(interval, std::string::npos) << out;
    EXPECT_NE(position, std::string::npos) << out;
    EXPECT_LT(time, interval);
    EXPECT_LT(interval, position);
    EXPECT_TRUE(graphSources(out).empty());
}

TEST_F(History, ACustomWindowAtItsEnd) {
    cgi::setDisplayZone(TimeZone(0));
    cgi::formFields().emplace("ok.pos", "1");
    cgi::formFields().emplace("CUSTOM_POS", "end");
    cgi::formFields().emplace("CUSTOM_TIME", "2023/11/14 12:00");
    cgi::formFields().emplace("CUSTOM_INTERVAL", "2d 3h");
    // The false is for the custom period, where the option boxes are read after the graph; the
    // answers are queued in that order.
    const std::string out =
        page(0, "path=1.1.3.1&node=1.30&check=1.40&period=custom", 1, false);
    const std::vector<std::string> sources = graphSources(out);
    ASSERT_EQ(sources.size(), 1u) << out;
    // 12:00 on 2023-11-14 UTC is 1699963200; two days and three hours back.
    EXPECT_EQ(parameter(sources[0], "endtime"), "1699963200");
    // 2 * 86400 + 3 * 3600 = 183600.
    EXPECT_EQ(parameter(sources[0], "span"), "183600");
    // 1699963200 - 183600 = 1699779600 is 09:00 on the 12th. The backward arrow checked below
    // moves both ends by half the span, 91800: the end to 1699871400, the start to 1699687800.
    EXPECT_TRUE(has(out, "2023/11/12 09:00 to 2023/11/14 12:00")) << out;
    EXPECT_FALSE(has(out, "12:00 (")) << out;  // no span name
    // The arrows move both ends; the form shows the window.
    EXPECT_TRUE(has(out, "endtime=1699871400&amp;node=1.30&amp;period=custom&amp;sfc=&amp;starttime=1699687800")) << out;
    EXPECT_TRUE(has(out, "value=\"2d 3h\"")) << out;
    // Below an hour counts as an hour.
    cgi::formFields().clear();
    // The second window is entered into emptied form fields, so nothing of the first one takes
    // part in it.
    cgi::formFields().emplace("ok.pos", "1");
    cgi::formFields().emplace("CUSTOM_POS", "start");
    cgi::formFields().emplace("CUSTOM_TIME", "2023/11/14 12:00");
    // An interval of zero parses, but the window is widened to 3600 seconds instead of being
    // refused or drawn empty.
    cgi::formFields().emplace("CUSTOM_INTERVAL", "0h");
    const std::string hour = page(0, "path=1.1.3.1&node=1.30&check=1.40&period=custom", 1, false);
    ASSERT_EQ(graphSources(hour).size(), 1u);
    EXPECT_EQ(parameter(graphSources(hour)[0], "span"), "3600");
}

TEST_F(History, ForgedIdsAskNothing) {
    // The escapes are a quote, a closing brace and a bar, one in each of the three parameters that
    // name objects. In the list the bad id follows a good one, so checking the first entry alone
    // would not do. No answer is queued, as the parse error must come before any request.
    for (const char* forged : {"check=1.40%22", "checks=1.40,1%7D", "domexp=1%7C2"}) {
        EXPECT_THROW(cgi::status::check_history_page(
                         cgi::pagepath::fromQuery(std::string("path=1.1.3.1&") + forged)),
                     error::EParseError)
            << forged;
        EXPECT_TRUE(peer.sent().empty()) << forged;
    }
}

TEST_F(History, AListOfChecksKeepsThoseThatSupportMultiChecks) {
    // The list's select answers one of the three.
    O kept("Check", "1.41");
    // The select of the list comes first, then one store for each of the default hour, day and
    // week. There is no answer for option boxes, since a list of checks has none.
    answer(std::move(kept));
    answerStore(1);
    answerStore(2);
    answerStore(3);
    const std::string out = render(cgi::status::check_history_page(cgi::pagepath::fromQuery(
        "path=1.1.3.1&node=1.30&checks=1.41,,1.99,1.50&endtime=1700000000")));
    const std::vector<std::string> sources = graphSources(out);
    ASSERT_EQ(sources.size(), 3u) << out;
    // The address uses the list form with its leading space, even though a single check is left.
    EXPECT_EQ(sources[0].rfind("graphimage.cgi?checks= 1.41&", 0), 0u) << sources[0];
    EXPECT_TRUE(has(out, "History of Quick MultiCheck")) << out;
    EXPECT_TRUE(has(out, "Multicheck:") && has(out, "Save as") && has(out, "Select checks")) << out;
    EXPECT_TRUE(has(out, "path=1.1.3.1.2&amp;checks=1.41")) << out;
    EXPECT_FALSE(has(out, "1.99")) << out;
    // Kept in a local variable because the request and the select looked at below point into it.
    // The first message is the select of the list; the store calls follow.
    const auto messages = peer.sent();
    const auto* request = dynamic_cast<const protocol::Request*>(messages.front().get());
    ASSERT_NE(request, nullptr);
    const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get());
    ASSERT_NE(select, nullptr);
    // Four places between the commas, three ids: the empty one is dropped before asking. 1.99 and
    // 1.50 are asked for and fall away because the answer lacks them.
    EXPECT_EQ(select->rootIds.size(), 3u);
}

// The same page is drawn twice, the second time with the parameter. The first half shows that the
// chooser and the link are there otherwise, so their absence afterwards is the parameter's doing.
TEST_F(History, DisabletopLeavesOutTheChoosersAndTheBackLink) {
    const std::string full = page(0, "path=1.1.3.1&node=1.30&check=1.40&period=0", 1);
    EXPECT_TRUE(has(full, "PERIOD")) << full;
    EXPECT_TRUE(has(full, "alt=\"Back\"") || has(full, ">Back<")) << full;
    peer.sent();
    const std::string bare =
        page(0, "path=1.1.3.1&node=1.30&check=1.40&period=0&disabletop=yes", 1);
    EXPECT_FALSE(has(bare, "name=\"PERIOD\"")) << bare;
    EXPECT_FALSE(has(bare, "alt=\"Back\"")) << bare;
    EXPECT_TRUE(has(bare, "New Window")) << bare;
    // The graph itself stays.
    EXPECT_EQ(graphSources(bare).size(), 1u);
}

// Runs in the child process of a death test. The error page is written to standard output, while
// the test matches standard error, so the one is pointed at the other before the page is built.
void runToErrorPage(const char* query) {
    ::dup2(2, 1);
    cgi::status::check_history_page(cgi::pagepath::fromQuery(query));
}

TEST_F(History, AnotherSubPageIsTheInterfaceError) {
    // In this style the child starts the test program anew and runs this test up to the death
    // statement, so the fixture's setup happens there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last element matters: the page of a list links to 1.1.3.1.2, while 3 in the same place
    // leads nowhere.
    EXPECT_EXIT(runToErrorPage("path=1.1.3.1.3&node=1.30&checks=1.41"), ::testing::ExitedWithCode(1),
                "has no meaning");
}

// The check of an alert mail's link that the server no longer returns,
// deleted since or outside the login's domain: the not-found page.
TEST_F(History, AMissingCheckIsTheNotFoundPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    O domain("Domain", "1.2");
    // The domain and the node arrive but no check below them, so the answer is neither an error
    // nor empty; the page has to notice that the check itself is missing.
    domain.child(O("Node", "1.30"));
    // Queued before the death statement, so the child, which repeats the test up to there, has the
    // answer as well.
    answer(std::move(domain));
    EXPECT_EXIT(runToErrorPage("path=1.1.3.1&node=1.30&check=1.40"), ::testing::ExitedWithCode(1),
                "not found or not allowed");
}

}  // namespace
