// System setup: the frame and its menu by the menu query's answer, the
// dispatch on the third element, "This station", the lists of links,
// stations and custom alerts with their actions, the enable and disable
// exchange, the log bounds and the station pop-up.
#include <unistd.h>

#include "cgi/admin/admin_pages.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/page.h"
#include "tests/cgi/admin/admin_support.h"

namespace {

using namespace admintest;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::redirectOf;
using nodeconfigtest::refusal;
using nodeconfigtest::selectAnswer;
using nodeconfigtest::updated;

// Drives the system setup pages with a server.handler that each test writes for itself, and reads
// back the page text, a redirect, a thrown replacement page or an exit code. Most trees have the
// root 1.1 with a GridConfig and its links or stations below; an object flagged with this value is
// a template and the others are configured objects. The menu, the lists and the pop-up each send
// their own query. Where a test goes on to another page call, it swaps the handler and clears
// server.log if it goes on to check the requests.
constexpr uint32_t kTemplate = 2;

class SystemSetup : public nodeconfigtest::NodeConfigTest {
  protected:
    // One query covers what the menu needs to know: whether there is a GridConfig, whether
    // stations or links lie below it, and whether there is at least a template of it.
    static std::string menuPattern() {
        return pattern(". > (GridConfig$ > (GridStationConfig|GridLinkConfig) | GridConfig#)");
    }
};

TEST_F(SystemSetup, MenuTabsFollowTheMenuAnswer) {
    struct Case {
        const char* name;
        std::function<protocol::BerValue*()> answer;
        std::vector<std::string> enabled;   // image stems written as links
        std::vector<std::string> disabled;  // disabled images
    };
    // Each case adds one thing to the one before. A template is enough for "This station", a real
    // GridConfig adds the stations, and a link below it adds the links. Custom alerts do not
    // depend on the answer.
    const Case cases[] = {
        {"nothing",
         [] { return emptyAnswer(); },
         {"custom_alerts"},
         {"this_station_disabled", "links_disabled", "stations_disabled"}},
        {"template only",
         [] {
             O root("Root", "1.1");
             root.child(std::move(O("GridConfig", "1.9").flags(kTemplate)));
             return selectAnswer(std::move(root));
         },
         {"custom_alerts", "this_station"},
         {"links_disabled", "stations_disabled"}},
        {"object alone",
         [] {
             O root("Root", "1.1");
             root.child(O("GridConfig", "1.10"));
             return selectAnswer(std::move(root));
         },
         {"custom_alerts", "this_station", "stations"},
         {"links_disabled"}},
        {"object with a link",
         [] {
             O root("Root", "1.1");
             O grid("GridConfig", "1.10");
             grid.child(O("GridLinkConfig", "1.11"));
             root.child(std::move(grid));
             return selectAnswer(std::move(root));
         },
         {"custom_alerts", "this_station", "links", "stations"},
         {}},
    };
    for (const Case& c : cases) {
        server.clear();
        // The handler refers to c, which lives for this round of the loop, so it is installed anew
        // for each case.
        server.handler = [&](const Seen&) { return c.answer(); };
        const std::string bar = compact(admin::system_setup_menu(path("path=1.5")));
        EXPECT_EQ(server.log.front().pattern, menuPattern());
        EXPECT_EQ(server.log.front().roots, std::vector<std::string>{"1.1"});
        // The stem is followed directly by .png, so "links" does not match links_disabled.png and
        // the two lists cannot be mistaken for each other.
        for (const std::string& stem : c.enabled) {
            EXPECT_TRUE(contains(bar, "src=\"" + stem + ".png")) << c.name << " " << stem << bar;
        }
        for (const std::string& stem : c.disabled) {
            EXPECT_TRUE(contains(bar, "src=\"" + stem + ".png")) << c.name << " " << stem << bar;
        }
        // path=1.5 has no third element, so no tab is the current one and no image is the pressed
        // variant.
        EXPECT_FALSE(contains(bar, "_down.png")) << c.name;
    }
}

TEST_F(SystemSetup, FrameDispatch) {
    server.handler = [](const Seen&) { return emptyAnswer(); };
    const std::string top = compact(admin::system_setup_page(path("path=1.5")));
    EXPECT_TRUE(inOrder(
        top, {"Kelvun system setup", "custom_alerts.png", "Please select an option to the left."}))
        << top;
    // Routing is reached by its path although the menu has no tab for it, so no image is shown as
    // pressed.
    const std::string routing = compact(admin::system_setup_page(path("path=1.5.5")));
    EXPECT_TRUE(contains(routing, ">Routing<")) << routing;
    EXPECT_FALSE(contains(routing, "_down.png"));
    // Three third elements without a page, and a fourth element that the links page does not know.
    // Each ends the request with exit code 1.
    for (const char* p : {"path=1.5.6", "path=1.5.7", "path=1.5.8", "path=1.5.3.7"}) {
        // An abort ends the child by a signal, so a failed freopen cannot pass for the expected
        // exit code 1.
        EXPECT_EXIT(
            {
                if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
                admin::system_setup_page(path(p));
            },
            ::testing::ExitedWithCode(1), "")
            << p;
    }
}

// active has three states: 1 and 0 set the attribute to true and false, and a negative number
// leaves it out. An empty comment is likewise left out and not stored as an empty text.
O setupObject(const std::string& id, const std::string& label, int active, bool log,
              const std::string& comment = "") {
    O o("GridLinkConfig", id);
    o.text("longLabel", label).text("siblingName", label);
    if (active >= 0) o.boolean("active", active == 1);
    // The list offers "[View log]" for objects that have this attribute, so log decides whether
    // the link appears.
    if (log) o.text("tsdbIncident", "incidents");
    if (!comment.empty()) o.text("comment", comment);
    return o;
}

TEST_F(SystemSetup, LinkListSortedWithItsActionsAndTemplates) {
    server.handler = [](const Seen&) {
        O root("Root", "1.1");
        O grid("GridConfig", "1.10");
        // b is put before a so that the order on the page can come only from sorting by label.
        grid.child(setupObject("1.12", "b", 1, true, "Second <b>line</b>"));
        grid.child(setupObject("1.11", "a", 0, false));
        grid.child(setupObject("1.13", "c", -1, false, ""));
        O templ("GridLinkConfig", "1.14");
        // The flag puts this object among the templates: it gets an add link at the end of the
        // list and not a row with actions. Its siblingName goes into that link as
        // template=standard.
        templ.flags(kTemplate)
            .text("longLabel", "New link to a station")
            .text("siblingName", "standard");
        grid.child(std::move(templ));
        root.child(std::move(grid));
        return selectAnswer(std::move(root));
    };
    const std::string list =
        compact(admin::setup_object_list(path("path=1.5.3"), "GridConfig", "GridLinkConfig"));
    // Objects and templates come from one select. The template branch asks for just the two names,
    // as a template has no state, comment or log to show.
    EXPECT_EQ(server.log.front().pattern,
              pattern(". > GridConfig$ > (GridLinkConfig[longLabel, siblingName, active, comment, "
                      "tsdbIncident] | GridLinkConfig#[longLabel, siblingName])"));
    // a is inactive and offers "[Enable]", b is active and offers "[Disable]", and c, which has no
    // active attribute, offers neither.
    EXPECT_TRUE(inOrder(list, {"Name",
                               "Options",
                               "tree_link_disabledx.png",
                               ">a (disabled)<",
                               "[Edit]",
                               "path=1.5.3.5&amp;obj=1.11",
                               "[Enable]",
                               "[Delete]",
                               "tree_link_enabled.png",
                               ">b<",
                               "note_small.png",
                               "path=1.5.3.6&amp;obj=1.12",
                               "[View log]",
                               "[Edit]",
                               "[Disable]",
                               "[Delete]",
                               ">c<",
                               "[Edit]",
                               "[Delete]",
                               "path=1.5.3.1&amp;template=standard",
                               "New link to a station"}))
        << list;
    // Only b has a log, only a and b are switched; c's empty comment has no icon.
    EXPECT_EQ(occurrences(list, "[View log]"), 1);
    // The two are added up because a row has one or the other: a gives one "[Enable]" and b one
    // "[Disable]".
    EXPECT_EQ(occurrences(list, "[Enable]") + occurrences(list, "[Disable]"), 2);
    // The labels serve as row borders: the text before >b< holds a's row, and the text from >c< on
    // holds c's. The icon of b comes after its label, so it falls into neither.
    const std::size_t b = list.find(">b<");
    const std::size_t c = list.find(">c<");
    EXPECT_FALSE(contains(list.substr(0, b), "note_small.png"));
    EXPECT_FALSE(contains(list.substr(c), "note_small.png"));
}

TEST_F(SystemSetup, WithoutAGridConfigTheListsAreEmpty) {
    server.handler = [](const Seen&) { return emptyAnswer(); };
    const std::string list =
        compact(admin::setup_object_list(path("path=1.5.4"), "GridConfig", "GridStationConfig"));
    // The headings are written even when the select finds nothing; there are just no rows.
    EXPECT_TRUE(contains(list, "Options"));
    EXPECT_FALSE(contains(list, "[Edit]"));
    // Adding from a template that is not there is the consistency error.
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            admin::setup_object_list(path("path=1.5.4.1&template=x"), "GridConfig",
                                     "GridStationConfig");
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(SystemSetup, DisableConfirmationThenUpdate) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        // The confirmation box also loads a class layout, and these two tests pick out its
        // requests. rfind with position 0 checks that the pattern starts with the word.
        if (seen.pattern.rfind("MetaInfo", 0) == 0 || contains(seen.pattern, "ClassLayout")) {
            return nodeconfigtest::layoutAnswer("GridLinkConfig");
        }
        O link = setupObject("1.11", "north", 1, false);
        // The version read here has to travel through the box and come back with the update, so
        // that a change made by someone else in between can be noticed.
        link.version("1.11.4");
        return selectAnswer(std::move(link));
    };
    // The flag false means disable. The path without a further element shows the box; the same
    // path with .1 added, which the form points to, carries out the change.
    const std::string box =
        compact(admin::setup_object_activate(path("path=1.5.3.4&obj=1.11"), false));
    EXPECT_TRUE(inOrder(box, {"path=1.5.3.4.1", "Disable GridLinkConfig",
                              "value=\"1.11\" name=\"object\"", "value=\"1.11.4\" name=\"version\"",
                              "Are you sure you want to disable the link north?", "path=1.5.3\""}))
        << box;
    EXPECT_EQ(cgi::thePage.refresh(), -1);

    server.clear();
    // The box only reads. Writes are granted before the step that sends an update.
    comquery::grantWrites(true);
    // The same two fields that the box wrote into its form, with the same values.
    post("object", "1.11");
    post("version", "1.11.4");
    server.handler = [](const Seen&) { return updated(); };
    EXPECT_TRUE(linksTo(
        redirectOf([&] { admin::setup_object_activate(path("path=1.5.3.4.1&obj=1.11"), false); }),
        "1.5.3"));
    // One request in all: the object is not read again, and the update uses the posted version as
    // it is. A fresh read would replace the version the user had seen.
    ASSERT_EQ(server.log.size(), 1u);
    EXPECT_EQ(server.log[0].kind, "update");
    EXPECT_EQ(server.log[0].id, "1.11");
    EXPECT_EQ(server.log[0].version, "1.11.4");

    server.clear();
    server.handler = [](const Seen&) {
        // A refused update gives a page with the server's own message, not a redirect, so the user
        // learns that nothing was changed.
        return refusal(3, {"Someone else has updated the object"});
    };
    // Enabling goes through the same function with true and its own path element, 5 in place of 4.
    const std::string failed =
        compact(admin::setup_object_activate(path("path=1.5.3.5.1&obj=1.11"), true));
    EXPECT_TRUE(
        inOrder(failed, {"Enabling  failed!", "The operation failed with the following error:",
                         "Someone else has updated the object"}))
        << failed;
}

TEST_F(SystemSetup, LogBounds) {
    // Builds the log page for a given number of entries. The handler captures that number by value
    // and answers two kinds of request: the select for the link, then the request for its log
    // data.
    const auto run = [this](int entries) {
        server.clear();
        server.handler = [entries](const Seen& seen) -> protocol::BerValue* {
            if (seen.kind == "select") {
                // longLabel gives the heading "Link log for: north", and tsdbIncident names the
                // log to read.
                return selectAnswer(std::move(O("GridLinkConfig", "1.11")
                                                  .text("longLabel", "north")
                                                  .text("tsdbIncident", "log")));
            }
            auto* answer = new protocol::GetDataResp;
            answer->dataType = 4;
            for (int i = 0; i < entries; ++i) {
                auto interval = std::make_unique<protocol::DataInterval>();
                auto* record = new protocol::DataIntervalIncident;
                // The times rise by one per entry, so with two entries the first and last on the
                // page differ.
                record->time = 1000 + i;
                record->text = "event";
                // reset hands the record over to the interval, and the interval is then moved into
                // the answer, so nothing here is deleted by hand.
                interval->data.reset(record);
                answer->intervals.push_back(std::move(interval));
            }
            return answer;
        };
        return compact(admin::setup_object_log(path("path=1.5.3.6&obj=1.11")));
    };
    // With entries the bar has its three links: down on the left, current in the middle and up
    // after it.
    const std::string paged = run(2);
    EXPECT_TRUE(
        inOrder(paged, {"Link log for: north", "align=\"left\"", "down_arrow.png",
                        "align=\"center\"", "current.png", "align=\"center\"", "up_arrow.png"}))
        << paged;
    // Without entries the left cell is still written, but the down arrow is missing from it and
    // from the rest of the page.
    const std::string empty = run(0);
    EXPECT_TRUE(inOrder(empty, {"No log entries.", "align=\"left\"", "current.png"})) << empty;
    EXPECT_FALSE(contains(empty, "down_arrow.png"));
}

TEST_F(SystemSetup, ThisStationPicksTheObjectBeforeTheTemplate) {
    // An empty answer does not even contain the root, which is a different failure from a root
    // without a configuration: an exception reaches the caller and the process does not exit.
    server.handler = [](const Seen&) { return emptyAnswer(); };
    try {
        admin::this_station_page(path("path=1.5.2"));
        // By default FAIL records the failure and returns from the test, so the catch below does
        // not swallow it.
        FAIL();
    } catch (const error::Exception& e) {
        // No result for the root: the select's own error.
        EXPECT_FALSE(e.message().empty());
    }
    // The root is found but holds neither GridConfig nor template. The page text goes to stdout,
    // while a death test matches against stderr, so the child first points descriptor 1 at
    // descriptor 2.
    server.handler = [](const Seen&) {
        O root("Root", "1.1");
        root.child(O("ClusterConfig", "1.3"));
        return selectAnswer(std::move(root));
    };
    // Neither the configuration nor its template (a fresh install): no
    // station to edit, the page is not found.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            admin::this_station_page(path("path=1.5.2"));
        },
        ::testing::ExitedWithCode(1), "not found or not allowed");
}

TEST_F(SystemSetup, StationPopupIsTheWholeAnswer) {
    // The same tree answers whatever is asked, so the checks on the log below, not the handler,
    // prove that the right query was sent.
    server.handler = [](const Seen&) {
        O root("Root", "1.1");
        O grid("GridConfig", "1.10");
        grid.child(std::move(
            O("GridStationConfig", "1.15").text("longLabel", "Oslo").text("comment", "Main site")));
        root.child(std::move(grid));
        return selectAnswer(std::move(root));
    };
    // The pop-up leaves the page code by throwing its finished widget, which passes by the frame
    // and the menu. A normal return means the frame was drawn, so it counts as a failure.
    try {
        admin::system_setup_page(path("path=1.5.9&obj=1.15"));
        FAIL();
    } catch (const cgi::ReplaceContent& replaced) {
        // The body class travels with the exception, because the page around the widget is written
        // by whoever catches it.
        EXPECT_EQ(replaced.bodyClass, "comment");
        const std::string html = compact(replaced.widget);
        EXPECT_TRUE(inOrder(html, {"<h2", "Oslo", "Main site"})) << html;
    }
    // The station's query is the second request; it asks by id among the stations below the
    // GridConfig, so the id of another kind of object finds nothing.
    ASSERT_EQ(server.log.size(), 2u);
    EXPECT_EQ(server.log[1].pattern,
              pattern(". > GridConfig > GridStationConfig[longLabel, siblingName, comment] { id = "
                      "\"1.15\" }"));
    // A link is no station: the consistency error page.
    server.handler = [](const Seen&) { return emptyAnswer(); };
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            admin::system_setup_page(path("path=1.5.9&obj=1.11"));
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
