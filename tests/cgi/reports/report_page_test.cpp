// The report page of a template and the actions below it: generation
// state and refresh, the list of generated reports, publishing, ordering,
// mailing and deleting.
#include "cgi/reports/report_page.h"

#include <gtest/gtest.h>

#include "cgi/reports/report_actions.h"
#include "cgi/request.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "tests/cgi/reports/reports_fixture.h"

namespace {

using reportstest::O;
using statustest::count;
using statustest::has;
using statustest::inOrder;

// The tests queue the server's answers in the order of the requests, render the page for a path,
// and then take out what was sent: writes() returns the changes and, given a list, also hands over
// the selects.
class ReportPage : public reportstest::ReportsTest {
  protected:
    // A finished report has progress 100; anything lower counts as still being generated. The rest
    // is fixed: order 1, not published, period 1000 to 4600.
    static O result(const std::string& id, uint32_t progress) {
        O r("ReportInstance", id);
        r.unsignedValue("order", 1)
            .time("startTime", 1000)
            .time("duration", 3600)
            .time("generated", 9000)
            .unsignedValue("progress", progress)
            .boolean("public", false);
        return r;
    }
    static O report() {
        O t("Report", "1.40");
        t.text("name", "Weekly <b>");
        return t;
    }
    // The path's elements with the report parameter already behind them, so a test adds further
    // parameters by appending "&name=value".
    static constexpr const char* kPage = "1.1.8&report=1.40";
};

// The interval doubles up to 16: "3" gives 6, "8" gives 16, and "9" would give 18 but stops at 16.
// Empty, zero and negative values start over at 1. The largest 32-bit number must also give 16,
// though doubling it would overflow.
TEST_F(ReportPage, RefreshSeries) {
    const std::pair<const char*, int32_t> cases[] = {
        {"", 1}, {"0", 1}, {"-4", 1}, {"1", 2}, {"2", 4}, {"3", 6},
        {"4", 8}, {"8", 16}, {"9", 16}, {"16", 16}, {"2147483647", 16},
    };
    for (const auto& [text, next] : cases) EXPECT_EQ(cgi::next_report_refresh(text), next) << text;
    // Trailing letters are an error; the number in front of them is not used.
    EXPECT_THROW(cgi::next_report_refresh("3s"), error::EParseError);
}

// A template without children has neither a pending order nor a report, so the page offers
// generation and leaves the refresh at 60. The flag value 4 marks the template as read-only.
TEST_F(ReportPage, IdleTemplateOffersGenerationAndDoesNotRefresh) {
    for (const bool readOnly : {false, true}) {
        O t = report();
        if (readOnly) t.flags(4);
        answer(std::move(t));
        const std::string out = render(cgi::report_page(path(kPage)));
        std::vector<statustest::SentSelect> sent;
        EXPECT_TRUE(writes(&sent).empty());
        ASSERT_EQ(sent.size(), 1u);
        // One select brings the template together with its reports and orders; the page needs no
        // further request.
        EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.40"});
        EXPECT_EQ(sent[0].pattern, pattern("Report$! > (ReportInstance! | ReportOrder!)"));
        EXPECT_TRUE(has(out, "Weekly &lt;b&gt;")) << out;
        if (readOnly) {
            EXPECT_TRUE(has(out, "(You cannot generate this report)")) << out;
            EXPECT_FALSE(has(out, "[Generate]")) << out;
        } else {
            EXPECT_TRUE(inOrder(out, {"path=1.1.8.3&amp;report=1.40", "[Generate]"})) << out;
        }
        EXPECT_FALSE(has(out, "Generated reports for this template")) << out;
        // The changelog stays reachable for a read-only template, as looking at it changes
        // nothing.
        EXPECT_TRUE(inOrder(out, {"path=1.1.8.6&amp;report=1.40", "[Changelog]"})) << out;
        EXPECT_EQ(cgi::thePage.refresh(), 60);
    }
}

// Generation counts as running while an order is pending or a report is below 100. The page then
// shows the progress, hides the generate link and reloads itself at a growing interval.
TEST_F(ReportPage, GenerationStateAndProgress) {
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> children;  // "order" or (id, progress)
        const char* refresh;
        int32_t percent;
        int32_t seconds;
    };
    // In the second case 30 and 70 are both unfinished and the first one, 30, is shown. In the
    // third an order is pending as well, but the report at 55 decides the figure. The refresh
    // values follow the series: "3" to 6, none to 1, "8" and "16" to 16.
    const Case cases[] = {
        // A pending order with only complete reports: just begun.
        {{{"1.61", 100}, {"order", 0}, {"1.62", 100}}, "3", 0, 6},
        // The first incomplete report in the server's order.
        {{{"1.61", 30}, {"1.62", 70}}, "", 30, 1},
        {{{"order", 0}, {"1.61", 100}, {"1.62", 55}}, "8", 55, 16},
        {{{"1.61", 20}}, "16", 20, 16},
    };
    for (const Case& c : cases) {
        // thePage is shared by all rounds and still holds the interval of the one before, so it is
        // put back to 60; otherwise a page that sets nothing could pass by accident.
        cgi::thePage.setRefresh(60, "");
        O t = report();
        for (const auto& [id, progress] : c.children) {
            if (id == "order") {
                O order("ReportOrder", "1.70");
                t.child(std::move(order));
            } else {
                t.child(result(id, progress));
            }
        }
        answer(std::move(t));
        std::string query = kPage;
        // The empty string stands for a query without the parameter, as on the first visit.
        if (*c.refresh != '\0') query += std::string("&refresh=") + c.refresh;
        cgi::page frame;
        const std::string out = render(cgi::report_page(path(query)));
        EXPECT_EQ(cgi::thePage.refresh(), c.seconds) << query;
        EXPECT_TRUE(inOrder(out, {"Status of generation ", "Progress",
                                  "<b>" + std::to_string(c.percent) + "%</b>"}))
            << out;
        EXPECT_FALSE(has(out, "[Generate]")) << out;
        EXPECT_TRUE(has(out, "Generated reports for this template")) << out;
        // Holding the interval in thePage is not enough: it also has to reach the headers, from
        // which the browser takes it.
        std::ostringstream page;
        cgi::thePage.writeHeaders(page, path(query));
        EXPECT_TRUE(has(page.str(), "refresh=" + std::to_string(c.seconds))) << page.str();
        (void)writes();
    }
}

// Sorted by order, then by start, both descending, with a report without an order last. The
// children are sent as 1.61, 1.62, 1.63, 1.64, 1.65 and come out as 1.65, 1.63, 1.64, 1.61, 1.62.
TEST_F(ReportPage, GeneratedReportsNewestFirstWithTheirCells) {
    auto made = [](const std::string& id, uint32_t order, int64_t start, int64_t duration,
                   uint32_t progress) {
        O r("ReportInstance", id);
        r.unsignedValue("order", order)
            .time("startTime", start)
            .time("duration", duration)
            .time("generated", 9000)
            .unsignedValue("progress", progress)
            .boolean("public", false);
        return r;
    };
    // Covers the empty cells: a null order prints "?", a null generated a blank. A start of 0 with
    // a duration reads "From start of monitoring" and ends at 86400, the first second of 2 January
    // 1970.
    O b("ReportInstance", "1.62");
    b.null("order", 2).time("startTime", 0).time("duration", 86400).null("generated", 5)
        .unsignedValue("progress", 100).boolean("public", false);
    O t = report();
    t.child(made("1.61", 1, 1000, 3600, 100))
        .child(std::move(b))
        .child(made("1.63", 2, 5000, 3600, 100))
        .child(made("1.64", 2, 0, 0, 100))
        .child(made("1.65", 3, 1000, 3600, 40));
    answer(std::move(t));
    const std::string out = render(cgi::report_page(path(kPage)));
    // The times are seconds since 1970 written out: 5000 is 01:23:20 and 3600 later 02:23:20, 9000
    // is 02:30:00, 1000 is 00:16:40. Start and duration both 0 give "N/A". Times and links must
    // follow each other in this order, which checks the sorting along with the cells.
    EXPECT_TRUE(inOrder(out, {"undershaded", "No", "Generated", "Period", "Options",
                              // order 3, still running
                              "3\n", "Being generated",
                              // order 2, the later start first
                              "2\n", "1970-01-01 01:23:20 to 1970-01-01 02:23:20",
                              "rep_inst=1.63", "2\n", "N/A", "rep_inst=1.64",
                              // order 1
                              "1\n", "1970-01-01 02:30:00", "1970-01-01 00:16:40 to",
                              "rep_inst=1.61",
                              // no order
                              "?\n", "&nbsp;", "From start of monitoring to 1970-01-02 00:00:00",
                              "rep_inst=1.62"}))
        << out;
    // Five reports with the four columns of the heading make 20 cells; the heading itself uses
    // another style.
    EXPECT_EQ(count(out, "lightbordered"), 20) << out;
    // The numbers behind 1.1.8 choose the action: 1 views, 2 deletes, 4 edits and 5 mails.
    // Publishing has none and comes back to this same page with a setpublish parameter that ends
    // in the report's id.
    EXPECT_TRUE(inOrder(out, {"path=1.1.8.1&amp;report=1.40&amp;reportresult=1.63", "[View]",
                              "reportdisplay.cgi?rep_inst=1.63", "[Printable]",
                              "path=1.1.8.2&amp;report=1.40&amp;reportresult=1.63&amp;version=v",
                              "[Delete]", "path=1.1.8.4", "[Edit]", "path=1.1.8.5", "[Email]",
                              "setpublish1.63=true", "[Publish]"}))
        << out;
}

TEST_F(ReportPage, ReadOnlyTemplateListsViewAndPrintableOnly) {
    O t = report();
    t.flags(4).child(result("1.61", 100));
    answer(std::move(t));
    // The query asks to publish although no such link is offered. On a read-only template the
    // parameter must be ignored, so no update goes out.
    const std::string out = render(cgi::report_page(path(kPage + std::string("&setpublish1.61=true"))));
    EXPECT_TRUE(inOrder(out, {"[View]", "[Printable]"})) << out;
    for (const char* gone : {"[Delete]", "[Edit]", "[Email]", "[Publish]", "[Un-publish]"})
        EXPECT_FALSE(has(out, gone)) << gone;
    EXPECT_TRUE(writes().empty());
}

// The page reads the template, sends an update if the query asks for one, and then draws the link,
// all in one request. The link offers the opposite of the state shown.
TEST_F(ReportPage, PublishingStates) {
    // stored is the value the select returns and asked the setpublish parameter; accepted is how
    // the server answers the update, if updateSent says that there is one.
    struct Case {
        bool stored;
        const char* asked;  // nullptr: no parameter
        bool accepted;
        bool updateSent;
        const char* link;
    };
    const Case cases[] = {
        {false, nullptr, true, false, "[Publish]"},
        {true, nullptr, true, false, "[Un-publish]"},
        {false, "true", true, true, "[Un-publish]"},
        {true, "false", true, true, "[Publish]"},
        // A refused update leaves no trace: the link shows what was asked.
        {false, "true", false, true, "[Un-publish]"},
        {true, "maybe", true, true, "[Un-publish]"},
    };
    for (const Case& c : cases) {
        O t = report();
        O inst("ReportInstance", "1.61");
        inst.unsignedValue("order", 1).time("startTime", 1000).time("duration", 3600)
            .time("generated", 9000).unsignedValue("progress", 100).boolean("public", c.stored)
            .version("4.1");
        t.child(std::move(inst));
        answer(std::move(t));
        // Answers are matched to requests by a running number. One queued for an update that is
        // not sent would shift the following rounds, so it is queued just for the cases that send
        // one.
        if (c.updateSent) {
            if (c.accepted) {
                answerUpdate("4.2");
            } else {
                answerError(3);
            }
        }
        std::string query = kPage;
        if (c.asked != nullptr) query += std::string("&setpublish1.61=") + c.asked;
        const std::string out = render(cgi::report_page(path(query)));
        const auto sent = writes();
        ASSERT_EQ(sent.size(), c.updateSent ? 1u : 0u) << query;
        if (c.updateSent) {
            EXPECT_EQ(sent[0].target, "1.61");
            // The update names version 4.1, the one the select returned for this report, and not
            // the 4.2 of the answer.
            EXPECT_EQ(sent[0].classOrVersion, "4.1");
            // Fatal, because the result is dereferenced two lines further down.
            ASSERT_NE(sent[0].find("public"), nullptr);
            bool value = false;
            tql::decode(*sent[0].find("public"), 1, value);
            EXPECT_EQ(value, std::string(c.asked) == "true") << query;
        }
        EXPECT_TRUE(has(out, c.link)) << query << out;
        const bool published = std::string(c.link) == "[Un-publish]";
        // The parameter in the link carries the value a click would set: false next to
        // "[Un-publish]", true next to "[Publish]".
        EXPECT_TRUE(has(out, published ? "setpublish1.61=false" : "setpublish1.61=true")) << out;
        EXPECT_FALSE(has(out, "failed")) << out;
    }
}

// Without the grant the template is still read, but the request ends with EFatal before an update
// is sent. Showing the page as usual would hide that nothing was changed.
TEST_F(ReportPage, PublishingWithoutTheFormTokenChangesNothing) {
    comquery::grantWrites(false);
    O t = report();
    t.child(result("1.61", 100));
    answer(std::move(t));
    EXPECT_THROW(cgi::report_page(path(kPage + std::string("&setpublish1.61=true"))),
                 error::EFatal);
    EXPECT_TRUE(writes().empty());
}

// Every parameter is checked before the first request. That includes the second query, where the
// id is fine and just the refresh is bad, and the last one with an empty id. No answer is queued,
// as nothing may be asked.
TEST_F(ReportPage, MalformedParametersSendNothing) {
    for (const char* query : {"1.1.8&report=1.4%22", "1.1.8&report=1.40&refresh=two",
                              "1.1.8.3&report=1%7C2", "1.1.8.2&reportresult=x",
                              "1.1.8.1&report=1.40&reportresult="}) {
        EXPECT_THROW(cgi::report_page(path(query)), error::EParseError) << query;
        EXPECT_TRUE(peer.sent().empty()) << query;
    }
}

// Ordering ends in a redirect by exception in both cases, accepted or refused, so a reload of the
// page that follows does not order again.
TEST_F(ReportPage, OrderingAlwaysLandsOnTheRefreshingPage) {
    for (const bool accepted : {true, false}) {
        answer(report());
        if (accepted) {
            answerCreate("1.70");
        } else {
            answerError(15, {"Access denied"});
        }
        try {
            (void)cgi::report_page(path("1.1.8.3&report=1.40"));
            // Reached if the action returns normally, which would leave the browser on the
            // ordering address.
            ADD_FAILURE();
        } catch (const cgi::NewPage& next) {
            EXPECT_EQ(next.path.elements(), (std::vector<uint32_t>{1, 1, 8}));
            EXPECT_EQ(next.path.getParameter("report"), "1.40");
            // Starts the refresh series: a page opened with "1" reloads after 2 seconds while the
            // report is being generated.
            EXPECT_EQ(next.path.getParameter("refresh"), "1");
        }
        const auto sent = writes();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, "Create");
        EXPECT_EQ(sent[0].target, "1.40");
        EXPECT_EQ(sent[0].classOrVersion, "ReportOrder");
        // The order carries nothing but its time; which template it is for follows from the
        // parent, 1.40.
        ASSERT_EQ(sent[0].properties.size(), 1u);
        EXPECT_EQ(sent[0].properties[0].name, "orderTime");
        EXPECT_EQ(sent[0].properties[0].type, 5u);
    }
}

// Comma, semicolon and space all separate, and a run of them counts as one, so no empty address
// comes out. Splitting and judging an address are two steps: the split does not look at what the
// pieces contain.
TEST_F(ReportPage, AddressSplits) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a@x.org, b@y.org;c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
        {",,; ;a@x.org;;  b@y.org ,", {"a@x.org", "b@y.org"}},
        {",; ", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cgi::split_email_addresses(c.text), c.pieces) << c.text;
    // A line break inside an address would begin a new mail header, as the Bcc line does here.
    // Tabs and angle brackets are refused as well.
    for (const char* bad : {"a@x.org\r\nBcc: b@y.org", "a@x.org\n", "<a@x.org>", "a\tb@x.org",
                            "a>b@x.org"}) {
        EXPECT_FALSE(cgi::plain_email_address(bad)) << bad;
    }
    EXPECT_TRUE(cgi::plain_email_address("first.last+tag@example.org"));
}

// The same path shows the form or sends the mail, depending on whether the emailaddrs field came
// with the request. The addresses go out as one list on a single new object below the report.
TEST_F(ReportPage, MailingCreatesTheSplitAddressList) {
    cgi::formFields().emplace("emailaddrs", "a@x.org, b@y.org;;c@z.org");
    answerCreate("1.80");
    std::string out = render(cgi::report_page(path("1.1.8.5&report=1.40&reportresult=1.61")));
    auto sent = writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "1.61");
    EXPECT_EQ(sent[0].classOrVersion, "ReportSendTo");
    ASSERT_NE(sent[0].find("destination"), nullptr);
    EXPECT_EQ(sent[0].find("destination")->type, 11u);
    EXPECT_EQ(listOf(*sent[0].find("destination")),
              (std::list<std::string>{"a@x.org", "b@y.org", "c@z.org"}));
    // The page repeats the addresses as they were split, so the user sees how the input was
    // understood.
    EXPECT_TRUE(inOrder(out, {"path=1.1.8&amp;report=1.40", "Report sending successful",
                              "info-icon.png",
                              "The report is now being send to the following email addresses:",
                              "a@x.org", "b@y.org", "c@z.org",
                              "You can see the sending progress in the Changelog for the report",
                              "ok.png"}))
        << out;

    // Only separators: an empty list, sent all the same.
    cgi::formFields().clear();
    cgi::formFields().emplace("emailaddrs", " ;, ");
    answerCreate("1.81");
    out = render(cgi::report_page(path("1.1.8.5&report=1.40&reportresult=1.61")));
    sent = writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(listOf(*sent[0].find("destination")).empty());

    // The server's texts stay out of the failure box.
    answerError(9, {"secret server detail"});
    out = render(cgi::report_page(path("1.1.8.5&report=1.40&reportresult=1.61")));
    EXPECT_TRUE(inOrder(out, {"Report sending was unsuccessful", "error-icon.png",
                              "Something went wrong during request of sending the report as email. "
                              "Please make sure that the email addresses are valid and try again."}))
        << out;
    EXPECT_FALSE(has(out, "secret server detail")) << out;
    (void)writes();
}

// One bad address stops the whole request before the server is asked. The user gets the same
// failure page as after a refusal by the server, and no answer needs to be queued.
TEST_F(ReportPage, HostileAddressesCreateNothing) {
    for (const char* hostile : {"a@x.org\r\nBcc: evil@y.org", "<evil@y.org>", "a@x.org\tb"}) {
        cgi::formFields().clear();
        cgi::formFields().emplace("emailaddrs", hostile);
        const std::string out =
            render(cgi::report_page(path("1.1.8.5&report=1.40&reportresult=1.61")));
        EXPECT_TRUE(has(out, "Report sending was unsuccessful")) << out;
        EXPECT_TRUE(peer.sent().empty());
    }
}

// Without the emailaddrs field the mail path draws its form without asking the server at all. The
// form leads back to the same path with sendemail=true.
TEST_F(ReportPage, MailFormAndDeletePage) {
    std::string out = render(cgi::report_page(path("1.1.8.5&report=1.40&reportresult=1.61")));
    EXPECT_TRUE(inOrder(out, {"path=1.1.8.5", "sendemail=true", "Send report as email",
                              "Email addresses", "name=\"emailaddrs\""}))
        << out;
    EXPECT_TRUE(has(out, "path=1.1.8&amp;report=1.40")) << out;
    EXPECT_TRUE(peer.sent().empty());

    O r = result("1.61", 100);
    r.text("name", "Weekly 3");
    answer(std::move(r));
    // The generic delete page goes on to ask for the class's layouts, which
    // the scripted server has none of; the served test shows the page.
    answer(std::vector<O>{});
    // What the page does after its first request is not of interest here, so any exception is
    // dropped; the checks below look at that first select alone.
    try {
        (void)cgi::report_page(path("1.1.8.2&report=1.40&reportresult=1.61"));
    } catch (...) {
    }
    std::vector<statustest::SentSelect> sent;
    (void)writes(&sent);
    ASSERT_FALSE(sent.empty());
    // The select must start at the report result 1.61, not at the template 1.40 that the path also
    // names.
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.61"});
    EXPECT_EQ(sent[0].pattern, pattern(".!"));
}

// The log needs two requests: the template, for its label and the name of its incident series, and
// then the series itself.
TEST_F(ReportPage, ChangeLogNavigation) {
    auto logAnswer = [this](const std::vector<int32_t>& times) {
        O t("Report", "1.40");
        t.text("longLabel", "Weekly").text("tsdbIncident", "incidents");
        answer(std::move(t));
        auto* data = new protocol::GetDataResp;
        data->dataType = 4;
        for (int32_t when : times) {
            auto interval = std::make_unique<protocol::DataInterval>();
            dataquery::setIncident(*interval, when, 1, "step " + std::to_string(when));
            data->intervals.emplace_back(std::move(interval));
        }
        // The series answer is queued directly, so it has to advance the fixture's running number
        // itself, or the next answer would be given the same one.
        peer.answer(serial++, data);
    };
    // Sent oldest first and expected newest first, so the page has to turn the order round.
    logAnswer({1700000100, 1700000200});
    std::string out = render(cgi::report_page(path("1.1.8.6&report=1.40&reportresult=1.61")));
    EXPECT_TRUE(inOrder(out, {"Changelog for: ", "step 1700000200", "step 1700000100", "Down",
                              "Current", "Up"}))
        << out;
    (void)writes();
    // With an empty series there is nothing to step to: the arrows disappear, while "Current"
    // stays.
    logAnswer({});
    out = render(cgi::report_page(path("1.1.8.6&report=1.40&reportresult=1.61")));
    EXPECT_TRUE(has(out, "Current")) << out;
    EXPECT_FALSE(has(out, "down_arrow.png")) << out;
    EXPECT_FALSE(has(out, "up_arrow.png")) << out;
}

}  // namespace
