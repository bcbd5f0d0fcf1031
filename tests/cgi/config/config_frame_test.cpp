// The configuration section's dispatch (path to page, framed or not), the
// page entries it hands on to, the domain frame with its tabs and its title
// query, and the quick-link list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cgi/config/config_pages.h"
#include "cgi/index/main_view.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/config/config_support.h"

namespace {

using configtest::compact;
using configtest::count;
using configtest::has;
using configtest::hrefs;
using configtest::O;

// Takes a whole query string rather than a bare path, so a test can append parameters such as
// cfgdomain or quicklink after "path=".
cgi::pagepath at(const std::string& query) { return cgi::pagepath::fromQuery(query); }

TEST(ConfigurationRoute, EveryThirdElementAndTheSmallDispatchers) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2", "1.2"},
        {"1.2.1", "1.2.1"},
        {"1.2.1.6", "1.2.1"},
        {"1.2.2", "1.2.2"},
        {"1.2.2.4.12", "1.2.2"},
        {"1.2.3", ""},
        {"1.2.3.1", "1.2.3.1"},
        {"1.2.3.2.1.4", "1.2.3.2"},
        {"1.2.3.3", "1.2.3.3"},
        {"1.2.3.4", ""},
        {"1.2.4", ""},
        {"1.2.4.1", "1.2.4.1"},
        {"1.2.4.3", "1.2.4.3"},
        {"1.2.4.0", ""},
        {"1.2.5", ""},
        {"1.2.5.1", "1.2.5.1"},
        {"1.2.5.2.2", "1.2.5.2"},
        {"1.2.5.3", "1.2.5.3"},
        {"1.2.5.4", ""},
        {"1.2.6", "1.2.6"},
        {"1.2.6.9.2", "1.2.6"},
        {"1.2.7", ""},
        {"1.2.7.1.2", "1.2.7.1"},
        {"1.2.7.2", "1.2.7.2"},
        {"1.2.7.3", "1.2.7.3"},
        {"1.2.7.4", "1.2.7.3"},
        {"1.2.7.5", ""},
        {"1.2.8", "1.2.8"},
        {"1.2.8.4", "1.2.8"},
        {"1.2.9.1", "1.2.9"},
        {"1.2.10.2", "1.2.10"},
        {"1.2.11", "1.2.11"},
        {"1.2.12", ""},
        {"1.2.0", ""},
    };
    for (const auto& [path, route] : cases) {
        // All rows share this one assertion, so the path is streamed to tell which row failed.
        EXPECT_EQ(config::configuration_route(at(std::string("path=") + path)), route) << path;
    }
}

class ConfigurationView : public configtest::PageTest {
  protected:
    // Entries set with setPageEntry outlive the test that set them, and those made below refer to
    // a local vector of the test body. Clearing them keeps a later test from calling into a dead
    // vector. A test that installs an entry under another key must add that key here.
    void TearDown() override {
        for (const char* key : {"1.2.3.2", "1.2.7.3", "1.2.6", "1.2.5.2"}) {
            cgi::setPageEntry(key, nullptr);
        }
        PageTest::TearDown();
    }
};

TEST_F(ConfigurationView, HandsThePathToTheInstalledPageAndShowsAPlaceholderOtherwise) {
    std::vector<std::string> seen;
    // Builds an entry that notes its name and the depth of the path it receives, then returns a
    // new text field showing the name. The vector is captured by reference, so the entries may run
    // only while this test body does.
    auto record = [&seen](const char* name) {
        return [&seen, name](const cgi::pagepath& path) -> cgi::content* {
            seen.push_back(std::string(name) + " " + std::to_string(path.depth()));
            return new cgi::textfield(name);
        };
    };
    cgi::setPageEntry("1.2.3.2", record("user page"));
    cgi::setPageEntry("1.2.7.3", record("autoassign"));
    cgi::setPageEntry("1.2.6", record("node classes"));
    cgi::setPageEntry("1.2.5.2", record("report edit"));
    EXPECT_TRUE(has(compact(config::configuration_view(at("path=1.2.3.2.1"))), "user page"));
    EXPECT_TRUE(has(compact(config::configuration_view(at("path=1.2.7.4"))), "autoassign"));
    EXPECT_TRUE(has(compact(config::configuration_view(at("path=1.2.6.9.1"))), "node classes"));
    EXPECT_TRUE(has(compact(config::configuration_view(at("path=1.2.5.2.2"))), "report edit"));
    EXPECT_EQ(seen, (std::vector<std::string>{"user page 5", "autoassign 4", "node classes 5",
                                              "report edit 5"}));
    // A page of the section that this build does not serve names itself.
    const std::string missing = compact(config::configuration_view(at("path=1.2.4.1")));
    EXPECT_TRUE(has(missing, "Add group")) << missing;
    EXPECT_TRUE(has(missing, "This page is not part of this build."));
    // Choosing a page, or its placeholder, sends nothing to the peer by itself.
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(ConfigurationView, APathThatNamesNoPageIsTheInterfaceError) {
    for (const char* path : {"path=1.2.12", "path=1.2.3", "path=1.2.5.4", "path=1.2.7.5"}) {
        // The error ends the process, so the statement runs in a child process and the loop goes
        // on. The child's stdout is redirected to keep its output out of the test log. If that
        // fails, abort ends it by a signal, which does not count as exit code 1. The empty pattern
        // accepts whatever is on stderr.
        EXPECT_EXIT(
            {
                if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
                config::configuration_view(at(path));
            },
            ::testing::ExitedWithCode(1), "")
            << path;
    }
}

TEST(DomainRoute, PagesAndFrames) {
    using config::DomainPage;
    const struct {
        const char* path;
        DomainPage page;
        bool framed;
    } cases[] = {
        {"1.2.1", DomainPage::quickLinks, true},
        {"1.2.1.1", DomainPage::create, false},
        {"1.2.1.2", DomainPage::edit, true},
        {"1.2.1.3", DomainPage::remove, false},
        {"1.2.1.4", DomainPage::quickLinks, true},
        {"1.2.1.4.1", DomainPage::quickLinks, true},
        {"1.2.1.4.2", DomainPage::quickLinks, true},
        {"1.2.1.4.3", DomainPage::quickLinks, false},
        {"1.2.1.5", DomainPage::reportTexts, true},
        {"1.2.1.5.3", DomainPage::reportTexts, true},
        {"1.2.1.6", DomainPage::interfaceError, false},
    };
    for (const auto& c : cases) {
        const config::DomainRoute route = config::domain_route(at(std::string("path=") + c.path));
        EXPECT_EQ(route.page, c.page) << c.path;
        EXPECT_EQ(route.framed, c.framed) << c.path;
    }
}

TEST(DomainTabBar, TheTabOfTheShownPageIsLit) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.1", "quick_links_down.png"},
        {"1.2.1.2", "edit_domain_down.png"},
        {"1.2.1.4", "quick_links_down.png"},
        {"1.2.1.4.2", "quick_links_down.png"},
        {"1.2.1.5.1", "reports_down.png"},
        {"1.2.1.1", ""},
        {"1.2.1.3", ""},
    };
    for (const auto& [path, lit] : cases) {
        const std::string html =
            compact(config::domain_tab_bar(at(std::string("path=") + path + "&cfgdomain=1.2.5")));
        // The tab is written for browsers with and without scripts.
        EXPECT_EQ(count(html, "_down.png"), std::string(lit).empty() ? 0u : 2u) << path << html;
        if (*lit) {
            EXPECT_TRUE(has(html, lit)) << path << html;
        }
        // Every tab keeps the domain it configures.
        for (const std::string& href : hrefs(html)) {
            EXPECT_TRUE(has(href, "cfgdomain=1.2.5")) << href;
        }
    }
}

class DomainPages : public configtest::PageTest {};

// Builds the answer to a quick-link query: one Domain with a QuickLink child for each id and name
// pair, in the order given.
O quickLinks(const std::vector<std::pair<std::string, std::string>>& links) {
    O domain("Domain", "1.2.5");
    for (const auto& [id, name] : links) domain.child(O("QuickLink", id).text("name", name));
    return domain;
}

TEST_F(DomainPages, TheFrameAsksForTheTitleOnlyWithADomainToConfigure) {
    // The login's own domain: changing its settings needs no look at the
    // domains above it.
    answer(0, O("Domain", "1.2").text("longLabel", "Paris"));
    // The first argument is the position of the request being answered, counted over the whole
    // test: the title query is 0 and the list query 1. The second page's only request is therefore
    // 2, while sentSelects returns just the requests made since its last call, here one.
    answer(1, quickLinks({{"9.1", "b"}}));
    const std::string framed =
        compact(config::parse_domain_config(at("path=1.2.1.4&cfgdomain=1.2")));
    auto sent = sentSelects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].root, "1.2");
    EXPECT_EQ(sent[0].pattern, pattern(".[longLabel]"));
    EXPECT_EQ(sent[1].root, "1.2");
    EXPECT_EQ(sent[1].pattern, pattern(". > QuickLink!"));
    EXPECT_TRUE(has(framed, "Domain: Paris")) << framed;
    EXPECT_TRUE(has(framed, "genericconfig"));
    EXPECT_TRUE(has(framed, "widthconstraint4"));
    EXPECT_TRUE(has(framed, "quick_links_down.png"));

    // Without cfgdomain: the session's domain, no title query, an empty
    // title row.
    answerNothing(2);
    const std::string bare = compact(config::parse_domain_config(at("path=1.2.1")));
    sent = sentSelects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].root, "1.2");
    EXPECT_FALSE(has(bare, "Domain: "));
    EXPECT_TRUE(has(bare, "No Quick links defined in this domain"));
}

// The throw alone would not show that the id is parsed before a request is built, so the peer's
// record must be empty too.
TEST_F(DomainPages, AForgedDomainReachesNoQuery) {
    EXPECT_THROW(config::parse_domain_config(at("path=1.2.1.4&cfgdomain=1%22%7D%7CDomain*")),
                 error::EParseError);
    EXPECT_THROW(config::quick_link_list(at("path=1.2.1.4.2&quicklink=..%22")), error::EParseError);
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(DomainPages, QuickLinksAreSortedByNameWithTheirLinks) {
    // The answer starts with b, so the page has to reorder it to show a first.
    answer(0, quickLinks({{"9.2", "b"}, {"9.1", "a"}, {"9.3", "c"}}));
    const std::string html = compact(config::quick_link_list(at("path=1.2.1.4&cfgdomain=1.2.5")));
    // The angle brackets match the name as the whole text of an element, not a letter somewhere in
    // the markup.
    const std::size_t a = html.find(">a<");
    const std::size_t b = html.find(">b<");
    const std::size_t c = html.find(">c<");
    ASSERT_NE(a, std::string::npos) << html;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_FALSE(has(html, "No Quick links"));
    const auto links = hrefs(html);
    // Two links for each of the three quick links plus the add link at the end make 7. The
    // assertion is fatal because the lines below index up to links[6]. The first two belong to
    // 9.1, whose name sorts first.
    ASSERT_EQ(links.size(), 7u) << html;
    EXPECT_TRUE(has(links[0], "path=1.2.1.4.2")) << links[0];
    EXPECT_TRUE(has(links[0], "quicklink=9.1"));
    EXPECT_TRUE(has(links[0], "cfgdomain=1.2.5"));
    EXPECT_TRUE(has(links[1], "path=1.2.1.4.3"));
    EXPECT_TRUE(has(links[1], "quicklink=9.1"));
    EXPECT_TRUE(has(links[6], "path=1.2.1.4.1"));
    EXPECT_TRUE(has(html, "add_quick_link.png"));
    EXPECT_TRUE(has(html, "Add Quick link"));
    EXPECT_TRUE(has(html, "class=\"hascontent\""));

    // A domain without quick links is left out of the answer.
    answerNothing(1);
    // The headings and the add button stay when there is nothing to list.
    const std::string empty = compact(config::quick_link_list(at("path=1.2.1.4")));
    EXPECT_TRUE(has(empty, "No Quick links defined in this domain"));
    EXPECT_TRUE(has(empty, ">Name<"));
    EXPECT_TRUE(has(empty, ">Options<"));
    EXPECT_TRUE(has(empty, "add_quick_link.png"));
    EXPECT_EQ(sentSelects().back().root, "1.2");
}

TEST_F(DomainPages, TheAddButtonIsATextLinkOnAHandheld) {
    answerNothing(0);
    // The list is built as in the other tests and only compact gets the style, so picture or text
    // is decided when the page is written out.
    const std::string html = compact(config::quick_link_list(at("path=1.2.1.4")), cgi::kPdaStyle);
    EXPECT_TRUE(has(html, "[Add Quick link]")) << html;
    EXPECT_FALSE(has(html, "add_quick_link.png"));
}

}  // namespace
