// The incident log page against canned time-series answers: the table's
// look, the paging targets, "Current" alone for an empty log, a forged id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/data_queries.h"
#include "cgi/status/node_pages.h"
#include "common/errors.h"
#include "protocol/messages_data.h"
#include "tests/cgi/status/node_page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

// Renders the incident log page from replies queued beforehand and checks both the HTML and the
// data request the page wrote. The replies carry numbers from the shared serial counter, so a test
// queues the object's answer first and the data answer second, before it calls the page.
// Afterwards sentData() reads the request back from the peer, and the output is searched for
// entries and link targets.
class IncidentLog : public statustest::NodePageTest {
  protected:
    void entries(const std::vector<int32_t>& times) {
        O node("Node", "1.30");
        node.text("longLabel", "web01").text("tsdbIncident", "incidents");
        answer(std::move(node));
        auto* data = new protocol::GetDataResp;
        data->dataType = 4;
        for (int32_t t : times) {
            auto interval = std::make_unique<protocol::DataInterval>();
            // The text repeats the entry's time, so a test can find one entry in the output and
            // check the order.
            dataquery::setIncident(*interval, t, 1, "entry at " + std::to_string(t));
            data->intervals.emplace_back(std::move(interval));
        }
        // One call uses up two serials, the node's and this one, which keeps a loop of several
        // page calls in step with the session.
        peer.answer(serial++, data);
    }
    // The data request the page sent.
    protocol::GetDataReq sentData() {
        protocol::GetDataReq out;
        // Messages that are not data requests, such as the node's select, are skipped. With
        // several data requests the last one wins, and with none a default-constructed request
        // comes back.
        for (const auto& message : peer.sent()) {
            const auto* envelope = dynamic_cast<const protocol::Request*>(message.get());
            if (!envelope) continue;
            if (const auto* d = dynamic_cast<const protocol::GetDataReq*>(envelope->req.get())) {
                out = *d;
            }
        }
        return out;
    }
};

TEST_F(IncidentLog, PagingTargetsFromTheShownEntries) {
    struct Case {
        std::string query;
        int32_t start, stop;  // sent
    };
    // A missing window and an explicit 0 to 0 both become 0 up to the largest int32_t, while the
    // third window is sent unchanged, -1 included.
    const Case cases[] = {
        {"path=1.1.6&node=1.30", 0, 2147483647},
        {"path=1.1.6&node=1.30&start=0&stop=0&offset=5", 0, 2147483647},
        {"path=1.1.6&node=1.30&start=-1&stop=1700000101", -1, 1700000101},
    };
    for (const Case& c : cases) {
        entries({1700000100, 1700000200, 1700000300});
        const std::string out =
            render(cgi::status::incident_log_page(cgi::pagepath::fromQuery(c.query), "node"));
        const protocol::GetDataReq sent = sentData();
        EXPECT_EQ(sent.object, "1.30");
        // The request names the property, not the text "incidents" stored in it.
        EXPECT_EQ(sent.property, "tsdbIncident");
        EXPECT_EQ(sent.start, c.start) << c.query;
        EXPECT_EQ(sent.end, c.stop) << c.query;
        EXPECT_EQ(sent.count, 50);
        EXPECT_TRUE(has(out, "class=\"collapsed\"")) << out;
        EXPECT_TRUE(has(out, "Incident log")) << out;
        // Newest first, then Down, Current and Up.
        EXPECT_TRUE(inOrder(out, {"entry at 1700000300", "entry at 1700000100", "Down",
                                  "Current", "Up"}))
            << out;
        // The oldest entry shown is 1700000100, and one link stops a second later, at 1700000101,
        // with an open start of -1. The other starts at the newest, 1700000300, with an open stop.
        // %2D is the escaped minus sign.
        EXPECT_TRUE(has(out, "start=%2D1&amp;stop=1700000101")) << out;
        EXPECT_TRUE(has(out, "start=1700000300&amp;stop=%2D1")) << out;
        EXPECT_TRUE(has(out, "down_arrow.png")) << out;
        EXPECT_TRUE(has(out, "up_arrow.png")) << out;
    }
}

TEST_F(IncidentLog, CurrentDropsTheWindowAndKeepsTheRest) {
    entries({1700000100});
    const std::string out = render(cgi::status::incident_log_page(
        cgi::pagepath::fromQuery("path=1.1.6&node=1.30&start=-1&stop=1700000101&offset=50"),
        "node"));
    // The one link without start and stop keeps node and offset.
    const size_t current = out.find("current.png");
    ASSERT_NE(current, std::string::npos) << out;
    // Searching backwards from the image finds the link around it. The 6 skips the length of
    // href=" so that the next quote found is the closing one.
    const size_t href = out.rfind("href=\"", current);
    const std::string target = out.substr(href, out.find('"', href + 6) - href);
    EXPECT_TRUE(has(target, "node=1.30")) << target;
    EXPECT_TRUE(has(target, "offset=50")) << target;
    EXPECT_FALSE(has(target, "start=")) << target;
    EXPECT_FALSE(has(target, "stop=")) << target;
}

TEST_F(IncidentLog, AnEmptyLogOffersOnlyCurrent) {
    entries({});
    // This replaces the normal style from SetUp, and links are then expected as bracketed text
    // instead of images.
    cgi::presetStyle(cgi::kPdaStyle);
    const std::string out = render(
        cgi::status::incident_log_page(cgi::pagepath::fromQuery("path=1.1.6&node=1.30"), "node"));
    EXPECT_TRUE(has(out, "No log entries.")) << out;
    EXPECT_TRUE(has(out, "[Current]")) << out;
    EXPECT_FALSE(has(out, "Down")) << out;
    EXPECT_FALSE(has(out, "[Up]")) << out;
}

TEST_F(IncidentLog, AnotherParameterAndForgedIds) {
    O exported("DomainExport", "1.90");
    exported.text("longLabel", "Paris export").text("tsdbIncident", "incidents");
    answer(std::move(exported));
    auto* data = new protocol::GetDataResp;
    data->dataType = 4;
    peer.answer(serial++, data);
    // The second argument names the query parameter that holds the object's id, so the request
    // must go to 1.90.
    render(cgi::status::incident_log_page(cgi::pagepath::fromQuery("path=1.1.13&domexp=1.90"),
                                          "domexp"));
    EXPECT_EQ(sentData().object, "1.90");
    // A quote that would end a string in a query, a trailing blank, markup and an empty id must
    // each throw before a request is written. The sentData() call above has already taken the
    // earlier messages, so sent() shows just what these calls add.
    for (const char* bad : {"1\"}|Domain*", "1.2 ", "<script>", ""}) {
        cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1.6");
        current.setParameter("node", bad);
        EXPECT_THROW(cgi::status::incident_log_page(current, "node"), error::EParseError) << bad;
        EXPECT_TRUE(peer.sent().empty()) << bad;
    }
}

}  // namespace
