// The paged log table against a scripted peer: the title select, the data
// request's arguments, the rows newest first with their times, lamps and
// event-log links, the values handed back, the failures; and the label
// order of the basket lists.
#include "cgi/logtable/log_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cgi/data_queries.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "common/errors.h"
#include "common/time_zone.h"
#include "protocol/messages_data.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using test::O;

// The time is in seconds since 1970, so 300 is shown as 00:05:00 under the fixture's zone.
struct Entry {
    int32_t time;
    int32_t severity;
    std::string text;
};

// Session, style and display zone are set outside the fixture. Offset 0 makes the printed times
// independent of the machine's zone, and the session is reset at the end because the peer that
// owns it goes away with the fixture.
class LogTable : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setRequestSession(peer.session.get());
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setDisplayZone(TimeZone(0));
    }
    void TearDown() override { cgi::setRequestSession(nullptr); }

    // Scripts the first request of a page, the select behind the title. It has to be called before
    // answerData(), since both take the next serial and the requests come in that order. The
    // tsdbIncident text matters: an object without that property counts as not found.
    void answerObject(const std::string& className, const std::string& id) {
        auto* response = new protocol::SelectResp;
        O object(className, id);
        object.text("longLabel", "Label of " + id).text("tsdbIncident", "incidents");
        response->objects.push_back(object.take());
        peer.answer(serial++, response);
    }
    // Type 4 marks the answer as incidents; with another type the page ends in an error.
    void answerData(const std::vector<Entry>& entries, int32_t type = 4) {
        auto* answer = new protocol::GetDataResp;
        answer->dataType = type;
        for (const Entry& e : entries) {
            auto interval = std::make_unique<protocol::DataInterval>();
            dataquery::setIncident(*interval, e.time, e.severity, e.text);
            answer->intervals.emplace_back(std::move(interval));
        }
        peer.answer(serial++, answer);
    }
    // Builds the table and returns its body markup; the sent data request
    // goes to request.
    std::string run(const cgi::pagepath& page, protocol::GetDataReq* request = nullptr,
                    const std::string& id = "12.1") {
        // The four bounds go in by reference and are written by the call, so a test can read them
        // afterwards.
        cgi::tabular* table = log_table(page, start, stop, offset, count, id, "tsdbIncident", true);
        std::string html = widgettest::body(table);
        for (const auto& message : peer.sent()) {
            const auto* envelope = dynamic_cast<const protocol::Request*>(message.get());
            if (envelope == nullptr) continue;
            // If several data requests are found, the last one stays in request. That matters to
            // tests that build more than one table with the same peer.
            if (const auto* data = dynamic_cast<const protocol::GetDataReq*>(envelope->req.get())) {
                if (request != nullptr) *request = *data;
            }
        }
        return html;
    }

    test::MemoryPeer peer;
    // The odd start value makes it visible when log_table() leaves one of these unwritten, which a
    // 0 would hide, as 0 is a proper result for an empty log.
    int32_t start = -9, stop = -9, offset = -9, count = -9;
    int32_t serial = 0;
};

// The id of an object of a class without the series (a domain's id in a
// node's log link) is the not-found page before the data request, which the
// server would answer by ending the connection.
TEST_F(LogTable, AnObjectWithoutTheSeriesIsNotFoundAndNoDataIsAsked) {
    auto* response = new protocol::SelectResp;
    // Built by hand, because answerObject() would add the very property whose absence is the point
    // here.
    O domain("Domain", "12.1");
    domain.text("longLabel", "Lab");
    response->objects.push_back(domain.take());
    peer.answer(serial++, response);
    EXPECT_THROW(run(cgi::pagepath::fromQuery("path=1.1.6&node=12.1")), errors::resultnotfound);
    // The requests are counted here again because the exception leaves run() before its own look
    // at them.
    std::size_t data = 0;
    for (const auto& message : peer.sent()) {
        const auto* envelope = dynamic_cast<const protocol::Request*>(message.get());
        if (envelope != nullptr && dynamic_cast<const protocol::GetDataReq*>(envelope->req.get()))
            ++data;
    }
    EXPECT_EQ(data, 0u);
}

// The page gives no start or stop, so the request asks for the whole range from 0 to 2147483647,
// 50 entries at a time. The answer then replaces the bounds: 100 and 300 are the times of its
// oldest and newest entries, and count becomes 3. The offset keeps the 7 of the page.
TEST_F(LogTable, RowsComeNewestFirstAndTheAnswerBoundsGoBack) {
    answerObject("Node", "12.1");
    answerData({{100, 1, "first"}, {200, 2, "second"}, {300, 4, "third\r\n"}});
    protocol::GetDataReq sent;
    const std::string html = run(cgi::pagepath::fromQuery("path=1.2&offset=7"), &sent);

    EXPECT_EQ(sent.object, "12.1");
    EXPECT_EQ(sent.property, "tsdbIncident");
    EXPECT_EQ(sent.start, 0);
    EXPECT_EQ(sent.end, 2147483647);
    EXPECT_EQ(sent.count, 50);
    EXPECT_EQ(sent.offset, 7);
    EXPECT_FALSE(sent.raw);

    EXPECT_EQ(start, 100);
    EXPECT_EQ(stop, 300);
    EXPECT_EQ(offset, 7);
    EXPECT_EQ(count, 3);

    // The entries are answered oldest first, so finding them the other way round in the markup
    // shows that the table reverses them.
    const auto third = html.find("third");
    const auto second = html.find("second");
    const auto first = html.find("first");
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
    EXPECT_NE(html.find("Incident log"), std::string::npos);
    EXPECT_NE(html.find("01/01/1970 00:05:00"), std::string::npos);
    EXPECT_NE(html.find("01/01/1970 00:01:40"), std::string::npos);
    // The line ends of the last entry are gone, not turned into breaks.
    EXPECT_EQ(html.find("third<BR>"), std::string::npos);
    EXPECT_NE(html.find("nowrap"), std::string::npos);
}

// Text that is not wholly a number reads as 0, so 12x does not become 12. For stop a 0 means no
// upper bound and turns into 2147483647, whether it was written or came from a bad value. Negative
// numbers are passed on as they are.
TEST_F(LogTable, PagingParametersPassThroughAndBadOnesReadAsZero) {
    struct Case {
        const char* query;
        int32_t start;
        int32_t stop;
        int32_t offset;
    } cases[] = {
        {"path=1.2&start=-1&stop=500", -1, 500, 0},
        {"path=1.2&start=abc&stop=12x&offset=", 0, 2147483647, 0},
        {"path=1.2&stop=0&offset=-3", 0, 2147483647, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Each round makes two requests, so it needs two new answers; the serial runs on through
        // the loop.
        answerObject("User", "12.1");
        answerData({});
        protocol::GetDataReq sent;
        run(cgi::pagepath::fromQuery(c.query), &sent);
        EXPECT_EQ(sent.start, c.start);
        EXPECT_EQ(sent.end, c.stop);
        EXPECT_EQ(sent.offset, c.offset);
    }
}

// The bounds come from the entries, not from the page: with none, the requested 50 and 90 are
// given back as 0. The title with the object's label still stands above the notice.
TEST_F(LogTable, NoEntriesGiveTheirRowAndZeroBounds) {
    answerObject("GridStationConfig", "12.1");
    answerData({});
    const std::string html = run(cgi::pagepath::fromQuery("path=1.2&start=50&stop=90"));
    EXPECT_NE(html.find("No log entries."), std::string::npos);
    EXPECT_NE(html.find("Station log for: Label of 12.1"), std::string::npos);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(count, 0);
}

// The title depends on the class of the selected object, and some titles include its label. The
// classes Report, View and GraphicalView share one wording.
TEST_F(LogTable, TitlesByClassAndTheirRowKind) {
    struct Case {
        const char* className;
        const char* title;
    } cases[] = {
        {"GridLinkConfig", "Link log for: Label of 12.1"},
        {"User", "User log"},
        {"DomainExport", "Incident log"},
        {"Check", "History for Log Check: Label of 12.1"},
        {"Report", "Changelog for: Label of 12.1"},
        {"View", "Changelog for: Label of 12.1"},
        {"GraphicalView", "Changelog for: Label of 12.1"},
        {"Plan", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        answerObject(c.className, "12.1");
        answerData({{5, 1, "x"}});
        cgi::tabular* table = log_table(cgi::pagepath::fromQuery("path=1.2"), start, stop, offset,
                                        count, "12.1", "tsdbIncident", false);
        const std::string html = widgettest::body(table);
        peer.sent();
        // A case without title text expects the single entry to be the only row. Otherwise the
        // title row makes two, and the shadedext class is found only then.
        if (*c.title == 0) {
            EXPECT_EQ(table->rows().size(), 1u);
            EXPECT_EQ(html.find("shadedext"), std::string::npos);
        } else {
            EXPECT_EQ(table->rows().size(), 2u);
            EXPECT_NE(html.find(c.title), std::string::npos);
            EXPECT_NE(html.find("class=\"shadedext\""), std::string::npos);
        }
    }
}

// An entry has the form type, source, category, event id and text, with colons between them. The
// type must be a known word and both numbers plain, unsigned and within range. Colons after the
// fourth belong to the text, so AuditFailure:Security:12:4625:a:b:c splits into Security:12:4625
// and :a:b:c, while Error:Disk:1:11 lacks the fourth colon and is refused.
TEST(EventLogEntries, RecognisedOnlyWithTypeNumbersAndFourColons) {
    struct Case {
        const char* text;
        bool recognised;
        const char* linkText;
        const char* rest;
    } cases[] = {
        {"Error:Service Control Manager:0:7036:The service entered the running state.", true,
         "Service Control Manager:0:7036", ":The service entered the running state."},
        {"AuditFailure:Security:12:4625:a:b:c", true, "Security:12:4625", ":a:b:c"},
        {"Warning:Disk:x:11:bad sector", false, "", ""},
        {"Note:Disk:1:11:note", false, "", ""},
        {"Error:Disk:1:11", false, "", ""},
        {"Error:Disk:1:-11:negative", false, "", ""},
        {"Error:Disk::11:empty category", false, "", ""},
        {"Error:Disk:1:99999999999:too large", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EventLogEntry entry;
        ASSERT_EQ(parse_event_log_entry(c.text, entry), c.recognised);
        // For a refused text only the return value counts; what the entry holds then is not
        // checked.
        if (!c.recognised) continue;
        EXPECT_EQ(entry.linkText, c.linkText);
        EXPECT_EQ(entry.rest, c.rest);
    }
}

// The first entry is recognised and becomes a link; the second looks alike, but Note is not a
// known type, so it stays plain text and its number 11 must not turn up in an address.
TEST_F(LogTable, EventLogEntriesLinkToTheLookupPageInANewWindow) {
    answerObject("Check", "12.1");
    answerData({{10, 2,
                 "Error:Service Control Manager:0:7036:The service entered\nthe running "
                 "state."},
                {20, 1, "Note:Disk:1:11:note"}});
    const std::string html = run(cgi::pagepath::fromQuery("path=1.2"));
    // Category and event id fill code and eventid, and the source is encoded because of its
    // blanks. The separators read &amp; since the address is compared as it stands in the markup.
    const std::string address = std::string(kEventIdLookupAddress) +
                                "?app=Kelvun&amp;code=0&amp;eventid=7036&amp;source=" +
                                cgi::urlEncode("Service Control Manager");
    EXPECT_NE(html.find(address), std::string::npos) << html;
    EXPECT_NE(html.find("target=\"_blank\""), std::string::npos);
    EXPECT_NE(html.find("Service Control Manager:0:7036</a>"), std::string::npos) << html;
    // A line end within the text becomes a break, unlike the one at the end of an entry, which is
    // dropped.
    EXPECT_NE(html.find(":The service entered<BR>"), std::string::npos) << html;
    EXPECT_NE(html.find("Note:Disk:1:11:note"), std::string::npos);
    EXPECT_EQ(html.find("eventid=11"), std::string::npos);
}

// The title select succeeds and only the data request fails, so the message can name the object
// and the property along with the server's error.
TEST_F(LogTable, AFailedDataRequestEndsThePageWithItsText) {
    answerObject("Node", "12.1");
    auto* error = new protocol::ErrorResp;
    error->code = 1;
    peer.answer(serial++, error);
    try {
        run(cgi::pagepath::fromQuery("path=1.2"));
        FAIL() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_NE(
            e.text().find("Error getting incidents from 12.1 tsdbIncident: " + tql::errorString(1)),
            std::string::npos)
            << e.text();
    }
}

TEST_F(LogTable, AnAnswerOfAnotherKindEndsThePageNotTheProcess) {
    answerObject("Node", "12.1");
    // The answer has no entries at all, so its type alone must be enough to refuse it.
    answerData({}, 3);
    try {
        run(cgi::pagepath::fromQuery("path=1.2"));
        FAIL() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_NE(e.text().find("Expected incidents, got type 3 from 12.1 tsdbIncident"),
                  std::string::npos)
            << e.text();
    }
}

// Runs of digits compare as numbers and letters without regard to case, so node2 comes before
// Node10. Labels that are equal in this sense are ordered by their bytes, capitals first: Node10
// before node10, and B1 before b01, as 1 and 01 are the same number.
TEST(LabelOrder, CaseBlindNaturalOrderThenTheLabelsThemselves) {
    const std::vector<std::vector<std::string>> cases = {
        {"node10", "Node10", "node2"},
        {"a10", "A9", "a9"},
        {"b", "A", "a", "B1", "b01"},
    };
    const std::vector<std::vector<std::string>> sorted = {
        {"node2", "Node10", "node10"},
        {"A9", "a9", "a10"},
        {"A", "a", "b", "B1", "b01"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::pair<std::string, std::string>> entries;
        // The label is the second part of the pair; the ids are all alike here so that they cannot
        // influence the order.
        for (const auto& label : cases[i]) entries.emplace_back("id", label);
        std::sort(entries.begin(), entries.end(), labelLess);
        std::vector<std::string> labels;
        for (const auto& e : entries) labels.push_back(e.second);
        EXPECT_EQ(labels, sorted[i]);
    }
    // Equal labels are not less than each other even if the ids differ. std::sort needs such a
    // strict order, and a comparison that returned true for equal labels would break it.
    EXPECT_FALSE(labelLess({"1", "same"}, {"2", "same"}));
}

}  // namespace
