// Breadcrumb trails against a scripted server. The session's domain is 1.2
// (Main > Europe 1.20 > Paris 1.21); node 1.30 (web01) holds the check
// group 1.31 with the check 1.32.
#include "cgi/index/breadcrumbs.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// An empty longLabel means "same as the tree label", so an object built here has both texts set.
// Passing a separate longLabel lets a test tell which of the two a crumb uses.
O labelled(const std::string& className, const std::string& id, const std::string& tree,
           const std::string& longLabel = "") {
    O o(className, id);
    o.text("treeLabel", tree).text("longLabel", longLabel.empty() ? tree : longLabel);
    return o;
}

// Main, then the chain below it.
O fromMain(O&& below) {
    // The chained result is handed over as an rvalue, so the tree moves into the return value.
    // paris() and check() do the same because the O&& parameter accepts no lvalue.
    return std::move(labelled("Domain", "1.2", "Main").child(std::move(below)));
}
O paris() {
    return fromMain(
        std::move(labelled("Domain", "1.20", "Europe").child(labelled("Domain", "1.21", "Paris"))));
}
O check(bool active) {
    // The two labels differ on purpose: "C:" in the tree, "Disk C:" as the long one. The expected
    // crumbs say "Disk C:", which shows that the title comes from longLabel.
    O c = labelled("Check", "1.32", "C:", "Disk C:");
    c.boolean("active", active);
    return fromMain(
        std::move(labelled("Node", "1.30", "web01")
                      .child(std::move(labelled("CheckGroup", "1.31", "agentchecks", "AgentChecks")
                                           .child(std::move(c))))));
}

// "[text|path param=value ...]" for a crumb link, the text for plain crumbs.
std::string readable(cgi::content* trail) {
    cgi::presetStyle(cgi::kNormalStyle);
    std::ostringstream out;
    cgi::RenderState state{cgi::kBodyPass, 0, true, 0};
    trail->render(out, state, cgi::kNormalStyle);
    std::string text = out.str();
    // For example, a link to path=1.1&amp;domain=1.2 with the text Overview for Main becomes
    // "[Overview for Main|1.1 domain=1.2]". Text outside a link gets no brackets, so an
    // expectation also checks whether a crumb is clickable.
    text = std::regex_replace(
        text, std::regex("<a href=\"index\\.cgi\\?path=([^\"]*)\">([^<]*)</a>"), "[$2|$1]");
    text = std::regex_replace(text, std::regex("&amp;"), " ");
    text = std::regex_replace(text, std::regex("&gt;"), ">");
    return text;
}

class Breadcrumbs : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::setRequestSession(peer.session.get());
    }
    // The request session is a plain pointer into peer. TearDown runs before the fixture's members
    // are destroyed, so the pointer is cleared while its target still exists.
    void TearDown() override { cgi::setRequestSession(nullptr); }

    // Answers are numbered 0, 1, 2 in the order they are queued, so a test has to queue them in
    // the order in which the trail will ask.
    void answer(O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(root.take());
        peer.answer(serial++, response);
    }
    // A response without objects, which is how the tests script an id the server does not know. It
    // uses up a serial like any other answer.
    void nothing() { peer.answer(serial++, new protocol::SelectResp); }
    std::string trail(const std::string& query) {
        return readable(cgi::build_breadcrumbs(cgi::pagepath::fromQuery(query)));
    }

    test::MemoryPeer peer;
    // The test framework builds a new fixture for each test, so the count restarts at 0 together
    // with a new peer.
    int32_t serial = 0;
};

TEST_F(Breadcrumbs, TheLoginPage) {
    EXPECT_EQ(trail("path=1"), "Login");
    EXPECT_EQ(trail(""), "Login");
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(Breadcrumbs, DomainsFromTheSessionsDomainDown) {
    answer(paris());
    EXPECT_EQ(trail("path=1.1&domain=1.21"),
              "[Overview for Main|1.1 domain=1.2] -> [Europe|1.1 domain=1.20] -> [Paris|1.1 "
              "domain=1.21]");
}

// The group 1.31 lies between node and check in the answer but gets no crumb on this path.
TEST_F(Breadcrumbs, ACheckHistoryInsideAGroup) {
    answer(check(true));
    EXPECT_EQ(trail("path=1.1.1.1&node=1.30&check=1.32"),
              "[Overview for Main|1.1 domain=1.2] -> [Node summary for web01|1.1.1 node=1.30] -> "
              "[History for Disk C:|1.1.1.1 check=1.32 node=1.30]");
    // One request fetches the whole chain from Main to the check.
    EXPECT_EQ(peer.sent().size(), 1u);
}

TEST_F(Breadcrumbs, AHistoryOfSeveralChecks) {
    answer(fromMain(labelled("Node", "1.30", "web01")));
    EXPECT_EQ(trail("path=1.1.1.1&node=1.30"),
              "[Overview for Main|1.1 domain=1.2] -> [Node summary for web01|1.1.1 node=1.30] -> "
              "[History for multiple checks|1.1.1.1 node=1.30]");
}

TEST_F(Breadcrumbs, UnknownAndDeletedObjects) {
    // The node is gone: its crumb says so, the domains come from the session.
    nothing();
    // The same trail consumes this second answer: the empty one was for the node, this one is for
    // the session's domain.
    answer(labelled("Domain", "1.2", "Main"));
    EXPECT_EQ(trail("path=1.1.7&node=1.99"),
              "[Overview for Main|1.1 domain=1.2] -> [Node Info for (deleted)|1.1.7 node=1.99]");
    answer(labelled("Domain", "1.2", "Main"));
    EXPECT_EQ(trail("path=1.1.9"), "[Overview for Main|1.1 domain=1.2] -> Unknown path");
    // Below a page without children the extra element gets no crumb.
    EXPECT_EQ(trail("path=1.4.1"), "[Logout|1.4]");
}

// The answer's check is inactive, and the last crumb reads "Add" with the check's long label.
TEST_F(Breadcrumbs, EditOrAddACheck) {
    answer(check(false));
    // The group crumb is the check root's; the chain then ends at the node.
    EXPECT_EQ(trail("path=1.2.2.4.2&node=1.30&check=1.32&chkroot=1.31"),
              "[Configure in Main|1.2 domain=1.2] -> "
              "[AgentChecks|1.2.2.4 chkgrp=1.31 chkroot=1.31 node=1.30] -> "
              "[Add Disk C:|1.2.2.4.2 check=1.32 chkroot=1.31 node=1.30]");
}

TEST_F(Breadcrumbs, BulkActionsOnChecksAreNamedByTheButtonClicked) {
    // A click on an image button posts its name with ".x" and ".y"; a
    // hidden field of the name counts as well.
    const struct {
        const char* field;
        const char* title;
    } cases[] = {
        {"to_class.x", "Convert multiple checks to NodeClass"},
        {"to_class", "Convert multiple checks to NodeClass"},
        {"dis_ovr.x", "Discard override on multiple checks"},
        {"del_sel.y", "Delete multiple checks"},
        {"ok.x", "Unknown multiple operation"},
    };
    // The form fields outlive a single call, so they are emptied before each case and once after
    // the loop. The posted value is "8" throughout, leaving the field name as the only difference
    // between cases.
    for (const auto& c : cases) {
        cgi::formFields().clear();
        cgi::formFields().emplace(c.field, "8");
        answer(check(true));
        const std::string text = trail("path=1.2.2.4.10&node=1.30&chkroot=1.31");
        EXPECT_TRUE(text.ends_with("] -> " + std::string(c.title))) << c.field << ": " << text;
    }
    cgi::formFields().clear();
}

TEST_F(Breadcrumbs, NodeClassesWithoutAPath) {
    answer(labelled("Domain", "1.2", "Main"));
    const std::string text = trail("path=1.2.6");
    EXPECT_EQ(text, "[Configure in Main|1.2 domain=1.2] -> [NodeClasses|1.2.6]");
}

TEST_F(Breadcrumbs, TitlesAreCutAtCodePoints) {
    // 197 letters and two-byte letters: the cut falls between code points.
    const std::string label = std::string(180, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";
    answer(fromMain(labelled("Node", "1.30", label)));
    const std::string text = trail("path=1.1.7&node=1.30");
    const std::string title = "Node Info for " + label;
    // 14 + 183 = 197 code points: whole.
    EXPECT_NE(text.find("[" + title + "|"), std::string::npos);
    // Here the title has 14 + 192 = 206 code points and is cut to 14 + 185 = 199, so the two-byte
    // letters at the end are gone entirely. The title above stayed whole with 197 code points,
    // although it takes 200 bytes.
    const std::string longer = std::string(190, 'b') + "\xc3\xa9\xc3\xa9";
    answer(fromMain(labelled("Node", "1.30", longer)));
    const std::string cut = trail("path=1.1.7&node=1.30");
    EXPECT_NE(cut.find("[Node Info for " + std::string(185, 'b') + "|"), std::string::npos) << cut;
}

// The node id decodes to a 1 followed by a quote, a brace, a pipe and a wildcard. It is refused
// before a request is built, which is why no answer is queued.
TEST_F(Breadcrumbs, AMalformedObjectIdIsRefused) {
    EXPECT_THROW(trail("path=1.1.7&node=1%22+%7D+%7C+.*"), error::EParseError);
    EXPECT_TRUE(peer.sent().empty());
}

}  // namespace
