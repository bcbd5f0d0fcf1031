// The user pages and a user's alert paths against a scripted server: the
// user frame's tabs, the outer-domain check of a user's name, the profile
// and log tabs, the path list with its offers, and the path test.
#include "cgi/config/user_pages.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "cgi/data_queries.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "common/time_zone.h"
#include "protocol/messages_data.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// Checks only that the process ends with code 1. The page itself is thrown away to /dev/null, and
// the empty pattern accepts whatever is on standard error, so a case that depends on the wording
// needs a different check.
template <class F>
void expectErrorPage(F&& fn, const std::string& what) {
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            fn();
        },
        ::testing::ExitedWithCode(1), "")
        << what;
}

// The shape in which the validator receives a form: a list of properties, here a single one called
// "name".
PostedProperties named(const std::string& name) {
    PostedProperties properties(1);
    tql::encode(properties.front(), "name", 6, name);
    return properties;
}

// The user 9.4 "Jo Smith" in domain 1.2.9, with paths and templates.
O user(std::vector<O> children = {}) {
    O object("User", "9.4");
    // The two labels differ on purpose. The frame's heading shows "Jo Smith", while the redirect
    // after a deletion carries "jsmith", so a page that read the wrong one would be noticed.
    object.text("longLabel", "Jo Smith").text("treeLabel", "jsmith").text("tsdbIncident", "log");
    object.version("4.1");
    for (O& child : children) object.child(std::move(child));
    return object;
}
// The version 6.1 given here is the one the path test has to send back in its update, and the one
// the deletion test posts.
O alertPath(const std::string& id, const std::string& label) {
    O path("AlertPath", id);
    path.text("treeLabel", label).text("siblingName", "mail").version("6.1");
    return path;
}
// The sibling is passed separately from the label because the offer's link is built from it: "Add
// SMS path" links with template=sms. As a template it has the flags value 2 and no version.
O pathTemplate(const std::string& id, const std::string& label, const std::string& sibling) {
    O path("AlertPath", id);
    path.text("treeLabel", label).text("siblingName", sibling).flags(2);
    return path;
}

class UserPages : public PatternAnswers {
  protected:
    UserPages() : PatternAnswers("User") {}
    // Fixes the display zone at offset 0, so that times on the pages do not depend on the machine
    // running the tests.
    void SetUp() override {
        PatternAnswers::SetUp();
        cgi::setDisplayZone(TimeZone(0));
    }
};

TEST_F(UserPages, TheValidatorWarnsOncePerOuterDomainHoldingTheName) {
    // The answer to the first query is the chain from the top domain down to the user's own, one
    // nested in the other: 1.1, 1.2, 1.2.9.
    onSelect("Domain* > Domain{id=\"1.2.9\"}", [] {
        return selectAnswer(
            O("Domain", "1.1").child(O("Domain", "1.2").child(O("Domain", "1.2.9"))));
    });
    // Has both characters that need care inside a quoted literal. The query has to carry them
    // quoted, while the warning shows them exactly as they were typed.
    const std::string name = "j\"smith\\";
    onSelect("Domain[longLabel] > User{name=" + tql_quote_literal(name) + "}", [] {
        std::vector<O> domains;
        domains.push_back(std::move(O("Domain", "1.1").text("longLabel", "Root")));
        domains.push_back(std::move(O("Domain", "1.2").text("longLabel", "Europe")));
        return selectAnswer(std::move(domains));
    });
    PostedProperties posted = named(name);
    MessageList errors, warnings;
    config::UserValidator("1.2.9").validate(posted, errors, warnings);
    EXPECT_TRUE(errors.empty());
    // Stops the test when the list is short, because front() and back() below need entries to
    // refer to.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings.front(),
              "A user named \"j\"smith\\\" does already exist in the outer domain \"Root\".  "
              "Users in outer domains will automatically be able to access information from "
              "this sub-domain.  Thus you do not need to create this user, unless this is really "
              "a different person, or you want to give the user additional capabilities in this "
              "sub-domain.");
    EXPECT_TRUE(contains(warnings.back(), "outer domain \"Europe\"."));
    const std::vector<Seen> sent = selectsSent();
    ASSERT_EQ(sent.size(), 2u);
    // The walk starts at 1.1. Its chain, without the last member 1.2.9, gives the roots of the
    // second query, so a user of that name in the domain itself causes no warning here.
    EXPECT_EQ(sent[0].roots, (std::vector<std::string>{"1.1"}));
    EXPECT_EQ(sent[1].roots, (std::vector<std::string>{"1.1", "1.2"}));
}

TEST_F(UserPages, TheRootDomainAnUnknownDomainAndAnEmptyNameGiveNoWarning) {
    // The root is the domain itself: the walk finds no domain above it.
    onSelect("Domain* > Domain{id=\"1.1\"}", [] { return emptyAnswer(); });
    MessageList errors, warnings;
    PostedProperties posted = named("jsmith");
    config::UserValidator("1.1").validate(posted, errors, warnings);
    config::UserValidator("1.9.9").validate(posted, errors, warnings);
    // One request for each call: the walk finds no outer domain, so the second query for the name
    // is never sent.
    EXPECT_EQ(selectsSent().size(), 2u);
    server.clear();
    // An empty name and a form without the property both end the check before the walk, hence the
    // empty log after four calls in all.
    PostedProperties empty = named("");
    PostedProperties none;
    config::UserValidator("1.2.9").validate(empty, errors, warnings);
    config::UserValidator("1.2.9").validate(none, errors, warnings);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(server.log.empty());
}

TEST_F(UserPages, TheFrameLightsTheTabOfTheFifthElement) {
    // The fifth element picks the tab and a missing one means the paths. A sixth changes nothing:
    // 1.2.3.2.1.3 has 1 in fifth place and lights the same tab as 1.2.3.2.1.
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3.2", "alertpaths_down.png"},     {"1.2.3.2.1", "alertpaths_down.png"},
        {"1.2.3.2.1.3", "alertpaths_down.png"}, {"1.2.3.2.2", "security_down.png"},
        {"1.2.3.2.3", "preferences_down.png"},  {"1.2.3.2.4", "user_log_down.png"},
    };
    for (const auto& [at, lit] : cases) {
        const std::string bar =
            html(config::user_tab_bar(path(std::string("path=") + at + "&user=9.4")));
        // Each tab is written for browsers with and without scripts.
        EXPECT_EQ(occurrences(bar, "_down.png"), 2) << at;
        EXPECT_TRUE(contains(bar, lit)) << at;
        EXPECT_TRUE(inOrder(bar, {"Paths", "Security Settings", "Preferences", "Log"})) << bar;
        // Each tab link carries the user along, since the page behind it has no other way in its
        // address to know whose settings to show.
        for (const char* target : {"1.2.3.2.1&amp;user=9.4", "1.2.3.2.2&amp;user=9.4",
                                   "1.2.3.2.3&amp;user=9.4", "1.2.3.2.4&amp;user=9.4"}) {
            EXPECT_TRUE(contains(bar, target)) << bar;
        }
        EXPECT_TRUE(contains(bar, "width=\"90\"")) << bar;
    }
    // The tabs are numbered 1 to 4, so 5 is past the end and 0 is not the same as leaving the
    // element out.
    for (const char* at : {"path=1.2.3.2.5&user=9.4", "path=1.2.3.2.0&user=9.4"}) {
        expectErrorPage([at] { config::user_page(cgi::pagepath::fromQuery(at)); }, at);
    }
    // Drawing the bars needs the path and its parameters only, so no request is sent for them.
    EXPECT_TRUE(server.log.empty());
}

TEST_F(UserPages, TheFrameShowsTheUserAndItsPathsByDefault) {
    onSelect(".[longLabel]", [] { return selectAnswer(user()); });
    // One query fetches the user's own paths and the templates together, and the page has to tell
    // them apart in the answer.
    onSelect(".$ > (AlertPath! | AlertPath!#)", [] {
        std::vector<O> children;
        // Paths and templates alternate on purpose. The page is expected to list both paths first
        // and the offers after them, each group in the order of the answer.
        children.push_back(alertPath("9.41", "Mail to jo@example.org"));
        children.push_back(pathTemplate("9.48", "Add SMS path", "sms"));
        children.push_back(alertPath("9.42", "SMS to 555-1234"));
        children.push_back(pathTemplate("9.49", "Add \"quoted\" path", "we\"ird&kind"));
        return selectAnswer(user(std::move(children)));
    });
    const std::string out = html(config::user_page(path("path=1.2.3.2&user=9.4")));
    EXPECT_TRUE(contains(out, "User: Jo Smith")) << out;
    EXPECT_TRUE(contains(out, "alertpaths_down.png"));
    EXPECT_TRUE(inOrder(out, {"Type/destination", "Options", "Mail to jo@example.org", "[Edit]",
                              "[Test]", "[Delete]", "SMS to 555-1234", "[Edit]", "[Test]",
                              "[Delete]", "Add SMS path", "Add &quot;quoted&quot; path"}))
        << out;
    // Every value is encoded for the address and then for HTML. The quote and ampersand of the odd
    // sibling name become %22 and %26, so they end neither the attribute nor the parameter, while
    // the ampersands between parameters are entities.
    for (const char* link : {"path=1.2.3.2.1.2&amp;path_id=9.41&amp;user=9.4",
                             "path=1.2.3.2.1.4&amp;path_id=9.41&amp;user=9.4",
                             "path=1.2.3.2.1.3&amp;path_id=9.42&amp;user=9.4",
                             "path=1.2.3.2.1.1&amp;template=sms&amp;user=9.4",
                             "path=1.2.3.2.1.1&amp;template=we%22ird%26kind&amp;user=9.4"}) {
        EXPECT_TRUE(contains(out, link)) << link << "\n" << out;
    }
    // Only the two existing paths can be tested. The two offers have just their link to create
    // one.
    EXPECT_EQ(occurrences(out, "[Test]"), 2);
    EXPECT_EQ(selectsSent().front().roots, (std::vector<std::string>{"9.4"}));
}

// An id of another object than a user is refused by the request road before
// the page runs (the injection table runs that through the road).
TEST_F(UserPages, AUserWithoutPathsShowsTheOffersOnlyAndAnElementPastTheListIsTheErrorPage) {
    onSelect(".$ > (AlertPath! | AlertPath!#)", [] {
        std::vector<O> children;
        children.push_back(pathTemplate("9.48", "Add SMS path", "sms"));
        return selectAnswer(user(std::move(children)));
    });
    const std::string out = html(config::user_path_list(path("path=1.2.3.2.1&user=9.4")));
    EXPECT_FALSE(contains(out, "[Edit]"));
    EXPECT_TRUE(inOrder(out, {"Type/destination", "Add SMS path"})) << out;

    // The actions below the list run from 1 to 4: create, edit, delete and test. As with the tabs,
    // 0 and the number after the last get the error page.
    for (const char* at : {"path=1.2.3.2.1.5&user=9.4", "path=1.2.3.2.1.0&user=9.4"}) {
        expectErrorPage([at] { config::user_path_list(cgi::pagepath::fromQuery(at)); }, at);
    }
}

TEST_F(UserPages, AForgedIdStopsBeforeAnyRequest) {
    for (const char* at : {"path=1.2.3.2&user=1.2\"}", "path=1.2.3.2.1.2&user=1.2&path_id=1|2",
                           "path=1.2.3.2.1.4&user=1.2&path_id=x", "path=1.2.3.1&domain=1.2}"}) {
        const cgi::pagepath p = path(at);
        EXPECT_THROW(
            {
                if (p.depth() == 4 && p.element(3) == 1) {
                    config::user_create(p);
                } else if (p.depth() == 4) {
                    config::user_page(p);
                } else {
                    config::user_path_list(p);
                }
            },
            error::EParseError)
            << at;
    }
    EXPECT_TRUE(server.log.empty());
}

TEST_F(UserPages, ATemplateNameIsMatchedLiterally) {
    layoutClass = "AlertPath";
    // If it were inserted without quoting, this name would end the literal and add an alternative
    // that selects users.
    const std::string kind = "sms\"} | User!{name=\"x";
    onSelect(". > AlertPath!#{siblingName=" + tql_quote_literal(kind) + "}", [] {
        std::vector<O> children;
        children.push_back(pathTemplate("9.48", "Add SMS path", "sms"));
        return selectAnswer(user(std::move(children)));
    });
    cgi::pagepath at = path("path=1.2.3.2.1.1&user=9.4");
    // The name is set directly, which keeps its quotes, brace and bar intact instead of passing
    // them through the query's own syntax.
    at.setParameter("template", kind);
    html(config::user_path_list(at));
    ASSERT_FALSE(selectsSent().empty());
    // Compares the whole pattern, so the name has to arrive as a single literal inside the one
    // condition on siblingName.
    EXPECT_EQ(selectsSent().front().pattern,
              pattern(". > AlertPath!#{siblingName=" + tql_quote_literal(kind) + "}"));
}

TEST_F(UserPages, ASuccessfulTestLeadsToTheLogTabAndARefusedOneNamesTheCode) {
    comquery::grantWrites(true);
    onSelect(".", [] { return selectAnswer(alertPath("9.41", "Mail")); });
    // The answer below holds this variable by reference, so setting it later switches the same
    // handler from success, 0, to a refusal with that code.
    int32_t code = 0;
    writes["update"] = [&code](const Seen&) -> protocol::BerValue* {
        return code == 0 ? updated() : refusal(code);
    };
    const cgi::pagepath at = path("path=1.2.3.2.1.4&user=9.4&path_id=9.41");
    std::string out = html(config::user_path_list(at));
    EXPECT_TRUE(contains(out, "Test of path")) << out;
    EXPECT_FALSE(contains(out, "failed"));
    EXPECT_TRUE(contains(out,
                         "Kelvun is currently trying to send via the path. If the "
                         "test-message doesn&#39;t reach the destination, please consult the "
                         "User log for further information."));
    EXPECT_TRUE(contains(out, "path=1.2.3.2.4&amp;user=9.4")) << out;
    // The select has to come first, because it supplies the version that the update sends along.
    ASSERT_EQ(server.kinds(), (std::vector<std::string>{"select", "update"}));
    const Seen& update = server.log.back();
    EXPECT_EQ(update.id, "9.41");
    EXPECT_EQ(update.version, "6.1");
    // The test of a path is an update with nothing but "testPath" in it, and that property holds
    // null. The label and the other texts of the path are not sent, so they cannot be overwritten
    // by accident.
    ASSERT_EQ(update.properties.size(), 1u);
    EXPECT_EQ(update.properties.front()->name, "testPath");
    EXPECT_EQ(tql::typeCode(update.properties.front()->type), 9u);
    EXPECT_TRUE(tql::holdsNull(*update.properties.front()));

    server.clear();
    // The refusal is not thrown past the page: it draws the same box with the word "failed!", the
    // text for code 15, which is "Access denied", and the link to the log tab.
    code = 15;
    out = html(config::user_path_list(at));
    EXPECT_TRUE(contains(out, "Test of path failed!")) << out;
    EXPECT_TRUE(inOrder(
        out, {"The operation failed with the following error:", "Operation failed: Access denied"}))
        << out;
    EXPECT_TRUE(contains(out, "path=1.2.3.2.4&amp;user=9.4")) << out;
}

// A test without the session's token sends nothing; the box says what to
// do instead.
TEST_F(UserPages, AForgedTestChangesNothing) {
    // The path itself can still be read. What this test leaves out, compared with the one before,
    // is the call to grantWrites().
    onSelect(".", [] { return selectAnswer(alertPath("9.41", "Mail")); });
    const std::string out =
        html(config::user_path_test(path("path=1.2.3.2.1.4&user=9.4&path_id=9.41")));
    EXPECT_TRUE(contains(out, "Test of path failed!")) << out;
    EXPECT_TRUE(contains(out, "nothing was sent. Press [Test] on the path&#39;s page again."))
        << out;
    EXPECT_EQ(server.count("update"), 0u);
}

TEST_F(UserPages, DeletingAUserOrAPathNamesItInTheAddress) {
    comquery::grantWrites(true);
    onSelect(".![password]", [] { return selectAnswer(user()); });
    writes["delete"] = [](const Seen&) { return erased(); };
    post("delobjects", "9.4");
    post("versions", "4.1");
    // The address names the user by its tree label, so the page it leads to can mention an object
    // that can no longer be asked for.
    EXPECT_EQ(redirectOf([&] { config::user_edit(path("path=1.2.3.3&user=9.4"), true); }),
              "index.cgi?path=1.2&user_name=jsmith");
    EXPECT_EQ(server.log.back().kind, "delete");
    EXPECT_EQ(server.log.back().id, "9.4");

    layoutClass = "AlertPath";
    onSelect(".!", [] { return selectAnswer(alertPath("9.41", "Mail to jo")); });
    // Takes the user's id and version out of the form, which would otherwise be posted again with
    // those of the path.
    cgi::formFields().clear();
    post("delobjects", "9.41");
    post("versions", "6.1");
    // Unlike the user's deletion, this one goes back to the path list and therefore keeps
    // user=9.4. The blanks in the label become plus signs.
    EXPECT_EQ(
        redirectOf([&] { config::user_path_list(path("path=1.2.3.2.1.3&user=9.4&path_id=9.41")); }),
        "index.cgi?path=1.2.3.2.1&path_name=Mail+to+jo&user=9.4");
}

TEST_F(UserPages, PreferencesEditTheProfileOrOfferItsCreation) {
    layoutClass = "UserProfile";
    onSelect(".[longLabel]", [] { return selectAnswer(user()); });
    onSelect(".$ > UserProfile!", [] {
        std::vector<O> children;
        children.push_back(std::move(O("UserProfile", "9.43").text("name", "mine")));
        return selectAnswer(user(std::move(children)));
    });
    std::string out = html(config::user_page(path("path=1.2.3.2.3&user=9.4")));
    EXPECT_TRUE(contains(out, "preferences_down.png"));
    std::vector<std::string> patterns;
    for (const Seen& s : selectsSent()) patterns.push_back(s.pattern);
    // The first query is for the frame's heading and the second for the profile. As a profile
    // exists, no template is asked for.
    EXPECT_EQ(patterns,
              (std::vector<std::string>{pattern(".[longLabel]"), pattern(".$ > UserProfile!")}));

    server.clear();
    // Replaces the earlier answer for the same pattern: the user now comes back without a profile
    // below it.
    onSelect(".$ > UserProfile!", [] { return selectAnswer(user()); });
    onSelect(". > UserProfile#!", [] {
        std::vector<O> children;
        children.push_back(std::move(O("UserProfile", "9.40").flags(2)));
        return selectAnswer(user(std::move(children)));
    });
    out = html(config::user_preference_edit(path("path=1.2.3.2.3&user=9.4")));
    patterns.clear();
    for (const Seen& s : selectsSent()) patterns.push_back(s.pattern);
    // The template is asked for only after the search for a profile came back empty. The edit page
    // is called without its frame here, so the query for the user's label is missing from the
    // list.
    EXPECT_EQ(patterns, (std::vector<std::string>{pattern(".$ > UserProfile!"),
                                                  pattern(". > UserProfile#!")}));
    EXPECT_TRUE(contains(out, "path=1.2.3.2.1&amp;user=9.4")) << out;
}

TEST_F(UserPages, TheLogTabPagesOnlyWhenThereAreEntries) {
    onSelect(".[longLabel, tsdbIncident]", [] { return selectAnswer(user()); });
    // Read by the answer below through a reference. It starts empty, and filling it later gives
    // the same handler entries to return.
    std::vector<int32_t> times;
    writes["other"] = [&times](const Seen&) -> protocol::BerValue* {
        auto* answer = new protocol::GetDataResp;
        answer->dataType = 4;
        for (int32_t t : times) {
            auto interval = std::make_unique<protocol::DataInterval>();
            dataquery::setIncident(*interval, t, 1, "sent");
            answer->intervals.emplace_back(std::move(interval));
        }
        return answer;
    };
    // Without entries there is no time to page from, so only the link to the current view is
    // drawn.
    std::string out = html(config::user_log(path("path=1.2.3.2.4&user=9.4")));
    EXPECT_TRUE(contains(out, "User log")) << out;
    EXPECT_TRUE(contains(out, "alt=\"Current\"")) << out;
    EXPECT_FALSE(contains(out, "alt=\"Down\""));
    EXPECT_FALSE(contains(out, "alt=\"Up\""));

    times = {100, 200, 300};
    // The scripted answer ignores the requested window of 7 to 9 and returns all three times. This
    // shows that the arrows are worked out from the entries and not from the window in the
    // address.
    out = html(config::user_log(path("path=1.2.3.2.4&user=9.4&start=7&stop=9")));
    EXPECT_TRUE(inOrder(out, {"alt=\"Down\"", "alt=\"Current\"", "alt=\"Up\""})) << out;
    // The current view drops the window; the arrows move it.
    EXPECT_TRUE(contains(out, "href=\"index.cgi?path=1.2.3.2.4&amp;user=9.4\"")) << out;
    // The arrows start from the outermost entries: the first time, 100, plus one gives stop=101,
    // and the last time gives start=300. The open side of each window is -1, whose minus sign is
    // encoded as %2D.
    EXPECT_TRUE(contains(out, "start=%2D1&amp;stop=101&amp;user=9.4")) << out;
    EXPECT_TRUE(contains(out, "start=300&amp;stop=%2D1&amp;user=9.4")) << out;
}

}  // namespace
