// The view list, the create, delete and take-over pages, and the view
// section's dispatcher.
#include "cgi/views/view_list.h"

#include <gtest/gtest.h>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/request.h"
#include "cgi/views/view_changes.h"
#include "cgi/views/views_page.h"
#include "common/errors.h"
#include "tests/cgi/views/views_fixture.h"

namespace {

using namespace cgi::views;
using statustest::count;
using statustest::has;
using statustest::inOrder;
using viewstest::O;

// Each test queues the server's answers with answer() in the order the page will ask for them,
// renders the page, and then compares the queries it sent. selects() hands out the selects sent
// since its last call, so a test that runs a page twice calls it in between.
class ViewList : public viewstest::ViewsTest {
  protected:
    // Form fields and the write grant outlive a single page call, so a test starts without a
    // posted form and without the right to write. A test that expects an update has to call
    // grantWrites(true) itself.
    void SetUp() override {
        ViewsTest::SetUp();
        cgi::formFields().clear();
        comquery::grantWrites(false);
    }
    void TearDown() override {
        cgi::formFields().clear();
        comquery::grantWrites(false);
        ViewsTest::TearDown();
    }
    // Builds a view the way the server answers one. An empty owner gives a null owner property
    // instead of a reference, which is the case of a view that belongs to nobody.
    static O view(const std::string& cls, const std::string& id, const std::string& label,
                  const std::string& owner) {
        O v(cls, id);
        v.text("longLabel", label);
        if (owner.empty()) {
            v.null("owner", 7);
        } else {
            v.ref("owner", owner);
        }
        return v;
    }
    // Further parameters may follow the path in the argument: "1.3.5&view=1.11" becomes
    // "path=1.3.5&view=1.11".
    static cgi::pagepath path(const std::string& query) {
        return cgi::pagepath::fromQuery("path=" + query);
    }
};

TEST_F(ViewList, SplitsOwnAndOtherViewsWithDomainsOwnersAndLinks) {
    // Box views: mine "Ops" in 1.2 (a node in alert), "Zeta" of user 1.4 in
    // A.B, a null-owner "Alpha", a read-only "Beta" of an unknown owner.
    O mine = view("View", "1.10", "Ops", "1.3");
    mine.child(entry("1.10.1", "1.30", 1));
    // Zeta hangs in B, B in A, and both labels together make the "A.B" expected in its Domain
    // column.
    O b("Domain", "1.6");
    b.text("treeLabel", "B").child(view("View", "1.11", "Zeta", "1.4"));
    O a("Domain", "1.5");
    a.text("treeLabel", "A").child(std::move(b));
    O readOnly = view("View", "1.13", "Beta", "1.9");
    readOnly.flags(4);
    O user("User", "1.4");
    // The tag answers the "=1" behind User in the page's pattern. The label is what the row of
    // Zeta, owned by 1.4, shows as its owner.
    user.text("longLabel", "Ann Other").tag(1);
    O domain("Domain", "1.2");
    domain.text("treeLabel", "Top")
        .child(std::move(mine))
        .child(std::move(a))
        .child(view("View", "1.12", "Alpha", ""))
        .child(std::move(readOnly))
        .child(std::move(user));
    // The answers follow the page's two rounds: the box views, the status of what they contain,
    // the graphical views, and an empty last answer.
    answer(std::move(domain));
    answer(withStatus("Node", "1.30", 13));
    // Graphical views: one of mine labelled like the box view.
    O graphicalDomain("Domain", "1.2");
    graphicalDomain.text("treeLabel", "Top").child(view("GraphicalView", "1.14", "Ops", "1.3"));
    answer(std::move(graphicalDomain));
    answer(std::vector<O>{});

    const std::string out = render(viewListPage(path("1.3")));
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].pattern, pattern("Domain*[treeLabel] > (View$! > ViewEntry[entry, viewType, "
                                       "nodeClasses] | User=1[longLabel])"));
    // The status select starts at the object that the entry 1.10.1 points to, not at the entry or
    // its view.
    EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.30"});
    EXPECT_EQ(sent[2].pattern, pattern("Domain*[treeLabel] > (GraphicalView$! > "
                                       "GraphicalViewNode[entry, viewType, nodeClasses])"));
    // Both views of the user are labelled Ops, so the ids in the links tell the rows apart. The
    // kinds differ in their display and edit paths (1.3.4 and 1.3.2 against 1.3.14 and 1.3.12) but
    // share the delete path 1.3.3. Among the other views Zeta came first in the answer and is
    // still expected last, after Alpha and Beta.
    EXPECT_TRUE(inOrder(out, {"My Views",
                              "Status",
                              "Domain",
                              "Options",
                              "path=1.3.4&amp;view=1.10",
                              "Ops",
                              "Alert",
                              "path=1.3.2&amp;view=1.10",
                              "[Edit]",
                              "path=1.3.3&amp;view=1.10",
                              "[Delete]",
                              "path=1.3.14&amp;view=1.14",
                              "Ops",
                              "path=1.3.12&amp;view=1.14",
                              "path=1.3.3&amp;view=1.14",
                              " Add new ",
                              "path=1.3.1",
                              "Box View",
                              "path=1.3.11",
                              "Graphical View",
                              "<br>",
                              "<br>",
                              "Other Views",
                              "Alpha",
                              "path=1.3.5&amp;view=1.12",
                              "[Take ownership]",
                              "Beta",
                              "Zeta",
                              "A.B",
                              "Ann Other",
                              "path=1.3.5&amp;view=1.11"}))
        << out;
    EXPECT_EQ(count(out, "[Take ownership]"), 2) << out;  // not for the read-only one
    EXPECT_TRUE(has(out, "widthconstraint3t4")) << out;
}

TEST_F(ViewList, WithoutViewsOnlyTheHeaderAndThePane) {
    answer(O("Domain", "1.2"));
    answer(std::vector<O>{});
    answer(std::vector<O>{});  // no domain in the second answer
    answer(std::vector<O>{});
    const std::string out = render(viewListPage(path("1.3")));
    // The own views keep their heading even when there are none, while the second table and the
    // line breaks before it disappear.
    EXPECT_TRUE(has(out, "My Views")) << out;
    EXPECT_FALSE(has(out, "Other Views")) << out;
    EXPECT_FALSE(has(out, "<br>")) << out;
}

TEST_F(ViewList, TakingOverShowsTheVersionAndPostsIt) {
    O v = view("View", "1.11", "Zeta", "1.4");
    v.version("5.1");
    answer(std::move(v));
    std::string out = render(viewTakeOwnership(path("1.3.5&view=1.11")));
    EXPECT_TRUE(has(out, "Take ownership of Zeta")) << out;
    EXPECT_TRUE(has(out, "Do you want to take ownership of the view Zeta?")) << out;
    EXPECT_TRUE(has(out, "value=\"5.1\" name=\"ver\"")) << out;
    EXPECT_TRUE(has(out, "path=1.3.5&amp;view=1.11")) << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
    (void)selects();

    // The confirmed post at a version someone else has changed since.
    cgi::formFields().emplace("id", "1.11");
    // The form carries the version that the confirmation showed. Sending that one, and not a
    // version read anew, lets the server notice a change made in between. Only the update gets an
    // answer here, so the posted run must not select the view first.
    cgi::formFields().emplace("ver", "5.1");
    comquery::grantWrites(true);
    auto* refused = new protocol::ErrorResp;
    // Code 3 is what the page turns into the sentence about someone else's update, shown with its
    // quotes escaped.
    refused->code = 3;
    peer.answer(serial++, refused);
    out = render(viewTakeOwnership(path("1.3.5&view=1.11")));
    EXPECT_TRUE(has(out, "Operation failed!")) << out;
    EXPECT_TRUE(has(out,
                    "The operation failed with the following error: &quot;Someone else has "
                    "updated the object&quot;"))
        << out;
    // The character after 1.3 matters: a link to 1.3.5 would also contain "path=1.3" but does not
    // lead back to the list.
    EXPECT_TRUE(has(out, "path=1.3\"") || has(out, "path=1.3&amp;")) << out;

    // Accepted: back to the list.
    auto* updated = new protocol::UpdateResp;
    updated->newVersion = "5.2";
    peer.answer(serial++, updated);
    try {
        (void)viewTakeOwnership(path("1.3.5&view=1.11"));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        // Success leaves the page by an exception that names the next one, so a normal return is
        // the failure here. The target is the bare list path, without the 5 of the take-over page.
        EXPECT_EQ(next.path.elements(), (std::vector<uint32_t>{1, 3}));
    }
    const auto messages = peer.sent();
    // The loop skips whatever is not an update, so without this flag it would also pass if no
    // update had been sent.
    bool ownerSent = false;
    for (const auto& message : messages) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        const auto* update =
            request ? dynamic_cast<const protocol::UpdateReq*>(request->req.get()) : nullptr;
        if (update == nullptr) continue;
        EXPECT_EQ(update->id, "1.11");
        EXPECT_EQ(update->version, "5.1");
        // A take-over may write the owner and nothing else, in the refused attempt as well as in
        // the accepted one.
        ASSERT_EQ(update->properties.size(), 1u);
        EXPECT_EQ(update->properties.front()->name, "owner");
        ownerSent = true;
    }
    EXPECT_TRUE(ownerSent);
}

TEST_F(ViewList, TakingOverWithoutTheFormTokenChangesNothing) {
    cgi::formFields().emplace("id", "1.11");
    cgi::formFields().emplace("ver", "5.1");
    // The id and version are posted as in a real confirmation, but SetUp has withdrawn the write
    // grant, so the page has to fail before it sends an update.
    EXPECT_THROW(viewTakeOwnership(path("1.3.5&view=1.11")), error::EFatal);
    for (const auto& message : peer.sent()) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        EXPECT_FALSE(request && dynamic_cast<const protocol::UpdateReq*>(request->req.get()));
    }
}

TEST_F(ViewList, MalformedIdsSendNothing) {
    // The first value decodes to 1"}|x, with characters that have a meaning in select patterns.
    // "1.2%20" is a good id followed by a space, so a check that stops after the valid beginning
    // would let it through.
    for (const char* bad : {"1%22%7D%7Cx", "", "1.2%20", "abc"}) {
        EXPECT_THROW(viewDelete(path(std::string("1.3.3&view=") + bad)), error::EParseError) << bad;
        EXPECT_THROW(viewTakeOwnership(path(std::string("1.3.5&view=") + bad)), error::EParseError)
            << bad;
        // Nothing sent means that the id is checked ahead of the first request, not by the
        // server's answer.
        EXPECT_TRUE(peer.sent().empty()) << bad;
    }
    EXPECT_THROW(view_create(path("1.3.1&domain=1%7C2")), error::EParseError);
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(ViewList, CreatingNeedsExactlyOneTemplate) {
    O several("Domain", "1.2");
    // Two templates are as wrong as none: the page could not tell which one to build the new view
    // from.
    several.child(O("View", "1.2.1").flags(2)).child(O("View", "1.2.2").flags(2));
    answer(std::move(several));
    try {
        (void)view_create(path("1.3.1"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Wrong number of children to domain object in view_create.");
    }
    auto sent = selects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.2"});  // the session's domain
    EXPECT_EQ(sent[0].pattern, pattern(". > View#!"));

    O two("Domain", "1.5");
    two.child(O("GraphicalView", "1.5.1").flags(2)).child(O("GraphicalView", "1.5.2").flags(2));
    answer(std::move(two));
    try {
        (void)graphicalViewCreate(path("1.3.11&domain=1.5"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Wrong number of children to domain object in graphicalViewCreate.");
    }
    sent = selects();
    ASSERT_EQ(sent.size(), 1u);
    // A domain given in the path takes the place of the session's domain.
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.5"});

    // None: the server hands out no template where this login may not make
    // a view, which is the not-allowed page.
    O none("Domain", "1.2");
    answer(std::move(none));
    // The page ends the process, so it runs in a child process of the test. What it changes in
    // memory there does not reach this one.
    EXPECT_EXIT((void)view_create(path("1.3.1")), ::testing::ExitedWithCode(1), "");
}

TEST_F(ViewList, DispatcherLeadsEveryUnlistedElementToTheInterfaceError) {
    // 1.3.2, 1.3.12 and 1.3.14 are the paths of the list's links, here without the view parameter
    // that those links carry.
    for (const char* p : {"1.3.6", "1.3.15", "1.3.2", "1.3.12", "1.3.14", "1.3.10"}) {
        EXPECT_EXIT((void)viewsPage(path(p)), ::testing::ExitedWithCode(1), "") << p;
    }
}

TEST_F(ViewList, DeleteOfBothKindsSelectsTheViewForTheEditorsConfirmation) {
    // The editor's class layouts come next, which this server has none of:
    // the page ends there, after its own select.
    for (const char* p : {"1.3.3&view=1.11", "1.3.13&view=1.11"}) {
        // The answer is a graphical view for both paths, so 1.3.3 has to cope with either kind, as
        // the list's delete links need.
        answer(view("GraphicalView", "1.11", "Wall", "1.3"));
        answer(std::vector<O>{});
        EXPECT_ANY_THROW((void)viewsPage(path(p)));
        const auto sent = selects();
        // The first select fetches the view itself, the second asks for the layouts and gets the
        // empty answer.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.11"});
        EXPECT_EQ(sent[0].pattern, pattern(".!"));
    }
}

}  // namespace
