// The pages of one node class against a scripted peer: the tab selection
// per path, the creation page (subdomain note, the preset parents, the
// template it needs), the rule list, the return paths of the edit and
// delete pages, the inheritance basket and the forged ids that must send
// nothing.
#include "cgi/classpages/nodeclass_pages.h"

#include <gtest/gtest.h>

#include "cgi/comquery.h"
#include "cgi/metainfo.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using test::O;

TEST(NodeClassTabs, TheFourthElementSelectsTheTab) {
    const struct {
        const char* path;
        const char* selected;  // the pressed image, or null
    } cases[] = {
        {"1.2.6.2", "edit_nodeclass_down.png"},
        {"1.2.6.9", "check_config_down.png"},
        {"1.2.6.9.4", "check_config_down.png"},
        {"1.2.6.8", "inheritance_down.png"},
        {"1.2.6.4", "detection_down.png"},
        {"1.2.6.5", "detection_down.png"},
        {"1.2.6.6", "detection_down.png"},
        {"1.2.6.7", "detection_down.png"},
        {"1.2.6.3", nullptr},
        {"1.2.6", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string html = widgettest::body(nodeclass_edit_tabs(
            cgi::pagepath::fromQuery(std::string("path=") + c.path + "&nodeclass=5.1")));
        // Both sides are truth values: a pressed image is absent exactly when the row names none.
        EXPECT_EQ(html.find("_down.png") == std::string::npos, c.selected == nullptr);
        if (c.selected != nullptr) {
            EXPECT_NE(html.find(c.selected), std::string::npos);
            for (const char* other : {"edit_nodeclass_down.png", "check_config_down.png",
                                      "inheritance_down.png", "detection_down.png"}) {
                // The comparison goes through std::string because comparing two const char
                // pointers would compare addresses.
                if (std::string(other) != c.selected) {
                    EXPECT_EQ(html.find(other), std::string::npos) << other;
                }
            }
        }
        // The four titles are there on each path, also when no tab is pressed.
        for (const char* title : {"Edit NodeClass", "Config", "Inheritance", "Detection Rules"}) {
            EXPECT_NE(html.find(std::string("alt=\"") + title + "\""), std::string::npos) << title;
        }
        // The links of the tabs have to carry the class on, or the next tab would not know which
        // one to show.
        EXPECT_NE(html.find("nodeclass=5.1"), std::string::npos);
    }
}

// Answers are queued under their serial before the page is called, because the page asks and waits
// within one call. Each test therefore lists its answers in the order in which the page asks its
// questions.
class NodeClassPages : public ::testing::Test {
  protected:
    void SetUp() override {
        // Posted fields and page registries are global, so they are cleared before each test. The
        // fields are cleared again afterwards for whatever runs next.
        edtest::post({});
        cgi::resetPageRegistries();
    }
    void TearDown() override { edtest::post({}); }

    void answer(O&& root) {
        // One object tree makes one answer, and each answer uses up one serial.
        auto* response = new protocol::SelectResp;
        response->objects.push_back(root.take());
        peer.answer(serial++, response);
    }
    // Lets a test build a tree in a named variable first. The tree is taken out of it, so the
    // variable is not to be used afterwards.
    void answer(O& root) { answer(std::move(root)); }
    // Returns the queries sent since the last call, each as its first root id and its dumped
    // pattern. The tests rely on a call emptying the record: a second call without a new query in
    // between gives an empty list.
    std::vector<std::pair<std::string, std::string>> sentSelects() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            // Messages that are not requests, and requests that are not selects, are passed over,
            // so a count of selects says nothing about updates.
            if (request == nullptr) continue;
            if (const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
                out.emplace_back(select->rootIds.empty() ? "" : select->rootIds.front(),
                                 test::dumpPattern(*select->pattern));
            }
        }
        return out;
    }
    static std::string pattern(const std::string& text) {
        // The expected text goes through the parser and the same dump as the sent pattern, so both
        // sides are compared in one form.
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }
    // Gives the text of the exception, for tests that compare the wording. The fallback text makes
    // a call that did not throw show up as a readable mismatch. Exceptions outside
    // error::Exception pass through.
    static std::string failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const error::Exception& e) {
            return e.text();
        }
        return "(no exception)";
    }

    edtest::Peer peer;
    // The serial the next queued answer is for. It runs on through all visits of one test, so an
    // answer too many or too few would put the later ones under the wrong requests.
    int32_t serial = 0;
};

// The class path puts a blank before each id: " 5.1 5.2 5.3" yields the parent 5.3 alone. A
// missing or empty path still yields the property, with an empty list.
TEST_F(NodeClassPages, CreationPresetsTheLastClassOfThePathAsTheOnlyParent) {
    const struct {
        const char* query;
        std::list<std::string> parents;
    } cases[] = {
        {"path=1.2.6.1", {}},
        {"path=1.2.6.1&class_path=", {}},
        {"path=1.2.6.1&class_path=%205.1%205.2%205.3", {"5.3"}},
        {"path=1.2.6.1&class_path=%205.4", {"5.4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const PostedProperties presets =
            nodeclass_create_presets(cgi::pagepath::fromQuery(c.query));
        // The size is asserted first because front() on an empty list is undefined.
        ASSERT_EQ(presets.size(), 1u);
        EXPECT_EQ(presets.front().name, "inheritsFrom");
        EXPECT_EQ(presets.front().type, 8u);
        std::list<std::string> parents;
        tql::decode(presets.front(), 8, parents);
        EXPECT_EQ(parents, c.parents);
    }
    // A path that does not start with its delimiter, and a forged id.
    EXPECT_THROW(nodeclass_create_presets(cgi::pagepath::fromQuery("path=1.2.6.1&class_path=5.1")),
                 error::EParseError);
    // Decoded, the path is a blank followed by 5.1, a quote and a brace. The id at its end has to
    // be refused, since such characters could close the quoted id in a query pattern.
    EXPECT_THROW(
        nodeclass_create_presets(cgi::pagepath::fromQuery("path=1.2.6.1&class_path=%205.1%22%7D")),
        error::Exception);
}

TEST_F(NodeClassPages, CreationNeedsExactlyOneTemplateAndChecksTheDomain) {
    // No child and two children lie on either side of the one count that is accepted, and both
    // give the same text.
    for (int children : {0, 2}) {
        O domain("Domain", "1.2");
        for (int i = 0; i < children; ++i) domain.child(O("NodeClass", "1.2").flags(2));
        answer(domain);
        EXPECT_EQ(failure([] { nodeclass_create(cgi::pagepath::fromQuery("path=1.2.6.1")); }),
                  "Wrong number of childrento domain object in nodeclass_create");
    }
    const auto selects = sentSelects();
    // One query for each of the two failed visits. Without a domain in the link, the login's own
    // domain 1.2 is the root of the question.
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].first, "1.2");
    EXPECT_EQ(selects[0].second, pattern(". > NodeClass#!"));
    // The id is checked before anything goes out: the earlier call emptied the record, and it has
    // to stay empty.
    EXPECT_THROW(nodeclass_create(cgi::pagepath::fromQuery("path=1.2.6.1&domain=1%22")),
                 error::Exception);
    EXPECT_TRUE(sentSelects().empty());
}

TEST_F(NodeClassPages, ForgedIdsSendNothing) {
    // The ids hold a quote, nothing, a letter or a brace, or are left out altogether. No answer is
    // queued for these pages, because none may get as far as asking.
    const std::function<void()> pages[] = {
        [] {
            nodeclass_edit_or_delete(cgi::pagepath::fromQuery("path=1.2.6.2&nodeclass=5%22"),
                                     false);
        },
        [] { nodeclass_edit_or_delete(cgi::pagepath::fromQuery("path=1.2.6.3&nodeclass="), true); },
        [] {
            nodeclass_rule_edit_or_delete(cgi::pagepath::fromQuery("path=1.2.6.4&nodeclassrule=x"),
                                          false);
        },
        [] { nodeclass_ruls_create(cgi::pagepath::fromQuery("path=1.2.6.6&nodeclass=5.1}")); },
        [] { nodeclass_rule_list(cgi::pagepath::fromQuery("path=1.2.6.7&nodeclass=%22")); },
        [] {
            nodeclass_inheritance(cgi::pagepath::fromQuery("path=1.2.6.8&nodeclass=5.1&domain=a"));
        },
        [] { nodeclass_inheritance(cgi::pagepath::fromQuery("path=1.2.6.8")); },
    };
    for (const auto& page : pages) {
        EXPECT_THROW(page(), error::Exception);
        // Checked after each page and not once at the end, so that a query is reported for the
        // page that sent it.
        EXPECT_TRUE(sentSelects().empty());
    }
}

// Each page first asks, from the login's domain 1.2 downwards, whether the object lies there. An
// empty answer must end the page before the object itself is read or a form is built.
TEST_F(NodeClassPages, AClassOrRuleTheLoginsDomainDoesNotHoldSendsOnlyTheQuestion) {
    const struct {
        std::function<void()> page;
        const char* asked;
    } cases[] = {
        {[] {
             nodeclass_edit_or_delete(cgi::pagepath::fromQuery("path=1.2.6.2&nodeclass=5.1"),
                                      false);
         },
         "Domain* > NodeClass{id=\"5.1\"}"},
        {[] {
             nodeclass_edit_or_delete(cgi::pagepath::fromQuery("path=1.2.6.3&nodeclass=5.1"), true);
         },
         "Domain* > NodeClass{id=\"5.1\"}"},
        {[] {
             // The class 5.9 of the link does not appear in the expected question. The rule is
             // looked up by its own id under whatever class holds it.
             nodeclass_rule_edit_or_delete(
                 cgi::pagepath::fromQuery("path=1.2.6.4&nodeclass=5.9&nodeclassrule=5.2"), false);
         },
         "Domain* > NodeClass > NodeClassRegexRule{id=\"5.2\"}"},
        {[] {
             nodeclass_rule_edit_or_delete(
                 cgi::pagepath::fromQuery("path=1.2.6.5&nodeclass=5.9&nodeclassrule=5.2"), true);
         },
         "Domain* > NodeClass > NodeClassRegexRule{id=\"5.2\"}"},
        {[] { nodeclass_inheritance(cgi::pagepath::fromQuery("path=1.2.6.8&nodeclass=5.1")); },
         "Domain* > NodeClass{id=\"5.1\"}"},
        {[] { nodeclass_create(cgi::pagepath::fromQuery("path=1.2.6.1&domain=1.1")); },
         "Domain* > Domain{id=\"1.1\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // The login's domain answers nothing of the kind below it.
        peer.answer(serial++, new protocol::SelectResp);
        // The empty answer is turned into the not-found exception, the same for classes, rules and
        // domains.
        EXPECT_THROW(c.page(), errors::resultnotfound);
        const auto selects = sentSelects();
        // A count of one is the point of the test: a second query would mean that the page went on
        // after the refusal.
        ASSERT_EQ(selects.size(), 1u);
        EXPECT_EQ(selects[0].first, "1.2");
        EXPECT_EQ(selects[0].second, pattern(c.asked));
    }
}

// The object the link names is of another class (the login's domain check
// passes, as it does for a login of the root): no form of it, not found.
TEST_F(NodeClassPages, AnObjectOfAnotherClassIsNotFound) {
    const struct {
        const char* query;
        bool rule;
        bool remove;
        const char* className;
    } cases[] = {
        {"path=1.2.6.2&nodeclass=5.1", false, false, "Domain"},
        {"path=1.2.6.2&nodeclass=5.1", false, false, "User"},
        {"path=1.2.6.3&nodeclass=5.1", false, true, "Node"},
        {"path=1.2.6.4&nodeclass=5.9&nodeclassrule=5.1", true, false, "NodeClass"},
        {"path=1.2.6.5&nodeclass=5.9&nodeclassrule=5.1", true, true, "Node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.className);
        // The first answer passes the domain check with the class the page expects. The second
        // gives the same id another class, so only a check of the loaded object can refuse it.
        answer(O("Domain", "1.2").child(O(c.rule ? "NodeClassRegexRule" : "NodeClass", "5.1")));
        answer(O(c.className, "5.1").version("3.1").text("longLabel", "Other"));
        const cgi::pagepath page = cgi::pagepath::fromQuery(c.query);
        EXPECT_THROW(c.rule ? nodeclass_rule_edit_or_delete(page, c.remove)
                            : nodeclass_edit_or_delete(page, c.remove),
                     errors::resultnotfound);
    }
}

TEST_F(NodeClassPages, RuleCreationNeedsExactlyOneTemplate) {
    // The same visit is made three times below, each time against other answers.
    const auto create = [] {
        nodeclass_ruls_create(cgi::pagepath::fromQuery("path=1.2.6.6&nodeclass=5.1"));
    };
    // The class lies in the login's domain, and the server offers two
    // templates.
    answer(O("Domain", "1.2").child(O("NodeClass", "5.1")));
    answer(O("NodeClass", "5.1")
               .child(O("NodeClassRegexRule", "5.2").flags(2))
               .child(O("NodeClassRegexRule", "5.3").flags(2)));
    EXPECT_EQ(failure(create), "Wrong number of childrento domain object in nodeclass_ruls_create");
    auto selects = sentSelects();
    // The check against the login's domain comes first. Only then are the templates asked for,
    // with the class as the root.
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].first, "1.2");
    EXPECT_EQ(selects[0].second, pattern("Domain* > NodeClass{id=\"5.1\"}"));
    EXPECT_EQ(selects[1].first, "5.1");
    EXPECT_EQ(selects[1].second, pattern(". > NodeClassRegexRule!#"));
    // None: the not-allowed page's exception, as for an object not seen.
    answer(O("Domain", "1.2").child(O("NodeClass", "5.1")));
    // No template at all is told apart from too many: it raises resultnotfound and not the text
    // about the wrong number.
    answer(O("NodeClass", "5.1"));
    EXPECT_THROW(create(), errors::resultnotfound);
    // Both questions were still asked, so the exception comes from the missing template and not
    // from the domain check.
    EXPECT_EQ(sentSelects().size(), 2u);
    // A class the login's domain does not hold: no template is asked for.
    peer.answer(serial++, new protocol::SelectResp);
    EXPECT_THROW(create(), errors::resultnotfound);
    // The one query is the domain check itself.
    EXPECT_EQ(sentSelects().size(), 1u);
    // Without a class the user's own domain stands in, which the login may
    // change without asking.
    answer(O("Domain", "1.2"));
    // Only one answer is queued, and it holds no template, so the page has to fail. The type of
    // the exception is left open; what counts is the single query.
    EXPECT_ANY_THROW(nodeclass_ruls_create(cgi::pagepath::fromQuery("path=1.2.6.6")));
    selects = sentSelects();
    ASSERT_EQ(selects.size(), 1u);
    // The query goes to the user's own domain, with no question about ownership before it.
    EXPECT_EQ(selects.front().first, "1.2");
}

TEST_F(NodeClassPages, TheRuleListNamesTheTypesAndLinksEachRule) {
    // Two rules of the types 1 and 7. Only type 1 gets a name below, so the list is also built
    // with a type whose name the server does not give.
    answer(O("NodeClass", "5.1")
               .child(O("NodeClassRegexRule", "5.2").enumeration("ruleType", 0x1001A, 1))
               .child(O("NodeClassRegexRule", "5.3").enumeration("ruleType", 0x1001A, 7)));
    // The server's names of the rule types.
    O enumeration("Enumeration");
    // The enumeration is matched by its type number, the same 0x1001A that the rules carry. Within
    // it the value 1 leads to "Host name".
    enumeration.unsignedValue("type", 0x1001A)
        .child(O("EnumerationValue").unsignedValue("value", 1).text("text", "Host name"));
    answer(O("").child(enumeration));
    lazy::realizeAll();
    const std::string html = widgettest::body(
        nodeclass_rule_list(cgi::pagepath::fromQuery("path=1.2.6.7&nodeclass=5.1")));
    const auto selects = sentSelects();
    // At least one query is enough here, as only the first is compared. The assertion guards the
    // index.
    ASSERT_GE(selects.size(), 1u);
    EXPECT_EQ(selects[0].second, pattern(". > NodeClassRegexRule!"));
    EXPECT_NE(html.find("Rule type"), std::string::npos);
    EXPECT_NE(html.find("Options"), std::string::npos);
    EXPECT_NE(html.find("Host name"), std::string::npos);
    for (const char* rule : {"5.2", "5.3"}) {
        // The two paths are the pages for editing and for deleting a rule.
        for (const char* page : {"1.2.6.4", "1.2.6.5"}) {
            const std::string link = std::string("path=") + page;
            EXPECT_NE(html.find(link), std::string::npos) << page;
        }
        EXPECT_NE(html.find(std::string("nodeclassrule=") + rule), std::string::npos) << rule;
    }
    EXPECT_NE(html.find("[Edit]"), std::string::npos);
    EXPECT_NE(html.find("[Delete]"), std::string::npos);
    EXPECT_NE(html.find("add_rule.png"), std::string::npos);
    // The add link leads to the page that creates a rule.
    EXPECT_NE(html.find("path=1.2.6.6"), std::string::npos);

    // A class without rules: the header and the add link only.
    answer(O("NodeClass", "5.9"));
    const std::string empty = widgettest::body(
        nodeclass_rule_list(cgi::pagepath::fromQuery("path=1.2.6.7&nodeclass=5.9")));
    // No edit link means that no row was written, while the add image has to be there even for an
    // empty list.
    EXPECT_EQ(empty.find("[Edit]"), std::string::npos);
    EXPECT_NE(empty.find("add_rule.png"), std::string::npos);
}

TEST_F(NodeClassPages, TheInheritanceBasketEditsTheClassAloneAndLeavesItOut) {
    // Whether the login's domain holds the class, the lazy label of the text
    // above, the class's parents on the first visit, then the tree of the
    // domain's classes and the basket's labels.
    answer(O("Domain", "1.2").child(O("NodeClass", "5.1")));
    auto* label = new protocol::SelectResp;
    label->objects.push_back(O("NodeClass", "5.1").text("longLabel", "Edited").take());
    peer.answer(serial++, label);
    // The version and the parent given here are looked for in the page below: 5.2 as the content
    // of the basket, and 3.1 beside the id of the class.
    answer(O("NodeClass", "5.1").version("3.1").ids("inheritsFrom", {"5.2"}));
    O root("Domain", "1.1");
    O domain("Domain", "1.2");
    // The tree of candidates contains the edited class itself, as the server would send it.
    // Leaving it out is the work of the page, since a class must not be offered as its own parent.
    domain.child(O("NodeClass", "5.1")
                     .text("longLabel", "Edited")
                     .ids("inheritsFrom", {})
                     .boolean("hasIcon", false)
                     .boolean("autoPromote", false)
                     .tag(1));
    domain.child(O("NodeClass", "5.2")
                     .text("longLabel", "Servers")
                     .ids("inheritsFrom", {})
                     .boolean("hasIcon", false)
                     .boolean("autoPromote", false)
                     .tag(1));
    root.child(domain);
    answer(root);
    auto* labels = new protocol::SelectResp;
    labels->objects.push_back(O("NodeClass", "5.2").text("longLabel", "Servers").take());
    peer.answer(serial++, labels);
    // Declared outside the try block, because the page is rendered after it.
    cgi::content* page = nullptr;
    try {
        page = nodeclass_inheritance(
            cgi::pagepath::fromQuery("path=1.2.6.8&nodeclass=5.1&domain=1.2"));
    } catch (const error::Exception& e) {
        // Reports the text of a page error and ends the test, so the null pointer is not rendered.
        FAIL() << e.text();
    }
    // The labels still outstanding are fetched before rendering, because the texts compared below
    // contain them.
    lazy::realizeAll();
    const std::string html = widgettest::body(page);
    const auto selects = sentSelects();
    // Five answers were queued and five queries must have been sent. The query at index 1 is the
    // one for the label, and its pattern is not compared.
    ASSERT_EQ(selects.size(), 5u);
    EXPECT_EQ(selects[0].first, "1.2");
    EXPECT_EQ(selects[0].second, pattern("Domain* > NodeClass{id=\"5.1\"}"));
    EXPECT_EQ(selects[2].first, "5.1");
    EXPECT_EQ(selects[2].second, pattern(".[inheritsFrom]"));
    // The tree is read from the root domain 1.1, although the link names 1.2.
    EXPECT_EQ(selects[3].first, "1.1");
    EXPECT_NE(html.find("The basket contains the NodeClasses from which Edited inherits."),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("All NodeClasses"), std::string::npos);
    EXPECT_NE(html.find("ok.png"), std::string::npos);
    EXPECT_NE(html.find("name=\"gb_next\""), std::string::npos);
    // The edited class is no candidate; its parent is in the basket.
    EXPECT_EQ(html.find("tmp.value=' 5.1"), std::string::npos);
    // The parent 5.2 is an entry that can be removed, so it is in the basket.
    EXPECT_NE(html.find("value=\"5.2\" name=\"gb_remove_ids\""), std::string::npos);
    // The id and version of the edited class travel in the page as ",5.1:3.1". The next test posts
    // this text back as "gb_baskets".
    EXPECT_NE(html.find(",5.1:3.1"), std::string::npos);
}

// Two visits to the same page, one with the back button and one with OK. Both leave by throwing
// NewPage, whose path says where the browser goes next.
TEST_F(NodeClassPages, InheritanceOkLeadsToTheEditTabAndBackToTheList) {
    // The update further down needs the write permission. It is a global switch, so it is taken
    // back at the end.
    comquery::grantWrites(true);
    const cgi::pagepath page =
        cgi::pagepath::fromQuery("path=1.2.6.8&nodeclass=5.1&domain=1.2&gb_sel=");
    // Each visit asks whether the login's domain holds the class, then
    // sends the lazy label of the text above the basket.
    answer(O("Domain", "1.2").child(O("NodeClass", "5.1")));
    peer.answer(serial++, new protocol::SelectResp);
    // The ".x" is what a browser adds to the name of an image button when it is clicked.
    edtest::post({{"gb", "gb"}, {"gb_baskets", ",5.1:3.1"}, {"gb_back.x", "1"}});
    try {
        nodeclass_inheritance(page);
        FAIL();
    } catch (const cgi::NewPage& target) {
        // Three elements are left of the path, which is the list and not a tab of the class.
        EXPECT_EQ(target.path.depth(), 3);
    }
    // "gb_in_all" is the whole content of the basket. With 5.3 posted, the old parent 5.2 has to
    // go, because the list is replaced and not extended.
    edtest::post(
        {{"gb", "gb"}, {"gb_baskets", ",5.1:3.1"}, {"gb_in_all", "5.3"}, {"gb_next", "1"}});
    answer(O("Domain", "1.2").child(O("NodeClass", "5.1")));
    peer.answer(serial++, new protocol::SelectResp);
    // OK reads the class again, still at version 3.1 and with its old parent.
    answer(O("NodeClass", "5.1").version("3.1").ids("inheritsFrom", {"5.2"}));
    // The update has its own kind of answer, which carries the new version.
    peer.answerUpdate(serial++, "3.2");
    try {
        nodeclass_inheritance(page);
        FAIL();
    } catch (const error::Exception& e) {
        // A page error fails the test with its text. The way out that is expected is the next
        // handler.
        FAIL() << e.text();
    } catch (const cgi::NewPage& target) {
        EXPECT_EQ(target.path.depth(), 4);
        EXPECT_EQ(target.path.element(3), 2u);
        EXPECT_EQ(target.path.getParameter("nodeclass"), "5.1");
    }
    std::vector<const protocol::UpdateReq*> updates;
    // The vector holds plain pointers, so the result of drain is kept until the end of the test,
    // while they are still read.
    auto keep = peer.drain(updates);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->id, "5.1");
    // The update names the version the class was read with, not the new one from the answer.
    EXPECT_EQ(updates[0]->version, "3.1");
    std::list<std::string> stored;
    tql::decode(*updates[0]->properties.front(), 8, stored);
    // Exactly the posted basket is stored.
    EXPECT_EQ(stored, std::list<std::string>({"5.3"}));
    lazy::realizeAll();
    comquery::grantWrites(false);
}

}  // namespace
