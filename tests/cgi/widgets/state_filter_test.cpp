/*
 * Renders the state filter box for given queries and masks and checks its markup and the mask it
 * reports back. Each test builds a pagepath from a query string, hands it to RygChooser with a bit
 * mask and reads the HTML from body(). toggles() boils that HTML down to one short string, so a
 * single comparison covers which toggles appear, their order and where each link leads.
 * enabledStates() is checked without any rendering.
 */
#include "cgi/widgets/state_filter.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cgi/widgets/text.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

// The toggles in order as "alt>target": the alt text, then the switched
// parameter of the link.
std::string toggles(const std::string& html) {
    std::string out;
    // Group 2 is the value the link switches to and group 3 the alt text. No other tag may stand
    // between the link and its image.
    const std::regex one(
        "path=1\\.1[^\"]*?(green|yellow|red|reports|downtime|dependent)=(on|off)[^\"]*\"[^<]*<img[^"
        ">]*alt=\"([^\"]*)\"");
    for (std::sregex_iterator it(html.begin(), html.end(), one), end; it != end; ++it) {
        out += (*it)[3].str() + ">" + (*it)[2].str() + " ";
    }
    return out;
}

using cgitest::count;

TEST(StateFilter, TogglesByMaskThreeToARow) {
    // Only "off" hides a state: red is hidden, while green=maybe leaves green shown in the second
    // half.
    const cgi::pagepath path = cgi::pagepath::fromQuery("path=1.1&red=off&green=maybe");
    const std::string alerts = widgettest::body(new cgi::RygChooser(path, 19));
    EXPECT_EQ(toggles(alerts), "yellow shown>off red hidden>on downtime shown>off ");
    EXPECT_NE(alerts.find("leftboxes"), std::string::npos);
    EXPECT_NE(alerts.find("leftboxheader"), std::string::npos);
    EXPECT_NE(alerts.find("Filter"), std::string::npos);
    EXPECT_NE(alerts.find("red_f.png"), std::string::npos);
    // The box, the toggle table and one row table.
    EXPECT_EQ(count(alerts, "<table"), 3u);

    // 247 lacks only the bit 8, and the reports toggle is gone. Five toggles fill two rows, so
    // there are four tables instead of three.
    const std::string view =
        widgettest::body((new cgi::RygChooser(path, 247))->add(new cgi::textfield("collapse")));
    EXPECT_EQ(
        toggles(view),
        "green shown>off yellow shown>off red hidden>on downtime shown>off dependent shown>off ");
    EXPECT_EQ(count(view, "<table"), 4u);
    EXPECT_NE(view.find("collapse"), std::string::npos);
}

TEST(StateFilter, HandheldShowsOneRowWithoutExtras) {
    const cgi::pagepath path = cgi::pagepath::fromQuery("path=1.1");
    const std::string html = widgettest::body(
        (new cgi::RygChooser(path, 255))->add(new cgi::textfield("collapse")), cgi::kPdaStyle);
    EXPECT_EQ(count(html, "<table"), 1u);
    EXPECT_EQ(count(html, "<tr"), 1u);
    EXPECT_EQ(html.find("collapse"), std::string::npos);
    EXPECT_EQ(html.find("Filter"), std::string::npos);
    EXPECT_NE(html.find("pda_green_t.png"), std::string::npos);
    // With all bits set there is one image for each of the six toggles.
    EXPECT_EQ(count(html, "<img"), 6u);
}

TEST(StateFilter, EnabledStates) {
    struct Case {
        const char* query;
        int32_t mask;
        int expected;
    };
    // The bits 64 and 128 are set in each result. Mask 19 without red (1) is 18, and 18 + 192 =
    // 210; mask 0 gives the bare 192. In the last case green takes away 4 and dependent 32, while
    // reports=no takes nothing away since it is not "off".
    const Case cases[] = {
        {"path=1.6&red=off", 19, 210},
        {"path=1.6", 0, 192},
        {"path=1.1", 255, 255},
        {"path=1.1&green=off&dependent=off&reports=no", 255, 255 - 4 - 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(cgi::RygChooser::enabledStates(cgi::pagepath::fromQuery(c.query), c.mask),
                  c.expected);
    }
}

}  // namespace
