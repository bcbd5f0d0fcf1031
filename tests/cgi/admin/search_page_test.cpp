// The search page: where its term comes from, the query it sends, the order
// and the domain paths of what it found, and what it shows for nothing.
#include "cgi/admin/search_page.h"

#include <gtest/gtest.h>

#include "cgi/request.h"
#include "cgi/widgets/page.h"
#include "tests/cgi/admin/page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

// Renders the search page against answers queued before it runs: first the tree of matches, asked
// from 1.2, then the class hierarchy, asked from 1.1. The page writes both selects before it reads
// either answer, so a test with a term queues both, in that order; with an empty term nothing is
// sent and nothing is queued. The term comes from the URL's q or from the posted search field.
// Posted fields are shared by the whole process, so the fixture clears them around each test.
class SearchPage : public admintest::PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        // A search field left by an earlier test could serve as the term when the URL has none,
        // and the empty-term test would then send a query.
        cgi::formFields().clear();
    }
    void TearDown() override {
        cgi::formFields().clear();
        PageTest::TearDown();
    }
    // Sets the four states that a node's row can show; worst is 12 because system, the highest of
    // the other three, is 12.
    static O statusOfNode() {
        O info("StatusInfo");
        info.enumeration("network", admintest::kStatusType, 1)
            .enumeration("checkin", admintest::kStatusType, 1)
            .enumeration("system", admintest::kStatusType, 12)
            .enumeration("worst", admintest::kStatusType, 12);
        return info;
    }
    static O node(const std::string& id, const std::string& label) {
        O n("Node", id);
        // The tag matches Node=1 in the query the page sends, which is how the collector tells a
        // hit from an object that is merely on the way. infoUrl and comment are present but null,
        // as the query names both.
        n.tag(1)
            .text("treeLabel", label)
            .text("name", label)
            .text("label", label)
            .ids("nodeClasses", {})
            .null("infoUrl", 6)
            .null("comment", 6);
        n.child(statusOfNode());
        return n;
    }
    static O domain(const std::string& id, const std::string& label) {
        O d("Domain", id);
        d.text("treeLabel", label).text("name", label);
        return d;
    }
    static cgi::pagepath path(const std::string& query) {
        // The query is appended to the page's path as it is, so it has to be empty or start with
        // "&".
        return cgi::pagepath::fromQuery("path=1.7" + query);
    }
};

TEST_F(SearchPage, FindsInNaturalOrderWithDomainPathsAndSendsBothSelectsFirst) {
    O sales = domain("1.6", "Sales");
    sales.child(node("1.32", "web9"));
    O europe = domain("1.5", "Europe");
    europe.child(std::move(sales)).child(node("1.31", "Web9"));
    O top = domain("1.2", "Top");
    O webClass("NodeClass", "1.50");
    // A matching class comes back as an object of the answer tree beside the nodes, with its own
    // tag, and is listed under its own heading.
    webClass.tag(1).text("treeLabel", "Webservers");
    // Web10 is first in the answer but has to be last of the nodes on the page, since 10 is
    // compared with 9 as a number.
    top.child(node("1.30", "Web10")).child(std::move(europe)).child(std::move(webClass));
    answer(std::move(top));
    O root("Domain", "1.1");
    root.child(nodeClass("1.50", "Webservers"));
    answer(std::move(root));

    // Decoded, the term is we"b\, which holds the two characters that need escaping inside a
    // quoted string of the query.
    const std::string out = render(admin::search_page(path("&q=we%22b%5C")));
    // Equal sizes mean that nothing was written after the first read: both selects went out
    // together and the page waits for one round trip, not two.
    EXPECT_EQ(peer.stream().writtenBeforeFirstRead, peer.stream().written.size());
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.2"});
    // As sent, the term reads "we\"b\\": the quote and the backslash each get a backslash in
    // front. The same text is used for nodes, domains and classes.
    const std::string q = "\"we\\\"b\\\\\"";
    EXPECT_EQ(sent[0].pattern,
              pattern("Domain*[treeLabel, name] > (Node=1[name, label, treeLabel, nodeClasses, "
                      "infoUrl, comment]      { treeLabel isubstr " +
                      q +
                      " } > StatusInfo!  | Domain=1[treeLabel, infoUrl, comment]      { treeLabel "
                      "isubstr " +
                      q +
                      " } > StatusInfo!  | NodeClass=1[treeLabel] { treeLabel "
                      "isubstr " +
                      q + " })"));
    EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.1"});
    EXPECT_TRUE(has(out, "Search results for &quot;we&quot;b\\&quot;:")) << out;
    EXPECT_TRUE(inOrder(out, {"Matching nodes:", "Web9", "Europe", "web9", "Europe.Sales", "Web10",
                              "Matching NodeClasses:", "path=1.1.11", "filtermode=all",
                              "nodeclasses=1.50", "Webservers"}))
        << out;
    EXPECT_TRUE(has(out, "domain=1.6")) << out;  // web9 opens in its own domain
    // The domains in the answer carry no tag 1. They supply the paths but are no matches, so their
    // heading is left out.
    EXPECT_FALSE(has(out, "Matching domains:")) << out;
}

TEST_F(SearchPage, TheUrlTermWinsOverThePostedOne) {
    // The posted field is filled as well, so the test would show "posted" if the order of the two
    // sources were turned round.
    cgi::formFields().emplace("search", "posted");
    answer(domain("1.2", "Top"));
    // The hierarchy is asked for even when the search finds nothing, so its answer has to be
    // queued too.
    answer(O("Domain", "1.1"));
    const std::string out = render(admin::search_page(path("&q=fromurl")));
    EXPECT_TRUE(has(out, "Search results for &quot;fromurl&quot;:")) << out;
    EXPECT_TRUE(has(out, "No results")) << out;
    EXPECT_TRUE(has(selects()[0].pattern, "fromurl"));
}

TEST_F(SearchPage, AnEmptyTermSendsNothing) {
    const std::string out = render(admin::search_page(path("")));
    EXPECT_TRUE(has(out, "Search results for &quot;&quot;:")) << out;
    EXPECT_TRUE(has(out, "You must provide a search term")) << out;
    // No answer is queued in this test, so a page that sent a select here would have nothing to
    // read.
    EXPECT_TRUE(selects().empty());
}

TEST_F(SearchPage, MarkupInNamesIsShownAsText) {
    O top = domain("1.2", "Top");
    top.child(node("1.30", "<img src=x onerror=alert(1)>"));
    answer(std::move(top));
    answer(O("Domain", "1.1"));
    const std::string out = render(admin::search_page(path("&q=img")));
    EXPECT_FALSE(has(out, "<img src=x")) << out;
    EXPECT_TRUE(has(out, "&lt;img src=x onerror=alert(1)&gt;")) << out;
    // The node is directly in the session's domain, so its path is a lone dot. The three forms
    // allow for different white space around it in the rendered text.
    EXPECT_TRUE(has(out, ">.<") || has(out, "\n.\n") || has(out, " .\n")) << out;
}

}  // namespace
